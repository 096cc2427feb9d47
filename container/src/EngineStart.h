// The browser engine's start-up on the container's execution thread: the installation folders, the engine's
// settings from them and from the module's properties, and the engine's process start and initialisation.
// Any thread may call these; the container calls them on its execution thread.
#pragma once
#include <string>

#include "cef/cef_app.h"
#include "container/common/EngineFolder.h"
#include "modulesdk/BaseModule.h"
#include "modulesdk/wrappers/RegistryAPI.h"

namespace Orvex::Internal {

inline constexpr const wchar_t* kCefKey = kEngineKey;
inline constexpr const wchar_t* kLumerisKey = L"SOFTWARE\\Tavrix\\Lumeris";

// The folder named by a key's "Install Dir" value with a "\" appended; empty when it cannot be read.
std::wstring installFolder(RegistryAPI& registry, const wchar_t* key);

// The engine's settings: the delegate program and the engine's resources from the installation, persistent
// cookies from the module's properties. False (logged) when an installation folder cannot be read, so that
// no path is ever relative to the working folder.
bool prepareEngineSettings(RegistryAPI& registry, const ModuleProperties& properties, bool developerTools,
                           CefSettings& settings);

enum class EngineStart {
  kStarted,     // this process is the browser process and the engine runs
  kSubProcess,  // this process is one of the engine's own: nothing more to do
  kFailed,      // the engine could not start (its library could not be loaded included)
};
EngineStart startEngine(CefRefPtr<CefApp> application, const CefSettings& settings);

}  // namespace Orvex::Internal
