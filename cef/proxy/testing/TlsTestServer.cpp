/*
 * A loopback TLS server for tests. The constructor makes a certificate for one host, loads it into
 * a server context, listens on a port the kernel picks, and starts an acceptor thread that gives
 * each connection a thread of its own. Each connection gets a handshake, has its request head read
 * and passed to respond_, and gets back a 200 carrying that body before the server closes TLS. The
 * destructor shuts down the listening socket and then each connection, and joins every thread
 * before closing descriptors.
 */
#include "TlsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace lumeris::proxy::testing {

// Port 0 lets the kernel choose, and getsockname reads the chosen port back.
int ListenLoopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TlsTestServer::TlsTestServer(const std::string& host, Respond respond) : respond_(std::move(respond)) {
  cert_ = *GenerateCertificate({host});
  ctx_ = SSL_CTX_new(TLS_server_method());
  // Length -1 makes the BIO read up to the string's terminating NUL.
  BIO* cb = BIO_new_mem_buf(cert_.certificatePem.data(), -1);
  BIO* kb = BIO_new_mem_buf(cert_.privateKeyPem.data(), -1);
  X509* c = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx_, c);
  SSL_CTX_use_PrivateKey(ctx_, k);
  X509_free(c);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  listen_ = ListenLoopback(16, &port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

TlsTestServer::~TlsTestServer() {
  ::shutdown(listen_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutdown under the lock makes each worker's blocked SSL_read return, and the descriptors are
    // closed only after the joins so their numbers are not reused while a worker holds them.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_);
  SSL_CTX_free(ctx_);
}

void TlsTestServer::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    char b[4096];
    std::string req;
    // Reads only up to the end of the head; a request body is never read.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) break;
      req.append(b, static_cast<std::size_t>(n));
    }
    if (!req.empty()) {
      const std::string body = respond_(req.substr(0, req.find("\r\n\r\n")));
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
      SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
      SSL_shutdown(ssl);
      // Counts only connections that completed the handshake and sent some bytes.
      ++served_;
    }
  }
  SSL_free(ssl);
}

}  // namespace lumeris::proxy::testing
