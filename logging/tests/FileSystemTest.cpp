// File-system helpers over a temporary tree: tests, folder creation, deletion with links and read-only entries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logging/FileSystem.h"

namespace fs = std::filesystem;
namespace FS = Fendral::FileSystem;

namespace {

// Fixture giving each test its own tree in the temp folder. The tree has files at two depths under
// root_, a sibling folder outside_ with one file, and links from inside root_ to outside_ and to
// its file. Deletion tests can then check that links are removed without their targets being
// followed.
class FileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the base folder unique per run and per test. The
    // remove_all right after clears anything left behind by an earlier run of this same test.
    base_ = fs::temp_directory_path() / ("fsys-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "tree";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "sub" / "deeper");
    fs::create_directories(outside_);
    Touch(root_ / "a.txt");
    Touch(root_ / "b.log");
    Touch(root_ / "sub" / "c.txt");
    Touch(root_ / "sub" / "deeper" / "d.txt");
    Touch(outside_ / "keep.txt");
    // Directory links at two depths let the non-recursive walk meet one and the recursive walk
    // meet both. The file link points at the very file ExpectOutsideUntouched checks.
    fs::create_directory_symlink(outside_, root_ / "outlink");
    fs::create_directory_symlink(outside_, root_ / "sub" / "outlink2");
    fs::create_symlink(outside_ / "keep.txt", root_ / "filelink");
  }
  void TearDown() override {
    std::error_code ec;
    // Adds owner rights back on the base folder before removing it. The error_code overloads keep
    // TearDown from throwing if a test has already removed parts of the tree.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  // Writes one byte, so every fixture file exists as a non-empty regular file.
  static void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
  std::wstring W(const fs::path& p) const { return p.wstring(); }
  // Run after each deletion to show that nothing reached through a link was deleted.
  void ExpectOutsideUntouched() const {
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
    EXPECT_TRUE(fs::is_directory(outside_));
  }
  fs::path base_, root_, outside_;
};

TEST_F(FileSystem, Tests) {
  Touch(root_ / "ro.txt");
  // The link's target is never created, which separates IsFile from IsRegularFile: the table
  // expects the first to be true and the second false.
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  // Links count as what they point at, so outlink is a folder and filelink is a regular file. A
  // missing path and the empty string are neither. The last case expects backslashes to be taken
  // as separators.
  const std::tuple<std::wstring, bool, bool, bool> cases[] = {
      // path, IsDirectory, IsFile, IsRegularFile
      {W(root_ / "sub"), true, false, false},       {W(root_ / "a.txt"), false, true, true},
      {W(root_ / "outlink"), true, false, false},   {W(root_ / "filelink"), false, true, true},
      {W(root_ / "dangling"), false, true, false},  {W(root_ / "missing"), false, false, false},
      {L"", false, false, false},                   {W(root_) + L"\\sub\\c.txt", false, true, true},
  };
  // Each failure message prints the path, so the failing case can be found.
  for (const auto& [path, dir, file, regular] : cases) {
    EXPECT_EQ(FS::IsDirectory(path), dir) << testing::PrintToString(path);
    EXPECT_EQ(FS::IsFile(path), file) << testing::PrintToString(path);
    EXPECT_EQ(FS::IsRegularFile(path), regular) << testing::PrintToString(path);
  }
}

TEST_F(FileSystem, CreateDirectoryPath) {
  struct Case {
    const char* what;
    std::optional<std::wstring> path;  // nullopt: no path at all
    bool result;
    DWORD error;
    std::optional<fs::path> made;
  };
  // An existing folder, or a link to one, still returns true but with a nonzero code, while new
  // paths report 0. A file anywhere on the path fails the call.
  const Case cases[] = {
      {"no path", std::nullopt, false, 87, std::nullopt},
      {"empty path", L"", false, 87, std::nullopt},
      {"existing folder", W(root_ / "sub"), true, 183, root_ / "sub"},
      {"three nested", W(root_ / "n1" / "n2" / "n3"), true, 0, root_ / "n1" / "n2" / "n3"},
      {"backslashes and a trailing one", W(root_) + L"\\b1\\b2\\", true, 0, root_ / "b1" / "b2"},
      {"relative, two levels", L"r1/r2", true, 0, root_ / "r1" / "r2"},
      {"file in the way", W(root_ / "a.txt"), false, 80, std::nullopt},
      {"file in the way of a parent", W(root_ / "a.txt" / "x" / "y"), false, 80, std::nullopt},
      {"link to a folder counts as the folder", W(root_ / "outlink"), true, 183, outside_},
  };
  // The working folder is process-wide, so it is switched only around the loop (making "r1/r2"
  // land inside root_) and restored afterwards.
  const auto cwd = fs::current_path();
  fs::current_path(root_);
  for (const auto& c : cases) {
    // Seeded with a value that no case expects, so a call that never writes the error is caught.
    DWORD error = 12345;
    // A nullopt path becomes a null pointer, which covers the null-argument case.
    const bool r = FS::CreateDirectoryPath(c.path ? c.path->c_str() : nullptr, &error);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    if (c.made) {
      EXPECT_TRUE(fs::is_directory(*c.made)) << c.what;
    }
  }
  fs::current_path(cwd);
  // The failed attempts through a.txt must have left the file as it was.
  EXPECT_TRUE(fs::is_regular_file(root_ / "a.txt"));
  // The error argument may be left out, and the call must still succeed.
  EXPECT_TRUE(FS::CreateDirectoryPath(W(root_ / "no-error-out").c_str()));
}

TEST_F(FileSystem, DeleteContentsWithoutRecursionKeepsFoldersAndRemovesLinks) {
  // A read-only file must not stop deletion.
  chmod((root_ / "a.txt").c_str(), 0444);
  // With recursion off, "*.*" removes the files and links directly in root_ but leaves sub and its
  // contents.
  EXPECT_TRUE(FS::DeleteDirectoryContents((W(root_) + L"\\*.*").c_str(), false));
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "b.log"));
  // symlink_status checks the link itself; stat-based exists would look at outside_, which must
  // survive.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "outlink")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "filelink")));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "c.txt"));
  ExpectOutsideUntouched();
}

