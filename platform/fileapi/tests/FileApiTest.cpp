// Win32-shaped file calls over a temporary tree; wildcard matching; program and module paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/FileApi.h"
#include "platform/LastError.h"
#include "platform/ModulePath.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a folder named after the process id and the test name, so parallel runs do not
// collide; remove_all first clears leftovers from an earlier run.
class FileApi : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("fileapi-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "file.txt") << "x";
    std::ofstream(root_ / "ro.txt") << "x";
    // ro.txt loses every write bit, so it must report READONLY.
    chmod((root_ / "ro.txt").c_str(), 0444);
    // Links to a folder and to a file, to check that calls act on the link itself or on its
    // target, as each promises.
    fs::create_directory_symlink(root_ / "dir", root_ / "dirlink");
    fs::create_symlink(root_ / "file.txt", root_ / "filelink");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Builds the absolute wide path of an entry under the test folder.
  std::wstring W(const std::string& rel) const { return (root_ / rel).wstring(); }
  fs::path root_;
};

TEST_F(FileApi, AttributesDescribeTheEntryItself) {
  const std::pair<const char*, DWORD> cases[] = {
      {"dir", plat::FILE_ATTRIBUTE_DIRECTORY},
      {"file.txt", plat::FILE_ATTRIBUTE_NORMAL},
      {"ro.txt", plat::FILE_ATTRIBUTE_READONLY},
      {"dirlink", plat::FILE_ATTRIBUTE_REPARSE_POINT | plat::FILE_ATTRIBUTE_DIRECTORY},
      {"filelink", plat::FILE_ATTRIBUTE_REPARSE_POINT},
  };
  for (const auto& [rel, expected] : cases) EXPECT_EQ(plat::GetFileAttributesW(W(rel)), expected) << rel;
  EXPECT_EQ(plat::GetFileAttributesW(W("missing")), plat::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(plat::GetLastError(), ERROR_FILE_NOT_FOUND);
  // A file used as a folder makes the path invalid rather than the entry missing, hence
  // ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(plat::GetFileAttributesW(W("file.txt/below")), plat::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(plat::GetFileAttributesW(L""), plat::INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileApi, BackslashesAreSeparators) {
  std::wstring p = W("dir");
  // A backslash appended to a "/"-separated path must still reach the file system as a separator.
  EXPECT_TRUE(plat::CreateDirectoryW(p + L"\\sub"));
  EXPECT_TRUE(fs::is_directory(root_ / "dir" / "sub"));
  EXPECT_EQ(plat::NativePath(L"a\\b/c"), std::optional<std::string>("a/b/c"));
  // A lone high surrogate is not valid Unicode, so no native path exists.
  EXPECT_FALSE(plat::NativePath(std::wstring(1, static_cast<wchar_t>(0xD800))).has_value());
}

TEST_F(FileApi, ReadOnlyAttributeChangesWritePermission) {
  // Clearing READONLY on the 0444 file must give the owner write permission back.
  ASSERT_TRUE(plat::SetFileAttributesW(W("ro.txt"), 0));
  EXPECT_NE(fs::status(root_ / "ro.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  ASSERT_TRUE(plat::SetFileAttributesW(W("file.txt"), plat::FILE_ATTRIBUTE_READONLY));
  // After setting READONLY, masking out the read bits leaves nothing: no write or execute bit
  // remains.
  EXPECT_EQ(fs::status(root_ / "file.txt").permissions() & fs::perms::all & ~fs::perms::owner_read &
                ~fs::perms::group_read & ~fs::perms::others_read,
            fs::perms::none);
}

TEST_F(FileApi, CreateRemoveDeleteAndMoveReportWin32Errors) {
  EXPECT_FALSE(plat::CreateDirectoryW(W("file.txt")));
  EXPECT_EQ(plat::GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(plat::CreateDirectoryW(W("no/such")));
  EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
  std::ofstream(root_ / "dir" / "f") << "x";
  EXPECT_FALSE(plat::RemoveDirectoryW(W("dir")));
  EXPECT_EQ(plat::GetLastError(), ERROR_DIR_NOT_EMPTY);
  // dirlink points to a folder, but RemoveDirectoryW does not follow it.
  EXPECT_FALSE(plat::RemoveDirectoryW(W("dirlink")));
  EXPECT_EQ(plat::GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(plat::DeleteFileW(W("dir")));
  EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
  // Deleting the link must leave its target's contents alone, as the next check confirms.
  EXPECT_TRUE(plat::DeleteFileW(W("dirlink")));
  EXPECT_TRUE(fs::exists(root_ / "dir" / "f"));
  // MoveFileW never replaces an existing target.
  EXPECT_FALSE(plat::MoveFileW(W("file.txt"), W("ro.txt")));
  EXPECT_EQ(plat::GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(plat::MoveFileW(W("file.txt"), W("moved.txt")));
  EXPECT_TRUE(fs::exists(root_ / "moved.txt"));
}

TEST(Wildcard, WindowsRules) {
  const std::tuple<const wchar_t*, const wchar_t*, bool> cases[] = {
      {L"*.*", L"noext", true},   {L"*", L"", true},          {L"*.txt", L"a.txt", true},
      {L"*.txt", L"a.txt.bak", false}, {L"a?c", L"abc", true}, {L"a?c", L"ac", false},
      {L"*b*", L"abc", true},     {L"exact", L"exact", true}, {L"exact", L"Exact", false},
      {L"a*b*c", L"axxbyyc", true}, {L"a*b*c", L"axxbyy", false},
  };
  for (const auto& [pattern, name, expected] : cases) {
    EXPECT_EQ(plat::MatchesWildcard(pattern, name), expected) << testing::PrintToString(std::wstring(pattern));
  }
}

TEST_F(FileApi, FindListsMatchingEntriesWithTheirAttributes) {
  std::set<std::wstring> names;
  plat::FindData data;
  // W("") ends in a separator, so the folder part keeps a doubled "/", which the file system
  // accepts.
  plat::FindHandle h = plat::FindFirstFileW(W("") + L"\\*.*", data);
  ASSERT_NE(h, plat::INVALID_FIND_HANDLE);
  // A do-while, because FindFirstFileW already delivered the first entry.
  do {
    names.insert(data.fileName);
    if (data.fileName == L"dirlink") {
      EXPECT_NE(data.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    }
  } while (plat::FindNextFileW(h, data));
  // The loop may end only because the entries ran out, not on some other error.
  EXPECT_EQ(plat::GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(plat::FindClose(h));
  EXPECT_EQ(names, (std::set<std::wstring>{L".", L"..", L"dir", L"dirlink", L"file.txt", L"filelink", L"ro.txt"}));

  // A folder with no match and a missing folder must give different errors.
  EXPECT_EQ(plat::FindFirstFileW(W("*.none"), data), plat::INVALID_FIND_HANDLE);
  EXPECT_EQ(plat::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat::FindFirstFileW(W("missing/*"), data), plat::INVALID_FIND_HANDLE);
  EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileApi, StatFollowsLinksAndUsesWindowsTypeBits) {
  plat::FileStat st;
  // StatW follows filelink to file.txt, whose one byte "x" gives size 1.
  ASSERT_TRUE(plat::StatW(W("filelink"), st));
  EXPECT_EQ(st.mode & 0xF000u, 0x8000u);
  EXPECT_EQ(st.size, 1u);
  ASSERT_TRUE(plat::StatW(W("dirlink"), st));
  EXPECT_EQ(st.mode & 0xF000u, 0x4000u);
  EXPECT_FALSE(plat::StatW(W("missing"), st));
}

// Supplies an address inside the test program's own image.
int LocalFunction() { return 1; }

TEST(ModulePath, ProgramAndModulesComeFromTheOs) {
  const auto self = plat::GetModuleFileNameW(nullptr);
  ASSERT_TRUE(self.has_value());
  // Compared as paths, with the link read directly.
  EXPECT_EQ(fs::path(*self), fs::read_symlink("/proc/self/exe"));

  // The program's own image, found from one of its addresses, names the same file.
  const HMODULE program = plat::GetModuleHandleFromAddress(reinterpret_cast<const void*>(&LocalFunction));
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(plat::GetModuleFileNameW(program), self);

  // A shared library's image names its own file.
  const HMODULE libm = plat::GetModuleHandleFromAddress(reinterpret_cast<const void*>(&chmod));
  ASSERT_NE(libm, nullptr);
  const auto lib = plat::GetModuleFileNameW(libm);
  ASSERT_TRUE(lib.has_value());
  EXPECT_NE(lib->find(L"libc"), std::wstring::npos) << *lib;

  int local = 0;
  // A stack address is not the start of any loaded image, so no name comes back and the last error
  // says so.
  EXPECT_FALSE(plat::GetModuleFileNameW(reinterpret_cast<HMODULE>(&local)).has_value());
  EXPECT_EQ(plat::GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
