// Scope timer over the monotonic clock.
#include "modulesdk/performance/PerfTimer.h"

#include <chrono>

#include "logging/Logging.h"

namespace Orvex::internal {
namespace {

std::uint64_t MonotonicMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Every timer reads this clock, both when it starts and when it stops.
PerfTimer::Clock gClock = &MonotonicMs;

}  // namespace

PerfTimer::PerfTimer(const std::wstring& timerName) : startMs(gClock()), name(timerName) {}

PerfTimer::~PerfTimer() { stop(); }

void PerfTimer::stop() {
  // stopped makes stop run once, so an explicit stop followed by the destructor logs only a single
  // line.
  if (stopped) return;
  const std::uint64_t endMs = gClock();
  // The difference is taken in signed arithmetic, so a test clock that goes backwards logs a
  // negative value.
  ETW_LOG(1, L"PerfTimer", L"Orvex::internal::PerfTimer::stop", L"M12NPerfTimer|%ls|%lld|%lld|%lld", name,
          static_cast<long long>(startMs), static_cast<long long>(endMs),
          static_cast<long long>(endMs) - static_cast<long long>(startMs));
  stopped = true;
}

// A null clock restores the monotonic one. The swap also affects timers already running, because
// stop reads gClock.
void PerfTimer::setClockForTesting(Clock clock) { gClock = clock != nullptr ? clock : &MonotonicMs; }

}  // namespace Orvex::internal
