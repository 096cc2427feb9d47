// O_APPEND and O_NOFOLLOW files.
#include "platform/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>

#include "platform/FileApi.h"
#include "platform/Win32Error.h"

namespace plat {

LogFile::~LogFile() { Close(); }

DWORD LogFile::Open(const std::wstring& path, Mode mode) {
  Close();
  const auto native = NativePath(path);
  if (!native || native->empty()) return ERROR_BAD_PATHNAME;
  // O_NONBLOCK keeps the open from waiting on a FIFO with no reader; the fstat check below then
  // rejects anything that is not a regular file. O_NOFOLLOW makes a symbolic link in the last
  // component fail instead of being followed.
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (mode == Mode::CreateAlways) flags |= O_CREAT | O_TRUNC;
  // The mode 0644 applies only when O_CREAT creates the file, and the process umask still reduces
  // it.
  const int fd = ::open(native->c_str(), flags, 0644);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  struct stat st {};
  // The open succeeded, but the descriptor is closed again if it is not a regular file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);  // blocking writes from here on
  fd_ = fd;
  // The device and inode are recorded so that Is can later recognize this file under any name.
  device_ = static_cast<std::uint64_t>(st.st_dev);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  return 0;
}

std::uint64_t LogFile::Size() const {
  struct stat st {};
  // fstat on the descriptor sees appends made by other objects and processes, not just this one.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

DWORD LogFile::Append(const void* data, std::size_t size) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  // Loops until every byte is out: a short write continues from where it stopped, and a signal
  // interruption (EINTR) is retried.
  while (done < size) {
    const ssize_t n = ::write(fd_, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Win32ErrorFromErrno(errno);
    // A write of zero bytes is an error, so the loop cannot spin forever.
    if (n == 0) return ERROR_CANTWRITE;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void LogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting fd_ to -1 is what makes isOpen, Is, Append and Size treat the object as closed.
  fd_ = -1;
}

bool LogFileExists(const std::wstring& path) {
  const auto native = NativePath(path);
  struct stat st {};
  // lstat examines a symbolic link itself, so a link counts as present even when nothing is at its
  // target.
  return native && ::lstat(native->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<LogFileEntry> ExamineLogFile(const std::string& nativePath) {
  struct stat st {};
  if (nativePath.empty() || ::lstat(nativePath.c_str(), &st) != 0) return std::nullopt;
  // For example, 2 s and 5 ns give 2000000005 ns.
  auto ns = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return LogFileEntry{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino), ns(st.st_mtim), ns(st.st_ctim)};
}

std::int64_t FileClockNow() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace plat
