// Scrambled registry values.
#include "logging/ObfuscatedRegKey.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "logging/SettingsScrambler.h"
#include "platform/Text.h"

namespace Fendral {
namespace {

// Bytes per wide character, used to turn the caller's byte counts into character counts.
constexpr DWORD kWide = sizeof(wchar_t);
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

// Least significant byte first whatever the host order, so Put32 and Get32 read headers the same
// way everywhere.
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// An empty result here is not used as a name: callers pass null on to the registry when valueName
// is null.
std::string NarrowName(const wchar_t* valueName) {
  return valueName == nullptr ? std::string() : plat::WideToUtf8Lossy(valueName);
}

// The plain bytes of a value as written by the caller. Strings are bounded by the given size (a missing NUL
// ends them at the size instead of reading on).
DWORD PlainData(DWORD type, const void* data, DWORD bytes, std::vector<std::uint8_t>& plain) {
  const auto* text = static_cast<const wchar_t*>(data);
  // Rounds down, so an odd trailing byte of string data is ignored.
  const std::size_t chars = bytes / kWide;
  // Stored as UTF-8 plus one NUL. L"ab" given 6 bytes gives 'a', 'b', 0.
  if (type == REG_SZ) {
    const auto u = plat::WideToUtf8(std::wstring_view(text, wcsnlen(text, chars)));
    if (!u) return ERROR_NO_UNICODE_TRANSLATION;
    plain.assign(u->begin(), u->end());
    plain.push_back(0);
    return ERROR_SUCCESS;
  }
  // Each string is converted on its own and followed by its NUL. The walk stops at an empty string
  // or at the end of the data, then one more NUL ends the list. An empty list gives a single NUL.
  if (type == REG_MULTI_SZ) {
    std::size_t at = 0;
    while (at < chars && text[at] != L'\0') {
      const std::size_t len = wcsnlen(text + at, chars - at);
      const auto u = plat::WideToUtf8(std::wstring_view(text + at, len));
      if (!u) return ERROR_NO_UNICODE_TRANSLATION;
      plain.insert(plain.end(), u->begin(), u->end());
      plain.push_back(0);
      at += len + 1;
    }
    plain.push_back(0);
    return ERROR_SUCCESS;
  }
  // Every other type is kept byte for byte.
  const auto* b = static_cast<const std::uint8_t*>(data);
  plain.assign(b, b + bytes);
  return ERROR_SUCCESS;
}

// Checks a stored value; 13 for anything but an intact scrambled value.
DWORD CheckStored(const std::vector<std::uint8_t>& v) {
  // Fails unless: the value is at least header size, the digest matches, the recorded length plus
  // header equals the value size, and the magic is present.
  if (v.size() < kRegistryHeaderSize) return ERROR_INVALID_DATA;
  std::vector<std::uint8_t> copy = v;
  // The digest was computed while its own 16 bytes were still zero. They are zeroed again in a
  // copy to reproduce that input.
  std::memset(copy.data() + 16, 0, 16);
  if (!internal::VerifyMD5(copy.data(), copy.size(), v.data() + 16, 16)) return ERROR_INVALID_DATA;
  // Widened to 64 bits so a huge recorded length cannot wrap around and pass the size check.
  if (std::uint64_t{Get32(v.data() + 8)} + kRegistryHeaderSize != v.size()) return ERROR_INVALID_DATA;
  if (Get32(v.data()) != kScrambledMagic) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

// Strings of UTF-8 plain data: each must end with its NUL inside the data.
bool SplitStrings(const std::vector<std::uint8_t>& plain, bool multi, std::vector<std::wstring>& out) {
  std::size_t at = 0;
  while (true) {
    // The search covers only the bytes left. No NUL there means the string is unterminated, and
    // the split fails.
    const void* nul = at < plain.size() ? std::memchr(plain.data() + at, 0, plain.size() - at) : nullptr;
    if (nul == nullptr) return false;
    const std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - plain.data());
    if (multi && end == at) return true;  // the empty string that ends the list
    auto w = plat::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(plain.data() + at), end - at));
    if (!w) return false;
    out.push_back(std::move(*w));
    // For a single string, anything after its first NUL is ignored.
    if (!multi) return true;
    at = end + 1;
  }
}

}  // namespace

