// Orvex::MappedFile: one read of a whole file into private memory.
#include <cstdio>
#include <new>

#include "pamsdk/PAMLoaders.h"
#include "platform/FileApi.h"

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
  std::FILE* f = std::fopen(narrow->c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = false;
  // The size of the opened file, not of whatever the path names by now.
  long long end = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
  const std::uint64_t size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  if (size != 0 && size <= kMaxSize && std::fseek(f, 0, SEEK_SET) == 0) {
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[size]);
    // A short read means the file shrank while it was read; bytes appended meanwhile are not part of it.
    if (data && std::fread(data.get(), 1, size, f) == size) {
      data_ = std::move(data);
      size_ = size;
      ok = true;
    }
  }
  std::fclose(f);
  return ok;
}

}  // namespace Orvex
