// The URL allow-list: the decision for addresses that try to pass as an allowed domain, and the loading of the
// packages' "whiteList.JSON" (letter case, duplicates, bad domains, bad files).
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "AnalyticsAPI/testing/EventRecorder.h"
#include "PackageFixture.h"
#include "cef/cef_parser.h"
#include "container/LumerisWhiteList.h"
#include "logging/testing/RecordingLogger.h"
#include "platform/Text.h"

namespace {

using ETWLogging::testing::ScopedRecordingLogger;
using Orvex::Analytics::testing::ScopedEventRecorder;
using Orvex::Internal::WhiteList;
namespace Events = Orvex::Analytics::Events;

// The kind of block expected for an address; each kind is mapped below to one blocked-URL event,
// and kAllowed means no event.
enum class Outcome { kAllowed, kParseFailure, kBadHost, kScheme, kRemote };

struct DecisionCase {
  const wchar_t* url;
  Outcome outcome;
};

// Test names show the address rather than the bytes of the case.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << plat::WideToUtf8Lossy(c.url); }

class WhiteListDecision : public ::testing::TestWithParam<DecisionCase> {};

// The list holds the built-in domains plus "Allowed.Example", added in mixed case. Each address
// must give the expected allows() answer. A blocked one must raise exactly one matching event, and
// an allowed one must raise no event and write no log entry.
TEST_P(WhiteListDecision, AllowsOnlyHttpsToAnAllowedHost) {
  const DecisionCase& c = GetParam();
  WhiteList list;
  ASSERT_TRUE(list.add(L"Allowed.Example"));
  ScopedRecordingLogger log;
  ScopedEventRecorder events;

  EXPECT_EQ(list.allows(c.url), c.outcome == Outcome::kAllowed);

  const Orvex::Analytics::EventDefinition* expected = nullptr;
  switch (c.outcome) {
    case Outcome::kAllowed: break;
    case Outcome::kParseFailure: expected = &Events::BlockedUrlParseFailure; break;
    case Outcome::kBadHost: expected = &Events::BlockedUrlParseFailureHost; break;
    case Outcome::kScheme: expected = &Events::BlockedUrlScheme; break;
    case Outcome::kRemote: expected = &Events::BlockedUrlRemote; break;
  }
  if (expected == nullptr) {
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_TRUE(log->Entries().empty());
    return;
  }
  ASSERT_EQ(events.Count(), 1u);
  // The event's Trigger and the log text carry the address with only ASCII letters lower-cased,
  // and the Trigger is URI-encoded on top of that.
  std::wstring lowered = c.url;
  for (auto& ch : lowered) ch = plat::ToLowerAZ(ch);
  EXPECT_TRUE(events.WasSent(*expected, {{L"Trigger", CefURIEncode(lowered, false).ToWString()}}));
  // Scheme blocks write no log line, while parse failures and remote blocks each write exactly
  // one, at level 3, with the texts checked below.
  const bool logged = c.outcome == Outcome::kParseFailure || c.outcome == Outcome::kRemote;
  EXPECT_EQ(log->Entries().size(), logged ? 1u : 0u);
  if (c.outcome == Outcome::kRemote) {
    EXPECT_TRUE(log->Has(3, L"Remote URL not found in whiteList, blocking remote URL: " + lowered));
  }
  if (c.outcome == Outcome::kParseFailure) {
    EXPECT_TRUE(log->Has(3, L"CefParseURL failed, Blocking remote URL: " + lowered));
  }
}

// Plain http reaches only the virtual hosts, so http to the allowed domain, or to an unknown host
// such as "resourcesx", is a scheme block. Https to an unlisted host, or any other scheme even on
// the allowed domain, is a remote block. Credentials before the host block it even when the host
// matches. "%61" in the host is accepted, but "%2f" makes the parse fail.
INSTANTIATE_TEST_SUITE_P(
    Addresses, WhiteListDecision,
    ::testing::Values(
        // The virtual hosts pass over http and https, in any letter case, without an event.
        DecisionCase{L"HTTPS://RESOURCES/Index.html", Outcome::kAllowed},
        DecisionCase{L"http://resources/a/b.js?v=2", Outcome::kAllowed},
        DecisionCase{L"http://package/x", Outcome::kAllowed},
        DecisionCase{L"https://package.evil.example/", Outcome::kRemote},
        DecisionCase{L"http://resourcesx/", Outcome::kScheme},
        // The domain itself and any subdomain, over https, with any port and letter case.
        DecisionCase{L"https://allowed.example/", Outcome::kAllowed},
        DecisionCase{L"https://ALLOWED.Example/Path?q=1", Outcome::kAllowed},
        DecisionCase{L"https://a.allowed.example/", Outcome::kAllowed},
        DecisionCase{L"https://a.b2.allowed.example/", Outcome::kAllowed},
        DecisionCase{L"https://my-sub.allowed.example/", Outcome::kAllowed},
        DecisionCase{L"https://allowed.example:8443/x", Outcome::kAllowed},
        DecisionCase{L"https://%61llowed.example/", Outcome::kAllowed},  // the browser goes there too
        DecisionCase{L"https://tavrix.example/", Outcome::kAllowed},     // built in
        // Addresses that only look like the domain.
        DecisionCase{L"https://allowed.example@evil.example/", Outcome::kRemote},
        DecisionCase{L"https://allowed.example.evil.example/", Outcome::kRemote},
        DecisionCase{L"https://allowed.examplex/", Outcome::kRemote},
        DecisionCase{L"https://xallowed.example/", Outcome::kRemote},
        DecisionCase{L"https://allowed.example./", Outcome::kRemote},
        DecisionCase{L"https://user:pw@allowed.example/", Outcome::kRemote},
        DecisionCase{L"https:\\\\evil.example\\allowed.example", Outcome::kRemote},
        DecisionCase{L"https://evil.example%2fallowed.example/", Outcome::kParseFailure},
        DecisionCase{L"https://evil.example/https://allowed.example/", Outcome::kRemote},
        // Other schemes.
        DecisionCase{L"http://allowed.example/", Outcome::kScheme},
        DecisionCase{L"ftp://allowed.example/", Outcome::kRemote},
        DecisionCase{L"wss://allowed.example/", Outcome::kRemote},
        DecisionCase{L"javascript:alert(1)//allowed.example", Outcome::kRemote},
        DecisionCase{L"no address at all", Outcome::kParseFailure},
        DecisionCase{L"https://[::1/", Outcome::kParseFailure}));

// One package-file case: added lists the domains expected after the built-ins, in order,
// lower-cased and without repeats.
struct LoadCase {
  const char* name;
  std::string file;  // the bytes of whiteList.JSON; empty: no such entry
  std::vector<std::wstring> added;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class WhiteListLoad : public ::testing::TestWithParam<LoadCase> {};

// Each case attaches a package holding index.html, and whiteList.JSON only when file is non-empty,
// then loads the list and compares the whole domain list.
TEST_P(WhiteListLoad, AddsTheListedDomains) {
  const LoadCase& c = GetParam();
  containertest::PackageFolder folder;
  SKIP_WITHOUT_PACKAGES(folder);
  Orvex::ResourceManager resources;
  std::map<std::wstring, std::string> files = {{L"index.html", "<p>"}};
  if (!c.file.empty()) files[L"whiteList.JSON"] = c.file;
  folder.Attach(resources, files);
  ScopedRecordingLogger log;

  WhiteList list;
  list.load(resources);

  // Built-ins come first, so loaded domains are appended after them in file order.
  std::vector<std::wstring> expected = WhiteList::builtInDomains();
  expected.insert(expected.end(), c.added.begin(), c.added.end());
  EXPECT_EQ(list.domains(), expected);
  // Nothing is logged, whatever the file holds.
  for (const auto& entry : log->Entries()) EXPECT_LT(entry.level, 2u) << plat::WideToUtf8Lossy(entry.text);
}

// In Listed, the second "one.example" is a case-insensitive repeat and "TAVRIX.example" repeats a
// built-in, so only two domains are added. Reading stops at the first non-string entry. A file
// that is not JSON, not an object, lacks the array or holds invalid UTF-8 adds nothing, not even
// the valid entries before the fault. Of the bad domains, only "ok-1.example" and the text before
// the embedded NUL, "x", are kept.
INSTANTIATE_TEST_SUITE_P(
    Files, WhiteListLoad,
    ::testing::Values(
        LoadCase{"Listed", R"({"other": 1, "whiteList": ["One.Example", "two.example", "one.example", "TAVRIX.example"]})",
                 {L"one.example", L"two.example"}},
        LoadCase{"StopsAtANonString", R"({"whiteList": ["one.example", 2, "three.example"]})", {L"one.example"}},
        LoadCase{"FourLabels", R"({"whiteList": ["a.b.c.example"]})", {L"a.b.c.example"}},
        LoadCase{"BadDomainsRefused",
                 R"j({"whiteList": ["", "evil.example/*", "ex ample", "(.*)", "x\u0000y", "ok-1.example", "é.example"]})j",
                 {L"x", L"ok-1.example"}},
        LoadCase{"NoEntry", "", {}},
        LoadCase{"NotJson", "whiteList: one.example", {}},
        LoadCase{"NotAnObject", R"(["one.example"])", {}},
        LoadCase{"NoArray", R"({"whiteList": "one.example"})", {}},
        LoadCase{"InvalidUtf8", "{\"whiteList\": [\"one.example\", \"\xC3\x28\"]}", {}},
        LoadCase{"Truncated", R"({"whiteList": ["one.example")", {}}),
    [](const ::testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

// The second package holds the file under different letter case. The name still matches, and only
// that later package's list is used, so old.example is blocked.
TEST(WhiteListTest, NewestPackageWins) {
  containertest::PackageFolder folder;
  SKIP_WITHOUT_PACKAGES(folder);
  Orvex::ResourceManager resources;
  folder.Attach(resources, {{L"whiteList.JSON", R"({"whiteList": ["old.example"]})"}});
  folder.Attach(resources, {{L"WHITELIST.json", R"({"whiteList": ["new.example"]})"}});
  WhiteList list;
  list.load(resources);
  EXPECT_TRUE(list.allows(L"https://new.example/"));
  // The recorder starts after the new.example check, so it counts only the two old.example calls,
  // and repeated blocks of one address are not merged.
  ScopedEventRecorder events;
  EXPECT_FALSE(list.allows(L"https://old.example/"));
  EXPECT_FALSE(list.allows(L"https://old.example/"));
  EXPECT_EQ(events.Count(Events::BlockedUrlRemote.name), 2u);  // one event per call
}

}  // namespace
