// The base library's own logger: one process-wide handler slot. Until the process logger exists the default
// handler writes reports to the debugger output; afterwards the bridge sends them into the process log.
// Threads: Report and ReportV may be called from any thread; the handler slot itself is not locked, so register
// and unregister a handler before other threads report and after they stop.
#pragma once
#include "logging/WideFormat.h"
#include "platform/WinTypes.h"

namespace Fendral {

// Base levels: 0 nothing to show, 1 information, 2 error, any other value unknown.
class ILoggingHandler {
 public:
  virtual void Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* message) = 0;
  virtual ~ILoggingHandler() = default;
};

class CDefaultLoggingHandler : public ILoggingHandler {
 public:
  void Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* message) override;
  static CDefaultLoggingHandler& Instance();
};

// The slot has no lock: it changes only while the process logger is built, on the first report and at exit.
class CLogger {
 public:
  static DWORD RegisterHandler(ILoggingHandler* handler);
  static DWORD UnregisterHandler(ILoggingHandler* handler);
  static DWORD ReportV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                       ETWLogging::FormatArgs args);
  template <class... A>
  static DWORD Report(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                      const A&... args) {
    const ETWLogging::FormatArg packed[] = {ETWLogging::FormatArg(args)..., ETWLogging::FormatArg()};
    return ReportV(level, file, function, line, format, ETWLogging::FormatArgs(packed, sizeof...(A)));
  }
  // The handler in the slot (null when empty).
  static ILoggingHandler* CurrentHandler();
};

}  // namespace Fendral

namespace ETWLogging {
// Sends base-library reports into the process logger once it has been built.
class CFendralLogHandler : public Fendral::ILoggingHandler {
 public:
  void Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* message) override;
  ~CFendralLogHandler() override;
  static CFendralLogHandler& Instance();
};
}  // namespace ETWLogging
