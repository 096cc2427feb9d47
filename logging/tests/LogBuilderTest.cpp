// Logger selection: the mechanism, the registry value, the factories, and the process logger they build.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "logging/ETWLogging.h"
#include "logging/FileLogging.h"
#include "logging/LogBuilder.h"
#include "logging/ObfuscatedRegKey.h"
#include "logging/RegKey.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"
#include "platform/testing/FakeTraceController.h"
#include "platform/testing/TempRegistryRoot.h"

namespace {

namespace fs = std::filesystem;
// Key under HKEY_LOCAL_MACHINE that holds the "Logging Mechanism" value.
constexpr const wchar_t* kLoggingKey = L"SOFTWARE\\Tavrix\\Logging";
constexpr GUID kWevraProvider = {0xE16CA450, 0x55CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};

class LogBuilderTest : public TempRegistryRoot {
 protected:
  // Resets each process-wide setting the tests change (cached logger, builder override, context,
  // clock) before the base teardown, so the next test builds a fresh logger.
  void TearDown() override {
    ETWLogging::internal::ResetLoggerForTesting();
    ETWLogging::internal::SetLogBuilderForTesting(nullptr);
    ETWLogging::SetLoggingContext(nullptr, L"_no_group", nullptr, L"_no_host", 0);
    ETWLogging::CLogging::SetClockForTesting(nullptr);
    TempRegistryRoot::TearDown();
  }
  // Writes the value through the scrambled key class, the plain one, or both; nullopt skips that
  // form.
  static void SetMechanism(std::optional<DWORD> obfuscated, std::optional<DWORD> plain) {
    if (obfuscated) {
      Fendral::CObfuscatedRegKey key;
      ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kLoggingKey), 0);
      ASSERT_EQ(key.SetDWORDValue(L"Logging Mechanism", *obfuscated), 0);
    }
    if (plain) {
      Fendral::CRegKey key;
      ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kLoggingKey), 0);
      ASSERT_EQ(key.SetDWORDValue(L"Logging Mechanism", *plain), 0);
    }
  }
  // Yields ProgramData\Tavrix\TVXLOGS; the result of the folder lookup is not checked.
  static fs::path LogRoot() {
    std::wstring programData;
    plat::GetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, programData);
    return fs::path(plat::WideToUtf8Lossy(programData)) / "Tavrix" / "TVXLOGS";
  }
};

TEST_F(LogBuilderTest, Selection) {
  enum Expect { File, Etw };
  struct Case {
    const char* name;
    DWORD mechanism;
    std::optional<DWORD> obfuscated;  // "Logging Mechanism" stored scrambled
    std::optional<DWORD> plain;       // stored plainly
    bool keyOnly;                     // the key without the value
    Expect expect;
  };
  const Case cases[] = {
      {"mechanism 1", 1, 2, std::nullopt, false, File},
      {"scrambled value 1", 0, 1, std::nullopt, false, File},
      {"plain value 1", 0, std::nullopt, 1, false, Etw},
      {"other value", 0, 2, std::nullopt, false, Etw},
      {"missing value", 0, std::nullopt, std::nullopt, true, Etw},
      {"missing key", 0, std::nullopt, std::nullopt, false, Etw},
      {"mechanism 2 and value 1", 2, 1, std::nullopt, false, File},
  };
  // With mechanism 1, the file logger is chosen whatever the value is. With 0, only a scrambled
  // value 1 chooses files; a plain 1, another value, or a missing value or key gives ETW.
  // Mechanism 2 with scrambled 1 also gives files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Running TearDown then SetUp gives each case a fresh registry root and reset logging state.
    TearDown();
    SetUp();
    SetMechanism(c.obfuscated, c.plain);
    if (c.keyOnly) {
      Fendral::CRegKey key;
      ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kLoggingKey), 0);
    }
    ETWLogging::CLoggingIf* logger = nullptr;
    ASSERT_TRUE(ETWLogging::CDefaultLogBuilder::Instance().BuildEx(nullptr, L"App", nullptr, nullptr, c.mechanism,
                                                                    &logger, nullptr));
    // The builder hands the logger to the caller; the unique_ptr deletes it at the end of each
    // case.
    std::unique_ptr<ETWLogging::CLoggingIf> owned(logger);
    EXPECT_EQ(dynamic_cast<ETWLogging::CLogging*>(logger) != nullptr, c.expect == File);
    EXPECT_EQ(dynamic_cast<ETWLogging::CETWLogging*>(logger) != nullptr, c.expect == Etw);
  }

  // A registry override is asked instead of the machine key.
  Fendral::CRegKey override;
  // Through the override key, a plain value 1 selects files, unlike a plain 1 under the machine
  // key.
  ASSERT_EQ(override.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Elsewhere"), 0);
  ASSERT_EQ(override.SetDWORDValue(L"Logging Mechanism", 1), 0);
  ETWLogging::CLoggingIf* logger = nullptr;
  ASSERT_TRUE(ETWLogging::CDefaultLogBuilder::Instance().Build(L"App", nullptr, nullptr, 0, &logger, &override));
  std::unique_ptr<ETWLogging::CLoggingIf> owned(logger);
  EXPECT_NE(dynamic_cast<ETWLogging::CLogging*>(logger), nullptr);
}

