// The ETW logger: product settings, level rules, sessions and registry overrides, and the traced event.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "logging/ETWLogging.h"
#include "logging/ObfuscatedRegKey.h"
#include "logging/RegKey.h"
#include "platform/Etw.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"
#include "platform/testing/FakeTraceController.h"
#include "platform/testing/TempRegistryRoot.h"

namespace {

using ETWLogging::CETWLogging;

// The provider GUID a logger registers under when no product key is named. The fake controllers
// enable the logger by this value.
constexpr GUID kWevraProvider = {0xE16CA450, 0x55CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
// Written into test product keys as both the session GUID and the provider GUID.
constexpr GUID kOwnProvider = {0x0A0B0C0D, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};
// Under HKEY_LOCAL_MACHINE, this key's "Severity" and "Enable" values, and the same values in its
// subkeys named for the application and the log name, override what a session sets.
constexpr const wchar_t* kWevraProviderKey = L"SOFTWARE\\Tavrix\\Logging\\Provider";

class ETWLoggerTest : public TempRegistryRoot {
 protected:
  // A null product selects the built-in defaults, and a null fourth argument is accepted.
  // Initialize and Start must both return 0. The started logger has no session until a controller
  // enables its provider.
  std::unique_ptr<CETWLogging> MakeLogger(const wchar_t* product = nullptr, const wchar_t* app = L"App") {
    auto logger = std::make_unique<CETWLogging>();
    EXPECT_EQ(logger->InitializeEx(product, app, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(logger->Start(), 0u);
    return logger;
  }
  // A plain DWORD written through CRegKey, the form in which the override values below the
  // provider key are stored.
  static void SetPlainDword(const std::wstring& path, const wchar_t* name, DWORD value) {
    Fendral::CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path.c_str()), 0);
    ASSERT_EQ(key.SetDWORDValue(name, value), 0);
  }
  // A product key with every required value, scrambled as the settings record reads them.
  static void WriteProductKey(const std::wstring& product, const GUID& provider, bool withSessionName = true) {
    const std::wstring base = L"SOFTWARE\\Tavrix.logging\\" + product;
    Fendral::CObfuscatedRegKey key, controller, session, prov;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, base.c_str()), 0);
    ASSERT_EQ(key.SetStringValue(L"ETL Path", L"\\Own\\ETL"), 0);
    ASSERT_EQ(controller.Create(HKEY_LOCAL_MACHINE, (base + L"\\Controller").c_str()), 0);
    ASSERT_EQ(controller.SetStringValue(L"Controller Path", L"/opt/ctl"), 0);
    ASSERT_EQ(controller.SetStringValue(L"Owner Mutex Name", L"Global\\Own"), 0);
    ASSERT_EQ(session.Create(HKEY_LOCAL_MACHINE, (base + L"\\Session").c_str()), 0);
    ASSERT_EQ(session.SetGUIDValue(L"Session ID Guid", kOwnProvider), 0);
    // Leaving out "Session Name" gives a key with one required value missing, which
    // ProductKeySettings uses to make the load fail.
    if (withSessionName) {
      ASSERT_EQ(session.SetStringValue(L"Session Name", L"Own.Session"), 0);
    }
    ASSERT_EQ(prov.Create(HKEY_LOCAL_MACHINE, (base + L"\\Provider").c_str()), 0);
    ASSERT_EQ(prov.SetGUIDValue(L"Provider Guid", provider), 0);
  }
  // Field 1 of a trace record holds the message as UTF-8 bytes; field 0 holds the binary header
  // that ParseEventRecord reads.
  static std::string MessageOf(const plat::TraceRecord& r) {
    return std::string(r.fields.at(1).begin(), r.fields.at(1).end());
  }
};

