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

}  // namespace plat
