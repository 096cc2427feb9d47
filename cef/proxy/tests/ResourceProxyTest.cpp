// The loopback proxy from a client's side: credentials, virtual hosts over http and https, tunnels to an
// allowed host, the 404 page or a refused connection for refused hosts; and what a hostile local client can
// try: floods, oversized or endless requests, silence, descriptor exhaustion, stalled upstreams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "TlsTestServer.h"
#include "cef/proxy/ResourceProxy.h"

namespace {

// The test's own TLS client writes through write(2) too.
const bool kIgnorePipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using lumeris::proxy::GenerateCertificate;
using lumeris::proxy::ProxyCallbacks;
using lumeris::proxy::ProxyLimits;
using lumeris::proxy::ProxyRequest;
using lumeris::proxy::ProxyResponse;
using lumeris::proxy::ResourceProxy;
using lumeris::proxy::TunnelFailure;

std::string B64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(in.data()),
                                                      static_cast<int>(in.size()))));
  return out;
}

int ConnectLocal(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // No test waits for ever on the proxy.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A local port where nothing listens.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A client connection, plain or TLS after CONNECT.
class Client {
 public:
  explicit Client(int port) : fd_(ConnectLocal(port)) {}
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Whether the proxy closes the connection (end of stream) rather than leaving it open for 10 s.
  bool Closed() {
    while (Fill()) {
    }
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  // Whether the proxy ended TLS with close_notify before the end of the stream.
  bool EndsWithCloseNotify() {
    char b[256];
    const int n = SSL_read(ssl_, b, sizeof b);
    return n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
  }

  void Send(const std::string& s) {
    if (ssl_) SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
    else ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // Reads one response; returns "STATUS body" or "" at end of stream.
  std::string Response(std::string* headOut = nullptr) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return std::string();
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (headOut) *headOut = head;
    std::size_t length = 0;
    const std::size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    if (head.find(" 200 Connection established") != std::string::npos) length = 0;
    while (buf_.size() < length)
      if (!Fill()) return std::string();
    const std::string body = buf_.substr(0, length);
    buf_.erase(0, length);
    return head.substr(9, 3) + " " + body;
  }
  // TLS over the tunnel, trusting exactly trustPem for host.
  bool StartTls(const std::string& host, const std::string& trustPem) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(trustPem.data(), static_cast<int>(trustPem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), cert);
    X509_free(cert);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    return SSL_connect(ssl_) == 1;
  }

 private:
  bool Fill() {
    char b[4096];
    errno = 0;
    const long n = ssl_ ? SSL_read(ssl_, b, sizeof b) : ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(ProxyLimits()); }
  // The proxy's threads call into the members below: they end before those go.
  void TearDown() override {
    if (proxy) proxy->Stop();
  }

  void Restart(const ProxyLimits& limits) {
    if (proxy) proxy->Stop();
    ProxyCallbacks cb;
    cb.serve = [this](const ProxyRequest& r) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(r.method + " " + r.url + (r.body.empty() ? "" : " [" + r.body + "]"));
      if (auto it = canned.find(r.url); it != canned.end()) return it->second;
      ProxyResponse resp;
      if (r.url.find("://resources/") != std::string::npos || r.url.find("://package/") != std::string::npos) {
        resp.status = 200;
        resp.statusText = "OK";
        resp.body = "page " + r.url;
      } else {
        resp.body = "Not Found";
      }
      return resp;
    };
    cb.allowTunnel = [this](const std::string& host, int port) {
      std::lock_guard<std::mutex> lock(mutex);
      tunnelAsks.push_back(host + ":" + std::to_string(port));
      return host == "allowed.test";
    };
    cb.allowCertificateForHost = [this](const std::string& host, const std::string& pem) {
      std::lock_guard<std::mutex> lock(mutex);
      allowedCerts[host] = pem;
      return host != "unallowable.test";
    };
    cb.tunnelTarget = [this](const std::string&, int) -> std::optional<std::pair<std::string, int>> {
      std::lock_guard<std::mutex> lock(mutex);
      return std::make_pair(tunnelHost, upstreamPort.load());
    };
    cb.admitChild = [this](int pid) {
      std::lock_guard<std::mutex> lock(mutex);
      admitAsks.push_back(pid);
      return admitChildren;
    };
    cb.tunnelFailed = [this](const std::string& host, int port, lumeris::proxy::TunnelFailure failure) {
      std::lock_guard<std::mutex> lock(mutex);
      tunnelFailures.push_back(host + ":" + std::to_string(port) + " " + std::to_string(static_cast<int>(failure)));
    };
    proxy = ResourceProxy::Start({"resources", "package"}, cb, limits);
    ASSERT_TRUE(proxy);
    auth = "Proxy-Authorization: Basic " + B64(proxy->username() + ":" + proxy->password()) + "\r\n";
  }

  std::unique_ptr<ResourceProxy> proxy;
  std::string auth;
  std::mutex mutex;
  std::vector<std::string> seen;
  std::map<std::string, std::string> allowedCerts;
  std::map<std::string, ProxyResponse> canned;  // answers by URL
  std::vector<std::string> tunnelAsks;          // "host:port" given to allowTunnel
  std::vector<std::string> tunnelFailures;      // "host:port failure" given to tunnelFailed
  std::string tunnelHost = "127.0.0.1";         // where every tunnel connects
  std::atomic<int> upstreamPort{0};
  std::vector<int> admitAsks;  // processes given to admitChild
  bool admitChildren = false;  // its answer
};

