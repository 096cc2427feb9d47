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
// Under g_mutex; once set, for the life of the process.
cef_internal::EngineEntry g_entry = nullptr;
HMODULE g_module = nullptr;
cef_internal::Engine* g_engine = nullptr;

HMODULE CallHook(PfnDliHook hook, unsigned notification, DelayLoadInfo& info) {
  return hook ? hook(notification, &info) : nullptr;
}

// Loads the library through the hooks and binds its entry, on first use; the caller holds g_mutex.
void Import(const char* dll) {
  if (g_entry) return;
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
  CallHook(lumeris_pfnDliNotifyHook2, dliNoteEndProcessing, info);
  g_module = module;
  g_entry = reinterpret_cast<cef_internal::EngineEntry>(entry);
}

// The engine of the library, importing the library and entering it on first use. Only a first engine call
// enters it: a process that imports the library and runs another engine (the delegate in a web process)
// makes no engine and hands over no window layer.
cef_internal::Engine* Resolve(const char* dll) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_engine) return g_engine;
  Import(dll);
  cef_internal::EngineHost host;
  host.gtkWindowSystem = &plat::GetGtkWindowSystem;
  host.gtkContainer = &plat::GetGtkContainer;
  const std::string file = plat::WideToUtf8(plat::GetModuleFileNameW(g_module).value_or(L"")).value_or("");
  host.libraryFile = file.c_str();
  cef_internal::Engine* engine = g_entry(&host);
  if (!engine) throw cef_delayload::DelayLoadError(kProcNotFound, "the engine library refused the program");
  g_engine = engine;
  return g_engine;
}

}  // namespace

std::int32_t HrLoadAllImportsForDll(const char* dll) {
  if (!IsDelayLoaded(dll)) return static_cast<std::int32_t>(0x80070000u | kModNotFound);
  std::lock_guard<std::mutex> lock(g_mutex);
  Import(dll);
  return 0;
}

namespace cef_delayload {
cef_internal::Engine* EngineOfLibrary() { return Resolve("libcef.dll"); }
}  // namespace cef_delayload
