// The engine library's loading hook, installed as the program's delay-load hooks, and the forced import of the
// library.
#include "container/common/DelayLoadedChromiumDLLs.h"

#include <string>

#include "AnalyticsAPI/Catalogue.h"
#include "container/common/EngineFolder.h"
#include "logging/Logging.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/performance/PerfTimer.h"
#include "modulesdk/wrappers/DllAPI.h"
#include "platform/Text.h"

// One function serves both hooks; the delay-load routine calls them.
extern "C" const PfnDliHook lumeris_pfnDliNotifyHook2 = Orvex::DelayLoadHook;
extern "C" const PfnDliHook lumeris_pfnDliFailureHook2 = Orvex::DelayLoadHook;

namespace Orvex {

namespace {
constexpr const wchar_t* kFile = L"DelayLoadedChromiumDLLs";
// The libraries loaded from the engine folder, compared without regard to case.
constexpr const char* kEngineLibraries[] = {"libcef.dll"};

// The table's entry for the name, or null.
const char* EngineLibrary(const char* name) {
  const std::string lowered = plat::ToLowerAZ(std::string_view(name));
  for (const char* engine : kEngineLibraries)
    if (lowered == engine) return engine;
  return nullptr;
}
}  // namespace

HMODULE DelayLoadHook(unsigned notification, PDelayLoadInfo info) {
  constexpr const wchar_t* kFn = L"DelayLoadHook";
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  const char* engine = EngineLibrary(info->szDll);
  if (engine == nullptr) return plat::LoadLibraryW(plat::Utf8ToWideLossy(info->szDll).c_str());

  std::wstring folder;
  if (readEngineFolder(folder, 3, kFile, kFn, L"Failed to get Lumeris install directory.") != 0) return nullptr;
  // The file is named as the table names it: this file system tells letter case apart.
  const std::wstring path = folder + L"\\" + plat::Utf8ToWideLossy(engine);
  ETW_LOG(1, kFile, kFn, L"Pre-loading DLL from: '%ls'.", path);

  HMODULE module = nullptr;
  internal::PerfTimer timer(L"DelayLoadHook::validateModule.");
  DllAPI dll;
  const bool loaded = dll.loadLibrary(path.c_str(), &module);
  timer.stop();
  if (loaded && module != nullptr) return module;
  ETW_LOG(3, kFile, kFn, L"The dll is not in the expected path: '%ls'.", path);
  Analytics::SendEvent(Analytics::Events::FailedDllLoad);
  return nullptr;
}

std::uint32_t importLibcef() {
  try {
    try {
      if (HrLoadAllImportsForDll("libcef.dll") >= 0) return MODULE_STATUS_SUCCESS;
    } catch (const cef_delayload::DelayLoadError&) {
      // The library could not be loaded from its folder, or is not the engine: the import failed.
    }
    ETW_LOG(4, kFile, L"importLibcef", L"Failed to import libcef.dll");
    return MODULE_STATUS_UNSUCCESSFUL;
  } catch (...) {
    return MODULE_STATUS_UNKNOWN_EXCEPTION;
  }
}

}  // namespace Orvex
