// CefString: the layer's text type. It holds UTF-16 (as the engine API does) and converts to and from UTF-8
// (std::string), wide text (std::wstring, UTF-32 here) and UTF-16. Conversions never fail: an invalid unit
// becomes U+FFFD, except in the From* operations, which report invalid input and leave the text unchanged.
#pragma once
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

class CefString {
 public:
  CefString() = default;
  CefString(const char* utf8);             // NOLINT: implicit like the engine's string type
  CefString(const std::string& utf8);      // NOLINT
  CefString(std::string_view utf8);        // NOLINT
  CefString(const wchar_t* wide);          // NOLINT
  CefString(const std::wstring& wide);     // NOLINT
  CefString(std::wstring_view wide);       // NOLINT
  CefString(const char16_t* utf16);        // NOLINT
  CefString(const std::u16string& utf16);  // NOLINT
  CefString(std::u16string&& utf16) noexcept;  // NOLINT

  std::string ToString() const;
  std::wstring ToWString() const;
  const std::u16string& ToString16() const { return text_; }

  operator std::string() const { return ToString(); }    // NOLINT
  operator std::wstring() const { return ToWString(); }  // NOLINT

  // Strict forms: false (text unchanged) when the input is not valid UTF-8 / Unicode.
  bool FromString(std::string_view utf8);
  bool FromWString(std::wstring_view wide);
  void FromString16(std::u16string_view utf16) { text_.assign(utf16); }

  bool empty() const { return text_.empty(); }
  // Length in UTF-16 units.
  std::size_t length() const { return text_.size(); }
  std::size_t size() const { return text_.size(); }
  const char16_t* c_str() const { return text_.c_str(); }
  void clear() { text_.clear(); }
  int compare(const CefString& other) const { return text_.compare(other.text_); }

  friend bool operator==(const CefString& a, const CefString& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const CefString& a, const CefString& b) { return a.text_ <=> b.text_; }

 private:
  std::u16string text_;
};
