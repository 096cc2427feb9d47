// Tunnels of the proxy: upstream connections and the byte relay.
#include "Tunnel.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lumeris::proxy::internal {
namespace {

using Addresses = std::vector<std::pair<sockaddr_storage, socklen_t>>;

// Shared by the caller and the lookup thread; addresses and finished are written under mutex
// before done is signalled, so a waiter re-checks finished after each wake.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Addresses addresses;
};

// Each result is copied into a sockaddr_storage, capped at its size, with the length reported by
// getaddrinfo; a failed lookup still sets finished, with no addresses.
void RunLookup(const std::string& name, const std::string& service, int flags, Lookup& lookup) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  Addresses found;
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &res) == 0) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      sockaddr_storage storage{};
      std::memcpy(&storage, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof storage));
      found.emplace_back(storage, a->ai_addrlen);
    }
    ::freeaddrinfo(res);
  }
  std::lock_guard<std::mutex> lock(lookup.mutex);
  lookup.addresses = std::move(found);
  lookup.finished = true;
  lookup.done.notify_all();
}

// Lower-cases the name and drops trailing dots first, so "Host.INVALID." matches; "invalid" itself
// matches, and so does any name ending in ".invalid" with a label before it.
bool UnderInvalid(std::string name) {
  name = Lower(name);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name == "invalid" || (name.size() > 8 && name.compare(name.size() - 8, 8, ".invalid") == 0);
}

// The addresses of host:port, looked up on a thread of its own so that a stalled lookup cannot hold the
// caller past its deadline or past Stop: the caller stops waiting and the lookup ends on its own later.
// *finished is false when the wait ended before the lookup did.
Addresses Resolve(const std::string& host, int port, std::int64_t deadline, const std::atomic<bool>& stopping,
                  bool* finished) {
  *finished = true;
  std::string name = host;
  // SplitHostPort keeps the brackets of an IPv6 literal, and getaddrinfo needs them gone: "[::1]"
  // becomes "::1".
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  if (UnderInvalid(name)) return {};
  const std::string service = std::to_string(port);
  // An address literal needs no lookup.
  Lookup literal;
  // With AI_NUMERICHOST no name resolution is made, so this runs on the caller's thread and only
  // succeeds for address literals.
  RunLookup(name, service, AI_NUMERICHOST, literal);
  if (!literal.addresses.empty()) return literal.addresses;

  // The shared pointer keeps the Lookup alive for the detached thread after the caller stops
  // waiting and returns.
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, name, service] { RunLookup(name, service, 0, *lookup); }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // Stopping is never signalled on the condition variable, so the wait wakes every 50 ms to check
  // it and the deadline.
  while (!lookup->finished && !stopping && NowMs() < deadline)
    lookup->done.wait_for(lock, std::chrono::milliseconds(50));
  *finished = lookup->finished;
  // After a timeout or stop the result is empty with *finished false, which ConnectUpstream
  // reports as a timeout rather than an unknown name.
  return lookup->finished ? lookup->addresses : Addresses{};
}

TunnelFailure FailureOf(int error) {
  switch (error) {
    case ECONNREFUSED: return TunnelFailure::kConnectionRefused;
    case ETIMEDOUT: return TunnelFailure::kTimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH: return TunnelFailure::kUnreachable;
    default: return TunnelFailure::kFailed;
  }
}

}  // namespace

// Examples: "example.com:8443" gives ("example.com", 8443); "[::1]" gives ("[::1]", defaultPort);
// "[::1]x" and "host:" give port -1; "a:b:c" splits at the last colon, and "c" is no number, so
// port -1. Five digits at most keep stoi from overflowing, but 99999 still passes here.
std::pair<std::string, int> SplitHostPort(const std::string& authority, int defaultPort) {
  auto port = [](const std::string& digits) {
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -1;
    return std::stoi(digits);
  };
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return {std::string(), -1};
    const std::string host = authority.substr(0, close + 1);
    if (close + 1 == authority.size()) return {host, defaultPort};
    if (authority[close + 1] != ':') return {std::string(), -1};
    return {host, port(authority.substr(close + 2))};
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return {authority, defaultPort};
  return {authority.substr(0, colon), port(authority.substr(colon + 1))};
}

Upstream ConnectUpstream(const std::string& host, int port, int connectTimeoutMs, int idleTimeoutMs, int stopRead,
                         const std::atomic<bool>& stopping) {
  // One deadline covers the lookup and every connection attempt after it.
  const std::int64_t deadline = NowMs() + connectTimeoutMs;
  bool finished = true;
  const Addresses addresses = Resolve(host, port, deadline, stopping, &finished);
  Upstream out;
  if (addresses.empty()) {
    out.failure = finished ? TunnelFailure::kNameNotResolved : TunnelFailure::kTimedOut;
    return out;
  }
  // Addresses are tried in lookup order; out.failure ends up describing the last attempt made.
  for (const auto& [address, length] : addresses) {
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EINPROGRESS) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stopRead, POLLIN, 0}};
      int ready;
      do {
        ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, deadline - NowMs())));
      } while (ready < 0 && errno == EINTR);
      socklen_t len = sizeof error;
      // When stopRead is readable, or poll fails, error stays 0 and FailureOf reports it as
      // kFailed.
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready > 0 && fds[1].revents == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
                 error == 0) {
        MakeBlocking(fd, idleTimeoutMs);
        NoDelay(fd);
        out.fd = fd;
        return out;
      }
    } else {
      error = errno;
    }
    ::close(fd);
    out.failure = FailureOf(error);
    // Once stopping or past the deadline no further address is tried.
    if (stopping || NowMs() >= deadline) break;
  }
  return out;
}

void Relay(ClientStream& client, int upstream, int idleTimeoutMs, int stopRead) {
  // Bytes the client sent after the CONNECT head, such as an early TLS hello, sit in the stream's
  // buffer and would be lost if not forwarded first.
  if (!client.buffer().empty() && !SendAll(upstream, client.buffer().data(), client.buffer().size())) return;
  client.buffer().clear();
  char buf[32768];
  pollfd fds[3] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}, {stopRead, POLLIN, 0}};
  for (;;) {
    // A poll with nothing ready for idleTimeoutMs returns 0 and ends the relay, as does stopRead
    // becoming readable.
    const int ready = ::poll(fds, 3, idleTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error are read too, so recv returns 0 or fails and the relay ends; one side
      // closing ends both directions.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!SendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
      }
    }
  }
}

}  // namespace lumeris::proxy::internal
