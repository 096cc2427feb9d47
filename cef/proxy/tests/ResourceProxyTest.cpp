// The loopback proxy from a client's side: credentials, virtual hosts over http and https, tunnels to an
// allowed host, the 404 page or a refused connection for refused hosts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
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
using lumeris::proxy::ProxyRequest;
using lumeris::proxy::ProxyResponse;
using lumeris::proxy::ResourceProxy;

std::string B64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(in.data()),
                                                      static_cast<int>(in.size()))));
  return out;
}

int ConnectLocal(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
  void SetUp() override {
    ProxyCallbacks cb;
    cb.serve = [this](const ProxyRequest& r) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(r.method + " " + r.url + (r.body.empty() ? "" : " [" + r.body + "]"));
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
    cb.allowTunnel = [](const std::string& host, int) { return host == "allowed.test"; };
    cb.allowCertificateForHost = [this](const std::string& host, const std::string& pem) {
      std::lock_guard<std::mutex> lock(mutex);
      allowedCerts[host] = pem;
      return host != "unallowable.test";
    };
    cb.tunnelTarget = [this](const std::string&, int) -> std::optional<std::pair<std::string, int>> {
      return std::make_pair(std::string("127.0.0.1"), upstreamPort.load());
    };
    proxy = ResourceProxy::Start({"resources", "package"}, cb);
    ASSERT_TRUE(proxy);
    auth = "Proxy-Authorization: Basic " + B64(proxy->username() + ":" + proxy->password()) + "\r\n";
  }

  std::unique_ptr<ResourceProxy> proxy;
  std::string auth;
  std::mutex mutex;
  std::vector<std::string> seen;
  std::map<std::string, std::string> allowedCerts;
  std::atomic<int> upstreamPort{0};
};

TEST_F(ProxyTest, OtherClientsGet407) {
  Client c(proxy->port());
  std::string head;
  c.Send("GET http://resources/index.html HTTP/1.1\r\nHost: resources\r\n\r\n");
  EXPECT_EQ(c.Response(&head).substr(0, 3), "407");
  EXPECT_NE(head.find("Proxy-Authenticate: Basic"), std::string::npos);
  c.Send("GET http://resources/index.html HTTP/1.1\r\nProxy-Authorization: Basic " + B64("x:y") + "\r\n\r\n");
  EXPECT_EQ(c.Response().substr(0, 3), "407");
  c.Send("CONNECT resources:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Response().substr(0, 3), "407");
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(proxy->proxyUri().find(proxy->password()), std::string::npos);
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
  EXPECT_EQ(d.Response().substr(0, 3), "400");
}

TEST_F(ProxyTest, StopClosesIdleConnections) {
  Client c(proxy->port());
  c.Send("GET http://resources/a HTTP/1.1\r\n" + auth + "\r\n");
  ASSERT_EQ(c.Response().substr(0, 3), "200");
  proxy->Stop();  // must not wait for the idle keep-alive connection
  EXPECT_EQ(c.Response(), "");
  EXPECT_LT(ConnectLocal(proxy->port()), 0);
}

}  // namespace
