// GetModuleFileNameW: the program's own path (from /proc/self/exe) and a loaded module's path (from the
// dynamic loader). A module handle is the load address of an image in this process.
#pragma once
#include <optional>
#include <string>

#include "platform/WinTypes.h"

namespace plat {

// nullptr: the program itself. nullopt, with last error ERROR_MOD_NOT_FOUND, for an address that is not the
// start of a loaded image.
std::optional<std::wstring> GetModuleFileNameW(HMODULE module);

// The handle of the loaded image that contains an address (GetModuleHandleExW with FROM_ADDRESS).
HMODULE GetModuleHandleFromAddress(const void* address);

// The library loader (platform/loader) maps checked images from anonymous files; it answers here for the real
// paths of the modules it loaded. Set once by the loader.
using LoadedModulePathLookup = std::optional<std::wstring> (*)(HMODULE);
void SetLoadedModulePathLookup(LoadedModulePathLookup lookup);

}  // namespace plat
