// The analytics recorder, the settable clock and the "was sent" check.
#include "AnalyticsAPI/testing/EventRecorder.h"

#include <algorithm>
#include <atomic>

#include "platform/Mutex.h"
#include "platform/Text.h"

namespace Orvex::Analytics::testing {

namespace {

// The dimension that holds an event's name; the name filters in Events(name), WasSent and NotSent
// all look up this key.
constexpr const wchar_t* kName = L"UniqueIdentifier";

// Failure texts are built as narrow strings, so every dimension name and value goes through this
// conversion before it is joined into a message.
std::string Utf8(const std::wstring& s) { return plat::WideToUtf8Lossy(s); }

// A missing dimension reads as an empty string, so a name lookup on an event without the name
// dimension only matches an empty name.
std::wstring ValueOf(const DimensionMap& event, const std::wstring& name) {
  auto it = event.find(name);
  return it == event.end() ? std::wstring() : it->second;
}

// These are the dimensions the library adds on send (private names and the tracker type), so an
// expectation lists only what the caller supplied.
bool IsStamped(const std::wstring& name) {
  return internal::IsPrivateDimension(name) || name == internal::kTrackerTypeDimension;
}

// Empty when the event matches; otherwise the first difference.
std::string Mismatch(const DimensionMap& event, const Dimensions& expected) {
  // First pass: every expected pair must be present with an equal value. If a name is listed twice
  // with different values, no event can pass.
  for (const auto& [name, value] : expected) {
    auto it = event.find(name);
    if (it == event.end()) return "no \"" + Utf8(name) + "\"";
    if (it->second != value)
      return "\"" + Utf8(name) + "\" is \"" + Utf8(it->second) + "\", expected \"" + Utf8(value) + "\"";
  }
  // Second pass: any remaining dimension that is neither stamped nor named in the expectation
  // fails the match, so the match is exact. For example, expecting {Trigger=p} against an event
  // that also has Hit.Result=x yields: unexpected "Hit.Result" = "x".
  for (const auto& entry : event) {
    const std::wstring& name = entry.first;
    if (IsStamped(name)) continue;
    const bool wanted = std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == name; });
    if (!wanted) return "unexpected \"" + Utf8(name) + "\" = \"" + Utf8(entry.second) + "\"";
  }
  return {};
}

}  // namespace

// Installed as the process's delivery. Each delivered map is copied into events under the lock, so
// sends from several threads are all kept.
class ScopedEventRecorder::Recorder : public internal::IDelivery {
 public:
  void Deliver(DimensionMap& dimensions) override {
    plat::MutexLock lock(mutex);
    events.push_back(dimensions);
  }
  // Mutable so that the const readers of the recorder can take the lock.
  mutable plat::Mutex mutex;
  std::vector<DimensionMap> events GUARDED_BY(mutex);
};

// Installs the recorder and keeps the delivery it replaced, which the destructor puts back.
// Recorders therefore nest, and the innermost one receives the sends.
ScopedEventRecorder::ScopedEventRecorder()
    : recorder_(std::make_shared<Recorder>()), previous_(internal::SetDelivery(recorder_)) {}

// After this scope, sends go to whatever delivery was installed before.
ScopedEventRecorder::~ScopedEventRecorder() { internal::SetDelivery(previous_); }

// Returns a copy taken under the lock, so callers iterate without holding it and later sends do
// not change what they see.
std::vector<DimensionMap> ScopedEventRecorder::Events() const {
  plat::MutexLock lock(recorder_->mutex);
  return recorder_->events;
}

std::vector<DimensionMap> ScopedEventRecorder::Events(const std::wstring& name) const {
  std::vector<DimensionMap> out;
  // Moving is fine because each element belongs to the temporary snapshot returned by Events().
  for (auto& e : Events())
    if (ValueOf(e, kName) == name) out.push_back(std::move(e));
  return out;
}

// Each count takes a fresh snapshot, so two calls can differ if sends happen in between.
std::size_t ScopedEventRecorder::Count() const { return Events().size(); }

std::size_t ScopedEventRecorder::Count(const std::wstring& name) const { return Events(name).size(); }

