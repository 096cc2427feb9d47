// Tunnels of the proxy: the upstream's address and connection, and the byte relay between client and upstream.
#pragma once
#include <atomic>
#include <string>
#include <utility>

#include "ClientStream.h"
#include "cef/proxy/ResourceProxy.h"

namespace lumeris::proxy::internal {

// host and port of a CONNECT target ("[v6]" literals keep their brackets); port -1 when malformed.
std::pair<std::string, int> SplitHostPort(const std::string& authority, int defaultPort);

struct Upstream {
  int fd = -1;  // a connected blocking socket, or -1
  TunnelFailure failure = TunnelFailure::kFailed;  // why fd is -1
};

// Connects to host:port within connectTimeoutMs; gives up at once when stopRead becomes readable or stopping is
// set. Names under the reserved "invalid" domain never resolve (no lookup is made for them).
Upstream ConnectUpstream(const std::string& host, int port, int connectTimeoutMs, int idleTimeoutMs, int stopRead,
                         const std::atomic<bool>& stopping);

// Copies bytes both ways until either side closes, nothing moves for idleTimeoutMs, or stopRead is readable.
void Relay(ClientStream& client, int upstream, int idleTimeoutMs, int stopRead);

}  // namespace lumeris::proxy::internal
