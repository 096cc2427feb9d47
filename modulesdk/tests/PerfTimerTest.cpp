// The scope timer's one log line.
#include "modulesdk/performance/PerfTimer.h"

#include <gtest/gtest.h>

#include "logging/testing/RecordingLogger.h"

namespace {

// Clock value the timer reads while FakeClock is installed in SetUp; TearDown removes it so later
// tests do not read gNow.
std::uint64_t gNow = 0;
std::uint64_t FakeClock() { return gNow; }

class PerfTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { Orvex::internal::PerfTimer::setClockForTesting(&FakeClock); }
  void TearDown() override { Orvex::internal::PerfTimer::setClockForTesting(nullptr); }
};

TEST_F(PerfTimerTest, WritesOneLineWithStartEndAndElapsed) {
  ETWLogging::testing::ScopedRecordingLogger log;
  {
    gNow = 1000;
    Orvex::internal::PerfTimer timer(L"Lumeris::OpenUrl");
    gNow = 1250;
    timer.stop();
    gNow = 9999;
  }  // the destructor adds nothing
  const auto entries = log->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, 1u);
  // After the tag come the name, start 1000, stop 1250 and elapsed 1250 - 1000 = 250; the 9999
  // current when the destructor runs is never logged.
  EXPECT_EQ(entries[0].text, L"M12NPerfTimer|Lumeris::OpenUrl|1000|1250|250");
  EXPECT_EQ(entries[0].function, L"Orvex::internal::PerfTimer::stop");
}

TEST_F(PerfTimerTest, TheDestructorStopsAndADisabledLevelWritesNothing) {
  {
    ETWLogging::testing::ScopedRecordingLogger log;
    gNow = 5;
    { Orvex::internal::PerfTimer timer(L"scope"); gNow = 8; }
    // Without a call to stop, the destructor writes the one line, with elapsed 8 - 5 = 3.
    ASSERT_EQ(log->Entries().size(), 1u);
    EXPECT_EQ(log->Entries()[0].text, L"M12NPerfTimer|scope|5|8|3");
  }
  // A recorder built with 2 does not keep the timer's level-1 line.
  ETWLogging::testing::ScopedRecordingLogger quiet(2);
  { Orvex::internal::PerfTimer timer(L"quiet"); }
  EXPECT_TRUE(quiet->Entries().empty());
}

}  // namespace
