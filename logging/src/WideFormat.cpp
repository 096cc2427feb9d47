// Windows wide printf rules over typed arguments.
#include "logging/WideFormat.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Text.h"

namespace ETWLogging {
namespace {

// Holds one parsed conversion. Width and precision of -1 mean absent. sizeBits is the integer
// width values are cut or sign-extended to, 32 when no prefix is given.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  int sizeBits = 32;  // 8, 16, 32, 64
  bool wideSize = false;    // l or w on a string/char
  bool narrowSize = false;  // h on a string/char
  wchar_t type = 0;
};

bool HasFlag(const Spec& s, char f) { return s.flags.find(f) != std::string::npos; }

// Pads to the field width: with spaces on the right under '-', otherwise on the left with '0' or
// spaces. A body already at or past the width is unchanged; width 5 and "ab" give "   ab".
std::wstring Pad(std::wstring body, const Spec& s) {
  if (s.width < 0 || static_cast<std::size_t>(s.width) <= body.size()) return body;
  const std::size_t fill = static_cast<std::size_t>(s.width) - body.size();
  if (HasFlag(s, '-')) return body + std::wstring(fill, L' ');
  return std::wstring(fill, HasFlag(s, '0') ? L'0' : L' ') + body;
}

// Maps each byte to one wide character, which is exact for ASCII output such as snprintf's digits
// and hex.
std::wstring Widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (unsigned char c : s) out.push_back(static_cast<wchar_t>(c));
  return out;
}

// Formats one number through snprintf with a narrow format built here from checked parts only (flags, numbers,
// a fixed length and a conversion whose kind matches V), so the non-literal format is safe.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class V>
std::wstring Snprintf(const Spec& s, const char* length, char type, V value) {
  // The buffer fits because flags are stored at most once each (five at most), and width and
  // precision are capped at 100000000, nine digits.
  char f[48];  // '%', at most five flags, two numbers of up to nine digits, '.', "ll", the type, the end
  char* p = f;
  *p++ = '%';
  for (char c : s.flags) *p++ = c;
  auto number = [&p](int v) {
    char digits[12];
    int n = 0;
    // Emits digits least significant first, then copies them back reversed, so 120 gives "120".
    // The do-while still yields "0" for 0.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
  };
  if (s.width >= 0) number(s.width);
  if (s.precision >= 0) {
    *p++ = '.';
    number(s.precision);
  }
  for (const char* l = length; *l != 0; ++l) *p++ = *l;
  *p++ = type;
  *p = 0;
  char small[128];
  // snprintf returns the full length needed, without the terminator. When that does not fit the
  // stack buffer, it formats again into n + 1 bytes and trims back to n.
  const int n = std::snprintf(small, sizeof small, f, value);
  if (n < 0) return std::wstring();
  if (static_cast<std::size_t>(n) < sizeof small) return Widen(std::string_view(small, static_cast<std::size_t>(n)));
  std::string buf(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), f, value);
  buf.resize(static_cast<std::size_t>(n));
  return Widen(buf);
}
#pragma GCC diagnostic pop

// Keeps the low bits; 0x1FF at 8 bits is 0xFF.
std::uint64_t Truncate(std::uint64_t v, int bits) {
  return bits >= 64 ? v : (v & ((std::uint64_t{1} << bits) - 1));
}

// Treats the top kept bit as the sign. At 8 bits, 0xFF gives 0x7F − 0x80 = −1, and 0x7F stays 127.
std::int64_t SignExtend(std::uint64_t v, int bits) {
  if (bits >= 64) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  v = Truncate(v, bits);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

// Reads decimal digits and advances p past them. Returns false when there are none or the value
// passes 100000000, which bounds width and precision.
bool ParseNumber(const wchar_t*& p, int& out) {
  long long v = 0;
  bool any = false;
  while (*p >= L'0' && *p <= L'9') {
    v = v * 10 + (*p - L'0');
    if (v > 100000000) return false;
    ++p;
    any = true;
  }
  out = static_cast<int>(v);
  return any;
}

}  // namespace

