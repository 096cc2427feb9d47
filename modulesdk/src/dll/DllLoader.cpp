// Orvex::DllLoader: reuse of loaded modules, trusted loading otherwise.
#include "modulesdk/dll/DllLoader.h"

#include "logging/Logging.h"
#include "modulesdk/ModuleStatus.h"

namespace Orvex {

// A null API is replaced by a default DllAPI, so api_ is never null.
DllLoader::DllLoader(std::shared_ptr<DllAPI> api) : api_(api ? std::move(api) : std::make_shared<DllAPI>()) {}

bool DllLoader::loadDLL(const std::wstring& name, HMODULE* out) {
  if (out == nullptr) {
    ETW_LOG(2, L"DllLoader", L"Orvex::DllLoader::loadDLL", L"Invalid pHandle specified. Exiting.");
    return false;
  }
  // Already loaded in the process: that module, its count raised, without a second check.
  if (api_->getModuleHandleEx(0, name.c_str(), out)) return true;
  ModuleStatus status = MODULE_STATUS_SUCCESS;
  try {
    // An exception from the loader becomes a status instead of propagating, so callers only ever
    // see true or false.
    status = api_->loadLibrary(name.c_str(), out) ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
  } catch (...) {
    status = MODULE_STATUS_UNKNOWN_EXCEPTION;
  }
  if (status != MODULE_STATUS_SUCCESS) {
    ETW_LOG(4, L"DllLoader", L"Orvex::DllLoader::loadDLL", L"Failed to load library. Error code: %ls(%lu).",
            moduleStatusName(status), status);
    return false;
  }
  return true;
}

FARPROC DllLoader::getProcAddress(HMODULE module, const char* name) {
  FARPROC address = nullptr;
  try {
    // An exception counts as not found; both outcomes give the caller nullptr and a log entry.
    address = api_->getProcAddress(module, name);
  } catch (...) {
    address = nullptr;
  }
  if (address == nullptr) {
    ETW_LOG(2, L"DllLoader", L"Orvex::DllLoader::getProcAddress",
            L"getProcAddress was unsuccessful in finding the handle's address");
  }
  return address;
}

// Unlike the other members, this lets exceptions from freeLibrary propagate;
// SharedLibrary::unloadLibrary catches them.
bool DllLoader::freeDLL(HMODULE module) { return api_->freeLibrary(module); }

}  // namespace Orvex