TEST_F(FileSystem, DeleteContentsByPatternAndRecursively) {
  // A forward-slash separator and a pattern that selects only .log files; a.txt must stay.
  EXPECT_TRUE(FS::DeleteDirectoryContents((W(root_) + L"/*.log").c_str(), true));
  EXPECT_FALSE(fs::exists(root_ / "b.log"));
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
  // A pattern that matches nothing returns false.
  EXPECT_FALSE(FS::DeleteDirectoryContents((W(root_) + L"/*.none").c_str(), true));

  // The recursive run removes sub and the link sub/outlink2 as well, leaving root_ empty and
  // outside_ intact.
  EXPECT_TRUE(FS::DeleteDirectoryContents((W(root_) + L"/*.*").c_str(), true));
  EXPECT_TRUE(fs::is_empty(root_));
  ExpectOutsideUntouched();
}

TEST_F(FileSystem, DeleteContentsRefusesPatternsWithoutAFolderPart) {
  const std::wstring rootSlash = W(root_) + L"/";
  // Each pattern lacks a usable folder part: null, empty, "." or "..", a bare wildcard, or a
  // folder with no file part. The working folder is root_, so a pattern resolved against it would
  // hit the tree, and the checks after the loop show it did not.
  const wchar_t* patterns[] = {nullptr, L"", L".", L"..", L"*.*", rootSlash.c_str()};
  const auto cwd = fs::current_path();
  fs::current_path(root_);
  for (const wchar_t* p : patterns) {
    EXPECT_FALSE(FS::DeleteDirectoryContents(p, true)) << (p ? testing::PrintToString(std::wstring(p)) : "null");
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "deeper" / "d.txt"));
}

