// Orvex::RegistryAPI: reads one value under HKEY_LOCAL_MACHINE, one virtual operation per kind, so that
// components take it as a shared pointer and tests replace single reads. Never logs; every failure is the one
// status 0x80000002 and callers report it in their own words. Safe to call from any thread.
#pragma once
#include <cstdint>
#include <string>

namespace Orvex {

class RegistryAPI {
 public:
  virtual ~RegistryAPI() = default;
  // The REG_SZ / REG_EXPAND_SZ value (at most 260 characters with its NUL, unexpanded) of keyPath\valueName;
  // 0 on success, else 0x80000002 with value unchanged.
  virtual std::uint32_t readString(const std::wstring& keyPath, const std::wstring& valueName, std::wstring& value);
  // The REG_DWORD value; 0 on success, else 0x80000002 with value unchanged.
  virtual std::uint32_t readDword(const std::wstring& keyPath, const std::wstring& valueName, std::uint32_t& value);
};

}  // namespace Orvex
