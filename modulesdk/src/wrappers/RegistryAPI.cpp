// Registry reads through the base library's registry key.
#include "modulesdk/wrappers/RegistryAPI.h"

#include "logging/RegKey.h"
#include "modulesdk/ModuleStatus.h"

namespace Orvex {

// Both reads open the path under HKEY_LOCAL_MACHINE for reading and return
// MODULE_STATUS_UNSUCCESSFUL on a failed open or query, or 0 on success; value is changed only on
// success.
std::uint32_t RegistryAPI::readString(const std::wstring& keyPath, const std::wstring& valueName, std::wstring& value) {
  Fendral::CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ) != ERROR_SUCCESS) return MODULE_STATUS_UNSUCCESSFUL;
  // At most 260 characters are asked for and the 261st slot stays zero, so the copy into value
  // meets a terminator there at the latest.
  wchar_t buffer[261] = {};
  DWORD chars = 260;
  if (key.QueryStringValue(valueName.c_str(), buffer, &chars) != ERROR_SUCCESS) return MODULE_STATUS_UNSUCCESSFUL;
  value.assign(buffer);
  return 0;
}

std::uint32_t RegistryAPI::readDword(const std::wstring& keyPath, const std::wstring& valueName, std::uint32_t& value) {
  Fendral::CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ) != ERROR_SUCCESS) return MODULE_STATUS_UNSUCCESSFUL;
  DWORD read = 0;
  if (key.QueryDWORDValue(valueName.c_str(), read) != ERROR_SUCCESS) return MODULE_STATUS_UNSUCCESSFUL;
  value = read;
  return 0;
}

}  // namespace Orvex
