// Loopback HTTP/1.1 proxy with TLS ends for the virtual hosts, byte tunnels for allowed hosts, and proxy
// credentials: the listener, its connection limits, the workers and how each request is routed. One front thread
// accepts connections and reads request heads without blocking until a head shows the credentials; only then
// does the connection get a worker thread of its own, from a bounded set.
#include "cef/proxy/ResourceProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "ClientStream.h"
#include "Credentials.h"
#include "HttpBody.h"
#include "HttpHead.h"
#include "HttpResponse.h"
#include "PeerProcess.h"
#include "Tunnel.h"

namespace lumeris::proxy {
namespace {

using namespace internal;

constexpr int kAcceptBurst = 32;  // accepted per turn, so that pending heads are read in between
constexpr int kBackoffMs = 100;   // pause of accepting when descriptors run out

// A connection that has not shown the credentials yet, read by the front thread without blocking.
struct Pending {
  int fd;
  std::int64_t deadline;
  std::string buffer;
  std::size_t scanned = 0;
};

}  // namespace

struct ResourceProxy::Impl {
  ProxyCallbacks callbacks;
  ProxyLimits limits;
  std::vector<std::string> virtualHosts;  // lower case
  std::string expectedAuthorization;      // "Basic ..."
  std::string certificatePem;             // of the virtual hosts
  SSL_CTX* virtualContext = nullptr;
  int listenFd = -1;
  int stopRead = -1;  // readable once Stop has begun: wakes every poll of the proxy's threads
  int stopWrite = -1;
  std::thread frontThread;
  std::mutex mutex;
  struct Worker {
    int fd = -1;  // -1 once the worker is about to close it: Stop then leaves it alone
    pid_t peer = 0;  // the admitted child process at the other end; 0 for a client that showed the credentials
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers;
  std::size_t activeWorkers = 0;
  std::vector<int> upstreams;  // tunnels' upstream sockets, shut down by Stop like the workers' own
  struct Refused {
    SSL_CTX* context;
    std::string certificatePem;
  };
  std::map<std::string, Refused> refusedContexts;  // per refused https host
  std::set<std::pair<pid_t, std::string>> allowed;  // (admitted process or 0, host): told to accept its certificate
  std::map<pid_t, unsigned long long> admittedStarts;  // admitted process -> when it started
  std::atomic<bool> stopping{false};

  ~Impl() {
    if (virtualContext) SSL_CTX_free(virtualContext);
    for (auto& [host, refused] : refusedContexts) SSL_CTX_free(refused.context);
  }

  bool IsVirtual(const std::string& host) const {
    const std::string h = Lower(host);
    return std::find(virtualHosts.begin(), virtualHosts.end(), h) != virtualHosts.end();
  }

  // ---- front thread: accepting and reading heads until the credentials show ----