std::string StatusOf(const std::string& response) { return response.substr(0, 3); }

TEST_F(ProxyTest, OtherClientsGet407) {
  Client c(proxy->port());
  std::string head;
  c.Send("GET http://resources/index.html HTTP/1.1\r\nHost: resources\r\n\r\n");
  EXPECT_EQ(c.Response(&head).substr(0, 3), "407");
  EXPECT_NE(head.find("Proxy-Authenticate: Basic"), std::string::npos);
  EXPECT_NE(head.find("Proxy-Status: resource-proxy"), std::string::npos);  // the engine knows its refusals
  c.Send("GET http://resources/index.html HTTP/1.1\r\nProxy-Authorization: Basic " + B64("x:y") + "\r\n\r\n");
  EXPECT_EQ(c.Response().substr(0, 3), "407");
  c.Send("CONNECT resources:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Response().substr(0, 3), "407");
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(proxy->proxyUri().find(proxy->password()), std::string::npos);
}

// The statuses a child process gets for requests sent without credentials, one connection per entry of
// connections, the requests of an entry on that one connection. With reuse, the child is asked to get that
// process number (the kernel's next number is set just before the fork; it may still be taken by another).
std::string FromChild(int port, const std::vector<std::vector<std::string>>& connections, pid_t* child,
                      pid_t reuse = 0) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  if (reuse > 0) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << reuse - 1;
  }
  *child = ::fork();
  if (*child == 0) {
    ::close(out[0]);
    std::string statuses;
    for (const auto& requests : connections) {
      Client c(port);
      for (const auto& request : requests) {
        c.Send(request);
        statuses += StatusOf(c.Response()) + " ";
      }
    }
    (void)::write(out[1], statuses.data(), statuses.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string statuses;
  char b[256];
  for (ssize_t n; (n = ::read(out[0], b, sizeof b)) > 0;) statuses.append(b, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(*child, nullptr, 0);
  return statuses;
}

TEST_F(ProxyTest, AChildProcessIsAdmittedWithoutCredentialsOnlyWhenTheEngineKnowsIt) {
  const std::string get = "GET http://resources/index.html HTTP/1.1\r\nHost: resources\r\n\r\n";
  const std::string connect = "CONNECT package:443 HTTP/1.1\r\n\r\n";
  // This process is no child of its own: never admitted, never asked about.
  admitChildren = true;
  {
    Client c(proxy->port());
    c.Send(get);
    EXPECT_EQ(StatusOf(c.Response()), "407");
  }
  EXPECT_TRUE(admitAsks.empty());
  struct Case {
    bool admitted;
    std::string statuses;
  };
  const Case cases[] = {{false, "407 407 407 "}, {true, "200 200 200 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admitted);
    {
      std::lock_guard<std::mutex> lock(mutex);
      admitChildren = c.admitted;
      admitAsks.clear();
      allowedCerts.clear();
    }
    pid_t child = 0;
    // Admitted, a connection stays admitted for its next request; a new connection is asked about again.
    EXPECT_EQ(FromChild(proxy->port(), {{get, get}, {connect}}, &child), c.statuses);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(admitAsks, std::vector<int>(c.admitted ? 2 : 3, child));
    // Each admitted process is told the virtual hosts' certificate before its first TLS handshake.
    EXPECT_EQ(allowedCerts.count("package"), c.admitted ? 1u : 0u);
  }
}

// A network process started again may get the number of the one before it: it is still told the certificates.
TEST_F(ProxyTest, AProcessNumberUsedAgainIsToldTheCertificatesAgain) {
  const std::string connect = "CONNECT package:443 HTTP/1.1\r\n\r\n";
  {
    std::lock_guard<std::mutex> lock(mutex);
    admitChildren = true;
  }
  pid_t first = 0;
  ASSERT_EQ(FromChild(proxy->port(), {{connect}}, &first), "200 ");
  // Start times count clock ticks: the second process starts a tick or more after the first, as a process
  // started again does.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pid_t second = 0;
  for (int attempt = 0; attempt < 20 && second != first; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      allowedCerts.clear();
    }
    ASSERT_EQ(FromChild(proxy->port(), {{connect}}, &second, first), "200 ");
  }
  if (second != first) GTEST_SKIP() << "the process number " << first << " could not be given again";
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(allowedCerts.count("package"), 1u);
}

TEST_F(ProxyTest, PlainHttpIsServedWithKeepAlive) {
  Client c(proxy->port());
  c.Send("GET http://resources/index.html HTTP/1.1\r\nHost: resources\r\n" + auth + "\r\n");
  EXPECT_EQ(c.Response(), "200 page http://resources/index.html");
  c.Send("POST http://package/api?q=1 HTTP/1.1\r\n" + auth + "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.Response(), "200 page http://package/api?q=1");
  c.Send("GET http://elsewhere.example/x HTTP/1.1\r\n" + auth + "\r\n");
  EXPECT_EQ(c.Response(), "404 Not Found");
  c.Send("POST http://resources/c HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.Response().substr(0, 3), "200");
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], "POST http://package/api?q=1 [hello]");
  EXPECT_EQ(seen[3], "POST http://resources/c [abcde]");
}

TEST_F(ProxyTest, VirtualHostOverHttps) {
  Client c(proxy->port());
  c.Send("CONNECT resources:443 HTTP/1.1\r\n" + auth + "\r\n");
  ASSERT_EQ(c.Response().substr(0, 3), "200");
  ASSERT_TRUE(c.StartTls("resources", proxy->certificatePem()));
  c.Send("GET /index.html HTTP/1.1\r\nHost: resources\r\n\r\n");
  EXPECT_EQ(c.Response(), "200 page https://resources/index.html");
  c.Send("GET /b.css HTTP/1.1\r\nHost: resources\r\n\r\n");
  EXPECT_EQ(c.Response(), "200 page https://resources/b.css");
}

TEST_F(ProxyTest, VirtualHostCertificateDoesNotCoverOtherNames) {
  Client c(proxy->port());
  c.Send("CONNECT package:443 HTTP/1.1\r\n" + auth + "\r\n");
  ASSERT_EQ(c.Response().substr(0, 3), "200");
  EXPECT_FALSE(c.StartTls("other.example", proxy->certificatePem()));
}

TEST_F(ProxyTest, AllowedHostIsTunnelledUntouched) {
  // A TLS server standing in for the allowed remote site.
  lumeris::proxy::testing::TlsTestServer upstream("allowed.test", [](const std::string& head) {
    return "upstream saw " + head.substr(0, head.find("\r\n"));
  });
  upstreamPort = upstream.port();
  Client c(proxy->port());
  c.Send("CONNECT allowed.test:443 HTTP/1.1\r\n" + auth + "\r\n");
  ASSERT_EQ(c.Response().substr(0, 3), "200");
  // The client checks the upstream's own certificate: the proxy does not terminate TLS here.
  ASSERT_TRUE(c.StartTls("allowed.test", upstream.certificatePem()));
  c.Send("GET /frame.html HTTP/1.1\r\nHost: allowed.test\r\n\r\n");
  EXPECT_EQ(c.Response(), "200 upstream saw GET /frame.html HTTP/1.1");
  EXPECT_TRUE(seen.empty());
  // The allow check sees the port the client asked for; a name is looked up.
  {
    std::lock_guard<std::mutex> lock(mutex);
    tunnelHost = "localhost";
  }
  Client d(proxy->port());
  d.Send("CONNECT allowed.test:8443 HTTP/1.1\r\n" + auth + "\r\n");
  ASSERT_EQ(StatusOf(d.Response()), "200");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(tunnelAsks, (std::vector<std::string>{"allowed.test:443", "allowed.test:8443"}));
}

TEST_F(ProxyTest, RefusedHttpsHostGetsThe404PageOrARefusal) {
  {
    Client c(proxy->port());
    c.Send("CONNECT denied.test:443 HTTP/1.1\r\n" + auth + "\r\n");
    ASSERT_EQ(c.Response().substr(0, 3), "200");
    std::string pem;
    {
      std::lock_guard<std::mutex> lock(mutex);
      pem = allowedCerts["denied.test"];
    }
    ASSERT_FALSE(pem.empty());
    ASSERT_TRUE(c.StartTls("denied.test", pem));
    c.Send("GET /x HTTP/1.1\r\nHost: denied.test\r\n\r\n");
    EXPECT_EQ(c.Response(), "404 Not Found");
  }
  Client c(proxy->port());
  c.Send("CONNECT unallowable.test:443 HTTP/1.1\r\n" + auth + "\r\n");
  EXPECT_EQ(c.Response().substr(0, 3), "403");
}

TEST_F(ProxyTest, MalformedRequestsAreRefused) {
  Client c(proxy->port());
  c.Send("GET /origin-form HTTP/1.1\r\n" + auth + "\r\n");
  EXPECT_EQ(c.Response().substr(0, 3), "400");
  Client d(proxy->port());
  d.Send("POST http://resources/x HTTP/1.1\r\n" + auth + "Content-Length: 99999999999\r\n\r\n");
  EXPECT_EQ(d.Response().substr(0, 3), "413");
}

TEST_F(ProxyTest, StopClosesIdleConnections) {
  Client c(proxy->port());
  c.Send("GET http://resources/a HTTP/1.1\r\n" + auth + "\r\n");
  ASSERT_EQ(c.Response().substr(0, 3), "200");
  proxy->Stop();  // must not wait for the idle keep-alive connection
  EXPECT_EQ(c.Response(), "");
  EXPECT_LT(ConnectLocal(proxy->port()), 0);
}

// Entries of a /proc folder: threads or open descriptors of this process.
int EntriesIn(const char* folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
int ThreadCount() { return EntriesIn("/proc/self/task"); }
int OpenDescriptors() { return EntriesIn("/proc/self/fd"); }

double CpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(ProxyTest, CredentialsAreCheckedBeforeAnyBodyIsRead) {
  // Bodies announced but never sent: the 407 comes at once and the connection ends.
  for (const std::string framing : {"Content-Length: 100000000\r\n", "Transfer-Encoding: chunked\r\n"}) {
    Client c(proxy->port());
    c.Send("POST http://resources/x HTTP/1.1\r\n" + framing + "\r\n");
    EXPECT_EQ(StatusOf(c.Response()), "407") << framing;
    EXPECT_TRUE(c.Closed()) << framing;
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(seen.empty());
}

TEST_F(ProxyTest, OversizedAndMalformedRequestsAreRefusedAndClosed) {
  ProxyLimits limits;
  limits.maxBody = 1 << 20;
  Restart(limits);
  const std::string get = "GET http://resources/x HTTP/1.1\r\n";
  const std::string post = "POST http://resources/x HTTP/1.1\r\n" + auth;
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  std::string endlessTrailer = chunked + "1\r\na\r\n0\r\n";
  for (int i = 0; i < 3000; ++i) endlessTrailer += "X-T: 1\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    bool unreadBytes;  // the proxy stops reading early: its close may reset the connection before the answer
  };
  const Case cases[] = {
      {"head beyond its limit", get + auth + "X-Big: " + std::string(40000, 'a') + "\r\n\r\n", "431", true},
      {"head without credentials beyond its limit", get + "X-Big: " + std::string(40000, 'a') + "\r\n\r\n", "431",
       true},
      {"lone LF ending a line", "GET http://resources/x HTTP/1.1\n" + auth + "\r\n", "400", false},
      {"folded field", get + auth + "X-A: 1\r\n  folded\r\n\r\n", "400", false},
      {"body beyond its limit", post + "Content-Length: 2000000\r\n\r\n", "413", false},
      {"chunk beyond the body limit", chunked + "fffffffffffffffffffff\r\n", "413", false},
      {"chunk size that is no number", chunked + "zz\r\n", "400", false},
      {"chunk size line without end", chunked + std::string(1000, '1'), "400", true},
      {"trailer without end", endlessTrailer, "400", true},
      {"both framings", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "400", false},
      {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400", false},
      {"signed length", post + "Content-Length: -1\r\n\r\n", "400", false},
      {"other transfer coding", post + "Transfer-Encoding: gzip\r\n\r\n", "400", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(proxy->port());
    client.Send(c.request);
    const std::string response = client.Response();
    if (!c.unreadBytes || !response.empty()) {
      EXPECT_EQ(StatusOf(response), c.status);
    }
    EXPECT_TRUE(client.Closed());
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(seen.empty());
}

TEST_F(ProxyTest, SilentAndIdleConnectionsAreClosed) {
  // Long enough that a loaded machine never stalls this test's own steps past them, and well inside the
  // clients' 10 s wait for the close.
  ProxyLimits limits;
  limits.headTimeoutMs = 2000;
  limits.idleTimeoutMs = 2000;
  Restart(limits);
  Client silent(proxy->port());
  Client partial(proxy->port());
  partial.Send("GET http://resources/x HTTP/1.1\r\nHost: reso");
  Client idle(proxy->port());
  idle.Send("GET http://resources/a HTTP/1.1\r\n" + auth + "\r\n");
  ASSERT_EQ(StatusOf(idle.Response()), "200");
  Client tls(proxy->port());
  tls.Send("CONNECT resources:443 HTTP/1.1\r\n" + auth + "\r\n");
  ASSERT_EQ(StatusOf(tls.Response()), "200");
  ASSERT_TRUE(tls.StartTls("resources", proxy->certificatePem()));
  EXPECT_TRUE(silent.Closed());
  EXPECT_TRUE(partial.Closed());
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(tls.Closed());
}

TEST_F(ProxyTest, FloodWithoutCredentialsHoldsNoThreadsAndTheEngineIsStillServed) {
  const int threadsBefore = ThreadCount();
  std::atomic<bool> flooding{true};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    // Bounded: 600 connections that stay open, silent, half-sent or announcing a body that never comes.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 600 && flooding; ++i) {
      auto c = std::make_unique<Client>(proxy->port());
      if (!c->ok()) continue;
      if (i % 3 == 1) c->Send("GET http://resources/x HTTP/1.1\r\nHost: res");
      if (i % 3 == 2) c->Send("POST http://resources/x HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n" +
                              std::string(4096, 'x'));
      held.push_back(std::move(c));
      ++opened;
    }
    while (flooding) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  int served = 0;
  int mostThreads = 0;
  // A client that stalls between its connect and its head (a loaded machine) can be the oldest pending one when
  // the cap is reached, and is dropped like the flood; such a request is simply made again.
  for (int i = 0; (served < 30 || opened < 600) && i < 3000; ++i) {
    Client c(proxy->port());
    c.Send("GET http://resources/e" + std::to_string(i) + " HTTP/1.1\r\n" + auth + "\r\n");
    if (StatusOf(c.Response()) == "200") ++served;
    mostThreads = std::max(mostThreads, ThreadCount());
  }
  const int requests = served;
  mostThreads = std::max(mostThreads, ThreadCount());
  flooding = false;
  flood.join();
  EXPECT_GE(opened.load(), 600);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(requests, static_cast<int>(seen.size()));
  EXPECT_GE(requests, 30);
  EXPECT_LT(mostThreads - threadsBefore, 16);
}

TEST_F(ProxyTest, RunningOutOfDescriptorsPausesAcceptingAndRecovers) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<Client>(proxy->port());
    if (!c->ok()) break;
    held.push_back(std::move(c));
  }
  ASSERT_LT(held.size(), 200u);
  // Connections wait in the listen queue while no descriptor is free: the proxy must wait, not spin.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = CpuSeconds() - before;
  held.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(used, 0.5);
  Client c(proxy->port());
  c.Send("GET http://resources/after HTTP/1.1\r\n" + auth + "\r\n");
  EXPECT_EQ(c.Response(), "200 page http://resources/after");
}

// A listener whose queue is full: a connect to it stalls (its SYN goes unanswered) until the kernel gives up.
class StalledListener {
 public:
  StalledListener() : listen_(lumeris::proxy::testing::ListenLoopback(0, &port_)), filler_(ConnectLocal(port_)) {}
  ~StalledListener() {
    ::close(filler_);
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;  // first: the listener writes it
  int listen_ = -1;
  int filler_ = -1;
};

TEST_F(ProxyTest, StalledUpstreamConnectTimesOutAndNeverHoldsStop) {
  StalledListener stalled;
  upstreamPort = stalled.port();
  ProxyLimits limits;
  limits.connectTimeoutMs = 300;
  Restart(limits);
  {
    Client c(proxy->port());
    c.Send("CONNECT allowed.test:443 HTTP/1.1\r\n" + auth + "\r\n");
    EXPECT_EQ(c.Response(), "");
    EXPECT_TRUE(c.Closed());
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(tunnelFailures, std::vector<std::string>{"allowed.test:443 " +
                                                       std::to_string(static_cast<int>(TunnelFailure::kTimedOut))});
  }
  Restart(ProxyLimits());  // a connect time-out far beyond what Stop may take
  {
    std::lock_guard<std::mutex> lock(mutex);
    tunnelAsks.clear();
  }
  Client c(proxy->port());
  c.Send("CONNECT allowed.test:443 HTTP/1.1\r\n" + auth + "\r\n");
  // The tunnel was allowed: the proxy goes on to the stalled connect.
  const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < asked) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!tunnelAsks.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto start = std::chrono::steady_clock::now();
  proxy->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(c.Closed());
}

// The client gets no answer (a network failure, not a page) and the engine learns why.
TEST_F(ProxyTest, UnreachableUpstreamClosesTheConnectionAndTellsWhy) {
  struct Case {
    std::string host;
    int port;
    TunnelFailure failure;
  };
  const Case cases[] = {
      {"127.0.0.1", ClosedPort(), TunnelFailure::kConnectionRefused},
      {"nothing.invalid", 443, TunnelFailure::kNameNotResolved},  // never looked up
      {"Deeper.Nothing.INVALID.", 443, TunnelFailure::kNameNotResolved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    {
      std::lock_guard<std::mutex> lock(mutex);
      tunnelHost = c.host;
      tunnelFailures.clear();
    }
    upstreamPort = c.port;
    Client client(proxy->port());
    client.Send("CONNECT allowed.test:8443 HTTP/1.1\r\n" + auth + "\r\n");
    EXPECT_EQ(client.Response(), "");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(tunnelFailures,
              std::vector<std::string>{"allowed.test:8443 " + std::to_string(static_cast<int>(c.failure))});
  }
}

TEST_F(ProxyTest, HandlerTextThatWouldSplitTheResponseGives500) {
  auto answer = [](auto change) {
    ProxyResponse r;
    r.status = 200;
    r.statusText = "OK";
    r.body = "x";
    change(r);
    return r;
  };
  canned["http://resources/value"] = answer([](ProxyResponse& r) { r.headers = {{"X-A", "a\r\nSet-Cookie: stolen=1"}}; });
  canned["http://resources/lf"] = answer([](ProxyResponse& r) { r.headers = {{"X-A", "a\nSet-Cookie: stolen=1"}}; });
  canned["http://resources/name"] = answer([](ProxyResponse& r) { r.headers = {{"Set-Cookie: stolen=1\r\nX", "b"}}; });
  canned["http://resources/status"] = answer([](ProxyResponse& r) { r.statusText = "OK\r\nSet-Cookie: stolen=1"; });
  canned["http://resources/mime"] = answer([](ProxyResponse& r) { r.mimeType = "text/html\r\nSet-Cookie: stolen=1"; });
  canned["http://resources/code"] = answer([](ProxyResponse& r) { r.status = 2000; });
  canned["http://resources/fine"] = answer([](ProxyResponse& r) { r.headers = {{"X-A", "tab\tand \xc3\xbc"}}; });
  for (const char* path : {"value", "lf", "name", "status", "mime", "code", "fine"}) {
    SCOPED_TRACE(path);
    Client c(proxy->port());
    c.Send(std::string("GET http://resources/") + path + " HTTP/1.1\r\n" + auth + "\r\n");
    std::string head;
    const std::string response = c.Response(&head);
    EXPECT_EQ(StatusOf(response), std::string(path) == "fine" ? "200" : "500");
    EXPECT_EQ(head.find("stolen"), std::string::npos);
  }
}

TEST_F(ProxyTest, TlsEndsWithCloseNotifyBeforeTheSocketCloses) {
  Client c(proxy->port());
  c.Send("CONNECT resources:443 HTTP/1.1\r\n" + auth + "\r\n");
  ASSERT_EQ(StatusOf(c.Response()), "200");
  ASSERT_TRUE(c.StartTls("resources", proxy->certificatePem()));
  c.Send("GET /a HTTP/1.1\r\nHost: resources\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Response(), "200 page https://resources/a");
  EXPECT_TRUE(c.EndsWithCloseNotify());
}

}  // namespace
