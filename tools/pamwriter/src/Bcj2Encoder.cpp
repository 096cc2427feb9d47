// BCJ2 encoding for the writer: every call (E8), jump (E9) and conditional jump (0F 8x) with four bytes behind
// it is converted (its relative target stored big-endian and absolute in the call or jump stream); one
// range-coded bit per candidate tells the decoder which were converted.
#include "pamwriter/PAMWriter.h"

namespace pamwriter {

namespace {

class RangeEncoder {
 public:
  explicit RangeEncoder(Bytes& out) : out_(out) {}
  void Encode(std::uint16_t& prob, int bit) {
    const std::uint32_t bound = (range_ >> 11) * prob;
    if (bit == 0) {
      range_ = bound;
      prob = static_cast<std::uint16_t>(prob + ((2048 - prob) >> 5));
    } else {
      low_ += bound;
      range_ -= bound;
      prob = static_cast<std::uint16_t>(prob - (prob >> 5));
    }
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      ShiftLow();
    }
  }
  void Flush() {
    for (int i = 0; i < 5; ++i) ShiftLow();
  }

 private:
  void ShiftLow() {
    if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const auto carry = static_cast<std::uint8_t>(low_ >> 32);
      std::uint8_t temp = cache_;
      do {
        out_.push_back(static_cast<std::uint8_t>(temp + carry));
        temp = 0xFF;
      } while (--cacheSize_ != 0);
      cache_ = static_cast<std::uint8_t>(low_ >> 24);
    }
    ++cacheSize_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  Bytes& out_;
  std::uint64_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint8_t cache_ = 0;
  std::uint64_t cacheSize_ = 1;
};

bool IsCandidate(std::uint8_t prev, std::uint8_t b) {
  return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
}

void AddBigEndian(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::array<Bytes, 4> Bcj2Encode(const Bytes& in) {
  std::array<Bytes, 4> s;
  std::uint16_t probs[258];
  for (auto& p : probs) p = 1024;
  RangeEncoder rc(s[3]);
  std::uint8_t prev = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i++];
    s[0].push_back(b);
    if (!IsCandidate(prev, b)) {
      prev = b;
      continue;
    }
    if (i == in.size()) break;  // a candidate in the last byte carries no bit
    std::uint16_t& prob = b == 0xE8 ? probs[prev] : (b == 0xE9 ? probs[256] : probs[257]);
    if (in.size() - i < 4) {
      rc.Encode(prob, 0);
      prev = b;
      continue;
    }
    rc.Encode(prob, 1);
    const std::uint32_t relative = static_cast<std::uint32_t>(in[i]) | (static_cast<std::uint32_t>(in[i + 1]) << 8) |
                                   (static_cast<std::uint32_t>(in[i + 2]) << 16) |
                                   (static_cast<std::uint32_t>(in[i + 3]) << 24);
    AddBigEndian(b == 0xE8 ? s[1] : s[2], relative + static_cast<std::uint32_t>(i + 4));
    prev = in[i + 3];
    i += 4;
  }
  rc.Flush();
  return s;
}

}  // namespace pamwriter
