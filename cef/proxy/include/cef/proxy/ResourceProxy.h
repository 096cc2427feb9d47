// The engine's loopback proxy: answers the virtual hosts over http and https from the browser process,
// tunnels allowed https hosts byte for byte, and sends everything else to the same answering callback
// (which gives the 404 page). Only the engine may use it: it listens on 127.0.0.1 on a random port and asks
// for per-start random credentials, or knows the client as the engine's own process by the connection itself
// (ProxyCallbacks::admitChild); any other client gets 407 and nothing else. Every local process can
// reach the port, so nothing but a request head is read before the credentials are checked, every size and
// wait is bounded (ProxyLimits), and a flood of connections without credentials cannot keep the engine out.
//
// Thread-safety: Start and Stop from one thread; the callbacks run on the proxy's worker threads (one per
// authorised connection, at most ProxyLimits::maxWorkers), concurrently; admitChild on the thread that accepts
// connections, one call at a time.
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

// Status text, header names and values and the MIME type must fit in one header line: an answer with a CR, LF
// or other control character in any of them (or a status outside 100-599) is replaced by a 500.
struct ProxyResponse {
  int status = 404;
  std::string statusText = "Not Found";
  std::string mimeType = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Why a tunnel's upstream could not be reached.
enum class TunnelFailure { kNameNotResolved, kConnectionRefused, kTimedOut, kUnreachable, kFailed };

struct ProxyCallbacks {
  // Answers every request that is not tunnelled (virtual hosts, other http, refused https hosts).
  std::function<ProxyResponse(const ProxyRequest&)> serve;
  // Whether an https host that is not a virtual host is tunnelled untouched to that port (the engine checks
  // its certificate).
  std::function<bool(const std::string& host, int port)> allowTunnel;
  // Asks the engine to accept certificatePem for host, so that a refused https host can get the 404 page;
  // false: the CONNECT is refused instead.
  std::function<bool(const std::string& host, const std::string& certificatePem)> allowCertificateForHost;
  // Optional: where a tunnel really connects (tests map a test host to a local server); empty keeps host:port.
  std::function<std::optional<std::pair<std::string, int>>(const std::string& host, int port)> tunnelTarget;
  // Optional: a tunnel to an allowed host:port could not be opened. Called before the proxy closes the
  // client's connection without an answer, so that the client sees a network failure and not a page.
  std::function<void(const std::string& host, int port, TunnelFailure failure)> tunnelFailed;
  // Optional: whether a connection without credentials whose other end is held by this child process of the
  // proxy's own process is admitted (the engine's network process: no challenge to answer, so none to lose).
  // Certificates the engine was told to accept are told again to each admitted process before it needs them:
  // a process the engine starts again knows nothing of what the last one was told.
  std::function<bool(int pid)> admitChild;
};

// The field that marks an answer the proxy made of its own to refuse a client (407, 503): a page that shows one
// never reached its server.
inline constexpr const char* kRefusalField = "Proxy-Status";
inline constexpr const char* kRefusalValue = "resource-proxy";

// Bounds on what one client can make the proxy hold. The defaults suit the engine; tests shorten the waits.
struct ProxyLimits {
  // A new connection must deliver a request head with the credentials within this time.
  int headTimeoutMs = 10000;
  // An authorised connection (or a TLS end) is closed when its client sends or takes nothing for this long.
  int idleTimeoutMs = 60000;
  // A tunnel is closed when neither side sends anything for this long.
  int tunnelIdleTimeoutMs = 300000;
  // Name lookup and connect of a tunnel's upstream.
  int connectTimeoutMs = 15000;
  // Connections that have not shown the credentials yet; a new one beyond this closes the oldest of them.
  std::size_t maxPending = 64;
  // Authorised connections served at once; one beyond this is answered 503 and closed at once.
  std::size_t maxWorkers = 128;
  // Request bodies (of authorised requests only) beyond this are refused with 413.
  std::size_t maxBody = 64 * 1024 * 1024;
};

class ResourceProxy {
 public:
  // Starts listening; null when the socket, the credentials or the certificate could not be made.
  static std::unique_ptr<ResourceProxy> Start(std::vector<std::string> virtualHosts, ProxyCallbacks callbacks,
                                              ProxyLimits limits = {});
  ~ResourceProxy();
  ResourceProxy(const ResourceProxy&) = delete;
  ResourceProxy& operator=(const ResourceProxy&) = delete;

  // Stops accepting, ends every connection (tunnels and upstream connects in progress too) and joins every
  // thread; returns promptly unless a serve callback is still running. Idempotent.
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
