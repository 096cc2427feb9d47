// Orvex::internal::PerfTimer: measures the time of the scope that made it and writes one level-1 line
//   "M12NPerfTimer|<name>|<start ms>|<end ms>|<elapsed ms>"
// when stopped (explicitly or by the destructor, once). Times are milliseconds of the monotonic clock.
// A timer belongs to the scope that made it.
// Threads: a timer is used only on the thread that made it; setClockForTesting is for single-threaded tests.
#pragma once
#include <cstdint>
#include <string>

namespace Orvex::internal {

class PerfTimer {
 public:
  using Clock = std::uint64_t (*)();

  explicit PerfTimer(const std::wstring& name);
  PerfTimer(const PerfTimer&) = delete;
  PerfTimer& operator=(const PerfTimer&) = delete;
  ~PerfTimer();

  void stop();

  // The clock in milliseconds; tests may replace it (null restores the monotonic clock). Not thread-safe.
  static void setClockForTesting(Clock clock);

 private:
  std::uint64_t startMs;
  std::wstring name;
  bool stopped = false;
};

}  // namespace Orvex::internal
