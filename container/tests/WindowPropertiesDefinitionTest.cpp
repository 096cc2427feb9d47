// The window-properties record: every accessor's key, JSON kind and absent behaviour, as one table.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/WindowPropertiesDefinition.h"
#include "platform/Text.h"

namespace {

using Record = Orvex::WindowPropertiesDefinition<>;
using Read = std::optional<std::wstring>;  // what a getter gave, rendered; nullopt when it refused

// Render turns a getter's result into text. Doubles go through to_wstring, so 1.0 reads as
// "1.000000", which the progressValue row expects.
std::wstring Render(const std::wstring& v) { return v; }
std::wstring Render(bool v) { return v ? L"true" : L"false"; }
std::wstring Render(double v) { return std::to_wstring(v); }
// Integer kinds also use to_wstring, giving plain decimal text such as "18446744073709551615".
template <class T>
std::wstring Render(T v) {
  return std::to_wstring(v);
}

// Two different starting values per kind; a getter that fails must leave both untouched.
template <class T>
std::pair<T, T> Sentinels() {
  if constexpr (std::is_same_v<T, std::wstring>)
    return {L"sentinel-a", L"sentinel-b"};
  else if constexpr (std::is_same_v<T, bool>)
    return {true, false};
  else
    return {T(7), T(8)};
}

// Runs the getter twice with different starting outputs, so that a getter that writes on failure shows.
template <class T>
std::function<Read(const Record&)> Reader(bool (Record::*getter)(T&) const) {
  // The reader answers "<unstable>" when the two calls differ in success or in value, and the
  // rendered value when both succeed alike. It answers "<output written on failure>" if a refusing
  // getter changed either sentinel, and nullopt only for a clean refusal.
  return [getter](const Record& r) -> Read {
    const auto [a, b] = Sentinels<T>();
    T outA = a;
    T outB = b;
    const bool gotA = (r.*getter)(outA);
    const bool gotB = (r.*getter)(outB);
    if (gotA != gotB) return L"<unstable>";
    if (gotA) return outA == outB ? Read(Render(outA)) : Read(L"<unstable>");
    if (outA != a || outB != b) return L"<output written on failure>";
    return std::nullopt;
  };
}

// JSON values of other kinds that a getter of each kind must refuse.
const std::vector<std::wstring> kNotText = {L"1", L"true", L"null", L"{}", L"[\"x\"]"};
const std::vector<std::wstring> kNotBool = {L"\"true\"", L"1", L"0", L"null"};
// 2147483648 and -2147483649 lie one past each end of the 32-bit signed range, and "1.0" is
// refused even though its value is whole.
const std::vector<std::wstring> kNotInt = {L"1.0", L"\"1\"", L"2147483648", L"-2147483649", L"true"};
// 4294967296 is one past the largest 32-bit unsigned value, just as 18446744073709551616 is one
// past the largest 64-bit one in the next list.
const std::vector<std::wstring> kNotUint = {L"-1", L"4294967296", L"1.0", L"\"1\"", L"false"};
const std::vector<std::wstring> kNotUint64 = {L"-1", L"18446744073709551616", L"1.5", L"\"1\""};
// The double getter refuses JSON integers such as 1 and 0; the progressValue setter writes 1.0,
// not 1.
const std::vector<std::wstring> kNotDouble = {L"1", L"0", L"\"0.5\"", L"null"};

// One row per accessor pair. key and json give the single member the setter must produce, and read
// is the getter's rendered result for that member.
struct Row {
  const char* accessors;
  const wchar_t* key;
  std::function<void(Record&)> set;  // empty: no record setter
  std::wstring json;                  // the member's value as the setter writes it (and as the getter reads it)
  std::function<Read(const Record&)> get;  // empty: no record getter
  std::wstring read;                       // what the getter gives for json
  std::vector<std::wstring> refused;       // member values the getter refuses
};

// Extreme values test the range ends: bundleID 2^64 - 1, height and drag width 4294967295, and
// positionY the lowest 32-bit value. getTaskBarEntry reads taskBarEntry inside the windowStyles
// object. It refuses a bare bool, an empty object, a wrong inner kind or an array. Rows without a
// getter check only the setter's text, and pamFile has no setter and is only read.
std::vector<Row> Rows() {
  return {
      {"setWindowID/getWindowID", L"windowID", [](Record& r) { r.setWindowID(L"w-1"); }, L"\"w-1\"",
       Reader(&Record::getWindowID), L"w-1", kNotText},
      {"setStatus/getStatus", L"status", [](Record& r) { r.setStatus(false); }, L"false", Reader(&Record::getStatus),
       L"false", kNotBool},
      {"setTitle/getTitle", L"title", [](Record& r) { r.setTitle(L"T \"q\""); }, LR"("T \"q\"")",
       Reader(&Record::getTitle), L"T \"q\"", kNotText},
      {"setWindowStyles/getTaskBarEntry", L"windowStyles", [](Record& r) { r.setWindowStyles(true); },
       LR"({"taskBarEntry":true})", Reader(&Record::getTaskBarEntry), L"true",
       {L"true", L"{}", LR"({"taskBarEntry":"false"})", LR"({"taskBarEntry":1})", LR"([{"taskBarEntry":true}])"}},
      {"setUrl", L"url", [](Record& r) { r.setUrl(L"https://resources/index.html"); },
       L"\"https://resources/index.html\"", nullptr, L"", {}},
      {"getPamFile", L"pamFile", nullptr, L"\"/opt/p.pam\"", Reader(&Record::getPamFile), L"/opt/p.pam", kNotText},
      {"setBundleID/getBundleID", L"bundleID", [](Record& r) { r.setBundleID(18446744073709551615ull); },
       L"18446744073709551615", Reader(&Record::getBundleID), L"18446744073709551615", kNotUint64},
      {"setProgressValue/getProgressValue", L"progressValue", [](Record& r) { r.setProgressValue(1.0); }, L"1.0",
       Reader(&Record::getProgressValue), L"1.000000", kNotDouble},
      {"setDragRegionWidth", L"dragRegionWidth", [](Record& r) { r.setDragRegionWidth(4294967295u); },
       L"4294967295", nullptr, L"", {}},
      {"setDragRegionHeight", L"dragRegionHeight", [](Record& r) { r.setDragRegionHeight(30); }, L"30", nullptr, L"",
       {}},
      {"setIsShown", L"isShown", [](Record& r) { r.setIsShown(true); }, L"true", nullptr, L"", {}},
      {"setWindowLocation", L"windowLocation", [](Record& r) { r.setWindowLocation(-3); }, L"-3", nullptr, L"", {}},
      {"setWidth/getWidth", L"width", [](Record& r) { r.setWidth(900); }, L"900", Reader(&Record::getWidth), L"900",
       kNotUint},
      {"setHeight/getHeight", L"height", [](Record& r) { r.setHeight(4294967295u); }, L"4294967295",
       Reader(&Record::getHeight), L"4294967295", kNotUint},
      {"setMinimumWidth/getMinimumWidth", L"minimumWidth", [](Record& r) { r.setMinimumWidth(400); }, L"400",
       Reader(&Record::getMinimumWidth), L"400", kNotUint},
      {"setMaximumWidth/getMaximumWidth", L"maximumWidth", [](Record& r) { r.setMaximumWidth(1200); }, L"1200",
       Reader(&Record::getMaximumWidth), L"1200", kNotUint},
      {"setMinimumHeight/getMinimumHeight", L"minimumHeight", [](Record& r) { r.setMinimumHeight(0); }, L"0",
       Reader(&Record::getMinimumHeight), L"0", kNotUint},
      {"setMaximumHeight/getMaximumHeight", L"maximumHeight", [](Record& r) { r.setMaximumHeight(800); }, L"800",
       Reader(&Record::getMaximumHeight), L"800", kNotUint},
      {"setPositionX/getPositionX", L"positionX", [](Record& r) { r.setPositionX(-20); }, L"-20",
       Reader(&Record::getPositionX), L"-20", kNotInt},
      {"setPositionY/getPositionY", L"positionY", [](Record& r) { r.setPositionY(-2147483647 - 1); }, L"-2147483648",
       Reader(&Record::getPositionY), L"-2147483648", kNotInt},
  };
}