  void FrontLoop() {
    std::deque<Pending> pending;  // oldest first
    std::int64_t acceptPausedUntil = 0;
    std::vector<pollfd> fds;
    for (;;) {
      ReapWorkers();
      const std::int64_t now = NowMs();
      std::erase_if(pending, [&](const Pending& p) {
        if (p.deadline > now) return false;
        ::close(p.fd);
        return true;
      });
      fds.clear();
      fds.push_back({stopRead, POLLIN, 0});
      const bool accepting = now >= acceptPausedUntil;
      fds.push_back({accepting ? listenFd : -1, POLLIN, 0});
      std::int64_t wake = now + 1000;  // finished workers are joined at least this often
      if (!accepting) wake = std::min(wake, acceptPausedUntil);
      for (const Pending& p : pending) {
        fds.push_back({p.fd, POLLIN, 0});
        wake = std::min(wake, p.deadline);
      }
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(0, wake - now))) < 0 &&
          errno != EINTR)
        break;
      if (fds[0].revents) break;
      // Heads first: a client that already sent its credentials is served before new connections are taken.
      std::size_t index = 2;
      for (auto it = pending.begin(); it != pending.end(); ++index) {
        if (fds[index].revents == 0 || ReadPending(*it)) {
          ++it;
        } else {
          it = pending.erase(it);
        }
      }
      if (fds[1].revents) acceptPausedUntil = AcceptSome(pending);
    }
    for (const Pending& p : pending) ::close(p.fd);
  }

  // Accepts up to a burst of connections; returns when accepting may resume.
  std::int64_t AcceptSome(std::deque<Pending>& pending) {
    for (int i = 0; i < kAcceptBurst; ++i) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: give one back by dropping the oldest client without credentials, and pause
          // instead of spinning on a listening socket that stays readable.
          if (!pending.empty()) {
            ::close(pending.front().fd);
            pending.pop_front();
          }
          return NowMs() + kBackoffMs;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return 0;  // EAGAIN: nothing more waiting
      }
      NoDelay(fd);
      // Beyond the cap the oldest client without credentials makes room: a flood of silent connections ages
      // out quickly while the engine's, which sends its head at once, gets through.
      if (pending.size() >= limits.maxPending) {
        ::close(pending.front().fd);
        pending.pop_front();
      }
      pending.push_back({fd, NowMs() + limits.headTimeoutMs, std::string()});
    }
    return 0;
  }

  // Reads what a pending connection sent; false when it was closed or handed to a worker.
  bool ReadPending(Pending& p) {
    char chunk[8192];
    const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
      ::close(p.fd);
      return false;
    }
    p.buffer.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t end = p.buffer.find("\r\n\r\n", p.scanned);
      if (end == std::string::npos && p.buffer.size() <= kMaxHead) {
        p.scanned = p.buffer.size() >= 3 ? p.buffer.size() - 3 : 0;
        return true;
      }
      if (end == std::string::npos || end > kMaxHead)
        return Refuse(p, ResponseText(Simple(431, "Request Header Fields Too Large"), false, false));
      std::optional<Head> head = ParseHead(std::string_view(p.buffer).substr(0, end));
      if (!head) return Refuse(p, ResponseText(Simple(400, "Bad Request"), false, false));
      p.buffer.erase(0, end + 4);
      p.scanned = 0;
      if (Authorized(*head, expectedAuthorization)) return HandOver(p, std::move(*head), 0);
      if (callbacks.admitChild) {
        const pid_t child = ChildAtOtherEnd(p.fd);
        if (child > 0 && callbacks.admitChild(child)) {
          NoteAdmitted(child);
          return HandOver(p, std::move(*head), child);
        }
      }
      // A body of a request without credentials is never read: the connection ends after the 407.
      const bool keep = head->KeepAlive() && !head->HasBody();
      const std::string refusal = ProxyAuthRequired(keep);
      if (!keep) return Refuse(p, refusal);
      if (::send(p.fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
          static_cast<ssize_t>(refusal.size())) {
        ::close(p.fd);
        return false;
      }
      p.deadline = NowMs() + limits.headTimeoutMs;
    }
  }

  bool Refuse(Pending& p, const std::string& response) {
    (void)::send(p.fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(p.fd);
    return false;
  }

  // Gives an authorised connection a worker of its own; refused with 503 when none is free.
  bool HandOver(Pending& p, Head head, pid_t peer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (activeWorkers >= limits.maxWorkers) return Refuse(p, Busy());
    Worker& w = workers.emplace_back();
    w.fd = p.fd;
    w.peer = peer;
    MakeBlocking(p.fd, limits.idleTimeoutMs);
    try {
      w.thread = std::thread([this, &w, head = std::move(head), rest = std::move(p.buffer)]() mutable {
        RunWorker(w, std::move(head), std::move(rest));
      });
    } catch (const std::system_error&) {
      workers.pop_back();
      return Refuse(p, Busy());
    }
    ++activeWorkers;
    return false;
  }

  void ReapWorkers() {
    std::list<Worker> finished;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), workers, it);
        it = next;
      }
    }
    for (Worker& w : finished) w.thread.join();
  }

  // ---- workers: one authorised connection each ----

  void RunWorker(Worker& w, Head first, std::string rest) {
    // TLS writes go through write(2): a peer that went away must not raise SIGPIPE in the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = w.fd;
    {
      ClientStream s(fd, std::move(rest));
      Serve(s, std::move(first), w.peer);
      s.EndTls();  // close_notify while the descriptor is still ours
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      w.fd = -1;
      --activeWorkers;
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    w.done = true;
  }

  void Serve(ClientStream& s, Head h, pid_t peer) {
    for (;;) {
      const bool keep = h.KeepAlive();
      if (h.method == "CONNECT") {
        HandleConnect(s, h, peer);
        return;
      }
      std::string body;
      if (const int status = ReadBody(s, h, limits.maxBody, body)) {
        s.WriteAll(ResponseText(Simple(status, status == 413 ? "Payload Too Large" : "Bad Request"), false, false));
        return;
      }
      // Absolute form only: the proxy is no origin server.
      if (Lower(h.target).rfind("http://", 0) != 0) {
        s.WriteAll(ResponseText(Simple(400, "Bad Request"), false, false));
        return;
      }
      ProxyRequest req{h.method, h.target, h.headers, std::move(body)};
      if (!s.WriteAll(ResponseText(Answer(req), h.method == "HEAD", keep)) || !keep) return;
      std::optional<Head> next = ReadNextHead(s);
      if (!next) return;
      // An admitted process stays admitted on its connection; a client of credentials shows them each time.
      if (peer == 0 && !Authorized(*next, expectedAuthorization)) {
        s.WriteAll(ProxyAuthRequired(false));
        return;
      }
      h = std::move(*next);
    }
  }

  // The next request head on a kept-alive connection; nullopt at its end or after answering a bad head.
  std::optional<Head> ReadNextHead(ClientStream& s) {
    const std::optional<std::string> text = s.ReadHeadText();
    if (!text) return std::nullopt;
    std::optional<Head> h = ParseHead(*text);
    if (!h) s.WriteAll(ResponseText(Simple(400, "Bad Request"), false, false));
    return h;
  }

  ProxyResponse Answer(const ProxyRequest& req) {
    if (!callbacks.serve) return Simple(404, "Not Found");
    try {
      return callbacks.serve(req);
    } catch (...) {
      return Simple(500, "Internal Server Error");
    }
  }

  // A process number that now names a process started later than the one admitted under it before: the new
  // process was told nothing yet.
  void NoteAdmitted(pid_t child) {
    const unsigned long long start = ProcessStartTime(child);
    std::lock_guard<std::mutex> lock(mutex);
    auto [it, added] = admittedStarts.emplace(child, start);
    if (added || it->second == start) return;
    it->second = start;
    for (auto a = allowed.begin(); a != allowed.end();) a = a->first == child ? allowed.erase(a) : std::next(a);
  }

  // Whether the client process peer (0: a client of credentials) was told to accept pem for host; asks the
  // engine once per process and host.
  bool EnsureAllowed(pid_t peer, const std::string& host, const std::string& pem) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (allowed.count({peer, host})) return true;
    }
    if (!callbacks.allowCertificateForHost || !callbacks.allowCertificateForHost(host, pem)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    allowed.insert({peer, host});
    return true;
  }

  void HandleConnect(ClientStream& s, const Head& h, pid_t peer) {
    auto [host, port] = SplitHostPort(h.target, 443);
    if (host.empty() || port <= 0 || port > 65535 || h.HasBody()) {
      s.WriteAll(ResponseText(Simple(400, "Bad Request"), false, false));
      return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (IsVirtual(host)) {
      // The engine accepts the virtual hosts' certificate from its start on; a network process it started
      // again is told once more before its first handshake (when the engine does not answer, the handshake
      // goes ahead and the engine reports the certificate).
      if (peer != 0) (void)EnsureAllowed(peer, Lower(host), certificatePem);
      if (s.WriteAll(established)) ServeTls(s, virtualContext);
      return;
    }
    if (callbacks.allowTunnel && callbacks.allowTunnel(Lower(host), port)) {
      std::string targetHost = host;
      int targetPort = port;
      if (callbacks.tunnelTarget) {
        if (auto mapped = callbacks.tunnelTarget(Lower(host), port)) std::tie(targetHost, targetPort) = *mapped;
      }
      const Upstream reached = ConnectUpstream(targetHost, targetPort, limits.connectTimeoutMs, limits.idleTimeoutMs,
                                               stopRead, stopping);
      if (reached.fd < 0) {
        // No answer: the client sees the failure as one of the network, not as a page.
        if (!stopping && callbacks.tunnelFailed) callbacks.tunnelFailed(Lower(host), port, reached.failure);
        return;
      }
      const int upstream = reached.fd;
      {
        std::lock_guard<std::mutex> lock(mutex);
        upstreams.push_back(upstream);
      }
      if (s.WriteAll(established)) Relay(s, upstream, limits.tunnelIdleTimeoutMs, stopRead);
      {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase(upstreams, upstream);
      }
      ::close(upstream);
      return;
    }
    SSL_CTX* ctx = RefusedContext(Lower(host), peer);
    if (ctx == nullptr) {
      s.WriteAll(ResponseText(Simple(403, "Forbidden"), false, false));
      return;
    }
    if (s.WriteAll(established)) ServeTls(s, ctx);
  }

  // A certificate for a refused host, once the client's process was told to accept it; null when the engine
  // did not agree.
  SSL_CTX* RefusedContext(const std::string& host, pid_t peer) {
    Refused refused{nullptr, std::string()};
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = refusedContexts.find(host);
      if (it != refusedContexts.end()) refused = it->second;
    }
    if (!refused.context) {
      if (!callbacks.allowCertificateForHost) return nullptr;
      auto cert = GenerateCertificate({host});
      if (!cert) return nullptr;
      SSL_CTX* ctx = MakeServerContext(*cert);
      if (!ctx) return nullptr;
      std::lock_guard<std::mutex> lock(mutex);
      auto [it, inserted] = refusedContexts.emplace(host, Refused{ctx, cert->certificatePem});
      if (!inserted) SSL_CTX_free(ctx);
      refused = it->second;
    }
    return EnsureAllowed(peer, host, refused.certificatePem) ? refused.context : nullptr;
  }

  void ServeTls(ClientStream& s, SSL_CTX* ctx) {
    if (!s.StartTls(ctx)) return;
    for (;;) {
      std::optional<Head> h = ReadNextHead(s);
      if (!h) return;
      std::string body;
      if (const int status = ReadBody(s, *h, limits.maxBody, body)) {
        s.WriteAll(ResponseText(Simple(status, status == 413 ? "Payload Too Large" : "Bad Request"), false, false));
        return;
      }
      const std::string host = h->Get("Host");
      if (host.empty() || h->target.front() != '/') {
        s.WriteAll(ResponseText(Simple(400, "Bad Request"), false, false));
        return;
      }
      ProxyRequest req{h->method, "https://" + host + h->target, h->headers, std::move(body)};
      const bool keep = h->KeepAlive();
      if (!s.WriteAll(ResponseText(Answer(req), h->method == "HEAD", keep)) || !keep) return;
    }
  }
};

