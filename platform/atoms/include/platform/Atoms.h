// Global atoms (GlobalAddAtomW / GlobalFindAtomW): names that every process of the machine can see.
// An atom is a marker file under MachineRoot() + "/run/atoms"; like the Windows table it is never removed by
// its users. Atom values are 0xC000-0xFFFF, derived from the name. Safe from any thread and process.
#pragma once
#include <cstdint>

using ATOM = std::uint16_t;

namespace plat {
// Adds the atom (a name of 1 to 255 characters without "/"); 0 on failure with the last error set.
ATOM GlobalAddAtomW(const wchar_t* name);
// The atom's value when it exists, else 0 (last error ERROR_FILE_NOT_FOUND).
ATOM GlobalFindAtomW(const wchar_t* name);
}  // namespace plat
