// CefCommandLine: the engine's command line (program, switches, arguments), handed to the application
// before the engine reads it. Not thread-safe.
#pragma once
#include <string>
#include <vector>

#include "cef/cef_base.h"
#include "cef/cef_string.h"

class CefCommandLine : public virtual CefBase {
 public:
  static CefRefPtr<CefCommandLine> CreateCommandLine();

  // Replaces everything with argv (argv[0] is the program).
  void InitFromArgv(int argc, const char* const* argv);
  std::vector<CefString> GetArgv() const { return argv_; }
  CefString GetProgram() const { return argv_.empty() ? CefString() : argv_.front(); }

  // Appends "--name"; a name that already begins with "-" is kept as it is, so "--touch-events=enabled"
  // may be appended whole.
  void AppendSwitch(const CefString& name);
  // Appends "--name=value".
  void AppendSwitchWithValue(const CefString& name, const CefString& value);
  void AppendArgument(const CefString& argument);

  // Switches are matched by name without dashes, ASCII case-insensitively; the last one given wins.
  bool HasSwitch(const CefString& name) const;
  CefString GetSwitchValue(const CefString& name) const;

 private:
  CefCommandLine() = default;
  // Name and value of a switch argument; false for a plain argument.
  static bool SplitSwitch(const std::string& arg, std::string& name, std::string& value);

  std::vector<CefString> argv_;
  IMPLEMENT_REFCOUNTING(CefCommandLine);
};
