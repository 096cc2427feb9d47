// The engine's loopback proxy: answers the virtual hosts over http and https from the browser process,
// tunnels allowed https hosts byte for byte, and sends everything else to the same answering callback
// (which gives the 404 page). Only the engine may use it: it listens on 127.0.0.1 on a random port and asks
// for per-start random credentials; any other client gets 407 and nothing else.
//
// Thread-safety: Start and Stop from one thread; the callbacks run on the proxy's worker threads (one per
// connection), concurrently.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumeris::proxy {

struct ProxyRequest {
  std::string method;
  std::string url;  // full URL as the page wrote it: http(s)://host[:port]/path?query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ProxyResponse {
  int status = 404;
  std::string statusText = "Not Found";
  std::string mimeType = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ProxyCallbacks {
  // Answers every request that is not tunnelled (virtual hosts, other http, refused https hosts).
  std::function<ProxyResponse(const ProxyRequest&)> serve;
  // Whether an https host that is not a virtual host is tunnelled untouched (the engine checks its certificate).
  std::function<bool(const std::string& host, int port)> allowTunnel;
  // Asks the engine to accept certificatePem for host, so that a refused https host can get the 404 page;
  // false: the CONNECT is refused instead.
  std::function<bool(const std::string& host, const std::string& certificatePem)> allowCertificateForHost;
  // Optional: where a tunnel really connects (tests map a test host to a local server); empty keeps host:port.
  std::function<std::optional<std::pair<std::string, int>>(const std::string& host, int port)> tunnelTarget;
};

class ResourceProxy {
 public:
  // Starts listening; null when the socket, the credentials or the certificate could not be made.
  static std::unique_ptr<ResourceProxy> Start(std::vector<std::string> virtualHosts, ProxyCallbacks callbacks);
  ~ResourceProxy();
  ResourceProxy(const ResourceProxy&) = delete;
  ResourceProxy& operator=(const ResourceProxy&) = delete;

  // Stops accepting, closes every connection and joins every thread. Idempotent.
  void Stop();

  std::uint16_t port() const { return port_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // "http://USER:PASSWORD@127.0.0.1:PORT"
  std::string proxyUri() const;
  // The certificate (PEM) presented for the virtual hosts; the engine is told to accept it for exactly them.
  const std::string& certificatePem() const { return certificatePem_; }
  const std::vector<std::string>& virtualHosts() const { return virtualHosts_; }

 private:
  struct Impl;
  ResourceProxy() = default;

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string username_;
  std::string password_;
  std::string certificatePem_;
  std::vector<std::string> virtualHosts_;
};

// A self-signed certificate and key (PEM) for the given DNS names; used by the proxy and by tests.
struct GeneratedCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};
std::optional<GeneratedCertificate> GenerateCertificate(const std::vector<std::string>& dnsNames);

}  // namespace lumeris::proxy
