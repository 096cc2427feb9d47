// The interface every module implements; a module host drives it in this order:
// construct, baseInitialize (BaseModule), initialize, start, stop, uninitialize, destroy.
// Threads: the host calls these operations one after another from one thread at a time; what a module does on
// its own threads in between is its own affair.
#pragma once
#include <cstdint>

namespace Orvex {

class Module {
 public:
  virtual ~Module() = default;
  virtual std::uint32_t initialize() = 0;
  virtual std::uint32_t start() = 0;
  virtual std::uint32_t stop() = 0;
  virtual std::uint32_t uninitialize() = 0;
};

}  // namespace Orvex
