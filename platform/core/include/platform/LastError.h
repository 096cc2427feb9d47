// The calling thread's last error, as Win32 keeps it: every platform call that the system reads it after sets it.
#pragma once
#include "platform/WinTypes.h"

namespace plat {
DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;
}  // namespace plat
