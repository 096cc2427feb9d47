// Atomic replacement and the lock between processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Files.h"

namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/files-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Files, WriteFileAtomicallyReplacesOrLeavesOld) {
  const std::string dir = TempDir();
  const std::string path = dir + "/f.dat";
  ASSERT_TRUE(plat::WriteFileAtomically(path, "one", 3));
  EXPECT_EQ(Read(path), "one");
  ASSERT_TRUE(plat::WriteFileAtomically(path, "two!", 4));
  EXPECT_EQ(Read(path), "two!");
  // A folder that does not exist: failure, nothing else changes.
  EXPECT_FALSE(plat::WriteFileAtomically(dir + "/missing/f.dat", "x", 1));
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, SyncStreamReportsAFullDisk) {
  FILE* f = std::fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("data", f);
  EXPECT_FALSE(plat::SyncStream(f));
  std::fclose(f);
}

TEST(Files, LockExcludesOtherProcesses) {
  const std::string dir = TempDir();
  const std::string lockPath = dir + "/l.lock";
  const std::string counter = dir + "/counter";
  ASSERT_TRUE(plat::WriteFileAtomically(counter, "0", 1));
  constexpr int kProcesses = 6;
  constexpr int kRounds = 40;
  for (int p = 0; p < kProcesses; ++p) {
    if (::fork() == 0) {
      for (int i = 0; i < kRounds; ++i) {
        plat::FileLock lock(lockPath);
        if (!lock.held()) ::_exit(2);
        const int v = std::atoi(Read(counter).c_str()) + 1;
        const std::string s = std::to_string(v);
        if (!plat::WriteFileAtomically(counter, s.data(), s.size())) ::_exit(3);
      }
      ::_exit(0);
    }
  }
  for (int p = 0; p < kProcesses; ++p) {
    int status = 0;
    ::wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Read(counter), std::to_string(kProcesses * kRounds));
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
