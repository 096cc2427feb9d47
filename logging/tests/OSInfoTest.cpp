// The classification over a fake version answerer, its once-only computation, and splitString.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "logging/OSInfo.h"

namespace {

using namespace Fendral;
using namespace Fendral::internal;

// Answers version tests from given facts, and names the core's product version.
struct FakeAnswerer {
  // The facts that EvaluateVersionTest answers every version probe from; each table row replaces
  // them before the first query.
  plat::OsFacts facts;
  std::wstring productVersion;
  std::string machine = "x86_64";
  // Converts the bool from plat::EvaluateVersionTest to BOOL, so the proxy's probing gets answers
  // shaped like the real version-test call.
  BOOL VerifyVersionInfo(plat::OSVERSIONINFOEXW* info, DWORD type, ULONGLONG cond) {
    return plat::EvaluateVersionTest(facts, *info, type, cond) ? TRUE : FALSE;
  }
};

using FakeProxy = OSInfoProxy<FakeAnswerer>;

// Supplies the core version from the answerer's strings instead of reading it, so each row's
// product version and machine string drive the core numbers and the platform.
struct FakeImpl : FakeProxy::_Impl {
  using FakeProxy::_Impl::_Impl;
  CoreVersion ReadCoreVersion() override { return {api()->productVersion, api()->machine}; }
};

// Only the platform id, major, minor and service-pack major are set; every other OsFacts field
// keeps its default.
plat::OsFacts Facts(DWORD platformId, DWORD major, DWORD minor, WORD sp) {
  plat::OsFacts f;
  f.platformId = platformId;
  f.major = major;
  f.minor = minor;
  f.servicePackMajor = sp;
  return f;
}

constexpr DWORD k9x = plat::VER_PLATFORM_WIN32_WINDOWS;
constexpr DWORD kNT = plat::VER_PLATFORM_WIN32_NT;
constexpr DWORD kLinux = plat::VER_PLATFORM_LINUX;

// Each row sets the faked facts, the core product version and the machine string, then checks
// every query against one expectation. Rows that cannot be classified (9x minor 100 or more, an
// unknown platform id, an empty or non-numeric core version) expect id 0 and platform 2.
TEST(OSInfo, ClassificationTable) {
  // `available` is what GetIdAndPlatform returns, `getVersion` is what GetVersion returns, and
  // major/minor/sp are what GetVersion leaves in its output struct.
  struct Case {
    const char* what;
    plat::OsFacts facts;
    const wchar_t* productVersion;
    const char* machine;
    bool available;
    DWORD id, platform;
    bool getVersion;
    DWORD major, minor;
    WORD sp;
  };
  const Case cases[] = {
      {"95", Facts(k9x, 4, 0, 0), L"4.0.950.0", "x86_64", true, 1, 0, true, 4, 0, 0},
      {"98", Facts(k9x, 4, 10, 0), L"4.10.1998.0", "x86_64", true, 2, 0, true, 4, 10, 0},
      {"98 upper", Facts(k9x, 4, 89, 0), L"4.10.1998.0", "x86_64", true, 2, 0, true, 4, 89, 0},
      {"ME", Facts(k9x, 4, 90, 0), L"4.90.3000.0", "x86_64", true, 5, 0, true, 4, 90, 0},
      {"9x minor 99", Facts(k9x, 4, 99, 0), L"4.99", "x86_64", true, 5, 0, true, 4, 99, 0},
      {"9x minor at the limit", Facts(k9x, 4, 100, 0), L"4.100", "x86_64", false, 0, 2, false, 0, 0, 0},
      {"9x minor beyond the probe", Facts(k9x, 4, 200, 0), L"4.200", "x86_64", false, 0, 2, false, 0, 0, 0},
      {"NT 4", Facts(kNT, 4, 0, 6), L"4.0.1381.1", "x86_64", true, 3, 0, true, 4, 0, 0},
      {"2000 SP4", Facts(kNT, 5, 0, 4), L"5.0.2195.1", "x86_64", true, 4, 0, true, 5, 0, 4},
      {"XP SP2", Facts(kNT, 5, 1, 2), L"5.1.2600.2", "x86_64", true, 6, 1, true, 5, 1, 2},
      {"Server 2003", Facts(kNT, 5, 2, 0), L"5.2.3790.0", "x86_64", true, 6, 1, true, 5, 2, 0},
      {"Vista SP2", Facts(kNT, 6, 0, 2), L"6.0.6002.1", "x86_64", true, 7, 1, true, 6, 0, 2},
      {"7 SP1", Facts(kNT, 6, 1, 1), L"6.1.7601.1", "x86_64", true, 8, 1, true, 6, 1, 1},
      {"7 with an unknown SP2", Facts(kNT, 6, 1, 2), L"6.1.7601.1", "x86_64", true, 8, 1, true, 6, 1, 0},
      {"8", Facts(kNT, 6, 2, 0), L"6.2.9200.0", "x86_64", true, 9, 1, true, 6, 2, 0},
      {"8.1", Facts(kNT, 6, 3, 0), L"6.3.9600.0", "x86_64", true, 10, 1, true, 6, 3, 0},
      {"6.4", Facts(kNT, 6, 4, 0), L"6.4.1.0", "x86_64", true, 10, 1, true, 6, 4, 0},
      {"10", Facts(kNT, 10, 0, 0), L"10.0.19041.1", "x86_64", true, 11, 1, true, 10, 0, 0},
      {"core major 11", Facts(kNT, 10, 0, 0), L"11.0.1.0", "x86_64", true, 12, 1, false, 11, 0, 0},
      {"core major 7", Facts(kNT, 6, 1, 0), L"7.0", "x86_64", true, 12, 1, false, 7, 0, 0},
      {"Linux x86_64", Facts(kLinux, 6, 1, 0), L"6.1.0.18", "x86_64", true, 12, 1, false, 6, 1, 0},
      {"Linux i686", Facts(kLinux, 6, 1, 0), L"6.1.0.18", "i686", true, 12, 0, false, 6, 1, 0},
      {"Linux aarch64", Facts(kLinux, 6, 1, 0), L"6.1.0.18", "aarch64", true, 12, 2, false, 6, 1, 0},
      {"unknown family", Facts(7, 6, 1, 0), L"6.1", "x86_64", false, 0, 2, false, 0, 0, 0},
      {"no core version", Facts(kNT, 10, 0, 0), L"", "x86_64", false, 0, 2, false, 0, 0, 0},
      {"core version not a number", Facts(kNT, 10, 0, 0), L"10.x.1", "x86_64", false, 0, 2, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new proxy per row, because a proxy computes its answers once and keeps them, which would
    // leak one row's result into the next.
    FakeProxy proxy{std::in_place_type<FakeImpl>};
    proxy.api().facts = c.facts;
    proxy.api().productVersion = c.productVersion;
    proxy.api().machine = c.machine;
    EXPECT_EQ(proxy.GetVersionId(), c.id);
    EXPECT_EQ(proxy.GetPlatform(), c.platform);
    // Both outputs start at 99, and failing rows expect 0 and 2, so GetIdAndPlatform writes both
    // outputs even when it returns false.
    DWORD id = 99, platform = 99;
    EXPECT_EQ(proxy.GetIdAndPlatform(id, platform), c.available);
    EXPECT_EQ(std::pair(id, platform), std::pair(c.id, c.platform));
    plat::OSVERSIONINFOEXW v;
    // The build number starts at 77 and every row expects 0 afterwards, whether GetVersion
    // succeeds or fails.
    v.dwBuildNumber = 77;
    EXPECT_EQ(proxy.GetVersion(v), c.getVersion);
    EXPECT_EQ(std::tuple(v.dwMajorVersion, v.dwMinorVersion, v.wServicePackMajor, v.dwBuildNumber),
              std::tuple(c.major, c.minor, c.sp, DWORD{0}));
    // IsNT follows the platform id alone, not the classification: "core major 11" still reports
    // NT, and every Linux row does not.
    EXPECT_EQ(proxy.IsNT(), c.facts.platformId == kNT);
  }
}

// ParseProductVersion fills up to four dotted numbers. An empty piece reads 0 ("1..2" gives
// 1,0,2,0), pieces past the fourth are ignored, and missing ones become 0. Empty text, a non-digit
// or a value above 32 bits fails.
TEST(OSInfo, CoreNumbersComeFromTheProductVersion) {
  const std::tuple<const wchar_t*, bool, DWORD, DWORD, DWORD, DWORD> cases[] = {
      {L"10.0.19041.1", true, 10, 0, 19041, 1}, {L"6.3", true, 6, 3, 0, 0},   {L"1..2", true, 1, 0, 2, 0},
      {L"1.2.3.4.5", true, 1, 2, 3, 4},         {L"", false, 0, 0, 0, 0},     {L"x.1", false, 0, 0, 0, 0},
      {L"1.2b", false, 0, 0, 0, 0},             {L"4294967296", false, 0, 0, 0, 0},
  };
  for (const auto& [text, ok, a, b, c, d] : cases) {
    DWORD n[4] = {9, 9, 9, 9};
    EXPECT_EQ(ParseProductVersion(text, n), ok) << testing::PrintToString(std::wstring(text));
    // On failure the outputs are left unchecked, so the 9s are no claim either way.
    if (ok) {
      EXPECT_EQ(std::tuple(n[0], n[1], n[2], n[3]), std::tuple(a, b, c, d));
    }
  }
  FakeProxy proxy{std::in_place_type<FakeImpl>};
  proxy.api().facts = Facts(kNT, 10, 0, 0);
  // Only two pieces are given; the expectation below shows the last two numbers filled with 0.
  proxy.api().productVersion = L"10.0";
  DWORD n[4] = {9, 9, 9, 9};
  EXPECT_TRUE(proxy.GetFileVersionNumbers(n[0], n[1], n[2], n[3]));
  EXPECT_EQ(std::tuple(n[0], n[1], n[2], n[3]), std::tuple(10u, 0u, 0u, 0u));
}

// Counts computations; the first `failures` ones fail (or throw), each takes a while so callers overlap.
struct CountingImpl : FakeProxy::_Impl {
  using FakeProxy::_Impl::_Impl;
  // The fields are static and shared by every proxy using this class, so each test resets them
  // before building a proxy.
  static inline std::atomic<int> reads{0};
  static inline int failures = 0;
  static inline bool throwOnFailure = false;
  CoreVersion ReadCoreVersion() override {
    // fetch_add returns the count before this call, so with failures = 1 only the first
    // computation (n = 0) fails.
    const int n = reads.fetch_add(1);
    // The delay keeps the first computation running while the other seven threads reach the proxy,
    // so they really overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (n < failures) {
      if (throwOnFailure) throw std::runtime_error("core version unreadable");
      // An empty core version, which the classification treats like the "no core version" row.
      return {};
    }
    return {L"10.0.1.2", "x86_64"};
  }
};

// ids is sized before any thread starts, and each thread writes only its own slot, so the threads
// never resize or share an element.
void RunCallers(FakeProxy& proxy, std::vector<DWORD>& ids) {
  std::vector<std::thread> threads;
  ids.assign(8, 99);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&proxy, &ids, i] { ids[static_cast<std::size_t>(i)] = proxy.GetVersionId(); });
  for (auto& t : threads) t.join();
}

