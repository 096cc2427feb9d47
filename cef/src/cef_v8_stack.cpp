// Stack traces of script exceptions.
#include "cef/internal/cef_v8_stack.h"

namespace cef_internal {
namespace {

// An immutable frame that holds its own StackFrameInfo. IsValid is always true because nothing it
// returns depends on a live context.
class ScriptStackFrame final : public CefV8StackFrame {
 public:
  explicit ScriptStackFrame(StackFrameInfo info) : info_(std::move(info)) {}
  bool IsValid() override { return true; }
  CefString GetScriptName() override { return info_.script; }
  CefString GetFunctionName() override { return info_.function; }
  int GetLineNumber() override { return info_.line; }
  int GetColumn() override { return info_.column; }

 private:
  StackFrameInfo info_;
  IMPLEMENT_REFCOUNTING(ScriptStackFrame);
};

}  // namespace

CefRefPtr<CefV8StackFrame> ScriptStackTrace::GetFrame(int index) {
  // Out-of-range indexes, negative ones included, give null before frames_ is touched. Each valid
  // call builds a new frame object.
  if (index < 0 || index >= GetFrameCount()) return nullptr;
  return new ScriptStackFrame(frames_[static_cast<std::size_t>(index)]);
}

}  // namespace cef_internal
