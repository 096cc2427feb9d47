// Version tests against the running kernel; the WOW64 question.
#include "platform/OsVersion.h"

#include <sys/utsname.h>

#include <cctype>

#include "platform/LastError.h"

namespace plat {
namespace {

// Bit position of a type's three condition bits, as VerSetConditionMask places them.
int ConditionShift(DWORD typeBit) {
  // Each type bit gets three condition bits, at three times its bit position: minor at 0, major at
  // 3, and so on up to service pack major at 15. Any other value gives -1; the callers here pass
  // only the six known bits.
  switch (typeBit) {
    case VER_MINORVERSION: return 0;
    case VER_MAJORVERSION: return 3;
    case VER_BUILDNUMBER: return 6;
    case VER_PLATFORMID: return 9;
    case VER_SERVICEPACKMINOR: return 12;
    case VER_SERVICEPACKMAJOR: return 15;
    default: return -1;
  }
}

// A condition of 0 means none was set and counts as equal. An unknown condition clears `ok` and
// returns false, so the caller can tell a bad parameter apart from a failed comparison.
bool Compare(DWORD have, DWORD want, BYTE condition, bool& ok) {
  switch (condition) {
    case 0:
    case VER_EQUAL: return have == want;
    case VER_GREATER: return have > want;
    case VER_GREATER_EQUAL: return have >= want;
    case VER_LESS: return have < want;
    case VER_LESS_EQUAL: return have <= want;
    default: ok = false; return false;
  }
}

}  // namespace

// For each known bit in typeMask, the loop clears that bit's three condition bits and then writes
// the low three bits of `condition`. For example, VER_MAJORVERSION with VER_GREATER_EQUAL puts 3
// at bits 3..5, giving 0x18. Setting a type again replaces its old condition, and type bits above
// 0x20 are ignored.
ULONGLONG VerSetConditionMask(ULONGLONG mask, DWORD typeMask, BYTE condition) {
  for (DWORD bit = 1; bit <= VER_SERVICEPACKMAJOR; bit <<= 1) {
    if ((typeMask & bit) == 0) continue;
    const int shift = ConditionShift(bit);
    mask &= ~(ULONGLONG{7} << shift);
    mask |= ULONGLONG{static_cast<BYTE>(condition & 7)} << shift;
  }
  return mask;
}

// The parser skips non-digits, then reads one run of digits into each of the four fields in turn.
// "6.1.0-18-amd64" gives 6, 1, 0, 18. Fields with no run left stay 0, and runs after the fourth
// are ignored.
OsFacts ParseKernelRelease(std::string_view release, std::string machine) {
  OsFacts f;
  f.platformId = VER_PLATFORM_LINUX;
  f.machine = std::move(machine);
  DWORD* parts[] = {&f.major, &f.minor, &f.build, &f.revision};
  std::size_t i = 0;
  for (DWORD* part : parts) {
    while (i < release.size() && !std::isdigit(static_cast<unsigned char>(release[i]))) ++i;
    if (i >= release.size()) break;
    unsigned long long v = 0;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
      v = v * 10 + static_cast<unsigned>(release[i] - '0');
      // The value is clamped at every digit, so v*10+9 always fits in 64 bits, and an overlong
      // number saturates at 0xFFFFFFFF.
      if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
      ++i;
    }
    *part = static_cast<DWORD>(v);
  }
  return f;
}

const OsFacts& CurrentOsFacts() {
  // The static local is initialised once, and that initialisation is thread-safe. If uname fails,
  // all version numbers are zero and the machine is empty, but the platform id is still Linux.
  static const OsFacts facts = [] {
    utsname u{};
    if (uname(&u) != 0) return ParseKernelRelease("", "");
    return ParseKernelRelease(u.release, u.machine);
  }();
  return facts;
}

bool EvaluateVersionTest(const OsFacts& facts, const OSVERSIONINFOEXW& record, DWORD typeMask,
                         ULONGLONG conditionMask) {
  // The mask must select at least one of the six known fields, or the call fails with
  // ERROR_INVALID_PARAMETER. Unknown bits next to known ones are ignored.
  if ((typeMask & (VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID | VER_SERVICEPACKMINOR |
                   VER_SERVICEPACKMAJOR)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const struct {
    DWORD bit;
    DWORD have;
    DWORD want;
  } tests[] = {
      {VER_MAJORVERSION, facts.major, record.dwMajorVersion},
      {VER_MINORVERSION, facts.minor, record.dwMinorVersion},
      {VER_BUILDNUMBER, facts.build, record.dwBuildNumber},
      {VER_PLATFORMID, facts.platformId, record.dwPlatformId},
      {VER_SERVICEPACKMAJOR, facts.servicePackMajor, record.wServicePackMajor},
      {VER_SERVICEPACKMINOR, facts.servicePackMinor, record.wServicePackMinor},
  };
  bool confirmed = true;
  for (const auto& t : tests) {
    if ((typeMask & t.bit) == 0) continue;
    bool ok = true;
    const auto condition = static_cast<BYTE>((conditionMask >> ConditionShift(t.bit)) & 7);
    // A failed comparison does not stop the loop. A later field with an unknown condition still
    // turns the result into ERROR_INVALID_PARAMETER instead of ERROR_OLD_WIN_VERSION.
    if (!Compare(t.have, t.want, condition, ok)) confirmed = false;
    if (!ok) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  // The last error is set only on failure; success leaves it untouched.
  if (!confirmed) SetLastError(ERROR_OLD_WIN_VERSION);
  return confirmed;
}

bool VerifyVersionInfoW(const OSVERSIONINFOEXW& record, DWORD typeMask, ULONGLONG conditionMask) {
  return EvaluateVersionTest(CurrentOsFacts(), record, typeMask, conditionMask);
}

bool IsWow64Process(BOOL* wow64) {
  if (wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string& machine = CurrentOsFacts().machine;
  *wow64 = (sizeof(void*) == 4 && machine == "x86_64") ? TRUE : FALSE;
  return true;
}

}  // namespace plat
