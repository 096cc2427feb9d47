// The operating-system classification and splitString.
#include "logging/OSInfo.h"

#include <cwctype>

namespace Fendral {

// Each piece runs from after one separator to the next. With skipEmpty false, "a..b" gives "a",
// "", "b", and "a." gives "a", "". Empty text gives no pieces in either mode.
std::vector<std::wstring> splitString(const std::wstring& text, wchar_t separator, bool skipEmpty) {
  std::vector<std::wstring> pieces;
  if (text.empty()) return pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    std::wstring piece = text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start);
    if (!piece.empty() || !skipEmpty) pieces.push_back(std::move(piece));
    if (at == std::wstring::npos) break;
    start = at + 1;
  }
  return pieces;
}

// A null record counts as not confirmed and is never passed on.
BOOL WinOSVersionAPI::VerifyVersionInfo(plat::OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG conditionMask) {
  return info != nullptr && plat::VerifyVersionInfoW(*info, typeMask, conditionMask) ? TRUE : FALSE;
}

namespace internal {
namespace {

// The record is copied because the test takes a non-const pointer. The condition mask names only
// the field given by type, so only that field of the record is compared.
bool Confirms(const VersionTest& test, DWORD type, BYTE condition, const plat::OSVERSIONINFOEXW& record) {
  plat::OSVERSIONINFOEXW r = record;
  return test(&r, type, plat::VerSetConditionMask(0, type, condition)) == TRUE;
}

// True when the running system's minor version is below candidate.
bool MinorLess(const VersionTest& test, DWORD candidate) {
  plat::OSVERSIONINFOEXW r;
  r.dwMinorVersion = candidate;
  return Confirms(test, plat::VER_MINORVERSION, plat::VER_LESS, r);
}

// The 9x family's minor version, found by less-than tests; nullopt at or above the limit.
std::optional<DWORD> ProbeMinorVersion(const VersionTest& test, DWORD limit) {
  // Steps of 8 find the first multiple of 8 above the version. The climb is capped at the first
  // multiple of 8 above limit: limit 100 gives top 104.
  const DWORD top = (limit / 8 + 1) * 8;
  DWORD candidate = 8;
  while (!MinorLess(test, candidate)) {
    if (candidate >= top) return std::nullopt;
    candidate += 8;
  }
  // Narrowing within the block of 8: start at its middle, move 2 then 1, then test for equality.
  // Minor 10 gives candidate 16, v 12, then 10, then 11; 11 is not equal, so the result is 10.
  // Minor 0 ends at 1, fails equality and becomes 0.
  DWORD v = candidate - 4;
  for (DWORD step : {2u, 1u}) v = MinorLess(test, v) ? v - step : v + step;
  plat::OSVERSIONINFOEXW r;
  r.dwMinorVersion = v;
  if (!Confirms(test, plat::VER_MINORVERSION, plat::VER_EQUAL, r)) --v;
  if (v >= limit) return std::nullopt;
  return v;
}

// Counts down and returns the first service pack the system matches exactly. Returns 0 when
// nothing from start down to 1 matches, and when start is 0.
WORD ProbeServicePack(const VersionTest& test, WORD start) {
  for (WORD k = start; k >= 1; --k) {
    plat::OSVERSIONINFOEXW r;
    r.wServicePackMajor = k;
    if (Confirms(test, plat::VER_SERVICEPACKMAJOR, plat::VER_EQUAL, r)) return k;
  }
  return 0;
}

// Any major of 4 or below counts as NT 4. Any major-6 minor above 2 counts as 8.1. Majors 7 to 9
// and above 10 give OS_OTHER.
DWORD NtVersionId(DWORD major, DWORD minor) {
  if (major <= 4) return OS_WINNT4;
  if (major == 5) return minor == 0 ? OS_WIN2000 : OS_WINXP;
  if (major == 6) {
    switch (minor) {
      case 0: return OS_VISTA;
      case 1: return OS_WIN7;
      case 2: return OS_WIN8;
      default: return OS_WIN81;
    }
  }
  return major == 10 ? OS_WIN10 : OS_OTHER;
}

// Gives 1 for "x86_64", 0 for "i386" through "i686", and 2 for anything else, including an empty
// string.
DWORD PlatformOfMachine(const std::string& machine) {
  if (machine == "x86_64") return 1;
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86" && machine[1] >= '3' && machine[1] <= '6') {
    return 0;
  }
  return 2;
}

}  // namespace

