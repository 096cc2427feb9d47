// Events: the dimension rules of Add, the stamping on send, the clock rule and the delivery seam.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "AnalyticsAPI/Event.h"
#include "AnalyticsAPI/internal/Delivery.h"
#include "AnalyticsAPI/testing/EventRecorder.h"
#include "logging/testing/RecordingLogger.h"

namespace {

using Orvex::Analytics::internal::DimensionMap;
using Orvex::Analytics::testing::Describe;
using Orvex::Analytics::testing::ScopedClock;
using Orvex::Analytics::testing::ScopedEventRecorder;
using Orvex::Analytics::v2::CEvent;
using ETWLogging::testing::ScopedRecordingLogger;

// The caller's dimensions of a recorded event: everything but what the library stamps.
DimensionMap CallerDimensions(DimensionMap e) {
  // Keeps only what the caller set: private dimensions and the tracker type are stamped on send.
  std::erase_if(e, [](const auto& kv) {
    return Orvex::Analytics::internal::IsPrivateDimension(kv.first) || kv.first == L"Tracker.Type";
  });
  return e;
}

// Scopes a recorder to a single send and requires exactly one event. When none arrives it returns
// an empty map, so the caller's comparison fails instead of reading past the end.
DimensionMap SendAndRecord(CEvent& ev) {
  ScopedEventRecorder events;
  ev.Send();
  auto all = events.Events();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? DimensionMap{} : all.front();
}

TEST(AnalyticsEvent, AddRules) {
  struct Case {
    const char* what;
    const wchar_t* name;
    const wchar_t* value;
    DimensionMap stored;     // the caller dimensions afterwards
    const wchar_t* logLine;  // expected level-2 line, or null for none
  };
  // A null name is ignored with a log line, and a null value is stored as empty. Any name starting
  // with "__", even "__" alone, is private, while "_" and "_x" are not. An empty name is dropped
  // without logging.
  const Case cases[] = {
      {"null name", nullptr, L"x", {}, L"Adding dimension with a [null] name - ignored."},
      {"null value", L"k", nullptr, {{L"k", L""}}, nullptr},
      {"private name", L"__caller.name", L"x", {},
       L"Illegal request to add private dimension ('__caller.name ='x') - Ignored"},
      {"bare private prefix", L"__", L"v", {}, L"Illegal request to add private dimension ('__ ='v') - Ignored"},
      {"one underscore", L"_", L"v", {{L"_", L"v"}}, nullptr},
      {"underscore then letter", L"_x", L"v", {{L"_x", L"v"}}, nullptr},
      {"empty name", L"", L"v", {}, nullptr},
      {"plain", L"Hit.Result", L"status", {{L"Hit.Result", L"status"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh logger per case means Entries() counts only this case's lines.
    ScopedRecordingLogger log;
    CEvent ev;
    ev.Add(c.name, c.value);
    EXPECT_EQ(CallerDimensions(SendAndRecord(ev)), c.stored);
    if (c.logLine) {
      EXPECT_TRUE(log->Has(2, c.logLine)) << "missing line";
      // The rejection must produce exactly one log line.
      EXPECT_EQ(log->Entries().size(), 1u);
    } else {
      EXPECT_TRUE(log->Entries().empty());
    }
  }
}

TEST(AnalyticsEvent, OverloadsAndRepeatedNames) {
  ScopedRecordingLogger log;
  CEvent ev(L"Olvet.Chromium.Test");
  // A second Trigger replaces the first, and integers are written as decimal text, so -42 becomes
  // "-42".
  ev.Trigger(L"first").Trigger(std::wstring(L"second"));
  ev.Add(L"Negative", -42).Add(std::wstring(L"Zero"), 0).Add(L"Max", 2147483647);
  // Both the wide-string and the integer overloads reject private names, and each rejection is
  // logged with its value as text.
  ev.Add(std::wstring(L"__x"), std::wstring(L"y")).Add(L"__n", 5);  // private through every overload
  // A null category is stored as an empty string.
  ev.Category(nullptr).Action(std::wstring(L"act")).Label(L"lbl").Value(-7);
  // Add on "Event.Action" replaces what Action set, so the named setters and Add write the same
  // dimension.
  ev.Add(L"Event.Action", L"replaced");
  const DimensionMap expected = {
      {L"UniqueIdentifier", L"Olvet.Chromium.Test"},
      {L"Trigger", L"second"},
      {L"Negative", L"-42"},
      {L"Zero", L"0"},
      {L"Max", L"2147483647"},
      {L"Event.Category", L""},
      {L"Event.Action", L"replaced"},
      {L"Event.Label", L"lbl"},
      {L"Event.Value", L"-7"},
  };
  EXPECT_EQ(CallerDimensions(SendAndRecord(ev)), expected);
  EXPECT_TRUE(log->Has(2, L"Illegal request to add private dimension ('__x ='y') - Ignored"));
  EXPECT_TRUE(log->Has(2, L"Illegal request to add private dimension ('__n ='5') - Ignored"));
}

TEST(AnalyticsEvent, StampsVersionTypeAndTimes) {
  // The system reading becomes the formatted __record.created; the monotonic reading 12345 becomes
  // the text of __record.created.seconds.
  ScopedClock clock(1796946087, 12345);
  CEvent ev(L"Olvet.Chromium.Test");
  // A caller-set Tracker.Type is overwritten with "event" by the stamp on send.
  ev.Set(L"Tracker.Type", L"screen");  // replaced by the stamp
  const DimensionMap e = SendAndRecord(ev);
  EXPECT_EQ(e.at(L"__track.api.version"), L"1.2.0");
  EXPECT_EQ(e.at(L"Tracker.Type"), L"event");
  EXPECT_EQ(e.at(L"__record.created"), L"2026-12-10 23:41:27Z");
  EXPECT_EQ(e.at(L"__record.created.seconds"), L"12345");
  EXPECT_EQ(e.count(L"__record.created.raw"), 0u) << Describe(e);
  // Five dimensions: the name, the API version, the tracker type and the two time stamps.
  EXPECT_EQ(e.size(), 5u) << Describe(e);
}

TEST(AnalyticsEvent, TimeBefore1970IsSentRaw) {
  // Negative system seconds cannot be formatted, so the decimal text is sent as
  // __record.created.raw instead: -1 gives "-1", and -86400*365 gives "-31536000".
  for (std::int64_t seconds : {std::int64_t{-1}, std::int64_t{-86400 * 365}}) {
    ScopedClock clock(seconds, 7);
    CEvent ev(L"Olvet.Chromium.Test");
    const DimensionMap e = SendAndRecord(ev);
    EXPECT_EQ(e.count(L"__record.created"), 0u) << Describe(e);
    ASSERT_EQ(e.count(L"__record.created.raw"), 1u) << Describe(e);
    const std::wstring raw = e.at(L"__record.created.raw");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.front(), L'-');
    EXPECT_EQ(raw, std::to_wstring(seconds));
    EXPECT_EQ(e.at(L"__record.created.seconds"), L"7");
  }
}

// FormatRecordTime succeeds from 0 upwards, covering a leap day, and fails for negative values and
// for both int64 extremes.
TEST(AnalyticsEvent, RecordTimeFormat) {
  struct Case {
    std::int64_t seconds;
    const wchar_t* text;  // null: cannot be formatted
  } const cases[] = {
      {0, L"1970-01-01 00:00:00Z"},
      {1796946087, L"2026-12-10 23:41:27Z"},
      {951782400, L"2000-02-29 00:00:00Z"},
      {-1, nullptr},
      {INT64_MIN, nullptr},
      {INT64_MAX, nullptr},
  };
  for (const Case& c : cases) {
    std::wstring out;
    const bool ok = Orvex::Analytics::internal::FormatRecordTime(c.seconds, out);
    EXPECT_EQ(ok, c.text != nullptr) << c.seconds;
    // Compares the text only when both sides agree that formatting succeeded, so a null expected
    // text is never read.
    if (ok && c.text) {
      EXPECT_EQ(out, c.text);
    }
  }
}

// Sending the same event twice repeats its caller dimensions but stamps each send afresh: one
// second later, and monotonic 101.
TEST(AnalyticsEvent, SecondSendRepeatsDimensionsWithFreshStamps) {
  ScopedEventRecorder events;
  ScopedClock clock(1796946087, 100);
  CEvent ev(L"Olvet.Chromium.Test");
  ev.Trigger(L"t");
  ev.Send();
  clock.Set(1796946088, 101);
  ev.Send();
  const auto sent = events.Events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(CallerDimensions(sent[0]), CallerDimensions(sent[1]));
  EXPECT_EQ(sent[0].at(L"__record.created"), L"2026-12-10 23:41:27Z");
  EXPECT_EQ(sent[1].at(L"__record.created"), L"2026-12-10 23:41:28Z");
  EXPECT_EQ(sent[1].at(L"__record.created.seconds"), L"101");
}

// What a delivery adds to the map stays with the event; a failing delivery never reaches the sender.
TEST(AnalyticsEvent, DeliverySeam) {
  // Records what it was handed and adds a transport name to the map, much as the server connector
  // does.
  struct Adding : Orvex::Analytics::internal::IDelivery {
    void Deliver(DimensionMap& d) override {
      seen = d;
      d[L"__transport.name"] = L"Test v1";
    }
    DimensionMap seen;
  };
  struct Throwing : Orvex::Analytics::internal::IDelivery {
    void Deliver(DimensionMap&) override { throw std::runtime_error("down"); }
  };
  ScopedEventRecorder outer;
  auto adding = std::make_shared<Adding>();
  // SetDelivery returns the delivery it replaced (here the outer recorder), which is put back
  // further down.
  auto previous = Orvex::Analytics::internal::SetDelivery(adding);
  CEvent ev(L"Olvet.Chromium.Test");
  ev.Send();
  EXPECT_EQ(adding->seen.at(L"UniqueIdentifier"), L"Olvet.Chromium.Test");
  Orvex::Analytics::internal::SetDelivery(std::make_shared<Throwing>());
  // The exception from the delivery is not passed on to the caller of Send.
  EXPECT_NO_THROW(ev.Send());
  Orvex::Analytics::internal::SetDelivery(previous);
  // Only this third send reaches the outer recorder. It still carries "Test v1" from the first
  // send, so what a delivery adds stays in the event's own map across sends.
  ev.Send();
  const auto sent = outer.Events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at(L"__transport.name"), L"Test v1");
}

TEST(AnalyticsEvent, ConcurrentSendsAllArrive) {
  ScopedEventRecorder events;
  // 4 threads times 200 sends gives 800 events, and every one must reach the recorder.
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        CEvent ev(L"Olvet.Chromium.Test");
        ev.Add(L"Thread", t).Add(L"Index", i).Send();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(events.Count(L"Olvet.Chromium.Test"), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