std::unique_ptr<ResourceProxy> ResourceProxy::Start(std::vector<std::string> virtualHosts, ProxyCallbacks callbacks,
                                                    ProxyLimits limits) {
  std::unique_ptr<ResourceProxy> proxy(new ResourceProxy());
  proxy->impl_ = std::make_unique<Impl>();
  Impl& impl = *proxy->impl_;
  impl.callbacks = std::move(callbacks);
  impl.limits = limits;
  impl.limits.maxPending = std::max<std::size_t>(1, impl.limits.maxPending);
  for (auto& h : virtualHosts) impl.virtualHosts.push_back(Lower(h));
  proxy->virtualHosts_ = impl.virtualHosts;

  std::optional<Credentials> credentials = MakeCredentials();
  if (!credentials) return nullptr;
  proxy->username_ = credentials->username;
  proxy->password_ = credentials->password;
  impl.expectedAuthorization = credentials->authorization;

  auto cert = GenerateCertificate(impl.virtualHosts);
  if (!cert) return nullptr;
  proxy->certificatePem_ = cert->certificatePem;
  impl.certificatePem = cert->certificatePem;
  impl.virtualContext = MakeServerContext(*cert);
  if (!impl.virtualContext) return nullptr;

  impl.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl.listenFd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listenFd, SOMAXCONN) != 0 ||
      ::getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(impl.listenFd);
    impl.listenFd = -1;
    return nullptr;
  }
  proxy->port_ = ntohs(addr.sin_port);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ::close(impl.listenFd);
    impl.listenFd = -1;
    return nullptr;
  }
  impl.stopRead = pipeFds[0];
  impl.stopWrite = pipeFds[1];
  try {
    impl.frontThread = std::thread([&impl] { impl.FrontLoop(); });
  } catch (const std::system_error&) {
    ::close(impl.listenFd);
    ::close(impl.stopRead);
    ::close(impl.stopWrite);
    impl.listenFd = impl.stopRead = impl.stopWrite = -1;
    return nullptr;
  }
  return proxy;
}

void ResourceProxy::Stop() {
  if (!impl_ || impl_->listenFd < 0 || impl_->stopping.exchange(true)) return;
  const char byte = 1;
  (void)::write(impl_->stopWrite, &byte, 1);
  if (impl_->frontThread.joinable()) impl_->frontThread.join();
  {
    // Wakes workers blocked in a read or write; a worker clears its fd under the lock before closing it.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& w : impl_->workers)
      if (w.fd >= 0) ::shutdown(w.fd, SHUT_RDWR);
    for (int fd : impl_->upstreams) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : impl_->workers) w.thread.join();
  impl_->workers.clear();
  ::close(impl_->listenFd);
  ::close(impl_->stopRead);
  ::close(impl_->stopWrite);
}

ResourceProxy::~ResourceProxy() { Stop(); }

std::string ResourceProxy::proxyUri() const {
  return "http://" + username_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_);
}

}  // namespace lumeris::proxy