// All four numbers are zeroed first, so "10.0" leaves build and revision at 0. Pieces past the
// fourth are ignored, and an empty piece counts as 0. On failure, earlier pieces may already be
// stored.
bool ParseProductVersion(const std::wstring& text, DWORD (&numbers)[4]) {
  for (auto& n : numbers) n = 0;
  if (text.empty()) return false;
  const auto pieces = splitString(text, L'.', false);
  for (std::size_t i = 0; i < pieces.size() && i < 4; ++i) {
    unsigned long long v = 0;
    for (wchar_t c : pieces[i]) {
      if (c < L'0' || c > L'9') return false;
      v = v * 10 + static_cast<unsigned>(c - L'0');
      // Checked after every digit, so v never passes 32 bits by more than one digit and cannot
      // overflow.
      if (v > 0xFFFFFFFFull) return false;
    }
    numbers[i] = static_cast<DWORD>(v);
  }
  return true;
}

bool ConfirmsPlatform(const VersionTest& test, DWORD platformId) {
  plat::OSVERSIONINFOEXW r;
  r.dwPlatformId = platformId;
  return Confirms(test, plat::VER_PLATFORMID, plat::VER_EQUAL, r);
}

// A text that fails to parse rejects every platform. Families are tried in order: 9x, NT, Linux. A
// 9x version comes from probing rather than from the text.
std::optional<OSClassification> ClassifyOS(const VersionTest& test, const CoreVersion& core) {
  OSClassification c;
  if (!ParseProductVersion(core.productVersion, c.numbers)) return std::nullopt;
  if (ConfirmsPlatform(test, plat::VER_PLATFORM_WIN32_WINDOWS)) {
    const auto minor = ProbeMinorVersion(test, 100);
    if (!minor) return std::nullopt;
    c.major = 4;
    c.minor = *minor;
    // Minor 0 is 95, 1 to 89 is 98, and 90 to 99 is ME.
    c.versionId = *minor == 0 ? OS_WIN95 : (*minor < 90 ? OS_WIN98 : OS_WINME);
    c.platform = 0;
    return c;
  }
  if (ConfirmsPlatform(test, plat::VER_PLATFORM_WIN32_NT)) {
    c.major = c.numbers[0];
    c.minor = c.numbers[1];
    c.versionId = NtVersionId(c.major, c.minor);
    WORD start = 0;
    // Each listed release gets the highest service pack to probe from. Every other version starts
    // at 0, so it is never probed and reports 0.
    switch (c.versionId) {
      case OS_WIN2000: start = 4; break;
      case OS_WINXP: start = 3; break;
      case OS_VISTA: start = 2; break;
      case OS_WIN7: start = 1; break;
      default: break;
    }
    c.servicePack = ProbeServicePack(test, start);
    // NT 4 and 2000 count as platform 0; later NT releases count as 1.
    c.platform = (c.versionId == OS_WINNT4 || c.versionId == OS_WIN2000) ? 0 : 1;
    return c;
  }
  if (ConfirmsPlatform(test, plat::VER_PLATFORM_LINUX)) {
    c.major = c.numbers[0];
    c.minor = c.numbers[1];
    c.versionId = OS_OTHER;
    c.platform = PlatformOfMachine(core.machine);
    return c;
  }
  return std::nullopt;
}

CoreVersion ReadRunningCoreVersion() {
  const auto& f = plat::CurrentOsFacts();
  return {std::to_wstring(f.major) + L"." + std::to_wstring(f.minor) + L"." + std::to_wstring(f.build) + L"." +
              std::to_wstring(f.revision),
          f.machine};
}

}  // namespace internal
}  // namespace Fendral
