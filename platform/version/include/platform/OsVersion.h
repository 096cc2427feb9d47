// Facts about the running system in the shape of VerifyVersionInfoW and IsWow64Process. On this system the
// platform id is VER_PLATFORM_LINUX (a value of our own, neither of the two Windows families), the version
// numbers are those of the running kernel (uname release "6.1.0-18-amd64" gives 6, 1, 0, 18) and the service
// pack is 0. Safe for concurrent use.
#pragma once
#include <string>

#include "platform/WinTypes.h"

namespace plat {

inline constexpr DWORD VER_MINORVERSION = 0x01;
inline constexpr DWORD VER_MAJORVERSION = 0x02;
inline constexpr DWORD VER_BUILDNUMBER = 0x04;
inline constexpr DWORD VER_PLATFORMID = 0x08;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x10;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x20;

inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;

inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr DWORD VER_PLATFORM_LINUX = 0x100;

inline constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;  // the test was not confirmed

struct OSVERSIONINFOEXW {
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
  WORD wServicePackMajor = 0;
  WORD wServicePackMinor = 0;
};

// The condition for one type bit goes into three bits of the mask (VerSetConditionMask).
ULONGLONG VerSetConditionMask(ULONGLONG mask, DWORD typeMask, BYTE condition);

// What a system is, for answering version tests.
struct OsFacts {
  DWORD major = 0, minor = 0, build = 0, revision = 0;
  DWORD platformId = 0;
  WORD servicePackMajor = 0, servicePackMinor = 0;
  std::string machine;  // uname machine ("x86_64")
};

// The running system (read once; the kernel does not change under a running process).
const OsFacts& CurrentOsFacts();
// Version numbers from a kernel release text: the leading runs of digits, at most four ("6.1.0-18-amd64").
OsFacts ParseKernelRelease(std::string_view release, std::string machine);

// VerifyVersionInfoW against given facts: every type bit set in `typeMask` is compared with its condition
// (an absent condition counts as VER_EQUAL). false with last error ERROR_OLD_WIN_VERSION when one fails,
// ERROR_INVALID_PARAMETER for an empty mask or an unknown condition.
bool EvaluateVersionTest(const OsFacts& facts, const OSVERSIONINFOEXW& record, DWORD typeMask,
                         ULONGLONG conditionMask);
bool VerifyVersionInfoW(const OSVERSIONINFOEXW& record, DWORD typeMask, ULONGLONG conditionMask);

// A 32-bit process on a 64-bit x86 kernel. Always succeeds here.
bool IsWow64Process(BOOL* wow64);

}  // namespace plat
