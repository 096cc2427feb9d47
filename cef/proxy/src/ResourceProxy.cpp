// Loopback HTTP/1.1 proxy with TLS ends for the virtual hosts, byte tunnels for allowed hosts, and proxy
// credentials. One front thread accepts connections and reads request heads without blocking until a head shows
// the credentials; only then does the connection get a worker thread of its own, from a bounded set.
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
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace lumeris::proxy {
namespace {

constexpr std::size_t kMaxHead = 32 * 1024;     // request line and header fields
constexpr std::size_t kMaxChunkLine = 256;      // chunk size with its extensions
constexpr std::size_t kMaxTrailer = 16 * 1024;  // all trailer fields of one body
constexpr int kAcceptBurst = 32;                // accepted per turn, so that pending heads are read in between
constexpr int kBackoffMs = 100;                 // pause of accepting when descriptors run out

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

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Blocking mode with time-outs on both directions: a read or write that waits longer fails.
void MakeBlocking(int fd, int timeoutMs) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// Field values and reason phrases: tab, space, visible characters and bytes above 0x7f; no CR, LF or NUL.
bool IsFieldText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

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
  std::size_t Count(const std::string& name) const {
    const std::string want = Lower(name);
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return Lower(h.first) == want; }));
  }
  bool HasBody() const {
    return Count("Transfer-Encoding") > 0 || (Count("Content-Length") > 0 && Get("Content-Length") != "0");
  }
  bool KeepAlive() const {
    const std::string c = Lower(Get("Connection") + "," + Get("Proxy-Connection"));
    if (c.find("close") != std::string::npos) return false;
    return version != "HTTP/1.0" || c.find("keep-alive") != std::string::npos;
  }
};