// Walks the format once and takes arguments in order. A missing or mismatched argument, an unknown
// conversion or a spec cut off by the end yields nullopt, never partial text. Extra arguments are
// ignored.
std::optional<std::wstring> FormatWide(const wchar_t* format, FormatArgs args) {
  if (format == nullptr) return std::nullopt;
  std::wstring out;
  std::size_t next = 0;
  auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };

  for (const wchar_t* p = format; *p;) {
    if (*p != L'%') {
      out.push_back(*p++);
      continue;
    }
    ++p;
    if (*p == L'%') {
      out.push_back(L'%');
      ++p;
      continue;
    }
    Spec s;
    // Flags may repeat in the format but are stored once each.
    while (*p == L'-' || *p == L'+' || *p == L' ' || *p == L'#' || *p == L'0') {
      if (!HasFlag(s, static_cast<char>(*p))) s.flags.push_back(static_cast<char>(*p));
      ++p;
    }
    if (*p == L'*') {
      ++p;
      const FormatArg* a = take();
      if (!a || (a->kind() != FormatArg::Kind::Signed && a->kind() != FormatArg::Kind::Unsigned)) return std::nullopt;
      // Reads the argument as a 32-bit int, so 0xFFFFFFFB becomes −5, which sets left-justify and
      // a width of 5.
      std::int64_t w = SignExtend(a->bits(), 32);
      if (w < 0) {
        if (!HasFlag(s, '-')) s.flags.push_back('-');
        w = -w;
      }
      if (w > 100000000) return std::nullopt;
      s.width = static_cast<int>(w);
    } else if (*p >= L'1' && *p <= L'9') {
      if (!ParseNumber(p, s.width)) return std::nullopt;
    }
    if (*p == L'.') {
      ++p;
      if (*p == L'*') {
        ++p;
        const FormatArg* a = take();
        if (!a || (a->kind() != FormatArg::Kind::Signed && a->kind() != FormatArg::Kind::Unsigned)) return std::nullopt;
        const std::int64_t pr = SignExtend(a->bits(), 32);
        if (pr > 100000000) return std::nullopt;
        // A negative precision from the argument counts as no precision.
        s.precision = pr < 0 ? -1 : static_cast<int>(pr);
      } else {
        // A lone '.' means precision 0.
        s.precision = 0;
        if (*p >= L'0' && *p <= L'9' && !ParseNumber(p, s.precision)) return std::nullopt;
      }
    }
    // Size prefixes.
    if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
      s.sizeBits = 64;
      p += 3;
    } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
      s.sizeBits = 32;
      p += 3;
    } else if (*p == L'I' || *p == L'z' || *p == L'j' || *p == L't') {
      s.sizeBits = 64;
      ++p;
    } else if (p[0] == L'l' && p[1] == L'l') {
      s.sizeBits = 64;
      p += 2;
    } else if (p[0] == L'h' && p[1] == L'h') {
      s.sizeBits = 8;
      s.narrowSize = true;
      p += 2;
    } else if (*p == L'h') {
      s.sizeBits = 16;
      s.narrowSize = true;
      ++p;
    } else if (*p == L'l' || *p == L'w') {
      s.sizeBits = 32;  // long is 32-bit on Windows
      s.wideSize = true;
      ++p;
    } else if (*p == L'L') {
      ++p;
    }
    s.type = *p;
    // The format ended inside a spec.
    if (s.type == 0) return std::nullopt;
    ++p;

    switch (s.type) {
      case L's':
      case L'S':
      case L'Z': {
        // The string's encoding comes from the argument's kind, not from h, l or w. A null string
        // prints "(null)".
        const FormatArg* a = take();
        if (!a) return std::nullopt;
        std::wstring text;
        if (a->kind() == FormatArg::Kind::WideString) {
          text = a->isNull() ? std::wstring(L"(null)") : std::wstring(a->wide());
        } else if (a->kind() == FormatArg::Kind::NarrowString) {
          // Narrow strings are ANSI text on Windows; ours are UTF-8.
          text = a->isNull() ? std::wstring(L"(null)") : plat::Utf8ToWideLossy(a->narrow());
        } else {
          return std::nullopt;
        }
        // Precision cuts the text to that many wide characters before padding.
        if (s.precision >= 0 && text.size() > static_cast<std::size_t>(s.precision))
          text.resize(static_cast<std::size_t>(s.precision));
        out += Pad(std::move(text), s);
        break;
      }
      case L'c':
      case L'C': {
        const FormatArg* a = take();
        if (!a || (a->kind() != FormatArg::Kind::Signed && a->kind() != FormatArg::Kind::Unsigned)) return std::nullopt;
        // With h, or C without l or w, the character takes the low 8 bits; otherwise c and C take
        // the low 32 bits.
        const bool narrow = s.narrowSize || (s.type == L'C' && !s.wideSize);
        std::uint64_t v = Truncate(a->bits(), narrow ? 8 : 32);
        out += Pad(std::wstring(1, static_cast<wchar_t>(v)), s);
        break;
      }
      case L'd':
      case L'i': {
        const FormatArg* a = take();
        if (!a || (a->kind() != FormatArg::Kind::Signed && a->kind() != FormatArg::Kind::Unsigned)) return std::nullopt;
        // Sign-extends the value from sizeBits, so %hd of 0x18000 prints -32768.
        out += Snprintf(s, "ll", 'd', static_cast<long long>(SignExtend(a->bits(), s.sizeBits)));
        break;
      }
      case L'u':
      case L'x':
      case L'X':
      case L'o': {
        const FormatArg* a = take();
        // Unsigned conversions also accept pointer arguments and use their bits cut to sizeBits.
        if (!a || (a->kind() != FormatArg::Kind::Signed && a->kind() != FormatArg::Kind::Unsigned &&
                   a->kind() != FormatArg::Kind::Pointer))
          return std::nullopt;
        out += Snprintf(s, "ll", static_cast<char>(s.type),
                        static_cast<unsigned long long>(Truncate(a->bits(), s.sizeBits)));
        break;
      }
      case L'p': {
        const FormatArg* a = take();
        if (!a) return std::nullopt;
        if (a->kind() != FormatArg::Kind::Pointer && a->kind() != FormatArg::Kind::Unsigned &&
            a->kind() != FormatArg::Kind::Signed)
          return std::nullopt;
        // %p drops the given flags and forces precision 16, so at least sixteen zero-filled
        // upper-case hex digits appear: 0x1234 gives 0000000000001234.
        Spec ps = s;
        ps.flags.clear();
        ps.precision = 16;
        std::wstring body = Snprintf(ps, "ll", 'X', static_cast<unsigned long long>(a->bits()));
        Spec pad = s;
        pad.flags.clear();
        if (HasFlag(s, '-')) pad.flags.push_back('-');
        out += Pad(std::move(body), pad);
        break;
      }
      case L'e':
      case L'E':
      case L'f':
      case L'F':
      case L'g':
      case L'G':
      case L'a':
      case L'A': {
        const FormatArg* a = take();
        if (!a) return std::nullopt;
        double v;
        // Integer arguments are converted to double. Size prefixes have no effect on these
        // conversions.
        if (a->kind() == FormatArg::Kind::Double) v = a->real();
        else if (a->kind() == FormatArg::Kind::Signed) v = static_cast<double>(static_cast<std::int64_t>(a->bits()));
        else if (a->kind() == FormatArg::Kind::Unsigned) v = static_cast<double>(a->bits());
        else return std::nullopt;
        out += Snprintf(s, "", static_cast<char>(s.type), v);
        break;
      }
      default:
        return std::nullopt;  // %n and unknown conversions
    }
  }
  return out;
}

}  // namespace ETWLogging
