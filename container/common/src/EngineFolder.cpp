// The installation folders from the registry.
#include "container/common/EngineFolder.h"

#include "AnalyticsAPI/Catalogue.h"
#include "logging/Logging.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/wrappers/RegistryAPI.h"

namespace Orvex {

// Reads the string value "Install Dir" of the key through the given RegistryAPI and passes its
// status through unchanged.
std::uint32_t readInstallFolder(RegistryAPI& registry, const wchar_t* key, std::wstring& folder) {
  return registry.readString(key, L"Install Dir", folder);
}

std::uint32_t readEngineFolder(RegistryAPI& registry, std::wstring& folder) {
  return readInstallFolder(registry, kEngineKey, folder);
}

// Only a nonzero read writes the caller's line and sends FailedDllLookup with the status name, for
// example "MODULE_STATUS_UNSUCCESSFUL" when the value is absent; success returns silently.
std::uint32_t readEngineFolder(RegistryAPI& registry, std::wstring& folder, DWORD level, const wchar_t* file,
                               const wchar_t* function, const wchar_t* line) {
  const std::uint32_t read = readEngineFolder(registry, folder);
  if (read != 0) {
    ETW_LOG(level, file, function, L"%ls", line);
    Analytics::SendEvent(Analytics::Events::FailedDllLookup, {{L"Hit.Result", moduleStatusName(read)}});
  }
  return read;
}

std::uint32_t readEngineFolder(std::wstring& folder, DWORD level, const wchar_t* file, const wchar_t* function,
                               const wchar_t* line) {
  // A fresh RegistryAPI is made for each call, so no registry object is shared between callers.
  RegistryAPI registry;
  return readEngineFolder(registry, folder, level, file, function, line);
}

}  // namespace Orvex
