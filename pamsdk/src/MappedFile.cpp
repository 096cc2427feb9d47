// Orvex::MappedFile: one read of a whole file into private memory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "pamsdk/PAMLoaders.h"
#include "platform/FileApi.h"
#include "platform/Files.h"

namespace Orvex {

MappedFile::~MappedFile() = default;

void MappedFile::close() {
  data_.reset();
  size_ = 0;
}

std::unique_ptr<BYTE[]> MappedFile::release() {
  size_ = 0;
  return std::move(data_);
}

bool MappedFile::open(const std::wstring& path) {
  close();
  const auto narrow = plat::NativePath(path);
  if (!narrow) return false;
  const int fd = plat::OpenRegularFile(*narrow);
  if (fd < 0) return false;
  // The size of the opened file, not of whatever the path names by now.
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size != 0 && size <= kMaxSize) {
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[size]);
    // A short read means the file shrank while it was read; bytes appended meanwhile are not part of it.
    std::uint64_t done = 0;
    while (data && done < size) {
      const ssize_t n = ::pread(fd, data.get() + done, static_cast<std::size_t>(size - done), static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    if (data && done == size) {
      data_ = std::move(data);
      size_ = size;
    }
  }
  ::close(fd);
  return data_ != nullptr;
}

}  // namespace Orvex