// Eight overlapping callers must all see id 11 while ReadCoreVersion runs only once, and a later
// GetPlatform must reuse that result.
TEST(OSInfo, ComputedOnceForEightConcurrentCallers) {
  CountingImpl::reads = 0;
  CountingImpl::failures = 0;
  FakeProxy proxy{std::in_place_type<CountingImpl>};
  proxy.api().facts = Facts(kNT, 10, 0, 0);
  std::vector<DWORD> ids;
  RunCallers(proxy, ids);
  EXPECT_EQ(ids, std::vector<DWORD>(8, 11));
  EXPECT_EQ(CountingImpl::reads.load(), 1);
  EXPECT_EQ(proxy.GetPlatform(), 1u);
  EXPECT_EQ(CountingImpl::reads.load(), 1);
}

// The first computation fails or throws. Callers must neither keep that failure nor wait forever:
// a later computation succeeds, and after that success no further reads happen.
TEST(OSInfo, FailedOrThrowingComputationIsTriedAgainAndNobodyWaitsForEver) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    CountingImpl::reads = 0;
    CountingImpl::failures = 1;
    CountingImpl::throwOnFailure = throws;
    FakeProxy proxy{std::in_place_type<CountingImpl>};
    proxy.api().facts = Facts(kNT, 10, 0, 0);
    std::vector<DWORD> ids;
    RunCallers(proxy, ids);  // returns only when no caller is left spinning
    EXPECT_GE(CountingImpl::reads.load(), 2);
    EXPECT_EQ(proxy.GetVersionId(), 11u);
    const int reads = CountingImpl::reads.load();
    EXPECT_EQ(proxy.GetVersionId(), 11u);
    EXPECT_EQ(CountingImpl::reads.load(), reads);
  }
  // Reset because the static flag would otherwise carry into any later test using CountingImpl.
  CountingImpl::throwOnFailure = false;
}

