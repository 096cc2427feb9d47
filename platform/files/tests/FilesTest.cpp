// Atomic replacement and the lock between processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/testing/ScopedTempDir.h"

namespace {


// Reads the whole file through a stream; a file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Files, WriteFileAtomicallyReplacesOrLeavesOld) {
  const plat::testing::ScopedTempDir temp("files-test");
  const std::string dir = temp.str();
  const std::string path = dir + "/f.dat";
  ASSERT_TRUE(plat::WriteFileAtomically(path, "one", 3));
  EXPECT_EQ(Read(path), "one");
  // Each write goes through a fresh temporary file, so the longer second text fully replaces the
  // first.
  ASSERT_TRUE(plat::WriteFileAtomically(path, "two!", 4));
  EXPECT_EQ(Read(path), "two!");
  // A folder that does not exist: failure, nothing else changes.
  EXPECT_FALSE(plat::WriteFileAtomically(dir + "/missing/f.dat", "x", 1));
}

TEST(Files, WriteFileAtomicallyFromThreadsOfOneProcess) {
  // Each writer uses a temporary file of its own: every write succeeds, the file ends as one writer's whole
  // text, and no temporary file is left.
  const plat::testing::ScopedTempDir temp("files-test");
  const std::string dir = temp.str();
  const std::string path = dir + "/f.dat";
  std::set<std::string> texts;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The texts differ in letter and in length (4096 to 4103 bytes), so a mix of two writers would
    // match none of them.
    const std::string text(4096 + t, static_cast<char>('a' + t));
    texts.insert(text);
    // text is copied into each thread; everything else is shared by reference and outlives the
    // joins.
    writers.emplace_back([&, text] {
      for (int i = 0; i < 50; ++i) {
        if (!plat::WriteFileAtomically(path, text.data(), text.size())) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(texts.count(Read(path)), 1u);
  // Only f.dat itself is left, with no temporary files beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST(Files, WriteFileAtomicallyModeAndErrno) {
  const plat::testing::ScopedTempDir temp("files-test");
  const std::string dir = temp.str();
  // Without exactMode, 0600 passes through open and the umask; the check expects the umask to
  // leave the owner bits.
  ASSERT_TRUE(plat::WriteFileAtomically(dir + "/private", "p", 1, 0600));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Cleared first so that the ENOENT seen comes from this call.
  errno = 0;
  EXPECT_FALSE(plat::WriteFileAtomically(dir + "/missing/f.dat", "x", 1));
  EXPECT_EQ(errno, ENOENT);
}

TEST(Files, ReadWholeFileAndFolderOf) {
  const plat::testing::ScopedTempDir temp("files-test");
  const std::string dir = temp.str();
  const std::string text(200000, 'z');
  // 200000 bytes is more than the default room, but a regular file's room comes from fstat.
  ASSERT_TRUE(plat::WriteFileAtomically(dir + "/big", text.data(), text.size()));
  EXPECT_EQ(plat::ReadWholeFile(dir + "/big"), text);
  // Sizes around the read's room and its chunk.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{65537}, std::size_t{131073}}) {
    std::string bytes(size, '\0');
    // The bytes vary along the file, so a chunk placed at the wrong offset would not compare
    // equal; the sizes cover an empty file, the 64 KiB default room and one byte past it.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(plat::WriteFileAtomically(dir + "/sized", bytes.data(), bytes.size()));
    EXPECT_EQ(plat::ReadWholeFile(dir + "/sized"), bytes) << size;
  }
  EXPECT_EQ(plat::ReadWholeFile(dir + "/none"), std::nullopt);
  // A pipe (a key handed over as <(cat key)) is read to its end.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe holds only a limited amount, so the writer runs in its own thread while the reader
  // drains it. Closing the write end gives the reader its end of file.
  std::thread writer([&] {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  // Opening the pipe through /proc gives a descriptor without a position, so ReadWholeFile takes
  // its stream path.
  EXPECT_EQ(plat::ReadWholeFile("/proc/self/fd/" + std::to_string(fds[0])), text);
  writer.join();
  ::close(fds[0]);
  for (const auto& [path, folder] : std::vector<std::pair<std::string, std::string>>{
           {"/a/b/c", "/a/b"}, {"/c", "/"}, {"c", "."}, {"a/c", "a"}}) {
    EXPECT_EQ(plat::FolderOf(path), folder) << path;
  }
}

TEST(Files, SyncStreamReportsAFullDisk) {
  // Writes to /dev/full fail for lack of space. fputs only buffers, so the failure first shows in
  // SyncStream's flush.
  FILE* f = std::fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("data", f);
  EXPECT_FALSE(plat::SyncStream(f));
  std::fclose(f);
}

TEST(Files, LockExcludesOtherProcesses) {
  const plat::testing::ScopedTempDir temp("files-test");
  const std::string dir = temp.str();
  const std::string lockPath = dir + "/l.lock";
  const std::string counter = dir + "/counter";
  ASSERT_TRUE(plat::WriteFileAtomically(counter, "0", 1));
  constexpr int kProcesses = 6;
  constexpr int kRounds = 40;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child takes the lock, reads the counter, adds one and writes it back; without exclusion
    // two children could read the same value and an increment would be lost.
    if (::fork() == 0) {
      for (int i = 0; i < kRounds; ++i) {
        // A new FileLock each round opens its own descriptor, and its destructor at the end of the
        // round lets the next process in.
        plat::FileLock lock(lockPath);
        // _exit skips the exit handlers inherited from the parent; codes 2 and 3 tell a lock
        // failure from a write failure.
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
  // 6 processes × 40 rounds gives 240.
  EXPECT_EQ(Read(counter), std::to_string(kProcesses * kRounds));
}

}  // namespace
