// The one folder under which machine-wide places live (registry store, ProgramData, install folders).
// Default /var/lib/lumeris; the environment variable LUMERIS_ROOT moves it (tests and unprivileged demos).
#pragma once
#include <string>

namespace plat {
inline constexpr const char* kMachineRootVariable = "LUMERIS_ROOT";
inline constexpr const char* kDefaultMachineRoot = "/var/lib/lumeris";
inline constexpr int kBadMachineRootExitCode = 125;
// Absolute path without a trailing "/", read from the environment on every call. A LUMERIS_ROOT that is set
// but not an absolute path (empty included) ends the process at once with exit code kBadMachineRootExitCode
// and a message on standard error, before anything is read or written under any root.
std::string MachineRoot();
}  // namespace plat
