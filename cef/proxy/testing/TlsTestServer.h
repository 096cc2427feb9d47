// Test support: a local TLS server standing in for a remote site. Only tests link it.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cef/proxy/ResourceProxy.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace lumeris::proxy::testing {

// A socket listening on 127.0.0.1 on a free port (written to *port) with that backlog.
int ListenLoopback(int backlog, int* port);

// Listens on 127.0.0.1 with a certificate of its own for host; each connection gets one answer: 200, text/html,
// with the body that respond makes from the request's head.
class TlsTestServer {
 public:
  using Respond = std::function<std::string(const std::string& requestHead)>;
  TlsTestServer(const std::string& host, Respond respond);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  const std::string& certificatePem() const { return cert_.certificatePem; }
  int requestsServed() const { return served_; }

 private:
  void Serve(int fd);

  Respond respond_;
  GeneratedCertificate cert_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

}  // namespace lumeris::proxy::testing
