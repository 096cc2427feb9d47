// The one folder under which machine-wide places live (registry store, ProgramData, install folders).
// Default /var/lib/lumeris; the environment variable LUMERIS_ROOT moves it (tests and unprivileged demos).
#pragma once
#include <string>

namespace plat {
inline constexpr const char* kMachineRootVariable = "LUMERIS_ROOT";
// Absolute path without a trailing "/", read from the environment on every call.
std::string MachineRoot();
}  // namespace plat
