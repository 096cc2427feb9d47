// The resource manager under concurrent use: lookups while packages are attached, swapped and removed, and
// the pairing of search-order records with packages while adds race with removeAll. Bounded in time.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "AnalyticsAPI/testing/EventRecorder.h"
#include "pamsdk/ResourceManager.h"
#include "pamwriter/PAMWriter.h"
#include "platform/Text.h"

namespace {

using Orvex::ResourceManager;

// Every id the search order names has its package: removeOverlay succeeds for each named id.
void ExpectRecordsHavePackages(ResourceManager& rm, int maxId) {
  // Walks ids 1 to maxId. An id that has a name is in the search order, and removeOverlay on it
  // fails when no package is paired with that record.
  for (int id = 1; id <= maxId; ++id) {
    std::wstring name;
    if (rm.getOverlayName(id, name)) {
      EXPECT_TRUE(rm.removeOverlay(id)) << "record " << id << " has no package";
    }
  }
}

// In each of 300 rounds the latch releases an adder and a remover together, so addOverlay calls
// interleave with removeAll. Afterwards every record left must still have its package.
TEST(ResourceManagerThreads, AddRacingRemoveAllKeepsRecordsWithPackages) {
  ResourceManager rm;
  const std::wstring name = L"/p/one.pam";
  for (int round = 0; round < 300; ++round) {
    std::latch start(2);
    std::thread adder([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 40; ++i) {
        int id = 0;
        // An empty PAMFile is enough here, because only the pairing of records with packages is
        // checked.
        EXPECT_TRUE(rm.addOverlay(name, Orvex::Internal::v2::PAMFile(), &id));
      }
    });
    std::thread remover([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 40; ++i) rm.removeAll();
    });
    adder.join();
    remover.join();
    ExpectRecordsHavePackages(rm, 48);
    rm.removeAll();
    // Stops after the first failing round so that one fault does not repeat as 300 rounds of
    // failures.
    if (::testing::Test::HasFailure()) break;
  }
}

// Three readers look up files, strings and overlay ids while one writer attaches, swaps, removes
// and clears packages. Readers may only ever see the bytes and strings of a real package.
TEST(ResourceManagerThreads, ReadersWhileAWriterChangesTheStack) {
  std::string dir = (std::filesystem::temp_directory_path() / "lumeris-rmt-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  auto signer = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
  ASSERT_TRUE(signer);
  constexpr int kPackages = 3;
  std::vector<std::wstring> paths;
  std::vector<std::string> pages;
  for (int k = 0; k < kPackages; ++k) {
    pamwriter::Package package;
    // Package k's page is 4096 + k bytes of one letter, so the pages differ in both size and
    // content. Only package 1 is compressed (k == 1).
    pages.push_back(std::string(4096 + k, static_cast<char>('a' + k)));
    package.AddFile(L"page.html", pamwriter::Bytes(pages.back().begin(), pages.back().end()));
    package.AddString(L"name", L"package " + std::to_wstring(k));
    const std::string path = dir + "/p" + std::to_string(k) + ".pam";
    ASSERT_TRUE(pamwriter::WriteFile(path, pamwriter::Build(package.Lay(4, k == 1), signer.get())));
    paths.push_back(plat::Utf8ToWideLossy(path));
  }

  Orvex::Analytics::testing::ScopedEventRecorder events;
  ResourceManager rm;
  std::atomic<bool> done{false};
  std::atomic<int> hits{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const void* data = nullptr;
        DWORD size = 0;
        std::shared_ptr<const void> keeper;
        if (rm.getFile(L"PAGE.html", &data, &size, &keeper)) {
          // Yielding while the keeper is held gives the writer a chance to remove the package
          // before the bytes are compared.
          std::this_thread::yield();  // the writer may remove the package now
          bool known = false;
          for (const auto& page : pages)
            known = known || (size == page.size() && std::memcmp(data, page.data(), size) == 0);
          EXPECT_TRUE(known);
          hits.fetch_add(1);
        }
        std::wstring key = L"Name", value;
        if (rm.getString(key, value)) {
          EXPECT_EQ(value.rfind(L"package ", 0), 0u);
        }
        int id = 0;
        std::wstring name;
        if (rm.getOverlayId(paths[0], &id)) rm.getOverlayName(id, name);
      }
    });
  }

  std::thread writer([&] {
    std::vector<int> ids;
    // Over 60 steps the writer attaches the packages in turn, swaps the two newest, removes the
    // oldest every fourth step and clears everything every fifteenth step.
    for (int step = 0; step < 60; ++step) {
      std::wstring path = paths[step % kPackages];
      int id = 0;
      if (rm.AttachOverlay(path, &id)) ids.push_back(id);
      if (ids.size() >= 2) rm.swapOverlays(ids[ids.size() - 1], ids[ids.size() - 2]);
      if (step % 4 == 3 && !ids.empty()) {
        EXPECT_TRUE(rm.removeOverlay(ids.front()));
        ids.erase(ids.begin());
      }
      if (step % 15 == 14) {
        rm.removeAll();
        ids.clear();
      }
    }
    // done is set only after the last step, so the readers keep reading for the writer's whole
    // run.
    done = true;
  });
  writer.join();
  for (auto& t : readers) t.join();

  EXPECT_GT(hits.load(), 0);
  // No analytics event means no attach failed during the run.
  EXPECT_EQ(events.Count(), 0u);
  ExpectRecordsHavePackages(rm, 64);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
