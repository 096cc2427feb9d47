// Durable replacement of files and exclusive locks between processes (what MoveFileEx with
// MOVEFILE_WRITE_THROUGH and LockFileEx give on Windows). Safe for concurrent use from several threads and
// processes.
#pragma once
#include <cstdio>
#include <optional>
#include <string>

namespace plat {

// The folder part of a "/"-separated path: "." when it has none, "/" for a file in the root.
std::string FolderOf(const std::string& path);

// The whole content of an open file, read from its start without moving its file position (retried on EINTR);
// nothing when a read fails (errno tells why).
std::optional<std::string> ReadWholeFile(int fd);
// The whole content of the file at path; nothing when it cannot be opened or read (errno tells why).
std::optional<std::string> ReadWholeFile(const std::string& path);

// Flushes a stream and its file to the disk; false when any buffered write failed.
bool SyncStream(FILE* f);

// Renames temporaryPath over path (same folder) and syncs the folder. False on failure; path is unchanged then.
bool ReplaceFile(const std::string& temporaryPath, const std::string& path);

// Writes bytes to path through a temporary file of its own in the same folder (write, sync, rename, sync the
// folder). A failure at any step leaves the old file as it was, removes the temporary file and leaves errno
// telling why. A new file gets the permission bits `mode`.
bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size, unsigned mode = 0644);

// An exclusive lock on a lock file (created when missing, never through a symbolic link). Blocks until held;
// released by the destructor or when the process ends.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(const std::string& lockPath);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace plat
