// Text for script: a string literal that JSON and JavaScript both read back as the same text.
#pragma once
#include <string>

namespace Orvex::Internal {

// A double-quoted literal of `text` (UTF-8 in and out).
inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace Orvex::Internal
