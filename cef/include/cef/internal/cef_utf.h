// Unicode conversions used inside the layer. Invalid units become U+FFFD; when `ok` is given it is set to
// false on the first invalid unit (the conversion still completes).
#pragma once
#include <string>
#include <string_view>

namespace cef_internal {
std::u16string Utf8ToUtf16(std::string_view in, bool* ok);
std::string Utf16ToUtf8(std::u16string_view in, bool* ok);
std::u16string WideToUtf16(std::wstring_view in, bool* ok);
std::wstring Utf16ToWide(std::u16string_view in, bool* ok);
}  // namespace cef_internal
