// An absolute-URL parser following the WHATWG URL rules that browsers apply (no base URL): scheme, special
// and opaque authorities, userinfo, host (domain, IPv4 with its number forms, IPv6), port, path with dot
// segments, query and fragment, each percent-encoded with its set.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cef/cef_parser.h"
#include "cef/internal/cef_percent.h"
#include "cef/internal/cef_utf.h"

namespace {

using Text = std::u32string;

bool IsAsciiAlpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool IsAsciiHex(char32_t c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII only; other code points are returned unchanged.
char32_t LowerAscii(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Expects a hex digit, which every caller checks first. For example, 'F' gives 15.
int HexValue(char32_t c) {
  if (IsAsciiDigit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(LowerAscii(c) - 'a' + 10);
}

// -1 means the scheme has no default port. Together with "file", the schemes listed here are the
// special ones.
int DefaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}
bool IsSpecial(const std::string& scheme) { return scheme == "file" || DefaultPort(scheme) >= 0; }

// Code-point sets that are percent-encoded in each component.
enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Controls below 0x20, DEL and everything above 0x7E belong to every set. The sets differ only in
// printable ASCII: '<' is escaped everywhere except kC0, and '\'' is escaped only in the special
// query set.
bool InSet(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and non-ASCII
  auto any = [c](std::u32string_view chars) { return chars.find(c) != std::u32string_view::npos; };
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return any(U" \"<>`");
    case EncodeSet::kQuery:
      return any(U" \"#<>");
    case EncodeSet::kSpecialQuery:
      return any(U" \"#<>'");
    case EncodeSet::kPath:
      return any(U" \"#<>?`{}");
    case EncodeSet::kUserinfo:
      return any(U" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// A code point outside the set is always ASCII, because non-ASCII is in every set, so it is
// appended as one byte. Otherwise it is written as UTF-8 and each byte is escaped: U+00E9 gives
// bytes C3 A9, so "%C3%A9".
void AppendEncoded(std::string& out, char32_t c, EncodeSet set) {
  if (!InSet(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  char utf8[4];
  std::size_t count = 0;
  // An ASCII code point in the set is one byte, so a space becomes "%20".
  if (c < 0x80) {
    utf8[count++] = static_cast<char>(c);
  } else if (c < 0x800) {
    utf8[count++] = static_cast<char>(0xC0 | (c >> 6));
    utf8[count++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    utf8[count++] = static_cast<char>(0xE0 | (c >> 12));
    utf8[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8[count++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    utf8[count++] = static_cast<char>(0xF0 | (c >> 18));
    utf8[count++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    utf8[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8[count++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  cef_internal::AppendPercentEncoded(out, std::string_view(utf8, count));
}

std::string Encode(const Text& in, EncodeSet set) {
  std::string out;
  for (char32_t c : in) AppendEncoded(out, c, set);
  return out;
}

// ---- hosts -----------------------------------------------------------------------------------------------

std::optional<std::string> ParseIPv6(const Text& in) {
  // Eight 16-bit pieces, zero-filled so that the pieces a "::" stands for end up zero.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // The piece index where "::" was seen, or -1 if there was none.
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  // Reads past the end return 0, so every look-ahead stays in bounds.
  auto at = [&](std::size_t i) -> char32_t { return i < n ? in[i] : 0; };
  // A leading ':' must be part of "::". For "::1" this sets compress to 1 before any piece is
  // parsed.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    // A ninth piece is rejected.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A ':' at the top of the loop means a second colon right after one already consumed, so
      // this is a "::". A second "::" is rejected.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth digit then fails the delimiter check below.
    while (length < 4 && p < n && IsAsciiHex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(HexValue(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The hex digits just read are rewound and parsed again as the first decimal number.
      p -= static_cast<std::size_t>(length);
      // The dotted tail needs two free pieces, so it must start no later than piece 6.
      if (piece > 6) return std::nullopt;
      int numbers = 0;
      while (p < n) {
        int ipv4 = -1;
        if (numbers > 0) {
          if (at(p) == '.' && numbers < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!IsAsciiDigit(at(p))) return std::nullopt;
        while (IsAsciiDigit(at(p))) {
          const int digit = static_cast<int>(at(p) - '0');
          if (ipv4 == -1) {
            ipv4 = digit;
          } else if (ipv4 == 0) {
            return std::nullopt;
          } else {
            ipv4 = ipv4 * 10 + digit;
          }
          if (ipv4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4);
        ++numbers;
        if (numbers == 2 || numbers == 4) ++piece;
      }
      if (numbers != 4) return std::nullopt;
      break;
    }
    // A ':' must be followed by more input, so a trailing single ':' is rejected, and so is any
    // other character after the digits.
    if (at(p) == ':') {
      ++p;
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces after "::" to the end. "1::2" parses to [1,2,0,…] with compress 1, and the
  // swap gives [1,0,0,0,0,0,0,2].
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1;
  // Starting at 1 means only runs of two or more zeros are compressed, and the strict comparison
  // keeps the first of two equal runs. 1:0:0:2:0:0:3:4 prints as "1::2:0:0:3:4".
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > bestLength) {
      best = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignoreZero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignoreZero && address[i] == 0) continue;
    ignoreZero = false;
    if (best == i) {
      // At index 0 the full "::" is written; elsewhere the previous piece already wrote one ':'. A
      // run at the end gives "1::".
      out += (i == 0) ? "::" : ":";
      ignoreZero = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    std::uint16_t v = address[i];
    // Lower-case hex without leading zeros. The do-while makes a zero piece print as "0".
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// One IPv4 part: decimal, octal with a leading 0, hexadecimal after 0x. nullopt when not a number.
std::optional<std::uint64_t> ParseIPv4Number(Text part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // "0x" and "0X" select hex and a leading 0 selects octal. A lone "0" stays decimal because of
  // the size check.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.erase(0, 2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.erase(0, 1);
    radix = 8;
  }
  // A bare prefix such as "0x" or "00" is the value 0.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char32_t c : part) {
    int digit = -1;
    if (radix == 16 && IsAsciiHex(c)) digit = HexValue(c);
    if (radix == 10 && IsAsciiDigit(c)) digit = static_cast<int>(c - '0');
    if (radix == 8 && c >= '0' && c <= '7') digit = static_cast<int>(c - '0');
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Capping stops long digit strings from wrapping around into range. The cap is above every
    // limit ParseIPv4 accepts, so a capped value is still rejected.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: already out of range
  }
  return value;
}

// Always returns at least one part: "a..b" gives "a", "", "b", and empty input gives one empty
// part.
std::vector<Text> Split(const Text& in, char32_t sep) {
  std::vector<Text> parts(1);
  for (char32_t c : in) {
    if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// Whether a domain's last label makes it an IPv4 address to parse.
bool EndsInNumber(const Text& domain) {
  // One trailing dot is ignored, so "1.2.3.4." tests "4". A lone "" is not a number.
  std::vector<Text> parts = Split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const Text& last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), IsAsciiDigit)) return true;
  // Otherwise only a hexadecimal form (0x...) parses as a number.
  return ParseIPv4Number(last).has_value();
}

std::optional<std::string> ParseIPv4(const Text& domain) {
  std::vector<Text> parts = Split(domain, '.');
  // Drops one trailing empty label, as EndsInNumber does.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // More than four labels can never form an address.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const Text& part : parts) {
    auto n = ParseIPv4Number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Every number except the last must fit in one byte.
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the remaining bytes, so with n numbers it must be below 256^(5−n). One
  // number must be below 2^32, and "1.2" needs a last number below 2^24.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += ".";
  }
  return out;
}

bool IsForbiddenHostCodePoint(char32_t c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool IsForbiddenDomainCodePoint(char32_t c) {
  // Domains also forbid every C0 control, '%' and DEL.
  return IsForbiddenHostCodePoint(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Percent-decodes the UTF-8 form of `in`; nullopt when the decoded bytes are not valid UTF-8.
std::optional<Text> PercentDecode(const Text& in) {
  std::string bytes;
  // Encoding with the C0 set turns each non-ASCII code point into %XX of its UTF-8 bytes, so the
  // loop below only decodes ASCII text.
  const std::string utf8 = Encode(in, EncodeSet::kC0);  // non-ASCII become %XX of their UTF-8 bytes
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // A '%' not followed by two hex digits is kept as a literal byte.
    if (utf8[i] == '%' && i + 2 < utf8.size() &&
        IsAsciiHex(static_cast<unsigned char>(utf8[i + 1])) && IsAsciiHex(static_cast<unsigned char>(utf8[i + 2]))) {
      bytes.push_back(static_cast<char>(HexValue(static_cast<unsigned char>(utf8[i + 1])) * 16 +
                                        HexValue(static_cast<unsigned char>(utf8[i + 2]))));
      i += 2;
    } else {
      bytes.push_back(utf8[i]);
    }
  }
  bool ok = true;
  // The decoded bytes go through UTF-16 to wide text and are then widened to code points. The
  // status reflects only the UTF-8 step.
  const std::wstring wide = cef_internal::Utf16ToWide(cef_internal::Utf8ToUtf16(bytes, &ok), nullptr);
  if (!ok) return std::nullopt;
  return Text(wide.begin(), wide.end());
}

// Bracketed input is parsed as IPv6. A non-special host keeps '%', rejects other forbidden code
// points and gets C0 encoding. A special host is percent-decoded, checked to be ASCII and
// lower-cased, then parsed as IPv4 when its last label is numeric.
std::optional<std::string> ParseHost(const Text& in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // Input is non-empty here, so back() is valid; a lone "[" fails the ']' test.
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    return ParseIPv6(in.substr(1, in.size() - 2));
  }
  if (!special) {
    for (char32_t c : in) {
      if (c != '%' && IsForbiddenHostCodePoint(c)) return std::nullopt;
    }
    return Encode(in, EncodeSet::kC0);
  }
  auto decoded = PercentDecode(in);
  if (!decoded) return std::nullopt;
  Text domain;
  for (char32_t c : *decoded) {
    if (c > 0x7F) return std::nullopt;  // no IDNA mapping here: refuse rather than guess
    if (IsForbiddenDomainCodePoint(c)) return std::nullopt;
    domain.push_back(LowerAscii(c));
  }
  // Rejects a host that decodes to nothing.
  if (domain.empty()) return std::nullopt;
  if (EndsInNumber(domain)) return ParseIPv4(domain);
  return std::string(domain.begin(), domain.end());
}

// ---- the URL ---------------------------------------------------------------------------------------------

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  // nullopt means there was no authority; "" is an empty host.
  std::optional<std::string> host;
  // -1 when no port was given or when it equals the scheme's default.
  int port = -1;
  bool opaque_path = false;
  std::vector<std::string> path;  // segments, or one element holding the opaque path
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Segments are compared after path encoding, so the "%2e" forms also count as dots.
bool IsSingleDot(const std::string& s) { return s == "." || s == "%2e" || s == "%2E"; }
bool IsDoubleDot(const std::string& s) {
  // Only lengths 2 to 6 can be a double-dot form, so other lengths are rejected early.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(LowerAscii(static_cast<unsigned char>(c))));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Parses a hierarchical path (query and fragment already split off) into segments, resolving dot segments.
void ParsePath(const Text& in, bool special, Url& url) {
  // An empty path adds no segments.
  if (in.empty()) return;
  std::string segment;
  // ".." drops the last segment, and does nothing at the root; "." is dropped. When either is the
  // final segment, an empty segment is added so the trailing slash stays: "/a/b/.." gives
  // ["a",""], printed as "/a/".
  auto finish = [&](bool last) {
    if (IsDoubleDot(segment)) {
      if (!url.path.empty()) url.path.pop_back();
      if (last) url.path.emplace_back();
    } else if (IsSingleDot(segment)) {
      if (last) url.path.emplace_back();
    } else {
      url.path.push_back(segment);
    }
    segment.clear();
  };
  std::size_t i = 0;
  // The leading separator is not a segment of its own.
  if (in[i] == '/' || (special && in[i] == '\\')) ++i;
  for (; i < in.size(); ++i) {
    const char32_t c = in[i];
    if (c == '/' || (special && c == '\\')) {
      finish(false);
      continue;
    }
    // Each code point is escaped with the path set before the dot checks run.
    AppendEncoded(segment, c, EncodeSet::kPath);
  }
  finish(true);
}

// Returns nullopt on any failure. The order is: clean the input, read the scheme, split off the
// fragment and query, parse the authority, then parse the path.
std::optional<Url> Parse(Text input) {
  // Trim C0 controls and spaces at both ends; drop tabs and newlines anywhere.
  std::size_t b = 0;
  std::size_t e = input.size();
  while (b < e && input[b] <= 0x20) ++b;
  while (e > b && input[e - 1] <= 0x20) --e;
  Text s;
  for (std::size_t i = b; i < e; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') s.push_back(input[i]);
  }

  Url url;
  std::size_t p = 0;
  // There is no base URL, so input must start with an ASCII letter of a scheme.
  if (s.empty() || !IsAsciiAlpha(s[0])) return std::nullopt;
  while (p < s.size() && (IsAsciiAlpha(s[p]) || IsAsciiDigit(s[p]) || s[p] == '+' || s[p] == '-' || s[p] == '.')) {
    url.scheme.push_back(static_cast<char>(LowerAscii(s[p])));
    ++p;
  }
  // "example.com" has no ':' and fails. "localhost:8080" parses as scheme "localhost" with the
  // opaque path "8080".
  if (p >= s.size() || s[p] != ':') return std::nullopt;
  ++p;
  const bool special = IsSpecial(url.scheme);
  auto isSlash = [&](char32_t c) { return c == '/' || (special && c == '\\'); };

  // Split off the fragment and the query first: neither may hold the other's delimiter before it.
  Text rest = s.substr(p);
  // The fragment starts at the first '#', so later '#'s belong to it. The query then starts at the
  // first '?' in what remains.
  if (auto hash = rest.find('#'); hash != Text::npos) {
    url.fragment = Encode(rest.substr(hash + 1), EncodeSet::kFragment);
    rest.erase(hash);
  }
  if (auto q = rest.find('?'); q != Text::npos) {
    url.query = Encode(rest.substr(q + 1), special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    rest.erase(q);
  }

  std::size_t r = 0;
  bool hasAuthority = false;
  if (url.scheme == "file") {
    // A file URL has an authority only after two slashes. "file:/x" falls through to the branch
    // without one.
    if (rest.size() >= 2 && isSlash(rest[0]) && isSlash(rest[1])) {
      r = 2;
      hasAuthority = true;
    }
  } else if (special) {
    // Browsers skip any run of slashes and backslashes before a special scheme's authority.
    while (r < rest.size() && isSlash(rest[r])) ++r;
    // Zero slashes also count, so "http:example.com" has the host example.com.
    hasAuthority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    r = 2;
    hasAuthority = true;
  }

  if (hasAuthority) {
    std::size_t end = r;
    while (end < rest.size() && !isSlash(rest[end])) ++end;
    Text authority = rest.substr(r, end - r);
    r = end;
    // The userinfo ends at the last '@', so "a@b@host" has userinfo "a@b", which the username
    // encodes as "a%40b". File URLs do not split here, and the '@' then fails host parsing as a
    // forbidden code point.
    if (auto at = authority.rfind('@'); at != Text::npos && url.scheme != "file") {
      const Text userinfo = authority.substr(0, at);
      authority.erase(0, at + 1);
      // The first ':' separates the user from the password; any later colons are escaped inside
      // the password.
      const auto colon = userinfo.find(':');
      url.username = Encode(userinfo.substr(0, colon), EncodeSet::kUserinfo);
      if (colon != Text::npos) url.password = Encode(userinfo.substr(colon + 1), EncodeSet::kUserinfo);
      if (authority.empty()) return std::nullopt;
    }
    // The port begins at the last ':' outside brackets.
    Text hostText = authority;
    bool inBrackets = false;
    std::size_t colon = Text::npos;
    // Colons inside "[...]" are ignored, so an IPv6 host is not cut at its own colons.
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') inBrackets = true;
      if (authority[i] == ']') inBrackets = false;
      if (authority[i] == ':' && !inBrackets) {
        colon = i;
        break;
      }
    }
    if (colon != Text::npos) {
      hostText = authority.substr(0, colon);
      const Text portText = authority.substr(colon + 1);
      // File URLs may not have a port, though a bare trailing ':' is accepted.
      if (url.scheme == "file" && !portText.empty()) return std::nullopt;
      if (!portText.empty()) {
        std::uint32_t port = 0;
        for (char32_t c : portText) {
          if (!IsAsciiDigit(c)) return std::nullopt;
          port = port * 10 + (c - '0');
          if (port > 65535) return std::nullopt;
        }
        if (static_cast<int>(port) != DefaultPort(url.scheme)) url.port = static_cast<int>(port);
      }
    }
    if (url.scheme == "file") {
      if (hostText.empty()) {
        url.host = "";
      } else {
        auto host = ParseHost(hostText, true);
        if (!host) return std::nullopt;
        // A "localhost" host in a file URL becomes the empty host.
        url.host = (*host == "localhost") ? "" : *host;
      }
    } else if (hostText.empty()) {
      if (special) return std::nullopt;
      if (!url.username.empty() || !url.password.empty() || url.port != -1) return std::nullopt;
      url.host = "";
    } else {
      auto host = ParseHost(hostText, special);
      if (!host) return std::nullopt;
      url.host = *host;
    }
    ParsePath(rest.substr(r), special, url);
    // A special URL always has at least one segment, possibly empty, so its path prints at least
    // "/".
    if (special && url.path.empty()) url.path.emplace_back();
  } else if (url.scheme == "file") {
    url.host = "";
    ParsePath(rest, true, url);
    if (url.path.empty()) url.path.emplace_back();
  } else if (!rest.empty() && rest[0] == '/') {
    // A non-special absolute path with no authority leaves the host unset.
    ParsePath(rest, false, url);
  } else {
    // Anything else is an opaque path: "mailto:a@b" keeps "a@b", with C0 encoding only.
    url.opaque_path = true;
    url.path.push_back(Encode(rest, EncodeSet::kC0));
  }
  return url;
}

std::string PathText(const Url& url) {
  // An opaque path is returned as stored, without a leading '/'.
  if (url.opaque_path) return url.path.empty() ? std::string() : url.path.front();
  std::string out;
  // Each segment is written after a '/', so ["a",""] gives "/a/".
  for (const std::string& segment : url.path) out += "/" + segment;
  return out;
}

}  // namespace

// The input goes through wide text into code points for Parse. On failure this returns false and
// leaves parts untouched, because parts is only reset after a successful parse.
bool CefParseURL(const CefString& url, CefURLParts& parts) {
  const std::wstring wide = url.ToWString();
  auto parsed = Parse(Text(wide.begin(), wide.end()));
  if (!parsed) return false;
  const Url& u = *parsed;
  const std::string path = PathText(u);
  const std::string port = u.port >= 0 ? std::to_string(u.port) : std::string();

  std::string canonical = u.scheme + ":";
  if (u.host) {
    canonical += "//";
    // The '@' is written only when there is a username or a password, and an empty password omits
    // the ':'.
    if (!u.username.empty() || !u.password.empty()) {
      canonical += u.username;
      if (!u.password.empty()) canonical += ":" + u.password;
      canonical += "@";
    }
    canonical += *u.host;
    if (!port.empty()) canonical += ":" + port;
  } else if (!u.opaque_path && u.path.size() > 1 && u.path.front().empty()) {
    canonical += "/.";  // keeps a path that begins with "//" from reading as an authority
  }
  canonical += path;
  if (u.query) canonical += "?" + *u.query;
  if (u.fragment) canonical += "#" + *u.fragment;

  // Resets every field, so nothing from an earlier call carries over.
  parts = CefURLParts();
  parts.canonical = canonical;
  parts.scheme = u.scheme;
  parts.username = u.username;
  parts.password = u.password;
  // Both an empty host and no host give "".
  parts.host = u.host.value_or(std::string());
  parts.port = port;
  if (u.host && !u.host->empty() && u.scheme != "file") {
    parts.origin = u.scheme + "://" + *u.host + (port.empty() ? "" : ":" + port) + "/";
  }
  parts.path = path;
  parts.query = u.query.value_or(std::string());
  parts.fragment = u.fragment.value_or(std::string());
  return true;
}
