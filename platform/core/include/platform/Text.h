// Text conventions: wide text is wchar_t (UTF-32 here); UTF-8 and UTF-16LE are converted at the edges with
// these helpers only. Invalid input is reported (empty optional or false), never a crash.
// Case folding is fixed A-Z folding, independent of the process locale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Strict conversions: an unpaired surrogate, an overlong or truncated UTF-8 sequence, or a code point above
// U+10FFFF makes the conversion fail.
std::optional<std::wstring> Utf8ToWide(std::string_view in);
std::optional<std::string> WideToUtf8(std::wstring_view in);
std::optional<std::wstring> Utf16ToWide(std::u16string_view in);
std::optional<std::u16string> WideToUtf16(std::wstring_view in);

// Lenient forms for log texts and display: each invalid unit becomes U+FFFD.
std::wstring Utf8ToWideLossy(std::string_view in);
std::string WideToUtf8Lossy(std::wstring_view in);
std::wstring Utf16ToWideLossy(std::u16string_view in);  // surrogate pairs joined, an unpaired one is U+FFFD

// UTF-16LE byte buffers (files, wire tables). An odd byte count is invalid.
std::optional<std::wstring> Utf16LeBytesToWide(const void* data, std::size_t byteCount);
std::vector<std::uint8_t> WideToUtf16LeBytes(std::wstring_view in);  // invalid code points become U+FFFD

// Number of UTF-16 units the text takes (a code point above U+FFFF counts 2).
std::size_t Utf16Length(std::wstring_view in);

// Fixed A-Z folding.
constexpr wchar_t ToLowerAZ(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }
constexpr wchar_t ToUpperAZ(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }
constexpr char ToLowerAZ(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::wstring ToLowerAZ(std::wstring_view s);
std::wstring ToUpperAZ(std::wstring_view s);
std::string ToLowerAZ(std::string_view s);
bool EqualsNoCaseAZ(std::wstring_view a, std::wstring_view b);
bool EqualsNoCaseAZ(std::string_view a, std::string_view b);
int CompareNoCaseAZ(std::wstring_view a, std::wstring_view b);

}  // namespace plat
