// The in-memory stream reader.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cef/cef_stream.h"

namespace {

class BytesReader final : public CefStreamReader {
 public:
  // The bytes are copied into the reader's own vector at construction.
  BytesReader(const void* data, std::size_t size)
      : bytes_(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size) {}

  // Works like fread and returns whole items only. A trailing partial item is neither read nor
  // consumed: with 10 bytes left, size 4 and n 5, it copies 8 bytes, returns 2 and leaves 2 bytes.
  std::size_t Read(void* ptr, std::size_t size, std::size_t n) override {
    if (size == 0 || n == 0 || ptr == nullptr) return 0;
    const std::size_t left = bytes_.size() - pos_;
    const std::size_t items = std::min(n, left / size);
    if (items == 0) return 0;
    std::memcpy(ptr, bytes_.data() + pos_, items * size);
    pos_ += items * size;
    return items;
  }

  // Returns 0 on success and -1 on a bad whence or target. A failed seek leaves the position
  // unchanged.
  int Seek(std::int64_t offset, int whence) override {
    std::int64_t base = 0;
    switch (whence) {
      case SEEK_SET:
        base = 0;
        break;
      case SEEK_CUR:
        base = static_cast<std::int64_t>(pos_);
        break;
      case SEEK_END:
        base = static_cast<std::int64_t>(bytes_.size());
        break;
      default:
        return -1;
    }
    const std::int64_t target = base + offset;
    // Seeking exactly to the end is allowed; seeking before the start or past the end is not.
    if (target < 0 || target > static_cast<std::int64_t>(bytes_.size())) return -1;
    pos_ = static_cast<std::size_t>(target);
    return 0;
  }

  std::int64_t Tell() override { return static_cast<std::int64_t>(pos_); }
  // Reports 1 once the position reaches the end.
  int Eof() override { return pos_ >= bytes_.size() ? 1 : 0; }
  bool MayBlock() override { return false; }

 private:
  std::vector<unsigned char> bytes_;
  std::size_t pos_ = 0;
  IMPLEMENT_REFCOUNTING(BytesReader);
};

}  // namespace

CefRefPtr<CefStreamReader> CefStreamReader::CreateForData(const void* data, std::size_t size) {
  // A null pointer with a non-zero size is refused.
  if (data == nullptr && size != 0) return nullptr;
  // Empty data, null included, gives a reader over nothing; "" is passed so the copy never starts
  // from a null pointer.
  if (size == 0) return CefRefPtr<CefStreamReader>(new BytesReader("", 0));
  return CefRefPtr<CefStreamReader>(new BytesReader(data, size));
}
