// The logging facade: the process-wide logger holder, the level test and the log call.
// Call sites test the level first and format nothing for a level that does not pass:
//   if (ETWLogging::IsLogLevelEnabled(4)) ETWLogging::LogMessage(4, L"File", L"Ns::Fn", __LINE__, L"%s", x);
// or the same through ETW_LOG(4, L"File", L"Ns::Fn", L"%s", x).
// Logging is synchronous on the calling thread; the facade holds no lock while a message is written.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "logging/WideFormat.h"
#include "platform/WinTypes.h"

namespace Fendral {
class CRegKey;
class ILoggingHandler;
}  // namespace Fendral

namespace ETWLogging {

enum LogLevel : DWORD {
  LevelNormal = 1,
  LevelWarning = 2,
  LevelInformation = 3,
  LevelError = 4,
  LevelCritical = 5,
  LevelAlways = 6,
};

// Level names, indexed by level minus 1.
const wchar_t* LevelName(DWORD level);

class LoggingConfigListenerIf;

// The logger interface; operations in their fixed order. Results are Win32 error codes.
class CLoggingIf {
 public:
  virtual ~CLoggingIf() = default;
  virtual DWORD Initialize(const wchar_t* appName, HMODULE module, const wchar_t* subName,
                           Fendral::CRegKey* registryOverride) = 0;
  virtual DWORD Start() = 0;
  virtual std::wstring GetLogName() = 0;
  virtual std::wstring GetAppName() = 0;
  virtual DWORD Stop() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool IsEnabled() = 0;
  virtual void Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                   FormatArgs args) = 0;
  virtual DWORD Write(const wchar_t* file, const wchar_t* function, int line, DWORD level, const wchar_t* text) = 0;
  virtual bool IsLevelEnabled(DWORD level) = 0;
  virtual void SetMaxEntries(DWORD count) = 0;
  virtual DWORD GetMaxEntries() = 0;
  virtual void SetMaxSize(DWORD bytes) = 0;
  virtual DWORD GetMaxSize() = 0;
  virtual void SetSeverity(DWORD level) = 0;
  virtual DWORD GetSeverity() = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // Shared by every logger: format into 4160 characters (at most 4159 kept) and Write at a fixed level,
  // without enable or level test.
  virtual void LogNormal(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format, FormatArgs args);
  virtual void LogError(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format, FormatArgs args);
  virtual void LogWarning(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format, FormatArgs args);
  virtual void LogCritical(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format, FormatArgs args);
  virtual void LogInformation(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                              FormatArgs args);

 protected:
  void LogAtLevel(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                  FormatArgs args);
};

// The extension that the ETW logger implements; the holder prefers it when a logger offers it.
class CLoggingIf_ex : public CLoggingIf {
 public:
  virtual DWORD InitializeEx(const wchar_t* productName, const wchar_t* appName, HMODULE module,
                             const wchar_t* subName, LoggingConfigListenerIf* listener) = 0;
  virtual DWORD WriteEx(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* text) = 0;
  virtual DWORD WriteV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                       FormatArgs args) = 0;
  virtual DWORD LogEx(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                      FormatArgs args) = 0;
  virtual bool IsSameTraceHandle(std::uint64_t handle) = 0;
  virtual ULONG ControlCallback(DWORD requestCode, void* buffer) = 0;
  virtual void SetEventClassGuid() = 0;
  virtual std::wstring GetModuleName(HMODULE module, bool stripExtension) = 0;
  virtual void BuildLogName() = 0;
  virtual DWORD Unregister() = 0;
  virtual DWORD Shutdown() = 0;
  virtual DWORD MapLevel(DWORD level) = 0;
  virtual void FillEventHeader(const wchar_t* file, const wchar_t* function, int line, void* record) = 0;
};

// Builds the process's logger from the logging context.
class CLogBuilderIf {
 public:
  virtual ~CLogBuilderIf() = default;
  virtual bool Build(const wchar_t* appName, HMODULE module, const wchar_t* subName, DWORD mechanism,
                     CLoggingIf** out, Fendral::CRegKey* registryOverride) = 0;
};

class CLogBuilderIf_ex : public CLogBuilderIf {
 public:
  virtual bool BuildEx(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
                       DWORD mechanism, CLoggingIf** out, Fendral::CRegKey* registryOverride) = 0;
};

// The process-wide holder of the logger. Built once, on the first GetLogger, and kept until the process ends
// (threads may still log while static objects are destroyed).
class CLoggerHolder {
 public:
  CLoggerHolder() = default;
  CLoggerHolder(const CLoggerHolder&) = delete;
  CLoggerHolder& operator=(const CLoggerHolder&) = delete;
  ~CLoggerHolder();

  DWORD Initialize(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
                   DWORD mechanism);
  DWORD Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format, FormatArgs args);
  DWORD LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format, FormatArgs args);
  DWORD Write(const wchar_t* file, const wchar_t* function, int line, DWORD level, const wchar_t* text);

  CLoggingIf* logger() const { return logger_; }
  Fendral::ILoggingHandler* bridge() const { return bridge_; }
  // Called by the bridge's destructor.
  void DropBridge() { bridge_ = nullptr; }

 private:
  CLoggingIf* logger_ = nullptr;
  CLoggingIf_ex* extended_ = nullptr;  // logger_ when it offers the extension
  Fendral::ILoggingHandler* bridge_ = nullptr;
};

// Messages longer than this are cut to kLogCutLength characters before they reach a logger's Write.
inline constexpr std::size_t kLogMaxLength = 4160;
inline constexpr std::size_t kLogCutLength = 2080;

CLoggerHolder* GetLogger();
CLoggerHolder* GetLoggerInstance();
bool IsLogLevelEnabled(DWORD level);

template <class... A>
DWORD LogMessage(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                 const A&... args) {
  CLoggerHolder* holder = GetLogger();
  if (holder == nullptr) return 0;
  const FormatArg packed[] = {FormatArg(args)..., FormatArg()};
  return holder->Log(level, file, function, line, format, FormatArgs(packed, sizeof...(A)));
}

// The logging context, read once by the first log call. Texts are copied.
void SetLoggingContext(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
                       DWORD mechanism);
// The module (shared object or executable) that holds the logging code.
HMODULE GetCurrentModule();

// The builder the holder uses: the default builder unless a test installed another one.
CLogBuilderIf* GetLogBuilder();

namespace internal {
// Tests only: install a builder (null restores the default) and forget the holder so that the next log call
// builds a new one from the current context. Not safe while other threads log.
void SetLogBuilderForTesting(CLogBuilderIf* builder);
void ResetLoggerForTesting();
}  // namespace internal

}  // namespace ETWLogging

#define ETW_LOG(level, file, function, ...)                                      \
  do {                                                                           \
    if (::ETWLogging::IsLogLevelEnabled(level))                                  \
      ::ETWLogging::LogMessage((level), (file), (function), __LINE__, __VA_ARGS__); \
  } while (0)
