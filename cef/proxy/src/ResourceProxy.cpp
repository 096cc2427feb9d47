// Loopback HTTP/1.1 proxy with TLS ends for the virtual hosts, byte tunnels for allowed hosts, and
// proxy credentials. One worker thread per connection; keep-alive; TCP_NODELAY; buffered reads.
#include "cef/proxy/ResourceProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace lumeris::proxy {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A byte stream over a socket, plain or TLS.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool StartTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    buffer_.clear();
    return SSL_accept(ssl_) == 1;
  }
  // Reads more bytes into the buffer; false at end of stream or on error.
  bool Fill() {
    char chunk[16384];
    long n;
    if (ssl_) {
      n = SSL_read(ssl_, chunk, sizeof chunk);
    } else {
      do {
        n = ::recv(fd_, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool WriteAll(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      long n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)));
      } else {
        n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::string& buffer() { return buffer_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string Get(const std::string& name) const {
    const std::string want = Lower(name);
    for (const auto& [k, v] : headers)
      if (Lower(k) == want) return v;
    return std::string();
  }
};

// Reads one request head; nullopt at end of stream or on a malformed head.
std::optional<Head> ReadHead(Stream& s) {
  std::size_t end;
  while ((end = s.buffer().find("\r\n\r\n")) == std::string::npos) {
    if (s.buffer().size() > kMaxHead) return std::nullopt;
    if (!s.Fill()) return std::nullopt;
  }
  const std::string text = s.buffer().substr(0, end);
  s.buffer().erase(0, end + 4);
  Head h;
  std::size_t lineEnd = text.find("\r\n");
  const std::string first = text.substr(0, lineEnd);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  h.method = first.substr(0, sp1);
  h.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  h.version = first.substr(sp2 + 1);
  if (h.version.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  std::size_t pos = lineEnd == std::string::npos ? text.size() : lineEnd + 2;
  while (pos < text.size()) {
    std::size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) e = text.size();
    const std::string line = text.substr(pos, e - pos);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string value = line.substr(colon + 1);
    const std::size_t first_nonblank = value.find_first_not_of(" \t");
    value = first_nonblank == std::string::npos ? std::string() : value.substr(first_nonblank);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    h.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  return h;
}

bool ReadExact(Stream& s, std::size_t n, std::string& out) {
  while (s.buffer().size() < n)
    if (!s.Fill()) return false;
  out.append(s.buffer(), 0, n);
  s.buffer().erase(0, n);
  return true;
}

// Reads the request body (Content-Length or chunked); false on malformed or oversized bodies.
bool ReadBody(Stream& s, const Head& h, std::string& body) {
  if (Lower(h.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t e;
      while ((e = s.buffer().find("\r\n")) == std::string::npos) {
        if (s.buffer().size() > kMaxHead || !s.Fill()) return false;
      }
      const std::size_t size = std::strtoul(s.buffer().substr(0, e).c_str(), nullptr, 16);
      s.buffer().erase(0, e + 2);
      if (size > kMaxBody || body.size() + size > kMaxBody) return false;
      if (size == 0) {
        // Trailers end with an empty line.
        for (;;) {
          while ((e = s.buffer().find("\r\n")) == std::string::npos)
            if (!s.Fill()) return false;
          const bool empty = e == 0;
          s.buffer().erase(0, e + 2);
          if (empty) return true;
        }
      }
      if (!ReadExact(s, size, body)) return false;
      std::string crlf;
      if (!ReadExact(s, 2, crlf) || crlf != "\r\n") return false;
    }
  }
  const std::string length = h.Get("Content-Length");
  if (length.empty()) return true;
  char* endp = nullptr;
  const unsigned long long n = std::strtoull(length.c_str(), &endp, 10);
  if (endp == length.c_str() || *endp != '\0' || n > kMaxBody) return false;
  return ReadExact(s, static_cast<std::size_t>(n), body);
}

bool WriteResponse(Stream& s, const ProxyResponse& r, bool headOnly, bool keepAlive,
                   const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.statusText + "\r\n";
  bool hasType = false;
  for (const auto& [k, v] : r.headers) {
    const std::string lk = Lower(k);
    if (lk == "content-length" || lk == "connection" || lk == "transfer-encoding") continue;
    if (lk == "content-type") hasType = true;
    out += k + ": " + v + "\r\n";
  }
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  if (!hasType && !r.mimeType.empty()) out += "Content-Type: " + r.mimeType + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!headOnly) out += r.body;
  return s.WriteAll(out);
}

ProxyResponse Simple(int status, const std::string& text) {
  ProxyResponse r;
  r.status = status;
  r.statusText = text;
  r.mimeType = "text/plain";
  r.body = text;
  return r;
}

bool WantsKeepAlive(const Head& h) {
  const std::string c = Lower(h.Get("Connection") + "," + h.Get("Proxy-Connection"));
  if (c.find("close") != std::string::npos) return false;
  return h.version != "HTTP/1.0" || c.find("keep-alive") != std::string::npos;
}

std::pair<std::string, int> SplitHostPort(const std::string& authority, int defaultPort) {
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return {authority, defaultPort};
    const std::string host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      return {host, std::atoi(authority.c_str() + close + 2)};
    return {host, defaultPort};
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return {authority, defaultPort};
  return {authority.substr(0, colon), std::atoi(authority.c_str() + colon + 1)};
}

int ConnectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  if (::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd >= 0) NoDelay(fd);
  return fd;
}

// Copies bytes both ways until either side closes; handles partial writes.
void Relay(int a, int b, const std::string& pendingToB) {
  auto sendAll = [](int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  if (!pendingToB.empty() && !sendAll(b, pendingToB.data(), pendingToB.size())) return;
  char buf[32768];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!sendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
      }
    }
  }
}

