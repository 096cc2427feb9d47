// One authorised client connection of the proxy: a socket, plain or with a TLS end, read through ByteReader.
// Also the socket settings and the TLS server contexts the proxy uses.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "HttpBody.h"
#include "cef/proxy/ResourceProxy.h"

namespace lumeris::proxy::internal {

std::int64_t NowMs();
void NoDelay(int fd);
// Blocking mode with time-outs on both directions: a read or write that waits longer fails.
void MakeBlocking(int fd, int timeoutMs);
bool SendAll(int fd, const char* p, std::size_t n);

// A TLS server context presenting c; null when it does not load.
SSL_CTX* MakeServerContext(const GeneratedCertificate& c);

// Reads and writes wait at most the socket's time-outs. The owner closes the descriptor, after EndTls.
class ClientStream final : public ByteReader {
 public:
  ClientStream(int fd, std::string buffered) : ByteReader(std::move(buffered)), fd_(fd) {}
  ~ClientStream() override { EndTls(); }

  // Starts the TLS end; false when the handshake fails or the client sent bytes before it.
  bool StartTls(SSL_CTX* ctx);
  // Sends close_notify (when the session is intact) and frees the session; the descriptor stays open.
  void EndTls();
  bool WriteAll(const std::string& data);
  int fd() const { return fd_; }

 protected:
  bool Fill() override;

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool tlsUp_ = false;
  bool tlsBroken_ = false;
};

}  // namespace lumeris::proxy::internal
