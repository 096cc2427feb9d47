// The default logger builder: chooses the file logger or the ETW logger for the process.
#pragma once
#include "logging/Logging.h"

namespace ETWLogging {

class CDefaultLogBuilder : public CLogBuilderIf_ex {
 public:
  bool Build(const wchar_t* appName, HMODULE module, const wchar_t* subName, DWORD mechanism, CLoggingIf** out,
             Fendral::CRegKey* registryOverride) override;
  bool BuildEx(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
               DWORD mechanism, CLoggingIf** out, Fendral::CRegKey* registryOverride) override;
  static CDefaultLogBuilder& Instance();
};

}  // namespace ETWLogging
