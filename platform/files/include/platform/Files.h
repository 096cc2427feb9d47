// Durable replacement of files and exclusive locks between processes (what MoveFileEx with
// MOVEFILE_WRITE_THROUGH and LockFileEx give on Windows). Safe for concurrent use from several threads and
// processes.
#pragma once
#include <cstdio>
#include <string>

namespace plat {

// Flushes a stream and its file to the disk; false when any buffered write failed.
bool SyncStream(FILE* f);

// Renames temporaryPath over path (same folder) and syncs the folder. False on failure; path is unchanged then.
bool ReplaceFile(const std::string& temporaryPath, const std::string& path);

// Writes bytes to path through a temporary file in the same folder (write, sync, rename). A failure at any
// step leaves the old file as it was and removes the temporary file.
bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size);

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
