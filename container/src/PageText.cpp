// Texts that the browser client writes into pages.
#include "PageText.h"

#include "platform/Text.h"

namespace Orvex::Internal {

std::wstring htmlEscape(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::wstring jsonStringLiteral(std::wstring_view text) {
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

std::string errorPageHtml(std::wstring_view failedUrl, std::wstring_view errorText, int errorCode) {
  return "<html><body bgcolor=\"white\"><h1>Failed to load URL " + plat::WideToUtf8Lossy(htmlEscape(failedUrl)) +
         " with error " + plat::WideToUtf8Lossy(htmlEscape(errorText)) + " (" + std::to_string(errorCode) +
         ").</h1></body></html>";
}

}  // namespace Orvex::Internal
