// String literals for text that the browser and render sides hand to page script: one form that JSON and
// JavaScript both read back as the same text, and that is safe inside script and HTML alike.
#pragma once
#include <string>
#include <string_view>

#include "platform/Text.h"

namespace Orvex::Internal {

// A double-quoted literal of `text`: quotes, backslashes and control characters escaped, "<", ">", "&",
// U+2028 and U+2029 written as \u escapes, every other character as it is.
inline std::wstring jsonStringLiteral(std::wstring_view text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    switch (c) {
      case L'"': out += L"\\\""; break;
      case L'\\': out += L"\\\\"; break;
      case L'\n': out += L"\\n"; break;
      case L'\r': out += L"\\r"; break;
      case L'\t': out += L"\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F || c == L'<' || c == L'>' || c == L'&' || c == 0x2028 || c == 0x2029) {
          static constexpr wchar_t kHex[] = L"0123456789abcdef";
          const auto unit = static_cast<unsigned>(c);
          out += L"\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back(L'"');
  return out;
}

// The same literal for UTF-8 text, in UTF-8 (invalid sequences become U+FFFD).
inline std::string jsonStringLiteral(std::string_view utf8) {
  return plat::WideToUtf8Lossy(jsonStringLiteral(std::wstring_view(plat::Utf8ToWideLossy(utf8))));
}

}  // namespace Orvex::Internal
