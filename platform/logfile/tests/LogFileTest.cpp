// Append-only log files: creation, appends at the end, and no way through a symbolic link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/LogFile.h"
#include "platform/testing/ScopedTempDir.h"

namespace {

class LogFileTest : public ::testing::Test {
 protected:
  // temp_ is declared before dir_ on purpose: members are initialized in declaration order, so
  // dir_ can read temp_.str(); swapping the two declarations would read an unconstructed directory
  // object.
  plat::testing::ScopedTempDir temp_{"lumeris-logfile"};
  // Widens byte by byte, which is correct only for ASCII paths such as the temporary folder's.
  std::wstring W(const std::string& name) const {
    const std::string p = dir_ + "/" + name;
    return std::wstring(p.begin(), p.end());
  }
  // ExamineLogFile takes a native path rather than a wide one, hence this separate helper.
  std::string N(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  const std::string dir_ = temp_.str();
};

TEST_F(LogFileTest, CreateAppendAndEmpty) {
  plat::LogFile f;
  // A missing file with OpenExisting fails, and f stays closed.
  EXPECT_EQ(f.Open(W("a.log"), plat::LogFile::Mode::OpenExisting), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(f.Open(W("a.log"), plat::LogFile::Mode::CreateAlways), 0u);
  ASSERT_EQ(f.Append("one", 3), 0u);
  plat::LogFile g;
  // A second object on the same file while f is still open.
  ASSERT_EQ(g.Open(W("a.log"), plat::LogFile::Mode::OpenExisting), 0u);
  ASSERT_EQ(f.Append("two", 3), 0u);
  ASSERT_EQ(g.Append("three", 5), 0u);  // lands after "two", not over it
  // Every append lands at the current end whichever object wrote it: 3 + 3 + 5 bytes, checked as
  // 11 below.
  EXPECT_EQ(Read("a.log"), "onetwothree");
  EXPECT_EQ(g.Size(), 11u);
  // Open closes g's earlier descriptor first; CreateAlways then truncates the file to 0 bytes.
  ASSERT_EQ(g.Open(W("a.log"), plat::LogFile::Mode::CreateAlways), 0u);
  EXPECT_EQ(g.Size(), 0u);
  EXPECT_TRUE(plat::LogFileExists(W("a.log")));
  EXPECT_FALSE(plat::LogFileExists(W("b.log")));
}

TEST_F(LogFileTest, SymbolicLinksAreRefused) {
  { std::ofstream(dir_ + "/target") << "keep"; }
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), (dir_ + "/link.log").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/missing").c_str(), (dir_ + "/dangling.log").c_str()), 0);
  plat::LogFile f;
  for (auto mode : {plat::LogFile::Mode::OpenExisting, plat::LogFile::Mode::CreateAlways}) {
    // In either mode the link in the last component is refused, and CreateAlways does not create a
    // file through the dangling link.
    EXPECT_EQ(f.Open(W("link.log"), mode), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(f.Open(W("dangling.log"), mode), ERROR_CANT_RESOLVE_FILENAME);
  }
  // The link's target was neither truncated nor written.
  EXPECT_EQ(Read("target"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
  // LogFileExists examines the link itself rather than its target, so a link to nothing still
  // counts.
  EXPECT_TRUE(plat::LogFileExists(W("dangling.log")));
  EXPECT_EQ(f.Open(W(""), plat::LogFile::Mode::OpenExisting), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "a folder";
  // An empty wide path is rejected before any open is attempted.
  EXPECT_EQ(f.Open(L"", plat::LogFile::Mode::CreateAlways), static_cast<DWORD>(ERROR_BAD_PATHNAME));
}

// An open file is known by what its name names: after a rename the name names another file.
TEST_F(LogFileTest, ExaminedEntriesTellWhetherTheyAreTheOpenFile) {
  plat::LogFile f;
  ASSERT_EQ(f.Open(W("a.log"), plat::LogFile::Mode::CreateAlways), 0u);
  ASSERT_EQ(f.Append("abc", 3), 0u);
  auto a = plat::ExamineLogFile(N("a.log"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->regular);
  EXPECT_EQ(a->size, 3u);
  EXPECT_TRUE(f.Is(*a));
  // The change stamp lies within one second of the file clock.
  EXPECT_LT(std::llabs(a->changed - plat::FileClockNow()), 1000000000LL);

  // A rename keeps the inode, so the open file is now the one named b.log.
  ASSERT_EQ(::rename((dir_ + "/a.log").c_str(), (dir_ + "/b.log").c_str()), 0);
  EXPECT_FALSE(plat::ExamineLogFile(N("a.log")));
  { std::ofstream(dir_ + "/a.log") << "x"; }
  // A new file at the old name has a different inode, so it is not the open file.
  EXPECT_FALSE(f.Is(plat::ExamineLogFile(N("a.log")).value()));
  EXPECT_TRUE(f.Is(plat::ExamineLogFile(N("b.log")).value()));

  ASSERT_EQ(symlink((dir_ + "/b.log").c_str(), (dir_ + "/link.log").c_str()), 0);
  const auto link = plat::ExamineLogFile(N("link.log"));
  ASSERT_TRUE(link);
  // The link is examined itself rather than followed, so it is not a regular file and has its own
  // inode.
  EXPECT_FALSE(link->regular);
  EXPECT_FALSE(f.Is(*link));
  f.Close();
  // After Close, Is is false even for an entry whose device and inode match, because fd_ is -1.
  EXPECT_FALSE(f.Is(plat::ExamineLogFile(N("b.log")).value())) << "a closed file is no file";
}

}  // namespace