// A parse failure is reported without stopping the test, and the record is returned anyway.
Record ParsedRecord(const std::wstring& text) {
  Record r;
  EXPECT_TRUE(r.parse(text)) << plat::WideToUtf8Lossy(text);
  return r;
}

// For each row, the setter must give exactly one member, even when called twice. The getter must
// read that member, ignore unknown keys around it, and refuse an empty record. It must also refuse
// each listed wrong kind without touching its output.
TEST(WindowPropertiesDefinition, EveryAccessorKeyKindAndAbsence) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.accessors);
    const std::wstring member = L"{\"" + std::wstring(row.key) + L"\":" + row.json + L"}";
    if (row.set) {
      Record r;
      row.set(r);
      EXPECT_EQ(r.toString(), member);
      row.set(r);  // setting again keeps one member
      EXPECT_EQ(r.toString(), member);
    }
    if (!row.get) continue;
    EXPECT_EQ(row.get(ParsedRecord(member)), Read(row.read));
    // Unknown keys around it change nothing.
    EXPECT_EQ(row.get(ParsedRecord(L"{\"other\":[1,{}],\"" + std::wstring(row.key) + L"\":" + row.json +
                                   L",\"zz\":null}")),
              Read(row.read));
    EXPECT_EQ(row.get(Record()), std::nullopt) << "absent";
    for (const std::wstring& bad : row.refused) {
      EXPECT_EQ(row.get(ParsedRecord(L"{\"" + std::wstring(row.key) + L"\":" + bad + L"}")), std::nullopt)
          << plat::WideToUtf8Lossy(bad);
    }
  }
}

