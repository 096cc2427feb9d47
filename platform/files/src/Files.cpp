// rename/fsync based replacement and flock based locks.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace plat {
// Cuts at the last "/": "/a/b" gives "/a", "/a" gives "/", "a" gives "." and "a/" gives "a".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// Reads until the end of a stream that cannot be read at an offset.
std::optional<std::string> ReadStream(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB chunks until read returns 0; an interrupted read is retried, and any other
    // error leaves errno for the caller.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> ReadWholeFile(int fd) {
  std::string out;
  // Read straight into room for the size the file has now; it may still grow or shrink while it is read.
  struct stat st {};
  // 64 KiB is the room for an empty file, or for one whose size fstat cannot give, such as a pipe.
  std::size_t room = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    room = static_cast<std::size_t>(st.st_size) + 1;  // one more byte finds the end without a second call
  off_t offset = 0;
  for (;;) {
    const std::size_t have = static_cast<std::size_t>(offset);
    // The string grows only when full, and then by at least 64 KiB. A 10-byte file gets 11 bytes
    // of room: the first pread returns 10, and the second asks for the one spare byte at offset 10
    // and gets 0.
    if (out.size() < have + 1) out.resize(have == 0 ? room : std::max(have + 65536, room));
    const ssize_t n = ::pread(fd, out.data() + have, out.size() - have, offset);
    if (n < 0 && errno == EINTR) continue;
    // Checked only at offset 0, before any bytes are held; ReadStream then reads from the stream's
    // current position.
    if (n < 0 && errno == ESPIPE && offset == 0) return ReadStream(fd);  // a pipe or socket has no position
    if (n < 0) return std::nullopt;
    if (n == 0) {
      out.resize(have);
      return out;
    }
    offset += n;
  }
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto bytes = ReadWholeFile(fd);
  // close may overwrite errno, so the read's errno is kept across it.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return bytes;
}

int OpenRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    error = errno;
  }
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

std::optional<std::string> ReadRegularFile(const std::string& path) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes = ReadWholeFile(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return bytes;
}

int RemoveNoFollow(const std::string& path) {
  if (path.empty() || path[0] != '/') return EINVAL;
  std::vector<std::string> parts;
  // Splits on "/" and skips empty parts, so "/a//b/" gives a and b; any "." or ".." refuses the
  // whole path.
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (part == "." || part == "..") return EINVAL;
    if (!part.empty()) parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty()) return EINVAL;
  // Each folder is opened relative to the one before it with O_NOFOLLOW, so a symbolic link among
  // the folders stops the walk instead of being followed. The last part is left for removal.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  int error = 0;
  for (std::size_t i = 0; i + 1 < parts.size() && error == 0; ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      error = errno;
      break;
    }
    struct stat st {};
    // On failure the new descriptor still replaces dir, so the single close below releases it.
    if (::fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) error = ELOOP;  // a link opened as itself
    ::close(dir);
    dir = next;
  }
  if (error == 0) {
    struct stat st {};
    // The last part is examined without following it. A link to a folder counts as a link and is
    // unlinked with plain flags; only a real folder takes AT_REMOVEDIR.
    if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      error = errno;
    else if (::unlinkat(dir, parts.back().c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
      error = errno;
  }
  ::close(dir);
  return error;
}

namespace {
// Syncs the folder that holds path so that a rename into it reaches the disk; a folder that cannot
// be opened or synced is passed over.
void SyncFolder(const std::string& path) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
}  // namespace

bool SyncStream(FILE* f) {
  if (f == nullptr) return false;
  // ferror also catches a write that failed in an earlier buffered flush, even when this fflush
  // succeeds.
  if (std::fflush(f) != 0 || std::ferror(f) != 0) return false;
  return ::fsync(::fileno(f)) == 0;
}

bool ReplaceFile(const std::string& temporaryPath, const std::string& path) {
  if (::rename(temporaryPath.c_str(), path.c_str()) != 0) return false;
  // The folder sync's result is not reported, so true means the rename happened.
  SyncFolder(path);
  return true;
}

bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size, unsigned mode,
                         bool exactMode) {
  // A temporary name of its own per call: threads of one process may write the same file at once.
  static std::atomic<unsigned> counter{0};
  // For example "cfg.json.tmp.4242.7" for the eighth call in process 4242: the pid keeps processes
  // apart, the counter keeps threads apart.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  // O_EXCL refuses a leftover file or a link at the temporary name rather than writing through it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  int error = 0;
  // The mode given to open is reduced by the umask; fchmod sets it exactly.
  if (exactMode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
  while (done < size && error == 0) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write returning 0 would otherwise loop forever, so it counts as EIO.
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // close can report a write error of its own, so it is checked before the rename makes the file
  // visible.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && !ReplaceFile(tmp, path)) error = errno;
  if (error == 0) return true;
  ::unlink(tmp.c_str());
  errno = error;
  return false;
}

FileLock::FileLock(const std::string& lockPath, bool ownerOnly) {
  // The creation mode applies only when the file is new.
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, ownerOnly ? 0600 : 0644);
  if (fd_ < 0) return;
  int error = 0;
  struct stat st {};
  if (ownerOnly) {
    if (::fstat(fd_, &st) != 0) {
      error = errno;
    } else if (!S_ISREG(st.st_mode)) {
      error = EINVAL;
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd_, 0600) != 0) {
      error = errno;  // not ours to restrict
    }
  }
  // flock waits while another process holds the lock; only EINTR retries, and any other error ends
  // the attempt.
  while (error == 0 && ::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) error = errno;
  }
  // The object is left holding no descriptor, so held() is false; errno is restored after close.
  if (error != 0) {
    ::close(fd_);
    fd_ = -1;
    errno = error;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// The source gives up its descriptor so that only one object closes it.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Closing the current descriptor releases its lock before other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

}  // namespace plat