TEST_F(ETWLoggerTest, WevraDefaultsWithoutAProductKey) {
  ETWLogging::internal::ETWAppProperties props;
  // Load(nullptr) takes the built-in defaults; the log folder and the ETL file lie under the
  // ProgramData known folder.
  ASSERT_TRUE(props.Load(nullptr));
  std::wstring programData;
  ASSERT_EQ(plat::GetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, programData), S_OK);
  EXPECT_EQ(props.productName, L"Wevra");
  EXPECT_TRUE(props.providerGuid == kWevraProvider);
  EXPECT_EQ(plat::GuidToString(props.sessionGuid), L"{491FB070-54CC-11E0-B8AF-0800200C9A66}");
  EXPECT_EQ(props.sessionName, L"Tavrix.{E4367DA7-2B80-47f3-86D2-7626A18FC6F4}");
  EXPECT_EQ(props.ownerMutexName, L"Global\\Tavrix.{0696D115-BE52-46c3-BFEE-D73A305B6581}");
  EXPECT_EQ(props.providerKeyPath, kWevraProviderKey);
  EXPECT_EQ(props.controllerKeyPath, L"SOFTWARE\\Tavrix\\Logging\\Controller");
  EXPECT_EQ(props.logPath, programData + L"\\Tavrix\\TVXLOGS");
  EXPECT_EQ(props.etlFile, programData + L"\\Tavrix\\TVXLOGS\\ETW\\tvxlogs.etl");
  EXPECT_TRUE(props.controllerPath.empty());
  // A record loads only once: a second Load on it fails, even for the default product.
  EXPECT_FALSE(props.Load(L"Wevra")) << "a record loads once";

  ETWLogging::internal::ETWAppProperties other;
  EXPECT_FALSE(other.Load(L"Elsewhere")) << "another product needs its key";
  ETWLogging::internal::ETWAppProperties lower;
  // The default product is matched without regard to letter case.
  EXPECT_TRUE(lower.Load(L"wEVRA"));

  // The provider registers under the default GUID: a session enabling it reaches the logger.
  plat::testing::FakeTraceController controller;
  auto logger = MakeLogger();
  // Enabling the default GUID at level 5 reaches the logger, which then holds a session handle and
  // severity 5.
  ASSERT_EQ(controller.Enable(kWevraProvider, 5), 0u);
  EXPECT_NE(logger->sessionHandle(), 0u);
  EXPECT_EQ(logger->GetSeverity(), 5u);
}

TEST_F(ETWLoggerTest, ProductKeySettings) {
  WriteProductKey(L"Own", kOwnProvider);
  ETWLogging::internal::ETWAppProperties props;
  ASSERT_TRUE(props.Load(L"Own"));
  std::wstring programData;
  plat::GetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, programData);
  EXPECT_TRUE(props.providerGuid == kOwnProvider);
  EXPECT_EQ(props.sessionName, L"Own.Session");
  EXPECT_EQ(props.controllerPath, L"/opt/ctl");
  // The product key's "ETL Path" is appended to ProgramData, and "tvxlogs.etl" is added to it.
  EXPECT_EQ(props.etlFile, programData + L"\\Own\\ETL\\tvxlogs.etl");
  EXPECT_EQ(props.logPath, programData + L"\\Tavrix\\TVXLOGS") << "default for an unreadable value";
  EXPECT_EQ(props.providerKeyPath, L"SOFTWARE\\Tavrix.logging\\Own\\Provider");

  // A required value missing fails the load, and so the logger.
  WriteProductKey(L"Broken", kOwnProvider, /*withSessionName=*/false);
  CETWLogging broken;
  EXPECT_EQ(broken.InitializeEx(L"Broken", L"App", nullptr, nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(broken.Initialize(L"App", nullptr, nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER))
      << "the record loads once";
  CETWLogging empty;
  // An empty application name, or an empty string in the fourth argument, is refused, while
  // nullptr there is accepted.
  EXPECT_EQ(empty.InitializeEx(nullptr, L"", nullptr, nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(empty.InitializeEx(nullptr, L"App", nullptr, L"", nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ETWLoggerTest, LevelRules) {
  CETWLogging logger;
  struct Case {
    DWORD severity;
    DWORD level;
    bool passes;
  };
  // The passing set is not a plain threshold. At severity 5, levels 3, 5 and 6 pass but 4 does
  // not; at severity 6, level 5 fails while 3 passes. Level 0 fails even at severity 1.
  const Case cases[] = {
      {3, 1, false}, {3, 2, false}, {3, 3, true}, {3, 6, true},  {5, 3, true},  {5, 4, false},
      {5, 5, true},  {5, 6, true},  {6, 3, true}, {6, 5, false}, {1, 0, false}, {6, 7, true},
      {1, 1, true},
  };
  for (const Case& c : cases) {
    logger.SetSeverity(c.severity);
    EXPECT_EQ(logger.IsLevelEnabled(c.level), c.passes) << "severity " << c.severity << " level " << c.level;
  }
  // SetSeverity clamps into 1 to 6: 0 becomes 1, and both 7 and 100 become 6.
  const std::pair<DWORD, DWORD> clamps[] = {{0, 1}, {7, 6}, {100, 6}, {4, 4}};
  for (auto [in, out] : clamps) {
    logger.SetSeverity(in);
    EXPECT_EQ(logger.GetSeverity(), out);
  }
  // MapLevel turns 6 into 3 and leaves 5 alone; the traced header levels show the same mapping.
  EXPECT_EQ(logger.MapLevel(6), 3u);
  EXPECT_EQ(logger.MapLevel(5), 5u);
  // On this logger AddRef and Release both answer 0, unlike CLogging, whose count rises and falls.
  EXPECT_EQ(logger.AddRef(), 0u);
  EXPECT_EQ(logger.Release(), 0u);
}

TEST_F(ETWLoggerTest, TracedLevelsInTheHeader) {
  plat::testing::FakeTraceController controller;
  auto logger = MakeLogger();
  ASSERT_EQ(controller.Enable(kWevraProvider, 1), 0u);
  // Each pair is a written level and the header level expected. Levels 6 and 7 trace as 3. Level 0
  // produces no record, so its pair must stay last for the indices of records and cases to line
  // up.
  const std::pair<DWORD, int> cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 3}, {7, 3}, {0, -1}};
  for (auto [level, header] : cases) logger->Write(L"F", L"Fn", 1, level, (L"level " + std::to_wstring(level)).c_str());
  auto records = controller.Records();
  ASSERT_EQ(records.size(), 7u) << "level 0 is not traced";
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].header.Class.Level, cases[i].second) << "level " << cases[i].first;
    EXPECT_EQ(MessageOf(records[i]), "level " + std::to_string(cases[i].first));
  }
}

