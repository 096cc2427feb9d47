// What the bus's two benchmarks share: the payload, arrival counting and per-message timing.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "korrit/Korrit.h"

namespace korrit::bench {

using Clock = std::chrono::steady_clock;

// A typical window request.
inline const std::string kPayload8 =
    "{\"windowId\":\"6f1d2c3e-8a4b-4c5d-9e6f-7a8b9c0d1e2f\",\"url\":\"https://resources/index.html\","
    "\"height\":600,\"width\":800,\"center\":true,\"title\":\"Lumeris\"}";
inline const std::u16string kPayload(kPayload8.begin(), kPayload8.end());

// Messages a throughput iteration sends.
constexpr int kBatch = 1000;

// Counts arrivals; the benchmark thread waits for a given count, blocked as a program's thread waiting for an
// answer would be (an atomic's wait would first spin and yield, taking turns from the bus's threads).
struct Arrivals {
  std::atomic<std::uint64_t> count{0};
  std::mutex mutex;
  std::condition_variable arrived;
  void arrive() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      count.fetch_add(1, std::memory_order_release);
    }
    arrived.notify_one();
  }
  void waitFor(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait(lock, [&] { return count.load(std::memory_order_acquire) >= n; });
  }
};

// Bus callbacks whose context is an Arrivals.
inline std::uint32_t CountDelivery(void* context, const KorritHeader*, const char16_t*, const char16_t*,
                                   const char16_t* payload) {
  benchmark::DoNotOptimize(payload);
  static_cast<Arrivals*>(context)->arrive();
  return 0;
}
inline std::uint32_t CountReply(void* context, std::uint64_t, const KorritHeader*, const char16_t*, const char16_t*,
                                const char16_t*, std::uint32_t) {
  static_cast<Arrivals*>(context)->arrive();
  return 0;
}

inline void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Times each iteration from send(n), n counting the iterations, to the arrival it causes and reports the
// percentiles in microseconds.
template <class Send>
void TimeEach(benchmark::State& state, Arrivals& arrivals, Send send) {
  std::vector<double> micros;
  std::uint64_t n = arrivals.count.load();
  for (auto _ : state) {
    const auto start = Clock::now();
    send(n);
    arrivals.waitFor(++n);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
}

}  // namespace korrit::bench
