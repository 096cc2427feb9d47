// The process-wide delivery and clock seams, and the record time format.
#include "AnalyticsAPI/internal/Delivery.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

namespace Orvex::Analytics::internal {

namespace {

// System time comes from system_clock and the monotonic value from steady_clock; duration_cast
// truncates toward zero, so 1.9 seconds reads as 1.
class SystemClock : public IClock {
 public:
  std::int64_t SystemSeconds() override {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  }
  std::uint64_t MonotonicSeconds() override {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
  }
};

// One mutex guards both seams; each pointer stays null until the first Get or Set call fills it,
// so nothing is built before it is used.
struct Seams {
  std::mutex mutex;
  std::shared_ptr<IDelivery> delivery;
  std::shared_ptr<IClock> clock;
};

// Never destroyed: events may be sent while static objects are torn down.
Seams& seams() {
  static Seams* s = new Seams();
  return *s;
}

}  // namespace

// Returns a copy of the shared pointer, so a send that took it keeps that delivery alive even if
// SetDelivery replaces it meanwhile.
std::shared_ptr<IDelivery> GetDelivery() {
  Seams& s = seams();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.delivery) s.delivery = DefaultDelivery();
  return s.delivery;
}

std::shared_ptr<IDelivery> SetDelivery(std::shared_ptr<IDelivery> delivery) {
  if (!delivery) delivery = DefaultDelivery();
  Seams& s = seams();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Filling the default first means the returned previous delivery is never null: the first
  // SetDelivery(recorder) returns the default delivery.
  if (!s.delivery) s.delivery = DefaultDelivery();
  std::swap(s.delivery, delivery);
  return delivery;
}

std::shared_ptr<IClock> GetClock() {
  Seams& s = seams();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.clock) s.clock = std::make_shared<SystemClock>();
  return s.clock;
}

std::shared_ptr<IClock> SetClock(std::shared_ptr<IClock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  Seams& s = seams();
  std::lock_guard<std::mutex> lock(s.mutex);
  // As in SetDelivery, the returned previous clock is never null.
  if (!s.clock) s.clock = std::make_shared<SystemClock>();
  std::swap(s.clock, clock);
  return clock;
}

bool FormatRecordTime(std::int64_t seconds, std::wstring& out) {
  if (seconds < 0) return false;
  const std::time_t t = static_cast<std::time_t>(seconds);
  // Refuses counts that do not survive the round trip through time_t.
  if (static_cast<std::int64_t>(t) != seconds) return false;
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return false;
  if (tm.tm_sec < 0 || tm.tm_sec > 60 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_hour < 0 || tm.tm_hour > 23 ||
      tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_year < 70) {
    return false;
  }
  char buffer[50];
  // %T is %H:%M:%S, so 0 seconds gives "1970-01-01 00:00:00Z"; strftime returns 0 when the text
  // does not fit, and that is refused.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %TZ", &tm);
  if (n == 0) return false;
  out.assign(buffer, buffer + n);  // ASCII only
  return true;
}

}  // namespace Orvex::Analytics::internal