TEST_F(ETWLoggerTest, SessionsAndRegistryOverrides) {
  plat::testing::FakeTraceController first, second;
  auto logger = MakeLogger();
  EXPECT_EQ(logger->sessionHandle(), 0u) << "no session yet";

  // Enabling at level 5 sets the severity: level 4 then fails and 3 passes, as in LevelRules.
  ASSERT_EQ(first.Enable(kWevraProvider, 5, 0x7), 0u);
  const auto held = logger->sessionHandle();
  ASSERT_NE(held, 0u);
  EXPECT_TRUE(logger->IsEnabled());
  EXPECT_EQ(logger->GetSeverity(), 5u);
  EXPECT_FALSE(logger->IsLevelEnabled(4));
  EXPECT_TRUE(logger->IsLevelEnabled(3));

  // A second session is ignored while the first holds the provider, its disable too.
  ASSERT_EQ(second.Enable(kWevraProvider, 1), 0u);
  // While the first session holds the provider, the second's enable changes neither the handle nor
  // the severity, and its disable leaves the logger on.
  EXPECT_EQ(logger->sessionHandle(), held);
  EXPECT_EQ(logger->GetSeverity(), 5u);
  ASSERT_EQ(second.Disable(kWevraProvider), 0u);
  EXPECT_TRUE(logger->IsEnabled());
  EXPECT_EQ(logger->sessionHandle(), held);

  // Entries go only to the session holding the provider.
  logger->Write(L"F", L"Fn", 1, 5, L"to the first");
  EXPECT_EQ(first.Records().size(), 1u);
  EXPECT_TRUE(second.Records().empty());

  // Overrides: the provider key, then the application's, then the log name's key; later keys win.
  SetPlainDword(kWevraProviderKey, L"Severity", 1);
  // Each re-enable rereads the overrides, so the registry's 1 replaces the session's 5.
  ASSERT_EQ(first.Enable(kWevraProvider, 5), 0u);  // the same session again, same handle
  EXPECT_EQ(logger->GetSeverity(), 1u);
  SetPlainDword(std::wstring(kWevraProviderKey) + L"\\App", L"Severity", 4);
  ASSERT_EQ(first.Enable(kWevraProvider, 5), 0u);
  EXPECT_EQ(logger->GetSeverity(), 4u);
  // The subkey named by GetLogName is the most specific and wins. The log name is the application
  // name and the test program's name, "App\\logging_tests".
  SetPlainDword(std::wstring(kWevraProviderKey) + L"\\" + logger->GetLogName(), L"Severity", 2);
  ASSERT_EQ(first.Enable(kWevraProvider, 5), 0u);
  EXPECT_EQ(logger->GetSeverity(), 2u);
  EXPECT_EQ(logger->GetLogName(), L"App\\logging_tests");

  // "Enable" 1 keeps the logger on after its session disables it; without it the disable silences it.
  SetPlainDword(kWevraProviderKey, L"Enable", 1);
  // With "Enable" 1 the disable drops the session handle, yet IsEnabled stays true.
  ASSERT_EQ(first.Disable(kWevraProvider), 0u);
  EXPECT_TRUE(logger->IsEnabled());
  EXPECT_EQ(logger->sessionHandle(), 0u);
  SetPlainDword(kWevraProviderKey, L"Enable", 0);
  // With "Enable" 0, even an enable from the session leaves the logger off, and a Write adds no
  // record.
  ASSERT_EQ(first.Enable(kWevraProvider, 5), 0u);
  EXPECT_FALSE(logger->IsEnabled());
  const auto before = first.Records().size();
  logger->Write(L"F", L"Fn", 1, 6, L"silenced");
  EXPECT_EQ(first.Records().size(), before);

  // The second session may take over once the first let go.
  Fendral::CRegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kWevraProviderKey), 0);
  // With "Enable" gone, the first session's disable releases the provider, and the second session
  // can then take it.
  key.DeleteValue(L"Enable");
  ASSERT_EQ(first.Disable(kWevraProvider), 0u);
  ASSERT_EQ(second.Enable(kWevraProvider, 3), 0u);
  EXPECT_NE(logger->sessionHandle(), 0u);
  EXPECT_TRUE(logger->IsEnabled());
}

