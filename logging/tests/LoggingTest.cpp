// The logger holder, the level test, the cut of long messages and the base library's handler slot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "logging/FendralLogger.h"
#include "logging/Logging.h"
#include "logging/testing/RecordingLogger.h"
#include "platform/DebugOutput.h"

namespace {

using ETWLogging::testing::ScopedRecordingLogger;

// A builder that always fails and counts how often it was asked.
class FailingBuilder : public ETWLogging::CLogBuilderIf {
 public:
  bool Build(const wchar_t*, HMODULE, const wchar_t*, DWORD, ETWLogging::CLoggingIf**, Fendral::CRegKey*) override {
    ++calls;
    return false;
  }
  std::atomic<int> calls{0};
};

// A 4160-character message passes whole, while a 4161-character one comes out as only its first
// 2080 characters; line, file and function are kept.
TEST(Logging, CutAt4160) {
  ScopedRecordingLogger rec;
  const std::wstring exact(4160, L'a');
  const std::wstring over = std::wstring(2080, L'b') + std::wstring(2081, L'c');
  EXPECT_EQ(ETWLogging::LogMessage(3, L"F", L"Fn", 1, L"%s", exact), 0u);
  EXPECT_EQ(ETWLogging::LogMessage(3, L"F", L"Fn", 2, L"%s", over), 0u);
  auto entries = rec->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, exact);
  EXPECT_EQ(entries[1].text, std::wstring(2080, L'b'));
  EXPECT_EQ(entries[1].line, 2);
  EXPECT_EQ(entries[1].file, L"F");
  EXPECT_EQ(entries[1].function, L"Fn");
}

// LogError records level 4 and LogInformation level 3; a 5000-character text is cut to 4159.
TEST(Logging, SharedLogOperationsKeep4159) {
  ETWLogging::testing::RecordingLogger logger;
  const std::wstring big(5000, L'z');
  const ETWLogging::FormatArg args[] = {ETWLogging::FormatArg(big)};
  logger.LogError(L"F", L"Fn", 3, L"%s", args);
  logger.LogInformation(L"F", L"Fn", 4, L"short", {});
  ASSERT_EQ(logger.entries.size(), 2u);
  EXPECT_EQ(logger.entries[0].level, 4u);
  EXPECT_EQ(logger.entries[0].text.size(), 4159u);
  EXPECT_EQ(logger.entries[1].level, 3u);
}

TEST(Logging, LevelTestFollowsLogger) {
  // Severity 3 enables levels 3 and above but not 1 or 2; level 6 then stays enabled for every
  // severity in the loop, 0 through 9.
  ScopedRecordingLogger rec(3);
  EXPECT_FALSE(ETWLogging::IsLogLevelEnabled(1));
  EXPECT_FALSE(ETWLogging::IsLogLevelEnabled(2));
  EXPECT_TRUE(ETWLogging::IsLogLevelEnabled(3));
  EXPECT_TRUE(ETWLogging::IsLogLevelEnabled(6));
  for (DWORD sev : {0u, 1u, 3u, 5u, 6u, 9u}) {
    rec->SetSeverity(sev);
    EXPECT_TRUE(ETWLogging::IsLogLevelEnabled(6)) << sev;
  }
  EXPECT_STREQ(ETWLogging::LevelName(1), L"Normal");
  EXPECT_STREQ(ETWLogging::LevelName(6), L"Information");
}

TEST(Logging, MalformedFormatWritesNothing) {
  ScopedRecordingLogger rec;
  // Two %d with one argument give a nonzero return and no entry.
  EXPECT_NE(ETWLogging::LogMessage(3, L"F", L"Fn", 1, L"%d and %d", 1u), 0u);
  EXPECT_TRUE(rec->Entries().empty());
}

TEST(Logging, StartFailureIsReturnedAndNothingWritten) {
  ScopedRecordingLogger rec;
  // The logger's start result is returned unchanged and stops the write.
  rec->startResult = 21;
  EXPECT_EQ(ETWLogging::LogMessage(3, L"F", L"Fn", 1, L"x"), 21u);
  EXPECT_TRUE(rec->Entries().empty());
}

