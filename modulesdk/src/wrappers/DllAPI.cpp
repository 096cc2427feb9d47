// Orvex::DllAPI over the trusted loader and the platform loader.
#include "modulesdk/wrappers/DllAPI.h"

#include "logging/Logging.h"
#include "modulesdk/trust/TrustedLoad.h"
#include "platform/LastError.h"

namespace Orvex {

// Goes through the trusted loader with the process-wide validator and flags 0, so nothing is
// mapped unless its bytes pass the check. *out is written before the test, so a failure leaves it
// null, and the code logged is the one the loader set.
bool DllAPI::loadLibrary(const wchar_t* path, HMODULE* out) {
  HMODULE module = TrustedLoadLibraryExW(path, 0);
  if (out != nullptr) *out = module;
  if (module == nullptr) {
    ETW_LOG(4, L"DllAPI", L"Orvex::DllAPI::loadLibrary", L"LoadLibrary Failed. GLE: %lu",
            plat::GetLastError());
    return false;
  }
  return true;
}

FARPROC DllAPI::getProcAddress(HMODULE module, const char* name) { return plat::GetProcAddress(module, name); }

// An empty path is refused here, before any library lookup or file read.
bool DllAPI::validateFile(const std::wstring& path) {
  if (path.empty()) return false;
  return TrustCheckFile(path.c_str()) == ERROR_SUCCESS;
}

bool DllAPI::freeLibrary(HMODULE module) { return plat::FreeLibrary(module) != FALSE; }

bool DllAPI::getModuleHandleEx(DWORD flags, const wchar_t* name, HMODULE* out) {
  return plat::GetModuleHandleExW(flags, name, out) != FALSE;
}

}  // namespace Orvex