// Encodes a text as the event header stores it: a 16-bit little-endian count of UTF-16 units, then
// the units. units holds bytes, hence the division by 2; L"Fn" gives a count of 2 and four bytes.
void PutText(std::vector<std::uint8_t>& out, const std::wstring& text) {
  const auto units = plat::WideToUtf16LeBytes(text);
  out.push_back(static_cast<std::uint8_t>(units.size() / 2));
  out.push_back(static_cast<std::uint8_t>(units.size() / 2 >> 8));
  out.insert(out.end(), units.begin(), units.end());
}
// Appends v as four little-endian bytes, lowest first.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST_F(ETWLoggerTest, EventRecordByteForByte) {
  plat::testing::FakeTraceController controller;
  // A non-ASCII application name checks that names travel as UTF-16 in the header.
  auto logger = MakeLogger(nullptr, L"Äpp");
  ASSERT_EQ(controller.Enable(kWevraProvider, 3), 0u);
  const auto& identity = ETWLogging::internal::LoggingModuleIdentity();
  EXPECT_EQ(identity.fileName, L"logging_tests");
  EXPECT_EQ(identity.version, L"1.0.0.0") << "from the test program's version block";

  const ETWLogging::FormatArg args[] = {ETWLogging::FormatArg(L"wörld \U0001F600"), ETWLogging::FormatArg(7u)};
  // %s and %lu are filled from FormatArgs, and the message is traced as UTF-8, with the character
  // outside the basic plane becoming a four-byte sequence.
  ASSERT_EQ(logger->WriteV(4, L"Dir\\Src", L"Ns::Fn", 42, L"héllo %s %lu", ETWLogging::FormatArgs(args, 2)), 0u);
  const std::wstring long3000(3000, L'x');
  logger->Write(L"F", L"G", 1, 4, long3000.c_str());
  // An empty message still produces a record, with an empty message field.
  logger->Write(L"F", L"G", 1, 4, L"");

  auto records = controller.Records();
  ASSERT_EQ(records.size(), 3u);
  const plat::TraceRecord& r = records[0];
  EXPECT_EQ(r.header.Size, 80);
  EXPECT_EQ(r.header.Flags, 0x00120000u);
  EXPECT_EQ(plat::GuidToString(r.header.Guid), L"{CD1DAAD0-54CC-11E0-B8AF-0800200C9A66}");
  EXPECT_EQ(r.header.Class.Type, 1);
  EXPECT_EQ(r.header.Class.Version, 2);
  EXPECT_EQ(r.header.Class.Level, 4);
  const std::string message = "h\xC3\xA9llo w\xC3\xB6rld \xF0\x9F\x98\x80 7";
  EXPECT_EQ(MessageOf(r), message);

  // Field 0, in order: process id, thread id, executable name, source file, function, line, module
  // file name, module version, application name, message length in bytes, and a trailing 32-bit
  // zero.
  std::vector<std::uint8_t> expected;
  Put32(expected, plat::TraceProcessId());
  Put32(expected, plat::TraceThreadId());
  PutText(expected, L"logging_tests");
  PutText(expected, L"Dir\\Src");
  PutText(expected, L"Ns::Fn");
  Put32(expected, 42);
  PutText(expected, L"logging_tests");
  PutText(expected, L"1.0.0.0");
  PutText(expected, L"Äpp");
  Put32(expected, static_cast<std::uint32_t>(message.size()));
  Put32(expected, 0);
  EXPECT_EQ(r.fields.at(0), expected);
  // ParseEventRecord reads back the function, the application name and the message length.
  // Dropping the final byte makes it refuse the record.
  auto parsed = ETWLogging::internal::ParseEventRecord(r.fields.at(0));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first.function, L"Ns::Fn");
  EXPECT_EQ(parsed->first.appName, L"Äpp");
  EXPECT_EQ(parsed->second, message.size());
  expected.pop_back();
  EXPECT_FALSE(ETWLogging::internal::ParseEventRecord(expected).has_value()) << "cut short";

  // 3000 characters: the first 2079 and a NUL.
  EXPECT_EQ(MessageOf(records[1]), std::string(2079, 'x') + std::string(1, '\0'));
  EXPECT_EQ(MessageOf(records[2]), "");
}

