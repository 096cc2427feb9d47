// CefStreamReader: a readable, seekable stream of bytes; the body of a resource answer.
// One reader is read by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cef/cef_base.h"

class CefStreamReader : public virtual CefBase {
 public:
  // A reader over a copy of `size` bytes at `data`. Zero bytes (data may then be null) give a valid, empty
  // reader; null data with a non-zero size gives null.
  static CefRefPtr<CefStreamReader> CreateForData(const void* data, std::size_t size);

  // Reads up to n items of `size` bytes; returns the number of whole items read.
  virtual std::size_t Read(void* ptr, std::size_t size, std::size_t n) = 0;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END. 0 on success, -1 when the position would leave [0, length].
  virtual int Seek(std::int64_t offset, int whence) = 0;
  virtual std::int64_t Tell() = 0;
  // Non-zero at the end of the stream.
  virtual int Eof() = 0;
  virtual bool MayBlock() = 0;
};