// The expected text fixes the member order, which is not the order of the setter calls. The second
// setTitle replaces the first instead of adding a member.
TEST(WindowPropertiesDefinition, ARequestBuiltBySettersReadsBackOnTheOtherSide) {
  Record request;
  request.setWindowID(L"w");
  request.setWindowStyles(false);
  request.setTitle(L"Title");
  request.setWidth(800);
  request.setHeight(600);
  request.setPositionX(-20);
  request.setProgressValue(0.5);
  request.setTitle(L"Second");
  EXPECT_EQ(request.toString(),
            LR"({"windowID":"w","windowStyles":{"taskBarEntry":false},"progressValue":0.5,"width":800,)"
            LR"("height":600,"positionX":-20,"title":"Second"})");

  // Parsing the text back gives every value the setters wrote, including the nested taskBarEntry
  // false.
  Record received;
  ASSERT_TRUE(received.parse(request.toString()));
  std::wstring id, title;
  bool taskBar = true;
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0;
  double progress = 0;
  EXPECT_TRUE(received.getWindowID(id) && received.getTitle(title) && received.getTaskBarEntry(taskBar) &&
              received.getWidth(width) && received.getHeight(height) && received.getPositionX(x) &&
              received.getProgressValue(progress));
  EXPECT_EQ(id, L"w");
  EXPECT_EQ(title, L"Second");
  EXPECT_FALSE(taskBar);
  EXPECT_EQ(width, 800u);
  EXPECT_EQ(height, 600u);
  EXPECT_EQ(x, -20);
  EXPECT_EQ(progress, 0.5);
}

// Parse accepts only a whole JSON object. An array, a bare string, empty text or a cut-off object
// is refused and leaves the record's earlier members in place.
TEST(WindowPropertiesDefinition, OnlyAnObjectPayloadIsARecord) {
  for (const wchar_t* text : {LR"([{"windowID":"w"}])", LR"("w")", L"", LR"({"windowID":"w")"}) {
    Record r;
    r.setWindowID(L"mine");
    EXPECT_FALSE(r.parse(text)) << plat::WideToUtf8Lossy(text);
    std::wstring id;
    EXPECT_TRUE(r.getWindowID(id));
    EXPECT_EQ(id, L"mine");
  }
}

// A copy is independent, so changing b leaves a's title as it was. b still gives its own text when
// used through its JSONFormatter base.
TEST(WindowPropertiesDefinition, RecordsCopyAsValues) {
  Record a;
  a.setTitle(L"a");
  Record b = a;
  b.setTitle(L"b");
  std::wstring title;
  ASSERT_TRUE(a.getTitle(title));
  EXPECT_EQ(title, L"a");
  Orvex::JSONFormatter& asFormatter = b;
  EXPECT_EQ(asFormatter.toString(), LR"({"title":"b"})");
}

}  // namespace
