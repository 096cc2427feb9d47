// The bytes of the proxy's answers.
#include "HttpResponse.h"

#include "HttpHead.h"

namespace lumeris::proxy::internal {

ProxyResponse Simple(int status, const std::string& text) {
  ProxyResponse r;
  r.status = status;
  r.statusText = text;
  r.mimeType = "text/plain";
  r.body = text;
  return r;
}

std::string ResponseText(const ProxyResponse& r, bool headOnly, bool keepAlive,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  // Every part that goes into the head must be valid field text, and every header name must be a
  // token.
  bool valid = r.status >= 100 && r.status <= 599 && IsFieldText(r.statusText) && IsFieldText(r.mimeType);
  for (const auto& [k, v] : r.headers) valid = valid && IsToken(k) && IsFieldText(v);
  // Simple(500, ...) always passes this check, so the recursion happens at most once.
  if (!valid) return ResponseText(Simple(500, "Internal Server Error"), headOnly, keepAlive, extra);
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.statusText + "\r\n";
  bool hasType = false;
  for (const auto& [k, v] : r.headers) {
    const std::string lk = Lower(k);
    // The proxy writes its own framing fields below, so the handler's copies are dropped rather
    // than sent twice.
    if (lk == "content-length" || lk == "connection" || lk == "transfer-encoding") continue;
    if (lk == "content-type") hasType = true;
    out += k + ": " + v + "\r\n";
  }
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  // mimeType is used only when the handler gave no Content-Type of its own.
  if (!hasType && !r.mimeType.empty()) out += "Content-Type: " + r.mimeType + "\r\n";
  // The body's length is sent even when headOnly, so a HEAD answer names the length of the body it
  // leaves out.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!headOnly) out += r.body;
  return out;
}

std::string ProxyAuthRequired(bool keepAlive) {
  // The Basic challenge tells the client to resend with Proxy-Authorization, which Authorized then
  // checks.
  return ResponseText(Simple(407, "Proxy Authentication Required"), false, keepAlive,
                      {{"Proxy-Authenticate", "Basic realm=\"engine\""}, {kRefusalField, kRefusalValue}});
}

std::string Busy() {
  // Always sends Connection: close, so the client does not reuse the connection.
  return ResponseText(Simple(503, "Service Unavailable"), false, false, {{kRefusalField, kRefusalValue}});
}

}  // namespace lumeris::proxy::internal
