// Version tests over given facts, the kernel release parser and the running system's answers.
#include <gtest/gtest.h>

#include "platform/LastError.h"
#include "platform/OsVersion.h"

namespace {

using namespace plat;

TEST(OsVersion, ConditionMaskPlacesThreeBitsPerType) {
  ULONGLONG m = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  m = VerSetConditionMask(m, VER_SERVICEPACKMAJOR, VER_LESS);
  // Major's VER_GREATER_EQUAL (3) sits at bit 3, and service pack major's VER_LESS (4) sits at bit
  // 15.
  EXPECT_EQ(m, (ULONGLONG{3} << 3) | (ULONGLONG{4} << 15));
  // Setting major again replaces only its three bits, changing 3<<3 to 1<<3 and keeping 4<<15.
  EXPECT_EQ(VerSetConditionMask(m, VER_MAJORVERSION, VER_EQUAL), (ULONGLONG{1} << 3) | (ULONGLONG{4} << 15));
}

TEST(OsVersion, TestsCompareEachNamedField) {
  // The facts are version 6.3, the NT platform and service pack 1. All other fields stay zero.
  OsFacts f;
  f.major = 6;
  f.minor = 3;
  f.platformId = VER_PLATFORM_WIN32_NT;
  f.servicePackMajor = 1;
  struct Case {
    DWORD type;
    BYTE condition;
    OSVERSIONINFOEXW record;
    bool expected;
  };
  // Each case sets one condition through VerSetConditionMask, for every type bit in the case.
  const Case cases[] = {
      {VER_PLATFORMID, VER_EQUAL, {0, 0, 0, VER_PLATFORM_WIN32_NT, 0, 0}, true},
      {VER_PLATFORMID, VER_EQUAL, {0, 0, 0, VER_PLATFORM_WIN32_WINDOWS, 0, 0}, false},
      {VER_MINORVERSION, VER_LESS, {0, 4, 0, 0, 0, 0}, true},
      {VER_MINORVERSION, VER_LESS, {0, 3, 0, 0, 0, 0}, false},
      {VER_MINORVERSION, VER_LESS_EQUAL, {0, 3, 0, 0, 0, 0}, true},
      {VER_MAJORVERSION, VER_GREATER, {5, 0, 0, 0, 0, 0}, true},
      {VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL, {6, 4, 0, 0, 0, 0}, false},
      {VER_SERVICEPACKMAJOR, VER_EQUAL, {0, 0, 0, 0, 1, 0}, true},
      {VER_SERVICEPACKMAJOR, VER_EQUAL, {0, 0, 0, 0, 2, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvaluateVersionTest(f, c.record, c.type, VerSetConditionMask(0, c.type, c.condition)), c.expected)
        << c.type << "/" << int(c.condition);
    if (!c.expected) {
      EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
    }
  }
  // An empty type mask is a bad parameter, not a failed test.
  EXPECT_FALSE(EvaluateVersionTest(f, {}, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Condition 6 is not one of the five known conditions, so the call reports
  // ERROR_INVALID_PARAMETER rather than ERROR_OLD_WIN_VERSION.
  EXPECT_FALSE(EvaluateVersionTest(f, {}, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, 6)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(OsVersion, KernelReleaseGivesUpToFourNumbers) {
  // A trailing "+" is ignored, and an empty release gives four zeros. A fifth number ("1.2.3.4.5")
  // is dropped.
  const std::tuple<const char*, DWORD, DWORD, DWORD, DWORD> cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0, 18}, {"5.15.0-91-generic", 5, 15, 0, 91}, {"6.8", 6, 8, 0, 0},
      {"4.19.0+", 4, 19, 0, 0},        {"", 0, 0, 0, 0},                     {"1.2.3.4.5", 1, 2, 3, 4},
  };
  for (const auto& [release, a, b, c, d] : cases) {
    const OsFacts f = ParseKernelRelease(release, "x86_64");
    EXPECT_EQ(std::tuple(f.major, f.minor, f.build, f.revision), std::tuple(a, b, c, d)) << release;
    EXPECT_EQ(f.platformId, VER_PLATFORM_LINUX);
  }
}

// The running system's platform id equals VER_PLATFORM_LINUX, so equality with either Windows
// family fails.
TEST(OsVersion, RunningSystemIsLinuxAndNeitherWindowsFamily) {
  OSVERSIONINFOEXW r;
  const ULONGLONG eq = VerSetConditionMask(0, VER_PLATFORMID, VER_EQUAL);
  r.dwPlatformId = VER_PLATFORM_WIN32_NT;
  EXPECT_FALSE(VerifyVersionInfoW(r, VER_PLATFORMID, eq));
  r.dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
  EXPECT_FALSE(VerifyVersionInfoW(r, VER_PLATFORMID, eq));
  r.dwPlatformId = VER_PLATFORM_LINUX;
  EXPECT_TRUE(VerifyVersionInfoW(r, VER_PLATFORMID, eq));
  EXPECT_GE(CurrentOsFacts().major, 3u);

  // Starting from 7 shows that IsWow64Process really wrote TRUE or FALSE.
  BOOL wow = 7;
  ASSERT_TRUE(IsWow64Process(&wow));
  EXPECT_EQ(wow, sizeof(void*) == 4 && CurrentOsFacts().machine == "x86_64" ? TRUE : FALSE);
}

}  // namespace