// On the running system, classification gives OS_OTHER and GetVersion fails but still fills the
// major number. The four file-version numbers equal the kernel's numbers.
TEST(OSInfo, RunningSystemIsClassifiedAsOtherWithTheKernelNumbers) {
  OSInfoProxy<WinOSVersionAPI> proxy;
  const auto& facts = plat::CurrentOsFacts();
  EXPECT_EQ(proxy.GetVersionId(), static_cast<DWORD>(OS_OTHER));
  // Only an x86_64 machine is checked; on others the proxy is compared with itself.
  EXPECT_EQ(proxy.GetPlatform(), facts.machine == "x86_64" ? 1u : proxy.GetPlatform());
  plat::OSVERSIONINFOEXW v;
  EXPECT_FALSE(proxy.GetVersion(v));
  EXPECT_EQ(v.dwMajorVersion, facts.major);
  DWORD n[4];
  ASSERT_TRUE(proxy.GetFileVersionNumbers(n[0], n[1], n[2], n[3]));
  EXPECT_EQ(std::tuple(n[0], n[1], n[2], n[3]), std::tuple(facts.major, facts.minor, facts.build, facts.revision));
  EXPECT_FALSE(proxy.IsNT());
  // Expected true only for a 32-bit build on an x86_64 machine.
  EXPECT_EQ(proxy.IsWow64(), sizeof(void*) == 4 && facts.machine == "x86_64");
}

// Empty input yields no pieces rather than one empty piece. A trailing separator yields a trailing
// empty piece. With skipping on, empty pieces vanish, so "." yields nothing.
TEST(SplitString, Pieces) {
  using V = std::vector<std::wstring>;
  const std::tuple<const wchar_t*, bool, V> cases[] = {
      {L"", false, V{}},
      {L"a.b.c", false, V{L"a", L"b", L"c"}},
      {L"a..b", false, V{L"a", L"", L"b"}},
      {L"a..b", true, V{L"a", L"b"}},
      {L"a.", false, V{L"a", L""}},
      {L".", true, V{}},
      {L"abc", false, V{L"abc"}},
  };
  for (const auto& [text, skip, expected] : cases) {
    EXPECT_EQ(splitString(text, L'.', skip), expected) << testing::PrintToString(std::wstring(text)) << skip;
  }
}

}  // namespace
