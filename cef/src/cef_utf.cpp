// UTF-8 / UTF-16 / UTF-32 conversions with replacement of invalid units.
#include "cef/internal/cef_utf.h"

#include <cstdint>

namespace cef_internal {
namespace {

// U+FFFD, written in place of each unit or sequence that fails one of the checks below.
constexpr char32_t kReplacement = 0xFFFD;

// The optional flag is only ever cleared here, never set to true, so the caller must set it to
// true first; it then reports whether any unit failed across a whole conversion. Callers that want
// only the text pass null.
void Fail(bool* ok) {
  if (ok) *ok = false;
}

// Decodes one code point from UTF-8 at `i`, advancing it; invalid sequences give U+FFFD and consume one byte.
char32_t DecodeUtf8(std::string_view in, std::size_t& i, bool* ok) {
  // The caller must ensure i < in.size(). Going through unsigned char keeps bytes 0x80..0xFF from
  // sign-extending.
  const auto b0 = static_cast<unsigned char>(in[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte picks the sequence length, its payload bits and the smallest code point that
  // length may encode. For example, 0xE2 matches 1110xxxx, which gives extra 2, cp 0x2 and min
  // 0x800.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    // Reached by a stray continuation byte (10xxxxxx) or by a byte from 0xF8 to 0xFF.
    ++i;
    Fail(ok);
    return kReplacement;
  }
  // The count of bytes left from i includes the lead, so a full sequence needs more than extra of
  // them. For example, a lone 0xE2 at the end leaves 1, and 1 <= 2, so it is replaced.
  if (in.size() - i <= static_cast<std::size_t>(extra)) {
    ++i;
    Fail(ok);
    return kReplacement;
  }
  // Each continuation byte shifts in six bits. For example, E2 82 AC goes 0x2, then 0x82, then
  // 0x20AC.
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(in[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded again as
      // the start of the next one.
      ++i;
      Fail(ok);
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, which is below 0x80), values above U+10FFFF (leads
  // F5..F7) and surrogate code points encoded directly.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    Fail(ok);
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  // For example, 0x1F600 - 0x10000 = 0xF600, which gives a high unit of 0xD800 + 0x3D = 0xD83D and
  // a low unit of 0xDC00 + 0x200 = 0xDE00. The input must not exceed 0x10FFFF; the only caller
  // passes values already checked by CheckScalar.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Chooses 1 to 4 bytes by threshold. For example, U+20AC becomes 0xE0|0x2, 0x80|0x02, 0x80|0x2C,
  // that is E2 82 AC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point from UTF-16 at `i`, advancing it; an unpaired surrogate gives U+FFFD.
char32_t DecodeUtf16(std::u16string_view in, std::size_t& i, bool* ok) {
  const char16_t u = in[i++];
  // Units outside D800..DFFF are already code points.
  if (u < 0xD800 || u > 0xDFFF) return u;
  // A pair forms only from a high surrogate followed by a low one. A lone low surrogate, or a high
  // one at the end or before a non-low unit, consumes just that one unit, so the next unit is read
  // fresh.
  if (u <= 0xDBFF && i < in.size() && in[i] >= 0xDC00 && in[i] <= 0xDFFF) {
    const char16_t low = in[i++];
    // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
  }
  Fail(ok);
  return kReplacement;
}

char32_t CheckScalar(wchar_t w, bool* ok) {
  // Each wide character is taken as a whole code point. Surrogate values and values past U+10FFFF
  // are replaced.
  const auto cp = static_cast<std::uint32_t>(w);
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    Fail(ok);
    return kReplacement;
  }
  return cp;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view in, bool* ok) {
  // Never more units than bytes; a run of ASCII is copied unit by unit without decoding.
  std::u16string out(in.size(), u'\0');
  // n counts the units written so far; the buffer is trimmed to n at the end.
  std::size_t n = 0;
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out[n++] = b;
      ++i;
      continue;
    }
    // DecodeUtf8 advances i itself: by one byte on failure, or by the whole sequence on success. A
    // 4-byte sequence gives two units, so n never passes i.
    char32_t cp = DecodeUtf8(in, i, ok);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(cp);
    }
  }
  out.resize(n);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in, bool* ok) {
  std::string out;
  // One byte per unit fits ASCII exactly; longer output grows the string.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    // A run of ASCII in one append.
    std::size_t run = i;
    while (run < in.size() && in[run] < 0x80) ++run;
    // Each unit below 0x80 is its own UTF-8 byte, so the run is copied by narrowing.
    if (run > i) {
      const std::size_t at = out.size();
      out.resize(at + (run - i));
      for (std::size_t k = i; k < run; ++k) out[at + (k - i)] = static_cast<char>(in[k]);
      i = run;
      continue;
    }
    // Reached only at a non-ASCII unit. DecodeUtf16 always consumes at least one unit, so the loop
    // ends.
    AppendUtf8(out, DecodeUtf16(in, i, ok));
  }
  return out;
}

std::u16string WideToUtf16(std::wstring_view in, bool* ok) {
  std::u16string out;
  out.reserve(in.size());
  // One wide character in gives one or two UTF-16 units out.
  for (wchar_t w : in) AppendUtf16(out, CheckScalar(w, ok));
  return out;
}

std::wstring Utf16ToWide(std::u16string_view in, bool* ok) {
  std::wstring out;
  out.reserve(in.size());
  // Each decoded code point, whether a joined pair or U+FFFD, becomes one wide character.
  for (std::size_t i = 0; i < in.size();) out.push_back(static_cast<wchar_t>(DecodeUtf16(in, i, ok)));
  return out;
}

}  // namespace cef_internal
