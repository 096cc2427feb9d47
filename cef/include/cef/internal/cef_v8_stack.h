// Script exceptions and stack traces as the back-ends report them to a render-process handler.
#pragma once
#include <string>
#include <vector>

#include "cef/cef_v8.h"

namespace cef_internal {

// One frame of a script stack, innermost first in a trace.
struct StackFrameInfo {
  std::string script;
  std::string function;  // empty for top-level code
  int line = 0;
  int column = 0;
};

class ScriptException final : public CefV8Exception {
 public:
  explicit ScriptException(std::string message, std::string script = {}, int line = 0)
      : message_(std::move(message)), script_(std::move(script)), line_(line) {}
  CefString GetMessage() override { return message_; }
  CefString GetSourceLine() override { return CefString(); }
  CefString GetScriptResourceName() override { return script_; }
  int GetLineNumber() override { return line_; }

 private:
  std::string message_;
  std::string script_;
  int line_;
  IMPLEMENT_REFCOUNTING(ScriptException);
};

class ScriptStackTrace final : public CefV8StackTrace {
 public:
  explicit ScriptStackTrace(std::vector<StackFrameInfo> frames) : frames_(std::move(frames)) {}
  bool IsValid() override { return true; }
  int GetFrameCount() override { return static_cast<int>(frames_.size()); }
  // Null outside 0 .. GetFrameCount() - 1.
  CefRefPtr<CefV8StackFrame> GetFrame(int index) override;

 private:
  std::vector<StackFrameInfo> frames_;
  IMPLEMENT_REFCOUNTING(ScriptStackTrace);
};

}  // namespace cef_internal
