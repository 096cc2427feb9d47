// Logger selection: the file logger when the program asks for it or the machine's logging configuration says
// so, the ETW logger otherwise; and the two factories.
#include "logging/LogBuilder.h"

#include <memory>

#include "logging/ETWLogging.h"
#include "logging/FileLogging.h"
#include "logging/ObfuscatedRegKey.h"
#include "logging/RegKey.h"

namespace ETWLogging {
namespace {

// nullptr means "not given" and is allowed; only a given empty string is rejected.
bool GivenButEmpty(const wchar_t* s) { return s != nullptr && s[0] == 0; }

template <class Logger>
bool MakeLogger(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
                CLoggingIf** out) {
  // *out must be null on entry, so a logger the caller already holds is never overwritten.
  if (out == nullptr || *out != nullptr || GivenButEmpty(appName) || GivenButEmpty(subName)) return false;
  std::unique_ptr<CLoggingIf> logger = std::make_unique<Logger>();
  bool built = false;
  // A logger that implements the extended interface is initialised with the product name. If that
  // returns nonzero or the interface is absent, plain Initialize is tried without the product
  // name.
  if (auto* ex = dynamic_cast<CLoggingIf_ex*>(logger.get()))
    built = ex->InitializeEx(productName, appName, module, subName, nullptr) == 0;
  if (!built) built = logger->Initialize(appName, module, subName, nullptr) == 0;
  if (!built) return false;
  *out = logger.release();
  (*out)->AddRef();
  return true;
}

}  // namespace

bool CreateFileLogger(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
                      CLoggingIf** out) {
  return MakeLogger<CLogging>(productName, appName, module, subName, out);
}

bool CreateETWLogger(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
                     CLoggingIf** out) {
  return MakeLogger<CETWLogging>(productName, appName, module, subName, out);
}

bool CDefaultLogBuilder::Build(const wchar_t* appName, HMODULE module, const wchar_t* subName, DWORD mechanism,
                               CLoggingIf** out, Fendral::CRegKey* registryOverride) {
  return BuildEx(nullptr, appName, module, subName, mechanism, out, registryOverride);
}

bool CDefaultLogBuilder::BuildEx(const wchar_t* productName, const wchar_t* appName, HMODULE module,
                                 const wchar_t* subName, DWORD mechanism, CLoggingIf** out,
                                 Fendral::CRegKey* registryOverride) {
  // An explicit file mechanism wins. Otherwise the "Logging Mechanism" value decides, and any
  // value other than the file mechanism gives the ETW logger.
  if (mechanism == kFileLoggerMechanism) return CreateFileLogger(productName, appName, module, subName, out);
  DWORD value = 0;
  if (registryOverride != nullptr) {
    registryOverride->QueryDWORDValue(L"Logging Mechanism", value);
  } else {
    Fendral::CObfuscatedRegKey key;
    // An unopenable machine key leads straight to the ETW logger, and a failed read of the value
    // is treated as 0.
    if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Logging", KEY_QUERY_VALUE) != 0)
      return CreateETWLogger(productName, appName, module, subName, out);
    if (key.QueryDWORDValue(L"Logging Mechanism", value) != 0) value = 0;
  }
  if (value == kFileLoggerMechanism) return CreateFileLogger(productName, appName, module, subName, out);
  return CreateETWLogger(productName, appName, module, subName, out);
}

CDefaultLogBuilder& CDefaultLogBuilder::Instance() {
  // The builder is heap-allocated and never deleted, so it stays usable while statics are
  // destroyed at exit.
  static CDefaultLogBuilder* builder = new CDefaultLogBuilder();  // lives until the process ends
  return *builder;
}

}  // namespace ETWLogging
