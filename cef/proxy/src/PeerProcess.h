// Which process is at the other end of a loopback connection: the proxy admits the engine's own network
// process by what it is, without a challenge it could lose or answer late.
#pragma once
#include <sys/types.h>

namespace lumeris::proxy::internal {

// The child of this process that holds the other end of the loopback TCP connection fd, or 0 when no child
// does (another process, another user, or a peer that has gone).
pid_t ChildAtOtherEnd(int fd);

// When process pid started, in clock ticks since boot (0 when it is gone): a process number used again names
// another process, which started later.
unsigned long long ProcessStartTime(pid_t pid);

}  // namespace lumeris::proxy::internal
