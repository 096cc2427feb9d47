// The request head parser of the proxy.
#include "HttpHead.h"

#include <algorithm>

namespace lumeris::proxy::internal {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

bool IsFieldText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // The unsigned cast lets bytes above 0x7f pass instead of reading as negative chars.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::string Head::Get(const std::string& name) const {
  const std::string want = Lower(name);
  // Linear scan, comparing lower-cased names; the first match wins.
  for (const auto& [k, v] : headers)
    if (Lower(k) == want) return v;
  return std::string();
}

std::size_t Head::Count(const std::string& name) const {
  const std::string want = Lower(name);
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return Lower(h.first) == want; }));
}

bool Head::HasBody() const {
  // Only the exact text "0" counts as an empty length; any Transfer-Encoding counts as a body.
  return Count("Transfer-Encoding") > 0 || (Count("Content-Length") > 0 && Get("Content-Length") != "0");
}

bool Head::KeepAlive() const {
  // Both fields are joined and "close" in either wins; HTTP/1.1 stays open by default, HTTP/1.0
  // only when "keep-alive" appears, e.g. "Proxy-Connection: Keep-Alive".
  const std::string c = Lower(Get("Connection") + "," + Get("Proxy-Connection"));
  if (c.find("close") != std::string::npos) return false;
  return version != "HTTP/1.0" || c.find("keep-alive") != std::string::npos;
}

std::optional<Head> ParseHead(std::string_view text) {
  Head h;
  bool first = true;
  std::size_t pos = 0;
  // The <= admits the last line, which has no CR LF; pos then becomes size + 2 and ends the loop.
  // Empty text yields one empty request line, which is refused.
  while (pos <= text.size()) {
    std::size_t e = text.find("\r\n", pos);
    if (e == std::string_view::npos) e = text.size();
    const std::string_view line = text.substr(pos, e - pos);
    pos = e + 2;
    // After splitting on CR LF, any CR or LF still in the line is a lone one.
    if (line.find_first_of("\r\n") != std::string_view::npos || line.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (first) {
      first = false;
      // Splits at the first and last space: "GET /a HTTP/1.1" gives GET, /a, HTTP/1.1, and any
      // extra space lands in the target and is refused.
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
    // A folded line starting with whitespace, a space before the colon, or an empty line has no
    // token name and refuses the head.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.headers.emplace_back(line.substr(0, colon), value);
  }
  return h;
}

}  // namespace lumeris::proxy::internal
