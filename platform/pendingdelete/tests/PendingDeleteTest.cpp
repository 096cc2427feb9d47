// Deletions recorded now and carried out later, in order, never recursively.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/PendingDelete.h"
#include "platform/testing/TempRegistryRoot.h"

namespace fs = std::filesystem;

namespace {

class PendingDeleteTest : public TempRegistryRoot {};

TEST_F(PendingDeleteTest, RecordedInOrderAndCarriedOutSafely) {
  const fs::path base = fs::path(root_) / "install";
  fs::create_directories(base / "empty");
  fs::create_directories(base / "full");
  std::ofstream(base / "file.dat") << "x";
  std::ofstream(base / "full" / "keep.txt") << "x";
  const fs::path outside = fs::path(root_) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "target.txt") << "x";
  // base/link is a symbolic link that is itself listed for deletion.
  fs::create_symlink(outside, base / "link");

  // linkdir makes the first name reach target.txt through a symbolic-linked folder.
  fs::create_symlink(outside, base / "linkdir");
  const std::vector<std::wstring> names = {(base / "linkdir" / "target.txt").wstring(), (base / "file.dat").wstring(),
                                           (base / "link").wstring(),  (base / "empty").wstring(),
                                           (base / "full").wstring(),  (base / "missing").wstring()};
  // The missing entry is recorded as well, since the file need not exist when it is listed.
  for (const auto& n : names) ASSERT_TRUE(plat::MoveFileExW(n.c_str(), nullptr, plat::MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(plat::PendingDeletions(), names);
  EXPECT_TRUE(fs::exists(base / "file.dat")) << "nothing happens before processing";

  const auto failed = plat::ProcessPendingDeletions();
  // Two failures: the name through linkdir and the non-empty folder. The missing entry counts as
  // done, and base/link is removed without following it.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], names[0]) << "a link among the folders is never followed";
  EXPECT_EQ(failed[1], (base / "full").wstring()) << "a folder with content is never removed";
  EXPECT_FALSE(fs::exists(base / "file.dat"));
  EXPECT_FALSE(fs::is_symlink(base / "link"));
  EXPECT_TRUE(fs::exists(outside / "target.txt")) << "a link's target is untouched";
  EXPECT_FALSE(fs::exists(base / "empty"));
  EXPECT_TRUE(fs::exists(base / "full" / "keep.txt"));
  EXPECT_TRUE(plat::PendingDeletions().empty());
  // The lock file sits in root_, with read and write permission for its owner only.
  EXPECT_EQ(fs::status(fs::path(root_) / "pending-operations.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << "only the store's owner can take the lock";
}

TEST_F(PendingDeleteTest, ArgumentsAndImmediateMoves) {
  EXPECT_FALSE(plat::MoveFileExW(nullptr, nullptr, plat::MOVEFILE_DELAY_UNTIL_REBOOT));
  // A delayed rename is refused before the lock is even taken.
  EXPECT_FALSE(plat::MoveFileExW(L"/a", L"/b", plat::MOVEFILE_DELAY_UNTIL_REBOOT)) << "delayed renames unsupported";
  const fs::path a = fs::path(root_) / "a.txt";
  const fs::path b = fs::path(root_) / "b.txt";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  // Without MOVEFILE_REPLACE_EXISTING, an existing target makes the move fail.
  EXPECT_FALSE(plat::MoveFileExW(a.wstring().c_str(), b.wstring().c_str(), 0)) << "target exists";
  // With MOVEFILE_REPLACE_EXISTING, b.txt is replaced by a.txt, and a.txt no longer exists
  // afterwards.
  EXPECT_TRUE(plat::MoveFileExW(a.wstring().c_str(), b.wstring().c_str(), plat::MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(fs::exists(a));
}

}  // namespace
