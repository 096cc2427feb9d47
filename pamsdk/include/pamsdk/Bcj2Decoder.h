// Decoder of the x86 BCJ2 filter: restores an executable from its main, call, jump and range-coder streams.
// Stateless between calls; safe on any number of threads.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Orvex::Internal {

struct Bcj2Streams {
  const std::uint8_t* data[4] = {};  // main, call, jump, range coder
  std::size_t size[4] = {};
};

enum class Bcj2Result {
  Ok,             // the output is full and the range coder finished exactly
  DataError,      // a stream ran out, or the range coder's first byte is not 0
  NotFinished,    // the output is full but the range coder's code is not zero
};

// Decodes into out[0, outSize) with the instruction pointer starting at 0. The output is written up to the
// point of failure.
Bcj2Result Bcj2Decode(const Bcj2Streams& in, std::uint8_t* out, std::size_t outSize);

}  // namespace Orvex::Internal