TEST_F(LogBuilderTest, FactoriesRefuseAndBuild) {
  using Factory = bool (*)(const wchar_t*, const wchar_t*, HMODULE, const wchar_t*, ETWLogging::CLoggingIf**);
  for (Factory make : {Factory(&ETWLogging::CreateFileLogger), Factory(&ETWLogging::CreateETWLogger)}) {
    ETWLogging::CLoggingIf* out = nullptr;
    // An empty application name is refused, and so is an empty last text on the next line; out
    // stays null.
    EXPECT_FALSE(make(nullptr, L"", nullptr, nullptr, &out));
    EXPECT_FALSE(make(nullptr, L"App", nullptr, L"", &out));
    EXPECT_EQ(out, nullptr);
    // All-null texts are accepted.
    ASSERT_TRUE(make(nullptr, nullptr, nullptr, nullptr, &out));
    ETWLogging::CLoggingIf* again = out;
    // A non-null out pointer is refused and left unchanged.
    EXPECT_FALSE(make(nullptr, L"App", nullptr, nullptr, &again)) << "the out pointer already holds a logger";
    EXPECT_EQ(again, out);
    delete out;
  }
  ETWLogging::CLoggingIf* out = nullptr;
  // An unknown product name stops the ETW factory, while the file factory ignores it.
  EXPECT_FALSE(ETWLogging::CreateETWLogger(L"NoSuchProduct", L"App", nullptr, nullptr, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(ETWLogging::CreateFileLogger(L"AnyProduct", L"App", nullptr, nullptr, &out)) << "unused by files";
  // Release returning 0 shows the factory gave exactly one reference, and releasing it ends the
  // logger, so no delete follows.
  EXPECT_EQ(out->Release(), 0u) << "one reference, given by the factory";
}

TEST_F(LogBuilderTest, DefaultContextLogsIntoTheDefaultFolderAndFile) {
  SetMechanism(1, std::nullopt);
  // A fixed clock makes the timestamp in the written line predictable.
  ETWLogging::CLogging::SetClockForTesting([] { return ETWLogging::CLogging::LocalTime{2026, 1, 2, 9, 8, 7}; });
  ETWLogging::SetLoggingContext(nullptr, L"_no_group", nullptr, L"_no_host", 0);
  ETWLogging::internal::ResetLoggerForTesting();
  // Level 4 is enabled and level 1 is not.
  ASSERT_TRUE(ETWLogging::IsLogLevelEnabled(4));
  EXPECT_FALSE(ETWLogging::IsLogLevelEnabled(1));
  EXPECT_EQ(ETWLogging::LogMessage(4, L"File", L"Ns::Fn", 1, L"%s %lu", L"value", 7u), 0u);
  // The path is the group folder, then a logging_tests folder, then a file joining that name, the
  // host and 000.
  const fs::path file = LogRoot() / "_no_group" / "logging_tests" / "logging_tests__no_host000.log";
  const std::string bytes = plat::ReadWholeFile(file).value_or("");
  // The first two bytes of the file come before the UTF-16LE text and are skipped. The line shows
  // level 4 named Error, "$" separators, a 12-hour clock and CRLF.
  ASSERT_GE(bytes.size(), 2u) << file;
  EXPECT_EQ(plat::Utf16LeBytesToWide(bytes.data() + 2, bytes.size() - 2),
            std::wstring(L"01/02/2026 09:08:07 AM$ -- (Error)$  value 7\r\n"));
}

TEST_F(LogBuilderTest, EmptyApplicationNameLeavesTheProcessWithoutALogger) {
  ETWLogging::SetLoggingContext(nullptr, L"", nullptr, nullptr, 1);
  ETWLogging::internal::ResetLoggerForTesting();
  // An empty application name builds no logger, and logging then returns 1627.
  EXPECT_EQ(ETWLogging::GetLogger()->logger(), nullptr);
  EXPECT_EQ(ETWLogging::LogMessage(4, L"F", L"Fn", 1, L"x"), 1627u);
}

TEST_F(LogBuilderTest, LogCallsReachTheTraceSession) {
  plat::testing::FakeTraceController controller;
  // The session records level 4 and below, so the level 2 call further down is dropped and only
  // two records arrive.
  ASSERT_EQ(controller.Enable(kWevraProvider, 4), 0u);
  ETWLogging::SetLoggingContext(nullptr, L"LumerisHost", nullptr, nullptr, 0);
  ETWLogging::internal::ResetLoggerForTesting();
  ETW_LOG(3, L"LumerisHost", L"wWinMain", L"%s", L"started");  // registers the provider first
  ETW_LOG(4, L"LumerisHost", L"wWinMain", L"failed %lu", 5u);
  ETW_LOG(2, L"LumerisHost", L"wWinMain", L"below the session's level");
  auto records = controller.Records();
  ASSERT_EQ(records.size(), 2u);
  // fields[1] holds the message text as narrow bytes.
  EXPECT_EQ(std::string(records[0].fields[1].begin(), records[0].fields[1].end()), "started");
  EXPECT_EQ(std::string(records[1].fields[1].begin(), records[1].fields[1].end()), "failed 5");
}

}  // namespace
