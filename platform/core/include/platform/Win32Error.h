// The Win32 error code that stands for an errno value: one table for every platform service.
#pragma once
#include "platform/WinTypes.h"

namespace plat {

// The Win32 code for err (0 gives ERROR_SUCCESS); `unknown` for an errno the table does not name.
DWORD Win32ErrorFromErrno(int err, DWORD unknown = ERROR_GEN_FAILURE) noexcept;

}  // namespace plat