TEST(Logging, NoLoggerBuilt) {
  FailingBuilder failing;
  ETWLogging::internal::SetLogBuilderForTesting(&failing);
  ETWLogging::internal::ResetLoggerForTesting();
  // After a failed build every level is off, and both LogMessage and the holder's Write return
  // 1627.
  for (DWORD level = 1; level <= 6; ++level) EXPECT_FALSE(ETWLogging::IsLogLevelEnabled(level));
  EXPECT_EQ(ETWLogging::LogMessage(4, L"F", L"Fn", 1, L"x"), 1627u);
  EXPECT_EQ(ETWLogging::GetLogger()->Write(L"F", L"Fn", 1, 4, L"x"), 1627u);
  // Two log calls followed the reset, yet the builder was asked once.
  EXPECT_EQ(failing.calls.load(), 1) << "a failed build is not retried";
  ETWLogging::internal::ResetLoggerForTesting();
  ETWLogging::internal::SetLogBuilderForTesting(nullptr);
}

// Eight threads spin on go so their first GetLogger calls overlap; all must see one holder, and
// all eight messages must be recorded.
TEST(Logging, ConcurrentFirstCallsBuildOneHolder) {
  ScopedRecordingLogger rec;  // installs the builder
  ETWLogging::internal::ResetLoggerForTesting();
  std::atomic<bool> go{false};
  std::vector<ETWLogging::CLoggerHolder*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[static_cast<std::size_t>(i)] = ETWLogging::GetLogger();
      ETWLogging::LogMessage(3, L"F", L"Fn", i, L"thread %d", i);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (auto* h : seen) EXPECT_EQ(h, seen[0]);
  EXPECT_EQ(rec->Entries().size(), 8u);
}

// Base library reports: default handler before the holder, bridge into the log afterwards.
class FendralLoggerTest : public ::testing::Test {
 protected:
  // The logger is reset so no bridge is installed, debug output is captured, the handler slot is
  // cleared, and then any lines from that clearing are dropped.
  void SetUp() override {
    ETWLogging::internal::ResetLoggerForTesting();
    plat::SetDebugOutputSink([this](std::wstring_view t) { debug.emplace_back(t); });
    // Clear the slot whatever a previous test left there.
    if (auto* h = Fendral::CLogger::CurrentHandler()) Fendral::CLogger::UnregisterHandler(h);
    debug.clear();
  }
  void TearDown() override {
    plat::SetDebugOutputSink(nullptr);
    ETWLogging::internal::ResetLoggerForTesting();
    ETWLogging::internal::SetLogBuilderForTesting(nullptr);
  }
  std::vector<std::wstring> debug;
};

class CountingHandler : public Fendral::ILoggingHandler {
 public:
  // Stores each report's level and text.
  void Log(DWORD level, const wchar_t*, const wchar_t*, int, const wchar_t* message) override {
    messages.emplace_back(level, message);
  }
  std::vector<std::pair<DWORD, std::wstring>> messages;
};

// Level 2 prints ERROR, 1 prints INFO, any other nonzero level prints UNKNOWN, and 0 prints
// nothing; each line is "Src(line): [LEVEL]: [function]: text\n".
TEST_F(FendralLoggerTest, DefaultHandlerLines) {
  Fendral::CLogger::Report(2, L"Src", L"Ns::Fn", 42, L"bad %d", 7);
  Fendral::CLogger::Report(1, L"Src", L"Ns::Fn", 43, L"info");
  Fendral::CLogger::Report(9, L"Src", L"Ns::Fn", 44, L"odd");
  Fendral::CLogger::Report(0, L"Src", L"Ns::Fn", 45, L"silent");
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[0], L"Src(42): [ERROR]: [Ns::Fn]: bad 7\n");
  EXPECT_EQ(debug[1], L"Src(43): [INFO]: [Ns::Fn]: info\n");
  EXPECT_EQ(debug[2], L"Src(44): [UNKNOWN]: [Ns::Fn]: odd\n");
}

TEST_F(FendralLoggerTest, BridgeSendsReportsIntoTheLogWithMappedLevels) {
  ScopedRecordingLogger rec;
  // Installing the recording logger puts the bridge in the handler slot.
  EXPECT_EQ(Fendral::CLogger::CurrentHandler(), &ETWLogging::CFendralLogHandler::Instance());
  Fendral::CLogger::Report(2, L"Src", L"Fn", 1, L"err");
  Fendral::CLogger::Report(0, L"Src", L"Fn", 2, L"zero");
  Fendral::CLogger::Report(1, L"Src", L"Fn", 3, L"info");
  Fendral::CLogger::Report(7, L"Src", L"Fn", 4, L"other");
  auto e = rec->Entries();
  // Report levels map 2→4, 0→1, 1→1 and 7→2, and none of the reports reaches debug output.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].level, 4u);
  EXPECT_EQ(e[1].level, 1u);
  EXPECT_EQ(e[2].level, 1u);
  EXPECT_EQ(e[3].level, 2u);
  EXPECT_TRUE(debug.empty());
}

