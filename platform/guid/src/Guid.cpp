// GUID text conversions and random GUIDs.
#include "platform/Guid.h"

#include <sys/random.h>

#include <cerrno>

namespace plat {
namespace {
// Upper-case digits, so GuidToString gives upper-case text.
constexpr wchar_t kHex[] = L"0123456789ABCDEF";

// -1 marks any other character, which ends the parse.
int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads 2*bytes hex digits at text[pos] as a big-endian number.
bool ReadHex(std::wstring_view text, std::size_t pos, int digits, std::uint64_t& out) {
  // Reads `digits` characters from pos, most significant first, so "11D0" gives 0x11D0. The caller
  // has checked the length, so pos + digits stays within the text.
  out = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = HexValue(text[pos + i]);
    if (v < 0) return false;
    out = (out << 4) | static_cast<std::uint64_t>(v);
  }
  return true;
}
}  // namespace

std::wstring GuidToString(const GUID& g) {
  std::wstring s;
  s.reserve(38);
  // Writes the low `digits` nibbles of v, highest first and zero-padded.
  auto put = [&s](std::uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) s.push_back(kHex[(v >> (i * 4)) & 0xF]);
  };
  s.push_back(L'{');
  put(g.Data1, 8);
  s.push_back(L'-');
  put(g.Data2, 4);
  s.push_back(L'-');
  put(g.Data3, 4);
  s.push_back(L'-');
  // The first two bytes of Data4 come before the fourth hyphen and the other six after it:
  // 1+8+1+4+1+4+1+4+1+12+1 = 38 characters.
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  s.push_back(L'-');
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  s.push_back(L'}');
  return s;
}

int StringFromGUID2(const GUID& guid, wchar_t* buffer, int capacity) {
  // 38 characters plus the NUL need 39 places.
  if (buffer == nullptr || capacity < 39) return 0;
  const std::wstring s = GuidToString(guid);
  for (std::size_t i = 0; i < s.size(); ++i) buffer[i] = s[i];
  buffer[s.size()] = L'\0';
  return static_cast<int>(s.size() + 1);
}

std::optional<GUID> GuidFromString(std::wstring_view t) {
  // Length and punctuation are checked first, so the digit reads stay within the 38 characters.
  if (t.size() != 38 || t[0] != L'{' || t[37] != L'}' || t[9] != L'-' || t[14] != L'-' || t[19] != L'-' ||
      t[24] != L'-')
    return std::nullopt;
  GUID g{};
  std::uint64_t v = 0;
  if (!ReadHex(t, 1, 8, v)) return std::nullopt;
  g.Data1 = static_cast<std::uint32_t>(v);
  if (!ReadHex(t, 10, 4, v)) return std::nullopt;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(t, 15, 4, v)) return std::nullopt;
  g.Data3 = static_cast<std::uint16_t>(v);
  // Offsets of the Data4 bytes, skipping the hyphen at 24.
  const std::size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(t, bytePos[i], 2, v)) return std::nullopt;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  return g;
}

HRESULT CLSIDFromString(const wchar_t* text, CLSID* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = GUID_NULL;
  if (text == nullptr) return CO_E_CLASSSTRING;
  const auto g = GuidFromString(text);
  if (!g) return CO_E_CLASSSTRING;
  *out = *g;
  return S_OK;
}

HRESULT CoCreateGuid(GUID* out) {
  if (out == nullptr) return E_INVALIDARG;
  std::uint8_t b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop gathers all 16.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Bytes go in big-endian, so the text shows them in the order drawn.
  out->Data1 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  out->Data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  out->Data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) out->Data4[i] = b[8 + i];
  return S_OK;
}
}  // namespace plat