SSL_CTX* MakeServerContext(const GeneratedCertificate& c) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* cb = BIO_new_mem_buf(c.certificatePem.data(), static_cast<int>(c.certificatePem.size()));
  BIO* kb = BIO_new_mem_buf(c.privateKeyPem.data(), static_cast<int>(c.privateKeyPem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

struct ResourceProxy::Impl {
  ProxyCallbacks callbacks;
  std::vector<std::string> virtualHosts;  // lower case
  std::string expectedAuthorization;      // "Basic ..."
  SSL_CTX* virtualContext = nullptr;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread acceptThread;
  std::mutex mutex;
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Connection> connections;
  std::map<std::string, SSL_CTX*> refusedContexts;  // per refused https host
  std::atomic<bool> stopping{false};

  ~Impl() {
    if (virtualContext) SSL_CTX_free(virtualContext);
    for (auto& [host, ctx] : refusedContexts) SSL_CTX_free(ctx);
  }

  bool IsVirtual(const std::string& host) const {
    const std::string h = Lower(host);
    return std::find(virtualHosts.begin(), virtualHosts.end(), h) != virtualHosts.end();
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents || stopping) return;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      NoDelay(fd);
      std::lock_guard<std::mutex> lock(mutex);
      // Reap finished workers.
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->done) {
          it->thread.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      if (stopping) {
        ::close(fd);
        return;
      }
      connections.emplace_back();
      Connection& c = connections.back();
      c.fd = fd;
      c.thread = std::thread([this, &c] {
        // TLS writes go through write(2): a peer that went away must not raise SIGPIPE in the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        Serve(c.fd);
        c.done = true;
      });
    }
  }

  void Serve(int fd) {
    Stream s(fd);
    for (;;) {
      std::optional<Head> h = ReadHead(s);
      if (!h) break;
      std::string body;
      if (!ReadBody(s, *h, body)) {
        WriteResponse(s, Simple(400, "Bad Request"), false, false);
        break;
      }
      if (h->Get("Proxy-Authorization") != expectedAuthorization) {
        WriteResponse(s, Simple(407, "Proxy Authentication Required"), false, WantsKeepAlive(*h),
                      {{"Proxy-Authenticate", "Basic realm=\"engine\""}});
        if (!WantsKeepAlive(*h)) break;
        continue;
      }
      if (h->method == "CONNECT") {
        HandleConnect(s, *h);
        break;
      }
      // Absolute form only: the proxy is no origin server.
      const std::string lt = Lower(h->target);
      if (lt.rfind("http://", 0) != 0) {
        WriteResponse(s, Simple(400, "Bad Request"), false, false);
        break;
      }
      ProxyRequest req{h->method, h->target, h->headers, std::move(body)};
      const bool keep = WantsKeepAlive(*h);
      if (!WriteResponse(s, Answer(req), h->method == "HEAD", keep) || !keep) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  ProxyResponse Answer(const ProxyRequest& req) {
    if (!callbacks.serve) return Simple(404, "Not Found");
    try {
      return callbacks.serve(req);
    } catch (...) {
      return Simple(500, "Internal Server Error");
    }
  }

  void HandleConnect(Stream& s, const Head& h) {
    auto [host, port] = SplitHostPort(h.target, 443);
    if (host.empty() || port <= 0 || port > 65535) {
      WriteResponse(s, Simple(400, "Bad Request"), false, false);
      return;
    }
    if (IsVirtual(host)) {
      if (!s.WriteAll("HTTP/1.1 200 Connection established\r\n\r\n")) return;
      ServeTls(s, virtualContext);
      return;
    }
    if (callbacks.allowTunnel && callbacks.allowTunnel(Lower(host), port)) {
      std::string targetHost = host;
      int targetPort = port;
      if (callbacks.tunnelTarget) {
        if (auto mapped = callbacks.tunnelTarget(Lower(host), port)) std::tie(targetHost, targetPort) = *mapped;
      }
      const int upstream = ConnectTo(targetHost, targetPort);
      if (upstream < 0) {
        WriteResponse(s, Simple(502, "Bad Gateway"), false, false);
        return;
      }
      if (s.WriteAll("HTTP/1.1 200 Connection established\r\n\r\n")) Relay(s.fd(), upstream, s.buffer());
      ::close(upstream);
      return;
    }
    SSL_CTX* ctx = RefusedContext(Lower(host));
    if (ctx == nullptr) {
      WriteResponse(s, Simple(403, "Forbidden"), false, false);
      return;
    }
    if (!s.WriteAll("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    ServeTls(s, ctx);
  }

  // A certificate for a refused host, once the engine agreed to accept it; null when it did not.
  SSL_CTX* RefusedContext(const std::string& host) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = refusedContexts.find(host);
      if (it != refusedContexts.end()) return it->second;
    }
    if (!callbacks.allowCertificateForHost) return nullptr;
    auto cert = GenerateCertificate({host});
    if (!cert || !callbacks.allowCertificateForHost(host, cert->certificatePem)) return nullptr;
    SSL_CTX* ctx = MakeServerContext(*cert);
    if (!ctx) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    auto [it, inserted] = refusedContexts.emplace(host, ctx);
    if (!inserted) SSL_CTX_free(ctx);
    return it->second;
  }

  void ServeTls(Stream& s, SSL_CTX* ctx) {
    if (!s.StartTls(ctx)) return;
    for (;;) {
      std::optional<Head> h = ReadHead(s);
      if (!h) return;
      std::string body;
      if (!ReadBody(s, *h, body)) {
        WriteResponse(s, Simple(400, "Bad Request"), false, false);
        return;
      }
      const std::string host = h->Get("Host");
      if (host.empty() || h->target.empty() || h->target.front() != '/') {
        WriteResponse(s, Simple(400, "Bad Request"), false, false);
        return;
      }
      ProxyRequest req{h->method, "https://" + host + h->target, h->headers, std::move(body)};
      const bool keep = WantsKeepAlive(*h);
      if (!WriteResponse(s, Answer(req), h->method == "HEAD", keep) || !keep) return;
    }
  }
};

std::unique_ptr<ResourceProxy> ResourceProxy::Start(std::vector<std::string> virtualHosts, ProxyCallbacks callbacks) {
  std::unique_ptr<ResourceProxy> proxy(new ResourceProxy());
  proxy->impl_ = std::make_unique<Impl>();
  Impl& impl = *proxy->impl_;
  impl.callbacks = std::move(callbacks);
  for (auto& h : virtualHosts) impl.virtualHosts.push_back(Lower(h));
  proxy->virtualHosts_ = impl.virtualHosts;

  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) return nullptr;
  proxy->username_ = Hex(random, 8);
  proxy->password_ = Hex(random + 8, 24);
  impl.expectedAuthorization = "Basic " + Base64(proxy->username_ + ":" + proxy->password_);

  auto cert = GenerateCertificate(impl.virtualHosts);
  if (!cert) return nullptr;
  proxy->certificatePem_ = cert->certificatePem;
  impl.virtualContext = MakeServerContext(*cert);
  if (!impl.virtualContext) return nullptr;

  impl.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listenFd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listenFd, 64) != 0 ||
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
  impl.wakeRead = pipeFds[0];
  impl.wakeWrite = pipeFds[1];
  impl.acceptThread = std::thread([&impl] { impl.AcceptLoop(); });
  return proxy;
}

void ResourceProxy::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  const char byte = 1;
  (void)::write(impl_->wakeWrite, &byte, 1);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& c : impl_->connections)
      if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
  }
  for (auto& c : impl_->connections) c.thread.join();
  impl_->connections.clear();
  ::close(impl_->listenFd);
  ::close(impl_->wakeRead);
  ::close(impl_->wakeWrite);
}

ResourceProxy::~ResourceProxy() { Stop(); }

std::string ResourceProxy::proxyUri() const {
  return "http://" + username_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_);
}

}  // namespace lumeris::proxy
