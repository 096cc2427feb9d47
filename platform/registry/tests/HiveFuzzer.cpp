// Feeds arbitrary bytes to the hive file parser and writes back what it accepts.
#include <cstddef>
#include <cstdint>

#include "Hive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plat::reg::Hive hive;
  if (plat::reg::ParseHive(data, size, hive)) {
    const auto bytes = plat::reg::SerializeHive(hive);
    plat::reg::Hive again;
    if (!plat::reg::ParseHive(bytes.data(), bytes.size(), again)) __builtin_trap();
  }
  return 0;
}
