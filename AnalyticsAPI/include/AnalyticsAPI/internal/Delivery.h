// The two seams of sending: where a stamped event goes (the delivery layer) and the clock that stamps it.
// Both are process-wide and may be replaced at any time; sends running on other threads keep the instance
// they already took. Every function here is safe for concurrent use without external synchronisation.
#pragma once
#include <cstdint>
#include <memory>

#include "AnalyticsAPI/internal/Tracker.h"

namespace Orvex::Analytics::internal {

// Receives the dimension map of every sent event, on the sender's thread, possibly from several threads at
// once. It may add its own dimensions to the map (the sender's event keeps them). Its failures stay inside.
class IDelivery {
 public:
  virtual ~IDelivery() = default;
  virtual void Deliver(DimensionMap& dimensions) = 0;
};

// The delivery used when none was set: the process's transports to the analytics server.
std::shared_ptr<IDelivery> DefaultDelivery();
std::shared_ptr<IDelivery> GetDelivery();
// Installs a delivery (null restores the default) and returns the one it replaces.
std::shared_ptr<IDelivery> SetDelivery(std::shared_ptr<IDelivery> delivery);

class IClock {
 public:
  virtual ~IClock() = default;
  // System time in whole seconds since 1970-01-01 UTC (negative before it).
  virtual std::int64_t SystemSeconds() = 0;
  // Whole seconds of the monotonic performance counter.
  virtual std::uint64_t MonotonicSeconds() = 0;
};

std::shared_ptr<IClock> GetClock();
// Installs a clock (null restores the system clock) and returns the one it replaces.
std::shared_ptr<IClock> SetClock(std::shared_ptr<IClock> clock);

// "%Y-%m-%d %TZ" of the UTC calendar time; false when the seconds are negative or cannot be formatted.
bool FormatRecordTime(std::int64_t seconds, std::wstring& out);

}  // namespace Orvex::Analytics::internal