LONG CObfuscatedRegKeyImpl::SetValue(const wchar_t* valueName, DWORD type, const void* data, DWORD bytes) {
  // Null or zero-length data is refused before anything is converted or written.
  if (data == nullptr || bytes == 0) return ERROR_INVALID_PARAMETER;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> stored;
  try {
    if (const DWORD rc = PlainData(type, data, bytes, plain)) return static_cast<LONG>(rc);
    // Zero-filled, so the digest field is still zero when the digest is computed below.
    stored.assign(kRegistryHeaderSize + plain.size(), 0);
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
  // The scrambled bytes go right after the header, and the header fields are written after
  // scrambling.
  SettingsScrambler scrambler(reinterpret_cast<const std::uint8_t*>(kRegistryScramblerKey), kScramblerKeyLength);
  if (!scrambler.Scramble(plain.data(), stored.data() + kRegistryHeaderSize, plain.size()))
    return ERROR_ENCRYPTION_FAILED;
  // Header layout: magic at 0, the number 1 at 4, plain length at 8, the caller's type at 12,
  // digest at 16.
  Put32(stored.data(), kScrambledMagic);
  Put32(stored.data() + 4, 1);
  Put32(stored.data() + 8, static_cast<std::uint32_t>(plain.size()));
  Put32(stored.data() + 12, type);
  std::uint8_t digest[16];
  // The digest covers the whole record, scrambled data included, and is copied into its zeroed
  // field only afterwards.
  if (!internal::ComputeMD5(stored.data(), stored.size(), digest, 16)) return ERROR_ENCRYPTION_FAILED;
  std::memcpy(stored.data() + 16, digest, 16);
  const std::string name = NarrowName(valueName);
  // Always stored as REG_BINARY under the narrowed name; a null name keeps the key's default
  // value.
  return plat::RegSetValueExA(m_hKey, valueName == nullptr ? nullptr : name.c_str(), 0, REG_BINARY, stored.data(),
                              static_cast<DWORD>(stored.size()));
}

LONG CObfuscatedRegKeyImpl::QueryValue(const wchar_t* valueName, DWORD* type, void* data, DWORD* bytes) {
  // At least one of the type or the size must be asked for. Type alone is answered without
  // scrambling anything back.
  if (type == nullptr && bytes == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string name = NarrowName(valueName);
  const char* narrow = valueName == nullptr ? nullptr : name.c_str();
  // The first read tries 256 bytes. ERROR_MORE_DATA leaves the needed size in size, so the second
  // read uses a buffer of that size.
  std::vector<std::uint8_t> stored(256);
  DWORD storedType = 0;
  DWORD size = 256;
  LONG rc = plat::RegQueryValueExA(m_hKey, narrow, nullptr, &storedType, stored.data(), &size);
  if (rc == static_cast<LONG>(ERROR_MORE_DATA)) {
    try {
      stored.resize(size);
    } catch (const std::bad_alloc&) {
      return ERROR_OUTOFMEMORY;
    }
    rc = plat::RegQueryValueExA(m_hKey, narrow, nullptr, &storedType, stored.data(), &size);
  }
  if (rc != ERROR_SUCCESS) return rc;
  if (storedType != REG_BINARY) return ERROR_INVALID_DATA;
  // Trimmed to the bytes actually returned, so CheckStored compares the recorded length with the
  // real value size.
  stored.resize(size);
  if (const DWORD e = CheckStored(stored)) return static_cast<LONG>(e);
  const DWORD plainType = Get32(stored.data() + 12);
  if (type != nullptr) *type = plainType;
  if (bytes == nullptr) return ERROR_SUCCESS;

  // CheckStored has already shown this equals the recorded plain length.
  const std::size_t n = stored.size() - kRegistryHeaderSize;
  std::vector<std::uint8_t> plain(n);
  SettingsScrambler scrambler(reinterpret_cast<const std::uint8_t*>(kRegistryScramblerKey), kScramblerKeyLength);
  if (!scrambler.Unscramble(stored.data() + kRegistryHeaderSize, plain.data(), n)) return ERROR_DECRYPTION_FAILED;

  // Strings come back as wide text, and the size is counted in bytes of wide characters including
  // every terminator. Stored "ab\0" becomes L"ab\0", which is 3 * kWide bytes.
  if (plainType == REG_SZ || plainType == REG_MULTI_SZ) {
    const bool multi = plainType == REG_MULTI_SZ;
    std::vector<std::wstring> strings;
    if (!SplitStrings(plain, multi, strings)) return ERROR_INVALID_DATA;
    std::wstring wide;
    for (const auto& s : strings) {
      wide += s;
      wide.push_back(L'\0');
    }
    // Puts back the empty string that ends a multi-string list.
    if (multi) wide.push_back(L'\0');
    const auto needed = static_cast<DWORD>(wide.size() * kWide);
    const DWORD capacity = *bytes;
    *bytes = needed;
    if (data == nullptr) return ERROR_SUCCESS;
    if (capacity < needed) {
      // A short buffer for a list is zero-filled rather than left holding part of the data.
      if (multi) std::memset(data, 0, capacity);
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, wide.data(), needed);
    return ERROR_SUCCESS;
  }
  const DWORD capacity = *bytes;
  *bytes = static_cast<DWORD>(n);
  if (data == nullptr) return ERROR_SUCCESS;
  if (capacity < n) return ERROR_MORE_DATA;
  std::memcpy(data, plain.data(), n);
  return ERROR_SUCCESS;
}

// The base facade forwards every call to this impl, so scrambled reads and writes go through the
// same CRegKey interface.
CObfuscatedRegKey::CObfuscatedRegKey() : CRegKey(std::make_shared<CObfuscatedRegKeyImpl>()) {}

// A null impl is replaced by a fresh one, so the facade never holds null.
CObfuscatedRegKey::CObfuscatedRegKey(std::shared_ptr<CObfuscatedRegKeyImpl> impl)
    : CRegKey(impl ? std::shared_ptr<internal::CRegKeyImpl>(std::move(impl))
                   : std::make_shared<CObfuscatedRegKeyImpl>()) {}

}  // namespace Fendral