TEST_F(ETWLoggerTest, LongTextsAreCutToTheirCountFields) {
  ETWLogging::internal::ETWEventHeaderRecord record;
  // A file name of 70000 units overflows the 16-bit count and is cut to 65535. The function's
  // surrogate pair would end at unit 65536, so the whole pair is dropped and the count stays
  // 65534.
  record.file = std::wstring(70000, L'f');
  record.function = std::wstring(65534, L'g') + L"\U0001F600";  // the pair would end at unit 65536
  const auto bytes = ETWLogging::internal::SerializeEventRecord(record, 0);
  // Skip the two 32-bit ids. count reads one 16-bit count and moves past it and its 2 bytes per
  // unit.
  std::size_t at = 8;
  auto count = [&] {
    const std::size_t n = bytes[at] | (bytes[at + 1] << 8);
    at += 2 + 2 * n;
    return n;
  };
  EXPECT_EQ(count(), 0u);  // executable name
  EXPECT_EQ(count(), 65535u);
  EXPECT_EQ(count(), 65534u) << "never half a surrogate pair";
  // Skip the 32-bit line number between the function and the module name.
  at += 4;
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(count(), 0u);
  // What is left is the 32-bit message length (0 was passed) and the trailing zero.
  EXPECT_EQ(bytes.size(), at + 8);
}

// Entries traced from several threads while sessions enable and disable the logger on their own threads.
TEST_F(ETWLoggerTest, TracingWhileSessionsComeAndGo) {
  plat::testing::FakeTraceController controller;
  auto logger = MakeLogger();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Each writer runs at least 50 rounds and keeps going until stop is set. It breaks after
      // about 100000 rounds, so a join cannot hang.
      for (int i = 0; !stop.load() || i < 50; ++i) {
        // A session may enable or disable the logger between the level test and the Write; the
        // test only requires each record that is traced to be whole.
        if (logger->IsLevelEnabled(4)) logger->Write(L"F", L"Fn", t, 4, L"entry");
        if (i > 100000) break;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    // Rounds alternate severity 5 and 4, and each round ends in a disable, so the logger finishes
    // without a session.
    ASSERT_EQ(controller.Enable(kWevraProvider, round % 2 ? 4 : 5), 0u);
    ASSERT_EQ(controller.Disable(kWevraProvider), 0u);
  }
  stop = true;
  for (auto& w : writers) w.join();
  // Every record must carry both fields, a header that parses, and the message "entry", however
  // the enables and disables interleaved.
  for (const auto& r : controller.Records()) {
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_TRUE(ETWLogging::internal::ParseEventRecord(r.fields[0]).has_value());
    EXPECT_EQ(MessageOf(r), "entry");
  }
  EXPECT_EQ(logger->sessionHandle(), 0u);
}

TEST_F(ETWLoggerTest, StopAndStartAgain) {
  plat::testing::FakeTraceController controller;
  // The session enables the provider before the logger exists; the logger still reports started
  // after MakeLogger.
  ASSERT_EQ(controller.Enable(kWevraProvider, 3), 0u);
  auto logger = MakeLogger();
  EXPECT_TRUE(logger->started());
  // A second InitializeEx on a started logger is refused with 20001.
  EXPECT_EQ(logger->InitializeEx(nullptr, L"App", nullptr, nullptr, nullptr), 20001u);
  // Stop clears both started and IsEnabled.
  EXPECT_EQ(logger->Stop(), 0u);
  EXPECT_FALSE(logger->started());
  EXPECT_FALSE(logger->IsEnabled());
  EXPECT_EQ(logger->Start(), 0u) << "the next entry registers again and the session enables it";
  EXPECT_TRUE(logger->IsEnabled());
  // An unknown control code and a null format are each refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(logger->ControlCallback(9, nullptr), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(logger->WriteV(3, L"F", L"G", 1, nullptr, {}), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
