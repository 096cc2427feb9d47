// The default logger builder: chooses the file logger or the ETW logger for the process, and the two factories.
// Threads: the builder keeps no state of its own; callers (the process logger) serialise building a logger.
#pragma once
#include "logging/Logging.h"

namespace ETWLogging {

// The mechanism value (context or registry "Logging Mechanism") that selects the file logger.
inline constexpr DWORD kFileLoggerMechanism = 1;

class CDefaultLogBuilder : public CLogBuilderIf_ex {
 public:
  bool Build(const wchar_t* appName, HMODULE module, const wchar_t* subName, DWORD mechanism, CLoggingIf** out,
             Fendral::CRegKey* registryOverride) override;
  // Mechanism 1 selects the file logger; otherwise the DWORD "Logging Mechanism" of HKEY_LOCAL_MACHINE
  // "SOFTWARE\Tavrix\Logging" (scrambled), or of registryOverride when given, decides: 1 the file logger,
  // anything else, a missing value or a missing key the ETW logger.
  bool BuildEx(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
               DWORD mechanism, CLoggingIf** out, Fendral::CRegKey* registryOverride) override;
  static CDefaultLogBuilder& Instance();
};

// The factories: false, building nothing, when *out already holds a logger or a name is given but empty;
// otherwise the logger initialized (InitializeEx first when it has it, then Initialize), given one reference.
bool CreateFileLogger(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
                      CLoggingIf** out);
bool CreateETWLogger(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
                     CLoggingIf** out);

}  // namespace ETWLogging
