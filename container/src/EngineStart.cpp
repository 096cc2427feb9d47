// The browser engine's settings and start-up.
#include "EngineStart.h"

#include <algorithm>
#include <exception>

#include "LumerisInternal.h"
#include "logging/Logging.h"
#include "modulesdk/PathHelpers.h"

namespace Orvex::Internal {
namespace {
constexpr const wchar_t* kDefaultCookiesPath = L"$(FOLDERID_ProgramData)\\Tavrix\\Lumeris";

// A path as it reaches the file system.
std::wstring fileSystemPath(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}
}  // namespace

std::wstring installFolder(RegistryAPI& registry, const wchar_t* key) {
  std::wstring folder;
  if (readInstallFolder(registry, key, folder) != 0) return {};
  return folder + L"\\";
}

bool prepareEngineSettings(RegistryAPI& registry, const ModuleProperties& properties, bool developerTools,
                           CefSettings& settings) {
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::ExecutionThread";
  const std::wstring cefFolder = installFolder(registry, kCefKey);
  const std::wstring lumerisFolder = installFolder(registry, kLumerisKey);
  // Without its folders the engine would look for the delegate in the current folder: it is not started.
  if (lumerisFolder.empty() || cefFolder.empty()) return false;
  settings.browser_subprocess_path = fileSystemPath(lumerisFolder + L"Delegate.exe");
  settings.resources_dir_path = fileSystemPath(cefFolder);

  auto persistent = properties.find(L"persistentCookies");
  if (persistent != properties.end() && persistent->second == L"true") {
    std::wstring folder = kDefaultCookiesPath;
    auto configured = properties.find(L"cookiesPath");
    if (configured != properties.end() && !configured->second.empty()) folder = configured->second;
    PathHelpers().expand(folder);
    ETW_LOG(1, kLogFile, kFunction, L"PersistentCookies Enabled. Path %ls:", folder);
    settings.cache_path = fileSystemPath(folder);
    settings.persist_session_cookies = 1;
  }
  settings.single_process = 0;
  settings.no_sandbox = 1;
  settings.pack_loading_disabled = 1;
  settings.background_color = 0xFFFFFFFF;
  settings.command_line_args_disabled = developerTools ? 0 : 1;
  settings.log_severity = LOGSEVERITY_DISABLE;
  return true;
}

EngineStart startEngine(CefRefPtr<CefApp> application, const CefSettings& settings) {
  CefMainArgs args;
  try {
    // The first engine call of a program loads the engine library; one that cannot be loaded throws.
    CefEnableHighDPISupport();
    if (CefExecuteProcess(args, application, nullptr) >= 0) return EngineStart::kSubProcess;
    return CefInitialize(args, settings, application, nullptr) ? EngineStart::kStarted : EngineStart::kFailed;
  } catch (const std::exception&) {
    return EngineStart::kFailed;
  }
}

}  // namespace Orvex::Internal
