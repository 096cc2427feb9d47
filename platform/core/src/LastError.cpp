// Thread-local last error.
#include "platform/LastError.h"

namespace plat {
namespace {
thread_local DWORD t_lastError = 0;
}
DWORD GetLastError() noexcept { return t_lastError; }
void SetLastError(DWORD code) noexcept { t_lastError = code; }
}  // namespace plat
