// CefString conversions between UTF-8, UTF-32 wide text and UTF-16.
#include "cef/cef_string.h"

#include <cstdint>
#include <optional>

#include "cef/internal/cef_utf.h"

namespace {
// A null pointer gives length 0.
std::size_t WideLength(const wchar_t* s) { return s ? std::wstring_view(s).size() : 0; }
}  // namespace

// A null pointer is read as an empty string.
CefString::CefString(const char* utf8) : CefString(std::string_view(utf8 ? utf8 : "")) {}
CefString::CefString(const std::string& utf8) : CefString(std::string_view(utf8)) {}
// The text is kept as UTF-16. These constructors pass nullptr for the status, so they give no
// signal when a conversion fails.
CefString::CefString(std::string_view utf8) : text_(cef_internal::Utf8ToUtf16(utf8, nullptr)) {}
// The view is built with an explicit length, and a null pointer becomes empty.
CefString::CefString(const wchar_t* wide) : CefString(std::wstring_view(wide ? wide : L"", WideLength(wide))) {}
CefString::CefString(const std::wstring& wide) : CefString(std::wstring_view(wide)) {}
CefString::CefString(std::wstring_view wide) : text_(cef_internal::WideToUtf16(wide, nullptr)) {}
// UTF-16 input is stored as given, without any check.
CefString::CefString(const char16_t* utf16) : text_(utf16 ? utf16 : u"") {}
CefString::CefString(const std::u16string& utf16) : text_(utf16) {}
CefString::CefString(std::u16string&& utf16) noexcept : text_(std::move(utf16)) {}

// Both conversions out also pass nullptr, so they give no signal when a conversion fails.
std::string CefString::ToString() const { return cef_internal::Utf16ToUtf8(text_, nullptr); }
std::wstring CefString::ToWString() const { return cef_internal::Utf16ToWide(text_, nullptr); }

bool CefString::FromString(std::string_view utf8) {
  bool ok = true;
  // Converts into a temporary first, so on false the previous text is left as it was.
  std::u16string converted = cef_internal::Utf8ToUtf16(utf8, &ok);
  if (!ok) return false;
  text_ = std::move(converted);
  return true;
}

bool CefString::FromWString(std::wstring_view wide) {
  bool ok = true;
  std::u16string converted = cef_internal::WideToUtf16(wide, &ok);
  if (!ok) return false;
  text_ = std::move(converted);
  return true;
}
