// Loading the browser engine's library (libcef.dll, libcef.so here): never found through a search path, only
// from the engine folder that HKLM "SOFTWARE\Tavrix\CEF" "Install Dir" names, and only through the trusted
// loader, which refuses a file that fails the code-trust check. The host program, the module library and the
// delegate share this one hook. Safe to call from any thread; the hook keeps no state.
#pragma once
#include <cstdint>
#include <string>

#include "platform/Loader.h"
#include "platform/WinTypes.h"

namespace Orvex {

// What the hook reads of a delay-load notification: the library's name as the import names it.
struct DelayLoadInfo {
  const char* szDll = nullptr;
};

// The notification before a delay-loaded library is loaded; the hook answers no other.
inline constexpr unsigned kDliNotePreLoadLibrary = 1;

// Pre-load notification for "libcef.dll" (any letter case): the library from the registered engine folder
// through the trusted loader, or null after a level-3 line and an analytics event. Another library: loaded
// by name (the process's restricted search). Any other notification: null.
HMODULE DelayLoadHook(unsigned notification, const DelayLoadInfo* info);

// Reads the engine folder (HKLM "SOFTWARE\Tavrix\CEF" "Install Dir"). On failure writes the caller's line at
// its level, then sends "Olvet.Chromium.Failed.DLL.Lookup" with the status's name as "Hit.Result", and
// returns the read's status.
std::uint32_t readEngineFolder(std::wstring& folder, DWORD level, const wchar_t* file, const wchar_t* function,
                               const wchar_t* line);

// Loads the engine library through the hook at once. 0; 0x80000002 with the level-4 line "Failed to import
// libcef.dll" when the hook could not load it (there is no load by name); 0x8000000F for an exception.
std::uint32_t importLibcef();

}  // namespace Orvex