// Parses a request head (without its closing empty line); nullopt when it is malformed. Lines end in CR LF;
// a lone CR or LF, a folded line or a field name that is no token refuses the whole head.
std::optional<Head> ParseHead(std::string_view text) {
  Head h;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t e = text.find("\r\n", pos);
    if (e == std::string_view::npos) e = text.size();
    const std::string_view line = text.substr(pos, e - pos);
    pos = e + 2;
    if (line.find_first_of("\r\n") != std::string_view::npos || line.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (first) {
      first = false;
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
      h.method = line.substr(0, sp1);
      h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      h.version = line.substr(sp2 + 1);
      if (!IsToken(h.method) || h.target.empty() || h.target.find_first_of(" \t") != std::string::npos ||
          !IsFieldText(h.target) || (h.version != "HTTP/1.1" && h.version != "HTTP/1.0"))
        return std::nullopt;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.headers.emplace_back(line.substr(0, colon), value);
  }
  return h;
}

bool Authorized(const Head& h, const std::string& expected) {
  if (h.Count("Proxy-Authorization") != 1) return false;
  const std::string given = h.Get("Proxy-Authorization");
  // The length of the expected value is no secret; its bytes are compared in constant time.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A byte stream over an authorised connection, plain or TLS. Reads and writes wait at most the socket's
// time-outs. The owner closes the descriptor, after EndTls.
class Stream {
 public:
  Stream(int fd, std::string buffered) : fd_(fd), buffer_(std::move(buffered)) {}
  ~Stream() { EndTls(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool StartTls(SSL_CTX* ctx) {
    // Bytes the client sent before the tunnel was established belong to no TLS session.
    if (!buffer_.empty()) return false;
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    tlsUp_ = SSL_accept(ssl_) == 1;
    return tlsUp_;
  }
  // Sends close_notify (when the session is intact) and frees the session; the descriptor stays open.
  void EndTls() {
    if (!ssl_) return;
    if (tlsUp_ && !tlsBroken_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  // Reads more bytes into the buffer; false at end of stream, on error or time-out.
  bool Fill() {
    char chunk[16384];
    long n;
    if (ssl_) {
      n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0 && SSL_get_error(ssl_, static_cast<int>(n)) != SSL_ERROR_ZERO_RETURN) tlsBroken_ = true;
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
    if (!ssl_) return SendAll(fd_, data.data(), data.size());
    std::size_t done = 0;
    while (done < data.size()) {
      const int n =
          SSL_write(ssl_, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)));
      if (n <= 0) {
        tlsBroken_ = true;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads up to and without the next CR LF; nullopt when no line ends within max bytes or the stream ends.
  std::optional<std::string> ReadLine(std::size_t max) { return ReadUntil("\r\n", max); }
  // Reads up to and without the next empty line; nullopt when none ends within max bytes or the stream ends.
  std::optional<std::string> ReadHeadText() { return ReadUntil("\r\n\r\n", kMaxHead); }
  bool ReadExact(std::size_t n, std::string& out) {
    while (buffer_.size() < n)
      if (!Fill()) return false;
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
  }
  std::string& buffer() { return buffer_; }
  int fd() const { return fd_; }

 private:
  // Each byte is scanned once however the input is split.
  std::optional<std::string> ReadUntil(std::string_view end, std::size_t max) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = buffer_.find(end, from);
      if (at != std::string::npos) {
        if (at > max) return std::nullopt;
        std::string text = buffer_.substr(0, at);
        buffer_.erase(0, at + end.size());
        return text;
      }
      if (buffer_.size() > max + end.size()) return std::nullopt;
      from = buffer_.size() >= end.size() ? buffer_.size() - end.size() + 1 : 0;
      if (!Fill()) return std::nullopt;
    }
  }

  int fd_;
  SSL* ssl_ = nullptr;
  bool tlsUp_ = false;
  bool tlsBroken_ = false;
  std::string buffer_;
};

// Reads the body of an authorised request (Content-Length or chunked); 0 when read, else the status to answer.
int ReadBody(Stream& s, const Head& h, std::size_t maxBody, std::string& body) {
  const std::size_t encodings = h.Count("Transfer-Encoding");
  const std::size_t lengths = h.Count("Content-Length");
  if (encodings > 0) {
    // Both framings at once, or another coding: the request's end would be ambiguous.
    if (encodings > 1 || lengths > 0 || Lower(h.Get("Transfer-Encoding")) != "chunked") return 400;
    std::size_t trailer = 0;
    for (;;) {
      const std::optional<std::string> line = s.ReadLine(kMaxChunkLine);
      if (!line) return 400;
      const std::string_view size = std::string_view(*line).substr(0, line->find(';'));
      if (size.empty()) return 400;
      std::size_t n = 0;
      for (char c : size) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return 400;
        if (n > (maxBody >> 4)) return 413;
        n = n * 16 + static_cast<std::size_t>(digit);
      }
      if (n > maxBody - body.size()) return 413;
      if (n == 0) break;
      std::string crlf;
      if (!s.ReadExact(n, body) || !s.ReadExact(2, crlf) || crlf != "\r\n") return 400;
    }
    for (;;) {
      const std::optional<std::string> line = s.ReadLine(kMaxTrailer);
      if (!line) return 400;
      if (line->empty()) return 0;
      trailer += line->size() + 2;
      if (trailer > kMaxTrailer) return 400;
    }
  }
  if (lengths == 0) return 0;
  const std::string length = h.Get("Content-Length");
  if (lengths > 1 || length.empty() || length.size() > 19 ||
      !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 400;
  const unsigned long long n = std::stoull(length);
  if (n > maxBody) return 413;
  return s.ReadExact(static_cast<std::size_t>(n), body) ? 0 : 400;
}

ProxyResponse Simple(int status, const std::string& text) {
  ProxyResponse r;
  r.status = status;
  r.statusText = text;
  r.mimeType = "text/plain";
  r.body = text;
  return r;
}

// The response's bytes; a handler's answer that cannot be written as it is becomes a 500.
std::string ResponseText(const ProxyResponse& r, bool headOnly, bool keepAlive,
                         const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  bool valid = r.status >= 100 && r.status <= 599 && IsFieldText(r.statusText) && IsFieldText(r.mimeType);
  for (const auto& [k, v] : r.headers) valid = valid && IsToken(k) && IsFieldText(v);
  if (!valid) return ResponseText(Simple(500, "Internal Server Error"), headOnly, keepAlive, extra);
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
  return out;
}

std::string ProxyAuthRequired(bool keepAlive) {
  return ResponseText(Simple(407, "Proxy Authentication Required"), false, keepAlive,
                      {{"Proxy-Authenticate", "Basic realm=\"engine\""}});
}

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

// The addresses of host:port, looked up on a thread of its own so that a stalled lookup cannot hold the
// caller past its deadline or past Stop: the caller stops waiting and the lookup ends on its own later.
std::vector<std::pair<sockaddr_storage, socklen_t>> Resolve(const std::string& host, int port, std::int64_t deadline,
                                                             const std::atomic<bool>& stopping) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
  };
  auto run = [](const std::string& name, const std::string& service, int flags, Lookup& lookup) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    std::vector<std::pair<sockaddr_storage, socklen_t>> found;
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
  };
  std::string name = host;
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  const std::string service = std::to_string(port);
  // An address literal needs no lookup.
  Lookup literal;
  run(name, service, AI_NUMERICHOST, literal);
  if (!literal.addresses.empty()) return literal.addresses;

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, name, service, run] { run(name, service, 0, *lookup); }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  while (!lookup->finished && !stopping && NowMs() < deadline)
    lookup->done.wait_for(lock, std::chrono::milliseconds(50));
  return lookup->finished ? lookup->addresses : std::vector<std::pair<sockaddr_storage, socklen_t>>{};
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
  SSL_CTX* virtualContext = nullptr;
  int listenFd = -1;
  int stopRead = -1;  // readable once Stop has begun: wakes every poll of the proxy's threads
  int stopWrite = -1;
  std::thread frontThread;
  std::mutex mutex;
  struct Worker {
    int fd = -1;  // -1 once the worker is about to close it: Stop then leaves it alone
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers;
  std::size_t activeWorkers = 0;
  std::vector<int> upstreams;  // tunnels' upstream sockets, shut down by Stop like the workers' own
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
      if (Authorized(*head, expectedAuthorization)) return HandOver(p, std::move(*head));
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
  bool HandOver(Pending& p, Head head) {
    std::lock_guard<std::mutex> lock(mutex);
    if (activeWorkers >= limits.maxWorkers)
      return Refuse(p, ResponseText(Simple(503, "Service Unavailable"), false, false));
    Worker& w = workers.emplace_back();
    w.fd = p.fd;
    MakeBlocking(p.fd, limits.idleTimeoutMs);
    try {
      w.thread = std::thread([this, &w, head = std::move(head), rest = std::move(p.buffer)]() mutable {
        RunWorker(w, std::move(head), std::move(rest));
      });
    } catch (const std::system_error&) {
      workers.pop_back();
      return Refuse(p, ResponseText(Simple(503, "Service Unavailable"), false, false));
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
      Stream s(fd, std::move(rest));
      Serve(s, std::move(first));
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

  void Serve(Stream& s, Head h) {
    for (;;) {
      const bool keep = h.KeepAlive();
      if (h.method == "CONNECT") {
        HandleConnect(s, h);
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
      if (!Authorized(*next, expectedAuthorization)) {
        s.WriteAll(ProxyAuthRequired(false));
        return;
      }
      h = std::move(*next);
    }
  }

  // The next request head on a kept-alive connection; nullopt at its end or after answering a bad head.
  std::optional<Head> ReadNextHead(Stream& s) {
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

  void HandleConnect(Stream& s, const Head& h) {
    auto [host, port] = SplitHostPort(h.target, 443);
    if (host.empty() || port <= 0 || port > 65535 || h.HasBody()) {
      s.WriteAll(ResponseText(Simple(400, "Bad Request"), false, false));
      return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (IsVirtual(host)) {
      if (s.WriteAll(established)) ServeTls(s, virtualContext);
      return;
    }
    if (callbacks.allowTunnel && callbacks.allowTunnel(Lower(host), port)) {
      std::string targetHost = host;
      int targetPort = port;
      if (callbacks.tunnelTarget) {
        if (auto mapped = callbacks.tunnelTarget(Lower(host), port)) std::tie(targetHost, targetPort) = *mapped;
      }
      const int upstream = ConnectUpstream(targetHost, targetPort);
      if (upstream < 0) {
        if (!stopping) s.WriteAll(ResponseText(Simple(502, "Bad Gateway"), false, false));
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        upstreams.push_back(upstream);
      }
      if (s.WriteAll(established)) Relay(s, upstream);
      {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase(upstreams, upstream);
      }
      ::close(upstream);
      return;
    }
    SSL_CTX* ctx = RefusedContext(Lower(host));
    if (ctx == nullptr) {
      s.WriteAll(ResponseText(Simple(403, "Forbidden"), false, false));
      return;
    }
    if (s.WriteAll(established)) ServeTls(s, ctx);
  }

  // A connected socket to host:port within the connect time-out; -1 on failure, time-out or Stop.
  int ConnectUpstream(const std::string& host, int port) {
    const std::int64_t deadline = NowMs() + limits.connectTimeoutMs;
    for (const auto& [address, length] : Resolve(host, port, deadline, stopping)) {
      const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EINPROGRESS) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopRead, POLLIN, 0}};
        int ready;
        do {
          ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, deadline - NowMs())));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        if (ready > 0 && fds[1].revents == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
            error == 0) {
          MakeBlocking(fd, limits.idleTimeoutMs);
          NoDelay(fd);
          return fd;
        }
      }
      ::close(fd);
      if (stopping || NowMs() >= deadline) break;
    }
    return -1;
  }

  // Copies bytes both ways until either side closes, nothing moves for the tunnel's idle time, or Stop.
  void Relay(Stream& client, int upstream) {
    if (!client.buffer().empty() && !SendAll(upstream, client.buffer().data(), client.buffer().size())) return;
    client.buffer().clear();
    char buf[32768];
    pollfd fds[3] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}, {stopRead, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 3, limits.tunnelIdleTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[2].revents) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n <= 0) return;
          if (!SendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
        }
      }
    }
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
