// The interface every module implements; a module host drives it in this order:
// construct, baseInitialize (BaseModule), initialize, start, stop, uninitialize, destroy.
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
