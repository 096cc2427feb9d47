// The module library's module: the container, made only when the engine is registered and its library loads.
#include "container/LumerisImpl.h"
#include "container/common/DelayLoadedChromiumDLLs.h"
#include "container/common/EngineFolder.h"
#include "logging/Logging.h"
#include "module/ModuleHandle.h"
#include "modulesdk/ModuleStatus.h"
#include "platform/window/GtkWindowSystem.h"

namespace Orvex {

std::uint32_t createModule(Module** out) {
  constexpr const wchar_t* kFile = L"Lumeris";
  constexpr const wchar_t* kFn = L"Orvex::createModule";
  // The folder itself is read again by the loading hook; here its registration is checked.
  std::wstring folder;
  if (readEngineFolder(folder, 4, kFile, kFn, L"Failed to find registry key for CEF Install Dir") != 0)
    return MODULE_STATUS_UNSUCCESSFUL;
  if (importLibcef() != 0) {
    ETW_LOG(4, kFile, kFn, L"Failed to load libcef.dll. DLL missing?");
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  try {
    *out = new LumerisImpl(nullptr, nullptr, plat::GetGtkWindowSystem());
    return MODULE_STATUS_SUCCESS;
  } catch (...) {
    return MODULE_STATUS_UNKNOWN_EXCEPTION;
  }
}

}  // namespace Orvex