TEST_F(FileSystem, RemoveTreeNeverDescendsIntoLinks) {
  // Removes root_ itself, checked without following links, while the two links inside are removed
  // as links only.
  EXPECT_TRUE(FS::RemoveDirectoryTree(W(root_).c_str()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  ExpectOutsideUntouched();
}

TEST_F(FileSystem, RemoveTreeOfALinkRemovesOnlyTheLink) {
  // Given a link, only the link goes and its target stays.
  EXPECT_TRUE(FS::RemoveDirectoryTree(W(root_ / "outlink").c_str()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "outlink")));
  ExpectOutsideUntouched();
}

TEST_F(FileSystem, RemoveTreeRefusals) {
  const std::wstring file = W(root_ / "a.txt"), missing = W(root_ / "missing");
  // Every entry must return false: null, empty, "." and "..", a regular file, and a missing path.
  const wchar_t* paths[] = {nullptr, L"", L".", L"..", file.c_str(), missing.c_str()};
  for (const wchar_t* p : paths) EXPECT_FALSE(FS::RemoveDirectoryTree(p)) << (p ? testing::PrintToString(std::wstring(p)) : "null");
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
}

// Read-only files and folders must not stop the removal. Permissions do not bind root, so the scenario runs
// in a child process as an unprivileged user when the tests run as root.
TEST_F(FileSystem, ReadOnlyEntriesDoNotStopRemoval) {
  const fs::path tree = base_ / "ro-tree";
  // setuid cannot be undone, so the privilege drop happens in a forked child. The child reports
  // back only through its exit code.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (geteuid() == 0) {
      // The group id is dropped before the user id, because after setuid the process could no
      // longer change its group. The base folder is handed to that id first so the child can
      // create the tree there. Exit code 10 marks a failed drop.
      if (chown(base_.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    }
    std::error_code ec;
    fs::create_directories(tree / "locked" / "inner", ec);
    std::ofstream(tree / "ro.txt") << "x";
    std::ofstream(tree / "locked" / "inner" / "f.txt") << "x";
    // The inner folder is locked before its parent; the test expects removal to succeed despite
    // these modes.
    chmod((tree / "ro.txt").c_str(), 0444);
    chmod((tree / "locked" / "inner").c_str(), 0555);
    chmod((tree / "locked").c_str(), 0555);
    // Setup errors are checked only after every step has run. Code 11 keeps a setup failure apart
    // from code 10 and from the result bits below.
    if (ec) _exit(11);
    // Bit 1 means removal reported failure and bit 2 means the tree still exists; 0 means both
    // checks passed.
    if (!FS::RemoveDirectoryTree(tree.wstring().c_str())) code = 1;
    if (fs::exists(tree)) code |= 2;
    _exit(code);
  }
  int status = 0;
  // The child must be the process reaped, must exit normally (not by a signal), and must exit with
  // 0.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileSystem, SplitModulePathOfTheProgram) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::wstring folder = L"untouched", name = L"untouched";
  // A null module means the running program, compared here against /proc/self/exe. The bool
  // decides whether the folder gets a trailing separator.
  ASSERT_TRUE(FS::SplitModulePath(nullptr, folder, false, name));
  EXPECT_EQ(folder, self.parent_path().wstring());
  EXPECT_EQ(name, L"logging_tests");
  ASSERT_TRUE(FS::SplitModulePath(nullptr, folder, true, name));
  EXPECT_EQ(folder, self.parent_path().wstring() + L"/");
  EXPECT_EQ(name, L"logging_tests");

  int local = 0;
  folder = name = L"untouched";
  // The address of a local variable is no module, so the call fails and leaves both outputs
  // unchanged.
  EXPECT_FALSE(FS::SplitModulePath(reinterpret_cast<HMODULE>(&local), folder, false, name));
  EXPECT_EQ(folder, L"untouched");
  EXPECT_EQ(name, L"untouched");
}

}  // namespace
