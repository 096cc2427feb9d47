// The proxy's HTTP/1.1 request head: its parser and the text rules of header fields. No sockets: the parser
// takes the head's bytes, so it can be tested and fuzzed on its own.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeris::proxy::internal {

inline constexpr std::size_t kMaxHead = 32 * 1024;  // request line and header fields

// ASCII lower case (A-Z only).
std::string Lower(std::string s);
// An RFC 9110 token (method, field name): one or more of the token characters.
bool IsToken(std::string_view s);
// Field values and reason phrases: tab, space, visible characters and bytes above 0x7f; no CR, LF or NUL.
bool IsFieldText(std::string_view s);

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first field of that name (any case), or empty.
  std::string Get(const std::string& name) const;
  std::size_t Count(const std::string& name) const;
  bool HasBody() const;
  bool KeepAlive() const;
};

// Parses a request head (without its closing empty line); nullopt when it is malformed. Lines end in CR LF;
// a lone CR or LF, a folded line or a field name that is no token refuses the whole head.
std::optional<Head> ParseHead(std::string_view text);

}  // namespace lumeris::proxy::internal
