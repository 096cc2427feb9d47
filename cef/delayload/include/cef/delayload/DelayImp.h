// The delay-load routine of the programs' browser engine: the engine library ("libcef.dll", libcef.so through
// the platform's name map) is not linked but loaded when it is first needed, through the program's delay-load
// hooks, as the delay-load helper of the Windows toolchain does (names and notification codes as there). The
// program defines the two hooks (container_common defines both as Orvex::DelayLoadHook). Safe from any thread.
#pragma once
#include <cstdint>
#include <stdexcept>

#include "platform/WinTypes.h"

// Notifications given to the hooks.
enum : unsigned {
  dliStartProcessing = 0,
  dliNotePreLoadLibrary = 1,    // the hook may load the library itself (non-null: that module is used)
  dliNotePreGetProcAddress = 2,
  dliFailLoadLib = 3,           // the library could not be loaded; the failure hook may supply a module
  dliFailGetProc = 4,
  dliNoteEndProcessing = 5,
};

struct DelayLoadProc {
  bool fImportByName = true;
  const char* szProcName = nullptr;
};

struct DelayLoadInfo {
  std::uint32_t cb = sizeof(DelayLoadInfo);
  const char* szDll = nullptr;  // the library's Windows name
  DelayLoadProc dlp;
  HMODULE hmodCur = nullptr;
  std::uint32_t dwLastError = 0;
};
using PDelayLoadInfo = DelayLoadInfo*;
using PfnDliHook = HMODULE (*)(unsigned dliNotify, PDelayLoadInfo pdli);

// The program's hooks (null: none). Defined by the program, never by this library.
extern "C" const PfnDliHook lumeris_pfnDliNotifyHook2;
extern "C" const PfnDliHook lumeris_pfnDliFailureHook2;

namespace cef_delayload {

// What the routine raises when a library or one of its imports cannot be resolved (the structured exception
// of the Windows helper); `code` is the Win32 error (ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND).
class DelayLoadError : public std::runtime_error {
 public:
  DelayLoadError(std::uint32_t code, const char* what) : std::runtime_error(what), code_(code) {}
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

}  // namespace cef_delayload

// Resolves every delay-loaded import of the library `dll` now: S_OK (0) when all are resolved (at once when they
// were already); HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when `dll` is not a delay-loaded library of this
// program. Throws cef_delayload::DelayLoadError when the library cannot be loaded (the pre-load hook gave
// nothing, and nor did the failure hook: there is no load by name) or an import is missing from it.
std::int32_t HrLoadAllImportsForDll(const char* dll);
