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
// a pipe or socket is read to its end instead. Nothing when a read fails (errno tells why).
std::optional<std::string> ReadWholeFile(int fd);
// The whole content of the file at path; nothing when it cannot be opened or read (errno tells why).
std::optional<std::string> ReadWholeFile(const std::string& path);
// The same for a regular file only: a FIFO, device or folder is refused (EINVAL) without blocking.
std::optional<std::string> ReadRegularFile(const std::string& path);
// Opens a regular file for reading (close-on-exec, blocking reads) without ever blocking in the open itself:
// the descriptor, or -1 with errno set; a FIFO, device, socket or folder gives EINVAL.
int OpenRegularFile(const std::string& path);

// Removes the file, symbolic link or empty folder at an absolute path without following a symbolic link in any
// of its components: a link among its folders gives ELOOP (or ENOTDIR), a link as the last component is itself
// removed. 0 when removed, else the errno value (ENOENT: nothing there; EINVAL: not absolute, "." or "..").
int RemoveNoFollow(const std::string& path);

// Flushes a stream and its file to the disk; false when any buffered write failed.
bool SyncStream(FILE* f);

// Renames temporaryPath over path (same folder) and syncs the folder. False on failure; path is unchanged then.
bool ReplaceFile(const std::string& temporaryPath, const std::string& path);

// Writes bytes to path through a temporary file of its own in the same folder (write, sync, rename, sync the
// folder). A failure at any step leaves the old file as it was, removes the temporary file and leaves errno
// telling why. The file gets the permission bits `mode`, less the umask unless exactMode.
bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size, unsigned mode = 0644,
                         bool exactMode = false);

// An exclusive lock on a lock file (created when missing, never through a symbolic link). Blocks until held;
// released by the destructor or when the process ends. An ownerOnly lock file can be opened by its owner only
// (mode 0600, also set on an older file of ours), so no other user can hold the lock; errno tells why a lock
// was not taken.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(const std::string& lockPath, bool ownerOnly = false);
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
