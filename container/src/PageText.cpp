// Texts that the browser client writes into pages.
#include "PageText.h"

#include "platform/Text.h"

namespace Orvex::Internal {

// Each of the five characters becomes its character reference and every other character is copied
// as is, so "a<b" gives "a&lt;b"; the reserve fits text that needs no escaping.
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

// Both texts are escaped before conversion, so markup inside a URL or error text shows as plain
// text; the code prints in decimal.
std::string errorPageHtml(std::wstring_view failedUrl, std::wstring_view errorText, int errorCode) {
  return "<html><body bgcolor=\"white\"><h1>Failed to load URL " + plat::WideToUtf8Lossy(htmlEscape(failedUrl)) +
         " with error " + plat::WideToUtf8Lossy(htmlEscape(errorText)) + " (" + std::to_string(errorCode) +
         ").</h1></body></html>";
}

}  // namespace Orvex::Internal
