// Loading the browser engine's library (libcef.dll, libcef.so here): never found through a search path, only
// from the engine folder that HKLM "SOFTWARE\Tavrix\CEF" "Install Dir" names, and only through the trusted
// loader, which refuses a file that fails the code-trust check. The host program, the module library and the
// delegate share this one hook; linking this library installs it as the program's delay-load notification and
// failure hook. Safe to call from any thread; the hook keeps no state.
#pragma once
#include <cstdint>
#include <string>

#include "cef/delayload/DelayImp.h"
#include "platform/WinTypes.h"

namespace Orvex {

// Pre-load notification for "libcef.dll" (any letter case): the library from the registered engine folder
// through the trusted loader, or null after a level-3 line and an analytics event. Another library: loaded
// by name (the process's restricted search). Any other notification: null. Reads only the notification and
// the library name of `info`.
HMODULE DelayLoadHook(unsigned notification, PDelayLoadInfo info);

// Resolves the engine library's imports at once (the delay-load routine, which runs the hook): 0 when the
// library is loaded and its engine reached (at once when it already was); 0x80000002 with the level-4 line
// "Failed to import libcef.dll" when it cannot be (there is no load by name); 0x8000000F without a line for
// any other exception.
std::uint32_t importLibcef();

}  // namespace Orvex
