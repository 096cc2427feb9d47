// Loading on several threads at once, and many threads reading one loaded package.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "PAMTestSupport.h"

namespace {

// Each thread loads its own copy of the package, then reads the one shared package 200 times. Keys
// and file names are written in lower case and read in upper case, so every lookup here also
// relies on names matching without regard to case.
TEST(PAMThreads, ConcurrentLoadsAndReads) {
  SKIP_WITHOUT_BUILD_KEY();
  pamtest::TempDir dir;
  pamwriter::Package p;
  for (int i = 0; i < 50; ++i) {
    p.AddFile(L"file" + std::to_wstring(i), pamwriter::Bytes(100 + i, static_cast<std::uint8_t>(i)));
    p.AddString(L"key" + std::to_wstring(i), L"value" + std::to_wstring(i));
  }
  // Lay(4, true) lays out a compressed version-4 package, signed with the build key that the skip
  // above requires.
  ASSERT_TRUE(pamwriter::WriteFile(dir.File("p.pam"), pamwriter::Build(p.Lay(4, true), pamtest::BuildSigner())));
  const std::wstring path = pamtest::Wide(dir.File("p.pam"));

  Orvex::Internal::v2::PAMFile shared;
  ASSERT_TRUE(Orvex::Internal::LoadPAMFile(path, shared));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      Orvex::Internal::v2::PAMFile own;
      if (!Orvex::Internal::LoadPAMFile(path, own)) ++failures;
      for (int round = 0; round < 200; ++round) {
        // (round + t) % 50 starts each thread at a different entry and wraps at 50; for example,
        // thread 2 in round 49 reads entry 1.
        const int i = (round + t) % 50;
        std::wstring value;
        const void* data = nullptr;
        DWORD size = 0;
        if (!shared.getString(L"KEY" + std::to_wstring(i), value) || value != L"value" + std::to_wstring(i)) ++failures;
        // File i was written as 100 + i bytes all equal to i, so its size and last byte identify
        // it; file 7, for example, is 107 bytes of 7.
        if (!shared.getFile(L"FILE" + std::to_wstring(i), &data, &size) || size != 100u + i ||
            static_cast<const BYTE*>(data)[size - 1] != i)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
