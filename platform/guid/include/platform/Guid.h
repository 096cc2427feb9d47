// GUIDs as Windows lays them out, their braced registry text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and
// fresh random ones. All functions are safe to call from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using CLSID = GUID;
using IID = GUID;

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);

namespace plat {
// Writes the 38-character braced upper-case text and its NUL into buffer; returns the characters written
// including the NUL (39), or 0 when the buffer holds fewer than 39 characters.
int StringFromGUID2(const GUID& guid, wchar_t* buffer, int capacity);
std::wstring GuidToString(const GUID& guid);
// Accepts exactly the braced form (either letter case); NOERROR or CO_E_CLASSSTRING. out is zeroed on failure.
HRESULT CLSIDFromString(const wchar_t* text, CLSID* out);
std::optional<GUID> GuidFromString(std::wstring_view text);
// A random (version 4) GUID from the system's random source.
HRESULT CoCreateGuid(GUID* out);
}  // namespace plat
