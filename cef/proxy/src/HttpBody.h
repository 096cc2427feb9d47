// Reading what follows a request head: a buffered byte reader over any source, and the request body (a
// Content-Length or chunked). No sockets here: a reader over a string serves tests and the fuzzer.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "HttpHead.h"

namespace lumeris::proxy::internal {

// Bytes read ahead from a source and taken from the front. Each byte is scanned once however the input is
// split between reads.
class ByteReader {
 public:
  explicit ByteReader(std::string buffered = {}) : buffer_(std::move(buffered)) {}
  virtual ~ByteReader() = default;
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // Reads up to and without the next CR LF; nullopt when no line ends within max bytes or the source ends.
  std::optional<std::string> ReadLine(std::size_t max) { return ReadUntil("\r\n", max); }
  // Reads up to and without the next empty line; nullopt when none ends within max bytes or the source ends.
  std::optional<std::string> ReadHeadText() { return ReadUntil("\r\n\r\n", kMaxHead); }
  // Appends exactly n bytes to out; false when the source ends first.
  bool ReadExact(std::size_t n, std::string& out);
  std::string& buffer() { return buffer_; }

 protected:
  // Appends more bytes of the source to the buffer; false at its end, on error or time-out.
  virtual bool Fill() = 0;
  void Append(const char* p, std::size_t n) { buffer_.append(p, n); }

 private:
  std::optional<std::string> ReadUntil(std::string_view end, std::size_t max);
  std::string buffer_;
};

// A reader over fixed text (which must outlive it), handing out at most `step` bytes per fill (0: all at once).
class TextReader final : public ByteReader {
 public:
  explicit TextReader(std::string_view text, std::size_t step = 0) : text_(text), step_(step) {}

 protected:
  bool Fill() override;

 private:
  std::string_view text_;
  std::size_t step_;
};

inline constexpr std::size_t kMaxChunkLine = 256;      // chunk size with its extensions
inline constexpr std::size_t kMaxTrailer = 16 * 1024;  // all trailer fields of one body

// Reads the body of a request with head h (Content-Length or chunked) into body; 0 when read, else the status to
// answer (400 malformed or cut short, 413 beyond maxBody).
int ReadBody(ByteReader& in, const Head& h, std::size_t maxBody, std::string& body);

}  // namespace lumeris::proxy::internal
