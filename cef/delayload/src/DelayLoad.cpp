// The delay-load routine for the engine library.
#include <memory>
#include <mutex>
#include <string>

#include "cef/delayload/DelayImp.h"
#include "DelayLoadInternal.h"
#include "cef/internal/cef_engine_library.h"
#include "platform/Loader.h"
#include "platform/ModulePath.h"
#include "platform/Text.h"
#include "platform/window/GtkWindowSystem.h"

namespace {

// The libraries this routine loads on first use (compared with A-Z folded).
constexpr const char* kDelayLoaded[] = {"libcef.dll"};

constexpr std::uint32_t kModNotFound = ERROR_MOD_NOT_FOUND;
constexpr std::uint32_t kProcNotFound = ERROR_PROC_NOT_FOUND;

bool IsDelayLoaded(const char* dll) {
  if (!dll) return false;
  for (const char* name : kDelayLoaded) {
    if (plat::EqualsNoCaseAZ(dll, name)) return true;
  }
  return false;
}

std::mutex g_mutex;
cef_internal::Engine* g_engine = nullptr;  // under g_mutex; once set, for the life of the process

HMODULE CallHook(PfnDliHook hook, unsigned notification, DelayLoadInfo& info) {
  return hook ? hook(notification, &info) : nullptr;
}

// The engine of the library, loading and entering it on first use.
cef_internal::Engine* Resolve(const char* dll) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_engine) return g_engine;
  DelayLoadInfo info;
  info.szDll = dll;
  CallHook(lumeris_pfnDliNotifyHook2, dliStartProcessing, info);
  HMODULE module = CallHook(lumeris_pfnDliNotifyHook2, dliNotePreLoadLibrary, info);
  if (!module) {
    // No load by name: a library that the hook did not load from its folder is not used.
    info.dwLastError = kModNotFound;
    module = CallHook(lumeris_pfnDliFailureHook2, dliFailLoadLib, info);
  }
  if (!module) throw cef_delayload::DelayLoadError(kModNotFound, "the engine library could not be loaded");
  info.hmodCur = module;
  info.dlp.szProcName = cef_internal::kEngineEntryName;
  FARPROC entry = plat::GetProcAddress(module, cef_internal::kEngineEntryName);
  if (!entry) throw cef_delayload::DelayLoadError(kProcNotFound, "the engine library has no engine entry");
  cef_internal::EngineHost host;
  host.gtkWindowSystem = &plat::GetGtkWindowSystem;
  host.gtkContainer = &plat::GetGtkContainer;
  const std::string file = plat::WideToUtf8(plat::GetModuleFileNameW(module).value_or(L"")).value_or("");
  host.libraryFile = file.c_str();
  cef_internal::Engine* engine = reinterpret_cast<cef_internal::EngineEntry>(entry)(&host);
  if (!engine) throw cef_delayload::DelayLoadError(kProcNotFound, "the engine library refused the program");
  CallHook(lumeris_pfnDliNotifyHook2, dliNoteEndProcessing, info);
  g_engine = engine;
  return g_engine;
}

}  // namespace

std::int32_t HrLoadAllImportsForDll(const char* dll) {
  if (!IsDelayLoaded(dll)) return static_cast<std::int32_t>(0x80070000u | kModNotFound);
  Resolve(dll);
  return 0;
}

namespace cef_delayload {
cef_internal::Engine* EngineOfLibrary() { return Resolve("libcef.dll"); }
}  // namespace cef_delayload