TEST_F(FendralLoggerTest, RegistrationConflicts) {
  CountingHandler first;
  CountingHandler second;
  // A null handler returns 87, and the system text for that code goes to debug output.
  EXPECT_EQ(Fendral::CLogger::RegisterHandler(nullptr), 87u);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find(L"The parameter is incorrect.\r\n: Cannot Register (NULL) handler"), std::wstring::npos);

  EXPECT_EQ(Fendral::CLogger::RegisterHandler(&first), 0u);  // replaces the default handler
  EXPECT_EQ(Fendral::CLogger::RegisterHandler(&first), 0u);  // the same again
  // A different handler is refused with 5023; the refusal goes to the registered handler at level
  // 2.
  EXPECT_EQ(Fendral::CLogger::RegisterHandler(&second), 5023u);
  EXPECT_EQ(Fendral::CLogger::CurrentHandler(), &first);
  ASSERT_EQ(first.messages.size(), 1u);
  EXPECT_NE(first.messages[0].second.find(L"cannot be replaced with 0x"), std::wstring::npos);
  EXPECT_EQ(first.messages[0].first, 2u);

  // Unregistering another handler: the message reaches both, the registered one stays.
  EXPECT_EQ(Fendral::CLogger::UnregisterHandler(&second), 5023u);
  EXPECT_EQ(Fendral::CLogger::CurrentHandler(), &first);
  EXPECT_EQ(first.messages.size(), 2u);
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(first.messages[1].second, second.messages[0].second);

  // Unregistering the current handler leaves the slot empty.
  EXPECT_EQ(Fendral::CLogger::UnregisterHandler(&first), 0u);
  EXPECT_EQ(Fendral::CLogger::CurrentHandler(), nullptr);
  // Nothing registered: the report reaches the handler being unregistered.
  EXPECT_EQ(Fendral::CLogger::UnregisterHandler(&second), 5023u);
  ASSERT_EQ(second.messages.size(), 2u);
  EXPECT_NE(second.messages[1].second.find(L"but none are registered"), std::wstring::npos);
  EXPECT_EQ(Fendral::CLogger::CurrentHandler(), nullptr);
}

// The builder sees the application name as it was when the context was set, even after the
// caller's string changes. A null sub-name arrives as null, the mechanism passes through, and a
// module is filled in although nullptr was given.
TEST(LoggingContext, TextsAreCopied) {
  class CapturingBuilder : public ETWLogging::CLogBuilderIf {
   public:
    bool Build(const wchar_t* app, HMODULE module, const wchar_t* sub, DWORD mech, ETWLogging::CLoggingIf**,
               Fendral::CRegKey*) override {
      appName = app ? app : L"<null>";
      subName = sub ? sub : L"<null>";
      mechanism = mech;
      moduleSet = module != nullptr;
      return false;
    }
    std::wstring appName, subName;
    DWORD mechanism = 99;
    bool moduleSet = false;
  } capture;
  ETWLogging::internal::SetLogBuilderForTesting(&capture);
  ETWLogging::internal::ResetLoggerForTesting();
  {
    std::wstring app = L"LumerisHost";
    ETWLogging::SetLoggingContext(nullptr, app.c_str(), nullptr, nullptr, 1);
    app.assign(L"overwritten");
  }
  ETWLogging::GetLogger();
  EXPECT_EQ(capture.appName, L"LumerisHost");
  EXPECT_EQ(capture.subName, L"<null>");
  EXPECT_EQ(capture.mechanism, 1u);
  EXPECT_TRUE(capture.moduleSet);
  // Restores the default context and builder so later tests are unaffected.
  ETWLogging::SetLoggingContext(nullptr, L"_no_group", nullptr, L"_no_host", 0);
  ETWLogging::internal::ResetLoggerForTesting();
  ETWLogging::internal::SetLogBuilderForTesting(nullptr);
}

}  // namespace
