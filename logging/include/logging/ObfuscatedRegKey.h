// Registry keys whose values are stored scrambled: every typed read and write of Fendral::CObfuscatedRegKey
// passes through QueryValue and SetValue of Fendral::CObfuscatedRegKeyImpl, which keep each value as a
// REG_BINARY of a 32-byte header and the scrambled plain data:
//   0 magic "TVRG" | 4 version 1 | 8 N, the plain length | 12 the plain type | 16 MD5 of all 32 + N bytes
//   (computed with this field zero) | 32 the N plain bytes scrambled with the registry key.
// Plain data: REG_SZ as UTF-8 with its NUL, REG_MULTI_SZ as UTF-8 strings each with its NUL and a final NUL,
// other types as given. Values are named by their UTF-8 names (the registry's "A" calls).
// A value stored plainly, tampered with or cut reads as ERROR_INVALID_DATA (13).
#pragma once
#include <memory>

#include "logging/RegKey.h"

namespace Fendral {

class CObfuscatedRegKeyImpl : public internal::CRegKeyImpl {
 public:
  // type and bytes as for RegQueryValueExW: the plain type and the size of the data as the caller gets it
  // (strings as wide text). 87 when neither is given; 234 with the needed size when data does not fit.
  LONG QueryValue(const wchar_t* valueName, DWORD* type, void* data, DWORD* bytes) override;
  // 87 when data is null or bytes is 0; 6000 when scrambling or digesting fails.
  LONG SetValue(const wchar_t* valueName, DWORD type, const void* data, DWORD bytes) override;
};

class CObfuscatedRegKey : public CRegKey {
 public:
  CObfuscatedRegKey();
  // Shares impl; a new CObfuscatedRegKeyImpl when impl is empty.
  explicit CObfuscatedRegKey(std::shared_ptr<CObfuscatedRegKeyImpl> impl);
};

}  // namespace Fendral
