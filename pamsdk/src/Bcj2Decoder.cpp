// BCJ2 decoding: bytes are copied from the main stream; after each branch candidate (E8 call, E9 jump, 0F 8x
// conditional jump) one range-coded bit says whether a 32-bit big-endian absolute target follows in the call
// (E8) or jump stream, which is written back little-endian relative to the end of the 4 bytes.
#include "pamsdk/Bcj2Decoder.h"

namespace Orvex::Internal {

namespace {

constexpr std::uint32_t kTopValue = 1u << 24;
constexpr int kProbBits = 11;
constexpr int kMoveBits = 5;

class RangeDecoder {
 public:
  RangeDecoder(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  bool Init() {
    if (end_ - p_ < 5 || *p_ != 0) return false;
    ++p_;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | *p_++;
    return true;
  }
  // Normalizes before each bit, so that no byte is read that the last bit does not need.
  bool Decode(std::uint16_t& prob, int& bit) {
    if (range_ < kTopValue) {
      if (p_ == end_) return false;
      range_ <<= 8;
      code_ = (code_ << 8) | *p_++;
    }
    const std::uint32_t bound = (range_ >> kProbBits) * prob;
    if (code_ < bound) {
      range_ = bound;
      prob = static_cast<std::uint16_t>(prob + (((1u << kProbBits) - prob) >> kMoveBits));
      bit = 0;
    } else {
      range_ -= bound;
      code_ -= bound;
      prob = static_cast<std::uint16_t>(prob - (prob >> kMoveBits));
      bit = 1;
    }
    return true;
  }
  bool Finished() const { return code_ == 0; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint32_t code_ = 0;
};

bool IsCandidate(std::uint8_t prev, std::uint8_t b) {
  return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
}

}  // namespace

Bcj2Result Bcj2Decode(const Bcj2Streams& in, std::uint8_t* out, std::size_t outSize) {
  std::uint16_t probs[258];
  for (auto& p : probs) p = 1u << (kProbBits - 1);
  RangeDecoder rc(in.data[3], in.size[3]);
  if (!rc.Init()) return Bcj2Result::DataError;

  std::size_t mainPos = 0, callPos = 0, jumpPos = 0, outPos = 0;
  std::uint8_t prev = 0;
  while (outPos < outSize) {
    if (mainPos == in.size[0]) return Bcj2Result::DataError;
    const std::uint8_t b = in.data[0][mainPos++];
    out[outPos++] = b;
    if (!IsCandidate(prev, b)) {
      prev = b;
      continue;
    }
    if (outPos == outSize) break;  // a candidate in the last byte carries no bit
    std::uint16_t& prob = b == 0xE8 ? probs[prev] : (b == 0xE9 ? probs[256] : probs[257]);
    int bit = 0;
    if (!rc.Decode(prob, bit)) return Bcj2Result::DataError;
    if (bit == 0) {
      prev = b;
      continue;
    }
    const std::uint8_t* src;
    if (b == 0xE8) {
      if (in.size[1] - callPos < 4) return Bcj2Result::DataError;
      src = in.data[1] + callPos;
      callPos += 4;
    } else {
      if (in.size[2] - jumpPos < 4) return Bcj2Result::DataError;
      src = in.data[2] + jumpPos;
      jumpPos += 4;
    }
    const std::uint32_t absolute = (static_cast<std::uint32_t>(src[0]) << 24) |
                                   (static_cast<std::uint32_t>(src[1]) << 16) |
                                   (static_cast<std::uint32_t>(src[2]) << 8) | src[3];
    const std::uint32_t relative = absolute - static_cast<std::uint32_t>(outPos + 4);
    for (int i = 0; i < 4 && outPos < outSize; ++i) out[outPos++] = static_cast<std::uint8_t>(relative >> (8 * i));
    prev = static_cast<std::uint8_t>(relative >> 24);
  }
  return rc.Finished() ? Bcj2Result::Ok : Bcj2Result::NotFinished;
}

}  // namespace Orvex::Internal
