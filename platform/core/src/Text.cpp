// UTF-8 / UTF-16 / UTF-32 conversions and fixed A-Z case folding.
#include "platform/Text.h"

namespace plat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsValidScalar(char32_t c) { return c <= 0x10FFFF && !IsSurrogate(c); }

// Decodes one UTF-8 sequence at in[i]; returns false on invalid input (i untouched then).
bool DecodeUtf8(std::string_view in, std::size_t& i, char32_t& out) {
  // The lead byte fixes the length and the bits it contributes. A continuation byte (0x80-0xBF) or
  // a byte 0xF8-0xFF in lead position matches no case and fails.
  const auto b0 = static_cast<unsigned char>(in[i]);
  if (b0 < 0x80) { out = b0; ++i; return true; }
  int extra;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; min = 0x10000; }
  else return false;
  // Needs extra bytes after the lead. With "E2 82" at i = 0, size - i is 2, which is not above
  // extra = 2, so a truncated sequence fails instead of reading past the end.
  if (in.size() - i <= static_cast<std::size_t>(extra)) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), encoded surrogates (ED A0 80
  // gives 0xD800) and values past U+10FFFF, such as F4 90 80 80, which gives 0x110000.
  if (cp < min || !IsValidScalar(cp)) return false;
  out = cp;
  i += static_cast<std::size_t>(extra) + 1;
  return true;
}

// Expects a valid scalar, which every caller checks or substitutes first. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void EncodeUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Shared by the strict and lossy UTF-16 decoders. A high surrogate directly followed by a low one
// is joined: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Any other surrogate fails
// the strict form or becomes U+FFFD in the lossy one.
template <bool Lossy>
bool Utf16Decode(std::u16string_view in, std::wstring& out) {
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(in[i + 1]) - 0xDC00);
      ++i;
    } else if (IsSurrogate(c)) {
      if (!Lossy) return false;
      c = kReplacement;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return true;
}

}  // namespace

std::optional<std::wstring> Utf8ToWide(std::string_view in) {
  std::wstring out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t c;
    if (!DecodeUtf8(in, i, c)) return std::nullopt;
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::wstring Utf8ToWideLossy(std::string_view in) {
  std::wstring out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t c;
    // On failure exactly one byte is skipped, so a truncated "E2 82" yields two U+FFFD: E2 lacks
    // its bytes, then 82 is a lone continuation byte.
    if (!DecodeUtf8(in, i, c)) {
      c = kReplacement;
      ++i;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::optional<std::string> WideToUtf8(std::wstring_view in) {
  std::string out;
  out.reserve(in.size());
  for (wchar_t w : in) {
    const auto c = static_cast<char32_t>(w);
    if (!IsValidScalar(c)) return std::nullopt;
    EncodeUtf8(c, out);
  }
  return out;
}

std::string WideToUtf8Lossy(std::wstring_view in) {
  std::string out;
  out.reserve(in.size());
  for (wchar_t w : in) {
    const auto c = static_cast<char32_t>(w);
    EncodeUtf8(IsValidScalar(c) ? c : kReplacement, out);
  }
  return out;
}

std::optional<std::wstring> Utf16ToWide(std::u16string_view in) {
  std::wstring out;
  if (!Utf16Decode<false>(in, out)) return std::nullopt;
  return out;
}

std::wstring Utf16ToWideLossy(std::u16string_view in) {
  std::wstring out;
  Utf16Decode<true>(in, out);
  return out;
}

std::optional<std::u16string> WideToUtf16(std::wstring_view in) {
  std::u16string out;
  out.reserve(in.size());
  for (wchar_t w : in) {
    const auto c = static_cast<char32_t>(w);
    if (!IsValidScalar(c)) return std::nullopt;
    if (c >= 0x10000) {
      // U+1F600 becomes D83D DE00: 0xF600 >> 10 is 0x3D for the high unit, and its low ten bits,
      // 0x200, go into the low unit.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::optional<std::wstring> Utf16LeBytesToWide(const void* data, std::size_t byteCount) {
  // The checks run in this order so that an odd count fails even with data, and a zero count gives
  // empty text even when data is null.
  if (byteCount % 2 != 0) return std::nullopt;
  if (byteCount == 0) return std::wstring();
  if (data == nullptr) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(data);
  std::u16string units(byteCount / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return Utf16ToWide(units);
}

std::vector<std::uint8_t> WideToUtf16LeBytes(std::wstring_view in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size() * 2);
  auto put = [&out](char32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
  };
  for (wchar_t w : in) {
    char32_t c = static_cast<char32_t>(w);
    if (!IsValidScalar(c)) c = kReplacement;
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

std::size_t Utf16Length(std::wstring_view in) {
  std::size_t n = 0;
  // Counts 2 only for valid values past U+FFFF. A surrogate or an out-of-range value counts 1,
  // matching the single U+FFFD that WideToUtf16LeBytes writes for it, so the result equals that
  // function's byte count halved.
  for (wchar_t w : in) n += (static_cast<char32_t>(w) >= 0x10000 && static_cast<char32_t>(w) <= 0x10FFFF) ? 2 : 1;
  return n;
}

std::wstring ToLowerAZ(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = ToLowerAZ(c);
  return out;
}

std::wstring ToUpperAZ(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = ToUpperAZ(c);
  return out;
}

std::string ToLowerAZ(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ToLowerAZ(c);
  return out;
}

bool EqualsNoCaseAZ(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLowerAZ(a[i]) != ToLowerAZ(b[i])) return false;
  return true;
}

bool EqualsNoCaseAZ(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLowerAZ(a[i]) != ToLowerAZ(b[i])) return false;
  return true;
}

// Folds to lower case, so "a" sorts before "B" where a plain comparison would not, and "_" (0x5F)
// sorts before every letter. A string that is a prefix of the other sorts first: "ab" before
// "abc".
int CompareNoCaseAZ(std::wstring_view a, std::wstring_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::uint32_t>(ToLowerAZ(a[i]));
    const auto y = static_cast<std::uint32_t>(ToLowerAZ(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace plat
