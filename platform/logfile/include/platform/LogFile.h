// Files that several threads and processes append to (CreateFileW for log files): opened for append only, never
// through a symbolic link, so that each write lands at the current end, whoever wrote last.
// One object serves one thread; several objects on one file are fine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/WinTypes.h"

namespace plat {

// What a path names, its last component not followed.
struct LogFileEntry {
  bool regular = false;  // a regular file, not a symbolic link, folder or device
  std::uint64_t size = 0;
  std::uint64_t device = 0, inode = 0;
  std::int64_t modified = 0, changed = 0;  // time stamps, ns since 1970
  bool operator==(const LogFileEntry&) const = default;
};

class LogFile {
 public:
  enum class Mode {
    OpenExisting,  // fails with ERROR_FILE_NOT_FOUND when missing
    CreateAlways,  // created, or emptied when it exists
  };

  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens the file ("\" separates) for appending. 0 or a Win32 error; a symbolic link in the last place of
  // the path is refused (ERROR_CANT_RESOLVE_FILENAME), as is anything but a regular file (ERROR_ACCESS_DENIED).
  DWORD Open(const std::wstring& path, Mode mode);
  // The file's size in bytes; 0 when closed.
  std::uint64_t Size() const;
  // Appends all bytes in one write. 0 or a Win32 error.
  DWORD Append(const void* data, std::size_t size);
  void Close();
  bool isOpen() const { return fd_ >= 0; }
  // Whether the entry is this open file.
  bool Is(const LogFileEntry& entry) const { return fd_ >= 0 && entry.device == device_ && entry.inode == inode_; }

 private:
  int fd_ = -1;
  std::uint64_t device_ = 0, inode_ = 0;
};

// Whether a file (not a folder) is at the path; a symbolic link counts, whatever it points at.
bool LogFileExists(const std::wstring& path);
// What is at the path as the file system takes it (plat::NativePath); nothing when nothing is there or it
// cannot be examined.
std::optional<LogFileEntry> ExamineLogFile(const std::string& nativePath);
// The time now on the clock that stamps files (ns since 1970), as coarse as it: a file changed after the call
// gets stamps no earlier, to the file system's granularity (a stamp given before may be later).
std::int64_t FileClockNow();

}  // namespace plat
