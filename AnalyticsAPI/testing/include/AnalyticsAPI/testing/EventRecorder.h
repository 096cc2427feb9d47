// Test support for every component that sends analytics events: a recorder installed as the delivery for
// its scope, a fixed clock, and the check "event X was sent with category, action and these dimensions".
//   Orvex::Analytics::testing::ScopedEventRecorder events;
//   ... code under test ...
//   EXPECT_TRUE(events.WasSent(Orvex::Analytics::Events::FailedPamLoad, {{L"Trigger", path}}));
//   EXPECT_TRUE(events.NotSent(Orvex::Analytics::Events::FailedPamNotFound));
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AnalyticsAPI/Catalogue.h"
#include "AnalyticsAPI/internal/Delivery.h"

namespace Orvex::Analytics::testing {

using internal::DimensionMap;
using Dimensions = EventDimensions;

// Records a copy of every delivered dimension map, in delivery order, from any thread. Scopes nest: the
// delivery in place before is restored on destruction. Set up and tear down on the test's main thread.
class ScopedEventRecorder {
 public:
  ScopedEventRecorder();
  ~ScopedEventRecorder();
  ScopedEventRecorder(const ScopedEventRecorder&) = delete;
  ScopedEventRecorder& operator=(const ScopedEventRecorder&) = delete;

  std::vector<DimensionMap> Events() const;
  // The events whose "UniqueIdentifier" is name.
  std::vector<DimensionMap> Events(const std::wstring& name) const;
  std::size_t Count() const;
  std::size_t Count(const std::wstring& name) const;
  void Clear();

  // Success when some event named name was sent with this category and action, "Interactive" and
  // "UserInitiated" both "false", and exactly the given extra dimensions: every one with its value, and no
  // other dimension apart from those the library stamps ("Tracker.Type" and the "__" names).
  ::testing::AssertionResult WasSent(const std::wstring& name, const std::wstring& category,
                                     const std::wstring& action, const Dimensions& extra = {}) const;
  // The same for an event of the catalogue (category "Olvet").
  ::testing::AssertionResult WasSent(const EventDefinition& event, const Dimensions& extra = {}) const;
  // Success when no event of that name was sent.
  ::testing::AssertionResult NotSent(const std::wstring& name) const;
  ::testing::AssertionResult NotSent(const EventDefinition& event) const;

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<internal::IDelivery> previous_;
};

// A settable clock installed for the scope; the previous clock is restored on destruction.
class ScopedClock {
 public:
  ScopedClock(std::int64_t systemSeconds, std::uint64_t monotonicSeconds);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

  void Set(std::int64_t systemSeconds, std::uint64_t monotonicSeconds);

 private:
  class Clock;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<internal::IClock> previous_;
};

// A readable form of one event for failure messages (UTF-8, names sorted).
std::string Describe(const DimensionMap& event);

}  // namespace Orvex::Analytics::testing
