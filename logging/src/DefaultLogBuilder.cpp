// Logger selection. The file and ETW loggers plug in here; until they exist no logger is built and every
// log call reports 1627.
#include "logging/LogBuilder.h"

namespace ETWLogging {

bool CDefaultLogBuilder::Build(const wchar_t* appName, HMODULE module, const wchar_t* subName, DWORD mechanism,
                               CLoggingIf** out, Fendral::CRegKey* registryOverride) {
  return BuildEx(nullptr, appName, module, subName, mechanism, out, registryOverride);
}

bool CDefaultLogBuilder::BuildEx(const wchar_t*, const wchar_t*, HMODULE, const wchar_t*, DWORD, CLoggingIf**,
                                 Fendral::CRegKey*) {
  return false;
}

CDefaultLogBuilder& CDefaultLogBuilder::Instance() {
  static CDefaultLogBuilder* builder = new CDefaultLogBuilder();  // lives until the process ends
  return *builder;
}

}  // namespace ETWLogging
