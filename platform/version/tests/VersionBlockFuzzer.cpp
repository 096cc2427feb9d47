// Fuzz target: an arbitrary file image through the note finder, and arbitrary bytes as a version block.
#include <cstring>

#include "platform/VersionBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto readAt = [&](std::uint64_t off, void* buf, std::size_t n) {
    if (off > size || n > size - off) return false;
    std::memcpy(buf, data + off, n);
    return true;
  };
  if (auto block = plat::FindVersionNote(size, readAt)) {
    (void)plat::VerQueryString(*block, L"\\StringFileInfo\\040904B0\\FileVersion");
  }
  std::span<const std::uint8_t> bytes(data, size);
  std::span<const std::uint8_t> v;
  (void)plat::VerQueryValueW(bytes, L"\\VarFileInfo\\Translation", v);
  (void)plat::VerQueryString(bytes, L"\\StringFileInfo\\040904B0\\ProductVersion");
  return 0;
}
