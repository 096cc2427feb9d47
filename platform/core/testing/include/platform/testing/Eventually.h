// Test support: polls a condition until it holds or the time limit passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace plat::testing {

// True as soon as condition() holds; false when it still did not after limit.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace plat::testing
