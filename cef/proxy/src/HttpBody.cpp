// Buffered reading and request bodies of the proxy.
#include "HttpBody.h"

#include <algorithm>

namespace lumeris::proxy::internal {

bool ByteReader::ReadExact(std::size_t n, std::string& out) {
  // On failure, the bytes already buffered stay in the buffer and out is left unchanged.
  while (buffer_.size() < n)
    if (!Fill()) return false;
  out.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return true;
}

std::optional<std::string> ByteReader::ReadUntil(std::string_view end, std::size_t max) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = buffer_.find(end, from);
    if (at != std::string::npos) {
      if (at > max) return std::nullopt;
      std::string text = buffer_.substr(0, at);
      buffer_.erase(0, at + end.size());
      return text;
    }
    // With no delimiter yet, a buffer longer than max plus the delimiter cannot end a line within
    // max.
    if (buffer_.size() > max + end.size()) return std::nullopt;
    // Resumes end.size()-1 bytes back, so a delimiter split across fills is still found without
    // rescanning, e.g. "ab\r" with "\r\n" resumes at 2.
    from = buffer_.size() >= end.size() ? buffer_.size() - end.size() + 1 : 0;
    if (!Fill()) return std::nullopt;
  }
}

bool TextReader::Fill() {
  if (text_.empty()) return false;
  // With step 3, "abcdefg" is handed out as "abc", "def", "g".
  const std::size_t n = step_ == 0 ? text_.size() : std::min(step_, text_.size());
  Append(text_.data(), n);
  text_.remove_prefix(n);
  return true;
}

int ReadBody(ByteReader& s, const Head& h, std::size_t maxBody, std::string& body) {
  const std::size_t encodings = h.Count("Transfer-Encoding");
  const std::size_t lengths = h.Count("Content-Length");
  if (encodings > 0) {
    // Both framings at once, or another coding: the request's end would be ambiguous.
    if (encodings > 1 || lengths > 0 || Lower(h.Get("Transfer-Encoding")) != "chunked") return 400;
    std::size_t trailer = 0;
    for (;;) {
      const std::optional<std::string> line = s.ReadLine(kMaxChunkLine);
      if (!line) return 400;
      // Chunk extensions after ';' are ignored; only the hex size before them is parsed.
      const std::string_view size = std::string_view(*line).substr(0, line->find(';'));
      if (size.empty()) return 400;
      std::size_t n = 0;
      for (char c : size) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return 400;
        // Checked before the multiply, so n never overflows: with maxBody 1024, any n above 64 is
        // refused before another digit is added.
        if (n > (maxBody >> 4)) return 413;
        n = n * 16 + static_cast<std::size_t>(digit);
      }
      // Each chunk is weighed against the room left under maxBody, so the sum of all chunks stays
      // within it.
      if (n > maxBody - body.size()) return 413;
      if (n == 0) break;
      std::string crlf;
      if (!s.ReadExact(n, body) || !s.ReadExact(2, crlf) || crlf != "\r\n") return 400;
    }
    for (;;) {
      const std::optional<std::string> line = s.ReadLine(kMaxTrailer);
      if (!line) return 400;
      if (line->empty()) return 0;
      // Trailer fields are counted with their CR LF against kMaxTrailer and then discarded.
      trailer += line->size() + 2;
      if (trailer > kMaxTrailer) return 400;
    }
  }
  // With neither framing field the request has no body.
  if (lengths == 0) return 0;
  const std::string length = h.Get("Content-Length");
  // At most 19 digits keeps stoull within unsigned long long, since 19 nines is below 2^64; signs
  // and spaces fail the digit check.
  if (lengths > 1 || length.empty() || length.size() > 19 ||
      !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 400;
  const unsigned long long n = std::stoull(length);
  if (n > maxBody) return 413;
  return s.ReadExact(static_cast<std::size_t>(n), body) ? 0 : 400;
}

}  // namespace lumeris::proxy::internal
