// Delivery to the analytics server: the record format, which transport is chosen, and what reaches the
// collector (a signed library in the class table) from several threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "AnalyticsAPI/AnalyticsServer.h"
#include "AnalyticsAPI/Transport.h"
#include "AnalyticsAPI/internal/Delivery.h"
#include "modulesdk/JSONFormatter.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Trust.h"
#include "platform/testing/TempRegistryRoot.h"

namespace fs = std::filesystem;
using namespace Orvex::Analytics;
using Orvex::Analytics::internal::DimensionMap;

namespace {

TEST(AnalyticsRecord, EscapingTable) {
  struct Case {
    std::wstring value;
    std::wstring written;
  };
  const Case cases[] = {
      {L"x\"y", L"x\\\"y"},
      {L"c:\\d", L"c:\\\\d"},
      {L"a/b", L"a\\/b"},
      {L"\t\x01", L"\\t\\u0001"},
      {L"\b\n\f\r", L"\\b\\n\\f\\r"},
      {L"\x0B\x7F\x9F\xA0", L"\\u000B\\u007F\\u009F\xA0"},
      {L"\u00e9\U0001F600", L"\u00e9\U0001F600"},
  };
  CJSONFormatter f;
  for (const Case& c : cases) {
    std::wstring out;
    ASSERT_TRUE(f.Format({{L"a", c.value}}, out));
    EXPECT_EQ(out, L"{\"a\":\"" + c.written + L"\"}");
  }
  // An empty map is refused, and the output is cleared rather than left holding "stale".
  std::wstring out = L"stale";
  EXPECT_FALSE(f.Format({}, out));
  EXPECT_TRUE(out.empty());
}

TEST(AnalyticsRecord, RecordsParseBackToTheMap) {
  // The values need escaping in every way the formatter knows. The three-argument string
  // constructor keeps the control characters, and an empty value checks that empty strings
  // round-trip.
  const DimensionMap map = {{L"one", L"1"}, {L"quote\"", L"back\\slash/"}, {L"ctl", std::wstring(L"\x01\x1F\x7F", 3)},
                            {L"uni", L"\u00e9\U0001F600"}, {L"empty", L""}};
  std::wstring record;
  ASSERT_TRUE(CJSONFormatter().Format(map, record));
  // No value contains a space, so any space found would come from the formatting itself.
  EXPECT_EQ(record.find(L' '), std::wstring::npos);
  Orvex::JSONFormatter parsed;
  ASSERT_TRUE(parsed.parse(record));
  for (const auto& [name, value] : map) {
    std::wstring got;
    EXPECT_TRUE(parsed.getString(name, got));
    EXPECT_EQ(got, value);
  }
}

// A missing or unreadable file gives an empty vector, because getline fails at once.
std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CollectorTest : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    // The collector writes here once Register has set its Record File value.
    records = fs::path(root_) / "records.jsonl";
  }
  // Registers the collector library (as built, signed; or an unsigned copy) as the analytics server.
  void Register(bool signedLibrary) {
    // COLLECTOR_PATH is supplied by the build.
    fs::path library = COLLECTOR_PATH;
    if (!signedLibrary) {
      library = fs::path(root_) / "libAnalyticsCollectorUnsigned.so";
      // If the built library cannot be read, the copy is made from empty content.
      std::ofstream(library, std::ios::binary)
          << plat::trust::UnsignedContent(plat::ReadWholeFile(COLLECTOR_PATH).value_or(""));
    }
    // Registration must succeed before the record file setting matters.
    ASSERT_EQ(plat::RegisterInprocServer(CLSID_AnalyticsServer, library.wstring()), 0);
    SetString(L"SOFTWARE\\Tavrix\\AnalyticsCollector", L"Record File", records.wstring());
  }
  // Returns the transport name the connector wrote into the map. If it wrote none, operator[]
  // yields an empty string.
  std::wstring SendOne() {
    DimensionMap map = {{L"__event.name", L"Olvet.Chromium.Test"}};
    CSDKConnector connector;
    EXPECT_TRUE(connector.Open());
    connector.Send(map);
    connector.Close();
    return map[L"__transport.name"];
  }
  fs::path records;
};

TEST_F(CollectorTest, NoServerMeansTheNullTransport) {
  // With no server registered, the connector falls back to its null transport and nothing is
  // written.
  EXPECT_EQ(SendOne(), L"NULL-Pattern v1");
  EXPECT_FALSE(fs::exists(records));
}

TEST_F(CollectorTest, SignedCollectorReceivesRecords) {
  Register(true);
  EXPECT_EQ(SendOne(), L"Legacy v1");
  const auto lines = Lines(records);
  ASSERT_EQ(lines.size(), 1u);
  Orvex::JSONFormatter parsed;
  ASSERT_TRUE(parsed.parse(plat::Utf8ToWideLossy(lines[0])));
  std::wstring caller;
  ASSERT_TRUE(parsed.getString(L"__caller.name", caller));
  EXPECT_FALSE(caller.empty());
  // The caller name must arrive with no unexpanded "$(" sequence left in it.
  EXPECT_EQ(caller.find(L"$("), std::wstring::npos) << "the program path is expanded";
}

TEST_F(CollectorTest, UntrustedCollectorIsNeverUsed) {
  Register(false);
  // An unsigned copy registered under the same class gives the same outcome as no server at all.
  EXPECT_EQ(SendOne(), L"NULL-Pattern v1");
  EXPECT_FALSE(fs::exists(records)) << "no plain creation without the code-trust check";
}

// Eight threads each deliver ten records directly through the installed delivery.
TEST_F(CollectorTest, ManyThreadsSendAtOnce) {
  Register(true);
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Values are unique per thread and index; thread 3, item 7 gives "307".
        DimensionMap map = {{L"n", std::to_wstring(t * 100 + i)}};
        internal::GetDelivery()->Deliver(map);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Lines(records);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // Every line must parse on its own, so records written from different threads must not be
  // interleaved.
  for (const auto& line : lines) {
    Orvex::JSONFormatter parsed;
    EXPECT_TRUE(parsed.parse(plat::Utf8ToWideLossy(line))) << line;
  }
}

}  // namespace