// Drops what was recorded; the recorder stays installed.
void ScopedEventRecorder::Clear() {
  plat::MutexLock lock(recorder_->mutex);
  recorder_->events.clear();
}

::testing::AssertionResult ScopedEventRecorder::WasSent(const std::wstring& name, const std::wstring& category,
                                                       const std::wstring& action, const Dimensions& extra) const {
  // Interactive and UserInitiated must both be "false", so an event sent without those settings
  // fails the check. The caller's extras are appended after the fixed five.
  Dimensions expected = {{kName, name},
                         {L"Event.Category", category},
                         {L"Event.Action", action},
                         {L"Interactive", L"false"},
                         {L"UserInitiated", L"false"}};
  expected.insert(expected.end(), extra.begin(), extra.end());
  // One snapshot, so the search and the failure report describe the same events.
  const std::vector<DimensionMap> all = Events();
  std::string why;
  // Events with other names are skipped. The first same-named event that matches exactly succeeds;
  // each one that does not adds its description and first difference to `why`.
  for (const auto& e : all) {
    if (ValueOf(e, kName) != name) continue;
    const std::string m = Mismatch(e, expected);
    if (m.empty()) return ::testing::AssertionSuccess();
    why += "\n  " + Describe(e) + "\n    " + m;
  }
  auto failure = ::testing::AssertionFailure() << "event \"" << Utf8(name) << "\" was not sent as expected";
  // An empty `why` means no event had the name, so the report lists every event sent instead of
  // the near misses.
  if (why.empty()) {
    failure << "; no event of that name among " << all.size() << " sent";
    for (const auto& e : all) failure << "\n  " << Describe(e);
  } else {
    failure << "; sent with that name:" << why;
  }
  return failure;
}

::testing::AssertionResult ScopedEventRecorder::WasSent(const EventDefinition& event, const Dimensions& extra) const {
  // The category comes from kEventCategory, not from the definition.
  return WasSent(event.name, kEventCategory, event.action, extra);
}

::testing::AssertionResult ScopedEventRecorder::NotSent(const std::wstring& name) const {
  const auto sent = Events(name);
  // Succeeds only when no recorded event carries the name; otherwise each such event is listed.
  if (sent.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "event \"" << Utf8(name) << "\" was sent " << sent.size()
                                               << " time(s):";
  for (const auto& e : sent) failure << "\n  " << Describe(e);
  return failure;
}

::testing::AssertionResult ScopedEventRecorder::NotSent(const EventDefinition& event) const {
  return NotSent(event.name);
}

// Both readings are atomic, so Set on the test thread does not race with reads made during a send
// on another thread.
class ScopedClock::Clock : public internal::IClock {
 public:
  std::int64_t SystemSeconds() override { return system.load(); }
  std::uint64_t MonotonicSeconds() override { return monotonic.load(); }
  std::atomic<std::int64_t> system{0};
  std::atomic<std::uint64_t> monotonic{0};
};

ScopedClock::ScopedClock(std::int64_t systemSeconds, std::uint64_t monotonicSeconds)
    : clock_(std::make_shared<Clock>()) {
  // The values are set before the clock is installed, so no reader ever sees the default zeros.
  Set(systemSeconds, monotonicSeconds);
  previous_ = internal::SetClock(clock_);
}

ScopedClock::~ScopedClock() { internal::SetClock(previous_); }

// These are two separate stores, so a reader in between can see the new system time with the old
// monotonic one.
void ScopedClock::Set(std::int64_t systemSeconds, std::uint64_t monotonicSeconds) {
  clock_->system = systemSeconds;
  clock_->monotonic = monotonicSeconds;
}

std::string Describe(const DimensionMap& event) {
  // Sorting the pairs makes the text independent of the map's iteration order, so {b:2, a:1}
  // prints as {"a": "1", "b": "2"}.
  std::vector<std::pair<std::wstring, std::wstring>> sorted(event.begin(), event.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out = "{";
  for (const auto& [name, value] : sorted) {
    // A size above 1 means something follows the opening brace, so a separator goes before every
    // pair except the first.
    if (out.size() > 1) out += ", ";
    out += "\"" + Utf8(name) + "\": \"" + Utf8(value) + "\"";
  }
  return out + "}";
}

}  // namespace Orvex::Analytics::testing
