// Client connections of the proxy: sockets, TLS ends and their contexts.
#include "ClientStream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace lumeris::proxy::internal {

// Uses the steady clock, so only differences between two calls mean anything; wall-clock changes
// do not move it.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Disables Nagle's algorithm so that small writes go out at once instead of waiting to be
// coalesced.
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void MakeBlocking(int fd, int timeoutMs) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  // Splits the milliseconds for timeval, e.g. 2500 ms gives 2 s and 500000 µs.
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte send or any error other than EINTR ends the loop as a failure.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

SSL_CTX* MakeServerContext(const GeneratedCertificate& c) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* cb = BIO_new_mem_buf(c.certificatePem.data(), static_cast<int>(c.certificatePem.size()));
  BIO* kb = BIO_new_mem_buf(c.privateKeyPem.data(), static_cast<int>(c.privateKeyPem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  // The context takes its own references, so the parsed copies are freed below whether or not
  // loading succeeded.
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

bool ClientStream::StartTls(SSL_CTX* ctx) {
  // Bytes the client sent before the tunnel was established belong to no TLS session.
  if (!buffer().empty()) return false;
  ssl_ = SSL_new(ctx);
  if (!ssl_) return false;
  SSL_set_fd(ssl_, fd_);
  // The handshake blocks on the socket and is bounded by its receive and send time-outs.
  tlsUp_ = SSL_accept(ssl_) == 1;
  return tlsUp_;
}

void ClientStream::EndTls() {
  if (!ssl_) return;
  // close_notify is sent only after a completed handshake with no read or write error; a broken
  // session is freed without it.
  if (tlsUp_ && !tlsBroken_) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ssl_ = nullptr;
}

bool ClientStream::Fill() {
  char chunk[16384];
  long n;
  if (ssl_) {
    n = SSL_read(ssl_, chunk, sizeof chunk);
    // SSL_ERROR_ZERO_RETURN is the client's orderly close; any other failure marks the session
    // broken so EndTls skips close_notify.
    if (n <= 0 && SSL_get_error(ssl_, static_cast<int>(n)) != SSL_ERROR_ZERO_RETURN) tlsBroken_ = true;
  } else {
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
  }
  // End of stream, error or time-out all end the reader the same way.
  if (n <= 0) return false;
  Append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool ClientStream::WriteAll(const std::string& data) {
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

}  // namespace lumeris::proxy::internal
