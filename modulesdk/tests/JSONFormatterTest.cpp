// The JSON formatter: member order, number kinds, array getters, parse failures, text edges, hostile depth.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "logging/testing/RecordingLogger.h"
#include "modulesdk/JSONFormatter.h"
#include "platform/Text.h"

namespace {

using Orvex::JSONFormatter;

// Reports a failed parse with the text converted to UTF-8, then returns the formatter anyway.
JSONFormatter Parsed(const std::wstring& text) {
  JSONFormatter f;
  EXPECT_TRUE(f.parse(text)) << plat::WideToUtf8Lossy(text);
  return f;
}

TEST(JSONFormatter, NewFormatterIsAnEmptyObject) { EXPECT_EQ(JSONFormatter().toString(), L"{}"); }

TEST(JSONFormatter, SettingAKeyAgainMovesTheLastMemberIntoItsPlace) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::wstring, std::wstring>> sets;
    std::wstring expected;
  };
  // When an existing key is set again, its member is removed, the last member moves into the freed
  // slot, and the new value is appended. Example: setting a again in a,b,c gives c,b,a. Setting
  // the last member again keeps it in place. A setter key stops at its first NUL, so "a\0b" names
  // the same member as "a".
  const Case cases[] = {
      {"new keys append", {{L"a", L"1"}, {L"b", L"2"}}, LR"({"a":"1","b":"2"})"},
      {"first of two set again", {{L"a", L"x"}, {L"b", L"y"}, {L"a", L"z"}}, LR"({"b":"y","a":"z"})"},
      {"middle of three", {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}, {L"b", L"4"}}, LR"({"a":"1","c":"3","b":"4"})"},
      {"first of three", {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}, {L"a", L"4"}}, LR"({"c":"3","b":"2","a":"4"})"},
      {"last set again", {{L"a", L"1"}, {L"b", L"2"}, {L"b", L"3"}}, LR"({"a":"1","b":"3"})"},
      {"only member", {{L"a", L"1"}, {L"a", L"2"}}, LR"({"a":"2"})"},
      {"keys are case-sensitive", {{L"a", L"1"}, {L"A", L"2"}}, LR"({"a":"1","A":"2"})"},
      {"key ends at its first NUL", {{std::wstring(L"a\0b", 3), L"1"}, {L"a", L"2"}}, LR"({"a":"2"})"},
  };
  for (const Case& c : cases) {
    JSONFormatter f;
    for (const auto& [key, value] : c.sets) f.setString(key, value);
    EXPECT_EQ(f.toString(), c.expected) << c.what;
  }
}

// Each setter replaces the member whatever its previous kind, so the object always keeps a single
// member k.
TEST(JSONFormatter, SettersOfEveryKindReplaceTheMember) {
  JSONFormatter f;
  f.setString(L"k", L"text");
  f.setBool(L"k", true);
  f.setInt(L"k", -1);
  f.setUint(L"k", 7);
  f.setInt64(L"k", -5);
  f.setUint64(L"k", 9);
  f.setDouble(L"k", 0.25);
  EXPECT_EQ(f.toString(), LR"({"k":0.25})");
  f.setStringArray(L"k", {L"x"});
  EXPECT_EQ(f.toString(), LR"({"k":["x"]})");
  f.setObject(L"k", Parsed(LR"({"n":1})"));
  EXPECT_EQ(f.toString(), LR"({"k":{"n":1}})");
  f.setObjectArray(L"k", {Parsed(LR"({"n":1})"), JSONFormatter()});
  EXPECT_EQ(f.toString(), LR"({"k":[{"n":1},{}]})");
}

// Which numeric getters accept a value; every getter must leave its output alone when it refuses.
TEST(JSONFormatter, NumericKindMatrix) {
  struct Case {
    const wchar_t* json;  // value of member "n"
    bool isInt, isUint, isInt64, isUint64, isDouble;
  };
  // Integer text with no fraction or exponent is integral. Each integer getter accepts it when the
  // value fits that getter's range: 2147483648 fits uint32 but not int32. Text with a fraction or
  // exponent is double only, even 5.0 and 1e2, and getDouble refuses integers.
  // 18446744073709551616 is past uint64, so it becomes a double. "-0" counts as integral for all
  // four integer getters.
  const Case cases[] = {
      {L"5", true, true, true, true, false},
      {L"5.0", false, false, false, false, true},
      {L"1e2", false, false, false, false, true},
      {L"-1", true, false, true, false, false},
      {L"0", true, true, true, true, false},
      {L"-0", true, true, true, true, false},
      {L"2147483647", true, true, true, true, false},
      {L"2147483648", false, true, true, true, false},
      {L"-2147483648", true, false, true, false, false},
      {L"-2147483649", false, false, true, false, false},
      {L"3000000000", false, true, true, true, false},
      {L"4294967296", false, false, true, true, false},
      {L"9223372036854775808", false, false, false, true, false},
      {L"18446744073709551615", false, false, false, true, false},
      {L"18446744073709551616", false, false, false, false, true},
      {L"1.5", false, false, false, false, true},
      {L"\"5\"", false, false, false, false, false},
      {L"true", false, false, false, false, false},
      {L"null", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    const JSONFormatter f = Parsed(std::wstring(L"{\"n\":") + c.json + L"}");
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.json));
    // The value 42 shows whether a refusing getter wrote to its output anyway.
    std::int32_t i = 42;
    std::uint32_t u = 42;
    std::int64_t i64 = 42;
    std::uint64_t u64 = 42;
    double d = 42;
    EXPECT_EQ(f.getInt(L"n", i), c.isInt);
    EXPECT_EQ(f.getUint(L"n", u), c.isUint);
    EXPECT_EQ(f.getInt64(L"n", i64), c.isInt64);
    EXPECT_EQ(f.getUint64(L"n", u64), c.isUint64);
    EXPECT_EQ(f.getDouble(L"n", d), c.isDouble);
    if (!c.isInt) {
      EXPECT_EQ(i, 42);
    }
    if (!c.isUint) {
      EXPECT_EQ(u, 42u);
    }
    if (!c.isInt64) {
      EXPECT_EQ(i64, 42);
    }
    if (!c.isUint64) {
      EXPECT_EQ(u64, 42u);
    }
    if (!c.isDouble) {
      EXPECT_EQ(d, 42);
    }
  }
}

TEST(JSONFormatter, NumbersKeepTheirValueAndKindThroughSettersAndText) {
  JSONFormatter f;
  f.setInt(L"i", std::numeric_limits<std::int32_t>::min());
  f.setUint(L"u", 3000000000u);
  f.setInt64(L"i64", std::numeric_limits<std::int64_t>::min());
  f.setUint64(L"u64", std::numeric_limits<std::uint64_t>::max());
  f.setDouble(L"d", 5.0);
  // The double 5.0 is written with a fractional part, so it reads back as a double rather than as
  // an integer.
  EXPECT_EQ(f.toString(),
            LR"({"i":-2147483648,"u":3000000000,"i64":-9223372036854775808,"u64":18446744073709551615,"d":5.0})");
  const JSONFormatter g = Parsed(f.toString());
  std::int32_t i = 0;
  std::uint32_t u = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double d = 0;
  ASSERT_TRUE(g.getInt(L"i", i) && g.getUint(L"u", u) && g.getInt64(L"i64", i64) && g.getUint64(L"u64", u64) &&
              g.getDouble(L"d", d));
  EXPECT_EQ(i, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(u, 3000000000u);
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d, 5.0);
  // A double set by setDouble stays a double even when it is whole.
  EXPECT_FALSE(f.getInt(L"d", i));
}

TEST(JSONFormatter, DoublesSurviveRepeatedTrips) {
  // The values cover the smallest normal double, the largest finite double and a value just past
  // 2^64. Three trips check that output stays stable when it is read and written again, not just
  // once.
  for (double value : {18446744073709557000.0, 0.1, 2.2250738585072014e-308, 1.7976931348623157e308, 3.5e210}) {
    JSONFormatter f;
    f.setDouble(L"n", value);
    for (int trip = 0; trip < 3; ++trip) {
      const std::wstring text = f.toString();
      ASSERT_TRUE(f.parse(text));
      double back = 0;
      ASSERT_TRUE(f.getDouble(L"n", back));
      EXPECT_EQ(back, value) << plat::WideToUtf8Lossy(text);
    }
  }
}

TEST(JSONFormatter, NumbersAreConvertedExactlyWhateverTheirLength) {
  const std::wstring zeros800(800, L'0');
  const std::wstring nines1000(1000, L'9');
  struct Case {
    std::wstring json;  // value of member "n"
    bool accepted;
    double value;
  };
  // The long zero and nine runs check rounding of long inputs. 0. followed by 800 zeros and a 1 is
  // 1e-801; times 1e700 that gives 1e-101. 2.4703282292062328e-324 is just over half the smallest
  // subnormal, so it rounds up to 4.94e-324. Exponents far below range give zero with the sign
  // kept. Values past the largest finite double are refused.
  const Case cases[] = {
      {L"1." + zeros800 + L"1e300", true, 1e300},
      {L"0." + zeros800 + L"1e700", true, 1e-101},
      {L"9." + nines1000 + L"e-300", true, 1e-299},
      {L"-0." + nines1000 + L"e300", true, -1e300},
      {L"2.2250738585072011e-308", true, 2.2250738585072011e-308},
      {L"2.4703282292062328e-324", true, 4.9406564584124654e-324},  // just above half the smallest: rounds up
      {L"0.1", true, 0.1},
      {L"123456789012345678901234567890", true, 1.2345678901234568e29},
      {L"-9223372036854775809", true, -9223372036854775808.0},
      {L"1e-400", true, 0.0},
      {L"-1e-400", true, -0.0},
      {L"0." + zeros800 + L"1e-2000", true, 0.0},
      {L"1.2345678901e-2147483639", true, 0.0},
      {L"-1.2345678901e-99999999999999999999", true, -0.0},
      {L"1.7976931348623159e308", false, 0},
      {L"1e309", false, 0},
      {L"1" + zeros800, false, 0},
      {L"1" + zeros800 + L"e-500", false, 0},  // the reader refuses an integer part beyond a double
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.json.substr(0, 60)));
    // Start from a known document so that a refused parse can be shown to leave it unchanged.
    JSONFormatter f = Parsed(LR"({"keep":1})");
    ASSERT_EQ(f.parse(L"{\"n\":" + c.json + L"}"), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(f.toString(), LR"({"keep":1})");
      continue;
    }
    double d = 42;
    ASSERT_TRUE(f.getDouble(L"n", d));
    EXPECT_EQ(d, c.value);
    // -0.0 compares equal to 0.0, so the sign is checked separately.
    EXPECT_EQ(std::signbit(d), std::signbit(c.value));
  }
}

TEST(JSONFormatter, ObjectsNamingAMemberTwiceAreRefused) {
  struct Case {
    const wchar_t* text;
    bool accepted;
  };
  const Case cases[] = {
      {LR"({"a":1,"a":2})", false},
      {LR"({"a":1,"b":2,"a":1})", false},
      {LR"({"o":{"k":"x","k":"y"}})", false},
      {LR"({"list":[1,{"x":1,"x":1}]})", false},
      {LR"({"a":1,"\u0061":2})", false},  // the same name once escaped
      {LR"({"a":1,"A":2})", true},
      {LR"({"a":1,"o":{"a":2},"l":[{"a":3},{"a":4}]})", true},
      {LR"({"a":1,"a\u0000":2})", true},  // names are compared whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.text));
    JSONFormatter f = Parsed(LR"({"keep":1})");
    EXPECT_EQ(f.parse(c.text), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(f.toString(), LR"({"keep":1})");
    }
  }
}

TEST(JSONFormatter, NonFiniteNumbersAreWrittenAsNull) {
  // The writer refuses NaN and infinity in the middle of its output; the text must stay well-formed.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // NaN and both infinities come out as null, and the following member is still written.
    JSONFormatter f;
    f.setDouble(L"a", bad);
    f.setInt(L"b", 1);
    EXPECT_EQ(f.toString(), LR"({"a":null,"b":1})");
  }
}

TEST(JSONFormatter, ScalarGettersMissingOrWrongKindLeaveOutput) {
  // A missing key, a non-matching kind or a key that differs only in case makes a getter return
  // false without touching its output.
  const JSONFormatter f = Parsed(LR"({"s":"x","b":false,"o":{},"a":[]})");
  std::wstring s = L"keep";
  bool b = true;
  EXPECT_FALSE(f.getString(L"missing", s));
  EXPECT_FALSE(f.getString(L"b", s));
  EXPECT_FALSE(f.getString(L"S", s));
  EXPECT_EQ(s, L"keep");
  EXPECT_FALSE(f.getBool(L"s", b));
  EXPECT_FALSE(f.getBool(L"o", b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(f.getBool(L"b", b));
  EXPECT_FALSE(b);
  JSONFormatter out = Parsed(LR"({"keep":1})");
  EXPECT_FALSE(f.getObject(L"a", out));
  EXPECT_FALSE(f.getObject(L"missing", out));
  EXPECT_EQ(out.toString(), LR"({"keep":1})");
}

TEST(JSONFormatter, StringsAreCopiedWhole) {
  JSONFormatter f;
  std::wstring value(L"a\0b\"\\\n", 6);
  f.setString(L"s", value);
  value[0] = L'z';  // the formatter holds its own copy
  std::wstring out;
  ASSERT_TRUE(f.getString(L"s", out));
  EXPECT_EQ(out, std::wstring(L"a\0b\"\\\n", 6));
  EXPECT_EQ(f.toString(), LR"({"s":"a\u0000b\"\\\n"})");
  ASSERT_TRUE(Parsed(f.toString()).getString(L"s", out));
  EXPECT_EQ(out, std::wstring(L"a\0b\"\\\n", 6));
}

TEST(JSONFormatter, StringArrayGetter) {
  struct Case {
    const char* what;
    const wchar_t* json;
    bool result;
    std::vector<std::wstring> appended;
  };
  const Case cases[] = {
      {"missing key", LR"({})", true, {}},
      {"string member", LR"({"k":"x"})", false, {}},
      {"object member", LR"({"k":{}})", false, {}},
      {"empty array", LR"({"k":[]})", true, {}},
      {"strings", LR"({"k":["x","y"]})", true, {L"x", L"y"}},
      {"string then number", LR"({"k":["x",1,"z"]})", false, {L"x"}},
      {"number first", LR"({"k":[1,"x"]})", false, {}},
      {"nested array", LR"({"k":["x",["y"]]})", false, {L"x"}},
      {"element cut at NUL", LR"({"k":["a\u0000b"]})", true, {L"a"}},
  };
  for (const Case& c : cases) {
    // Starting with "old" shows that the getter appends rather than replaces.
    std::vector<std::wstring> out{L"old"};
    EXPECT_EQ(Parsed(c.json).getStringArray(L"k", out), c.result) << c.what;
    std::vector<std::wstring> expected{L"old"};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(out, expected) << c.what;
  }
}

TEST(JSONFormatter, ObjectArrayGetter) {
  struct Case {
    const char* what;
    const wchar_t* json;
    bool result;
    std::vector<std::wstring> appended;  // toString of each appended formatter
  };
  // Same rules for objects: a missing key succeeds, a non-array member fails, and objects appended
  // before a non-object element stay.
  const Case cases[] = {
      {"missing key", LR"({})", true, {}},
      {"object member", LR"({"k":{"a":1}})", false, {}},
      {"objects", LR"({"k":[{"a":1},{}]})", true, {LR"({"a":1})", L"{}"}},
      {"object then string", LR"({"k":[{"a":[1,{"b":2}]},"x",{}]})", false, {LR"({"a":[1,{"b":2}]})"}},
  };
  for (const Case& c : cases) {
    std::vector<JSONFormatter> out(1);
    EXPECT_EQ(Parsed(c.json).getObjectArray(L"k", out), c.result) << c.what;
    ASSERT_EQ(out.size(), 1 + c.appended.size()) << c.what;
    EXPECT_EQ(out[0].toString(), L"{}");
    for (std::size_t i = 0; i < c.appended.size(); ++i) EXPECT_EQ(out[i + 1].toString(), c.appended[i]) << c.what;
  }
}

TEST(JSONFormatter, ObjectArrayGetterIntoTheVectorHoldingTheFormatter) {
  // The getter appends to the same vector that holds its source. Appending can reallocate and move
  // v[0], yet all three objects are expected.
  std::vector<JSONFormatter> v{Parsed(LR"({"k":[{"a":1},{"b":2},{"c":3}]})")};
  EXPECT_TRUE(v[0].getObjectArray(L"k", v));
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[3].toString(), LR"({"c":3})");
}

TEST(JSONFormatter, ArraySettersAndAppends) {
  JSONFormatter f;
  f.setString(L"first", L"1");
  // Appending to a missing key creates an array at the end of the object. Later appends extend
  // that array in place.
  f.appendString(L"list", L"x");
  EXPECT_EQ(f.toString(), LR"({"first":"1","list":["x"]})");
  f.appendString(L"list", L"y");
  f.setString(L"last", L"2");
  f.appendString(L"list", L"z");  // an existing array keeps its place
  EXPECT_EQ(f.toString(), LR"({"first":"1","list":["x","y","z"],"last":"2"})");

  // Each element stops at its first NUL, so "b\0c" is written as "b". An empty list gives [].
  f.setStringArray(L"names", {L"a", std::wstring(L"b\0c", 3)});
  f.setStringArray(L"none", {});
  EXPECT_EQ(f.toString(), LR"({"first":"1","list":["x","y","z"],"last":"2","names":["a","b"],"none":[]})");

  JSONFormatter g;
  g.appendObject(L"objs", Parsed(LR"({"a":1})"));
  g.appendObject(L"objs", JSONFormatter());
  EXPECT_EQ(g.toString(), LR"({"objs":[{"a":1},{}]})");
}

TEST(JSONFormatter, AppendingToAMemberThatIsNoArrayReplacesItInPlace) {
  // Appending to a member that is not an array replaces it, in the same position, with a
  // one-element array. The getters then read it back as an array.
  for (const wchar_t* json : {LR"({"a":1,"k":"text","z":2})", LR"({"a":1,"k":{"x":[1]},"z":2})",
                              LR"({"a":1,"k":null,"z":2})", LR"({"a":1,"k":7.5,"z":2})"}) {
    JSONFormatter f = Parsed(json);
    f.appendString(L"k", L"s");
    EXPECT_EQ(f.toString(), LR"({"a":1,"k":["s"],"z":2})") << plat::WideToUtf8Lossy(json);
    JSONFormatter g = Parsed(json);
    g.appendObject(L"k", Parsed(LR"({"o":true})"));
    EXPECT_EQ(g.toString(), LR"({"a":1,"k":[{"o":true}],"z":2})") << plat::WideToUtf8Lossy(json);
    std::vector<std::wstring> strings;
    EXPECT_TRUE(f.getStringArray(L"k", strings));
    EXPECT_EQ(strings, std::vector<std::wstring>{L"s"});
  }
}

TEST(JSONFormatter, FailedParseLeavesTheDocumentAsItWas) {
  // Refused inputs include empty text and roots that are not objects. They also include a missing
  // closing brace, trailing commas, text after the object, single quotes and comments. Leading
  // zeros, NaN, unknown escapes, an unpaired high surrogate and a raw tab inside a string are
  // refused as well.
  const wchar_t* refused[] = {
      L"",
      L"   ",
      LR"([1,2])",
      LR"("text")",
      L"42",
      L"null",
      LR"({"a":1)",
      LR"({"a":1,})",
      LR"({"a":1} x)",
      LR"({'a':1})",
      LR"({"a":1 /* comment */})",
      LR"({"a":01})",
      LR"({"a":NaN})",
      LR"({"a":"\x"})",
      LR"({"a":"\uD800"})",  // high surrogate without its pair
      L"{\"a\":\"tab\there\"}",
  };
  for (const wchar_t* text : refused) {
    JSONFormatter f = Parsed(LR"({"keep":[1,{"x":true}]})");
    EXPECT_FALSE(f.parse(text)) << plat::WideToUtf8Lossy(text);
    EXPECT_EQ(f.toString(), LR"({"keep":[1,{"x":true}]})") << plat::WideToUtf8Lossy(text);
    // A fresh formatter that refuses text stays the empty object.
    JSONFormatter fresh;
    EXPECT_FALSE(fresh.parse(text));
    EXPECT_EQ(fresh.toString(), L"{}");
  }
}

TEST(JSONFormatter, ParseReplacesTheWholeDocument) {
  JSONFormatter f = Parsed(LR"({"old":1})");
  // Whitespace between tokens is accepted, and the earlier member "old" is gone.
  ASSERT_TRUE(f.parse(L" { \"b\" : [ 1 , 2.5 , \"x\" , null , false ] , \"a\" : { } } "));
  EXPECT_EQ(f.toString(), LR"({"b":[1,2.5,"x",null,false],"a":{}})");
  // Text after the first NUL is not part of the payload.
  ASSERT_TRUE(f.parse(std::wstring(L"{\"n\":1}\0garbage", 15)));
  EXPECT_EQ(f.toString(), LR"({"n":1})");
}

TEST(JSONFormatter, CharactersOutsideTheBasicPlaneRoundTrip) {
  // The expected value is a single wchar_t holding 0x1F600, so escaped pairs and raw UTF-16 pairs
  // both become one code point. The output is expected to be a raw pair again.
  const std::u16string pair = u"\U0001F600";  // D83D DE00
  ASSERT_EQ(pair.size(), 2u);
  struct Case {
    const char* what;
    std::u16string wire;  // payload as it arrives in UTF-16
  };
  const Case cases[] = {
      {"escaped pair", u"{\"e\":\"\\uD83D\\uDE00\"}"},
      {"escaped pair, lower case", u"{\"e\":\"\\ud83d\\ude00\"}"},
      {"raw pair", u"{\"e\":\"" + pair + u"\"}"},
  };
  for (const Case& c : cases) {
    const auto wide = plat::Utf16ToWide(c.wire);
    ASSERT_TRUE(wide) << c.what;
    JSONFormatter f;
    ASSERT_TRUE(f.parse(*wide)) << c.what;
    std::wstring value;
    ASSERT_TRUE(f.getString(L"e", value));
    EXPECT_EQ(value, std::wstring(1, static_cast<wchar_t>(0x1F600))) << c.what;
    const auto out = plat::WideToUtf16(f.toString());
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(*out, u"{\"e\":\"" + pair + u"\"}") << c.what;
  }
  // Keys too, and UTF-8 at the other edge.
  JSONFormatter k;
  k.setString(std::wstring(1, static_cast<wchar_t>(0x1F600)), L"v");
  EXPECT_EQ(plat::WideToUtf8(k.toString()), std::optional<std::string>("{\"\xF0\x9F\x98\x80\":\"v\"}"));
}

TEST(JSONFormatter, LoneSurrogatesLeaveAsEscapes) {
  // Only an escape brings a lone low surrogate in; written raw it could not cross the UTF-16 edge.
  JSONFormatter f = Parsed(LR"({"\uDC00k":"a\udfffb"})");
  std::wstring value;
  ASSERT_TRUE(f.getString(L"\xDC00k", value));
  EXPECT_EQ(value, L"a\xDFFF" L"b");
  const std::wstring text = f.toString();
  EXPECT_EQ(text, LR"({"\uDC00k":"a\uDFFFb"})");
  EXPECT_TRUE(plat::WideToUtf16(text));
  EXPECT_EQ(Parsed(text).toString(), text);
}

TEST(JSONFormatter, NestingDepthIsLimited) {
  // The root object is level one. Example: depth 3 with arrays gives {"k":[[1]]}, that is, the
  // root plus two arrays.
  auto nested = [](std::size_t depth, wchar_t open, wchar_t close, const std::wstring& inner) {
    // depth levels in total, the root object being the first
    std::wstring text = L"{\"k\":";
    for (std::size_t i = 1; i < depth; ++i) text += open == L'[' ? L"[" : L"{\"k\":";
    text += inner;
    for (std::size_t i = 1; i < depth; ++i) text += close;
    return text + L"}";
  };
  struct Case {
    const char* what;
    std::wstring text;
    bool accepted;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(JSONFormatter::kMaxDepth, L'[', L']', L"1"), true},
      {"arrays past the limit", nested(JSONFormatter::kMaxDepth + 1, L'[', L']', L"1"), false},
      {"objects at the limit", nested(JSONFormatter::kMaxDepth, L'{', L'}', L"1"), true},
      {"objects past the limit", nested(JSONFormatter::kMaxDepth + 1, L'{', L'}', L"1"), false},
      {"100,000 arrays", nested(100000, L'[', L']', L"1"), false},
      {"100,000 objects", nested(100000, L'{', L'}', L"1"), false},
      {"100,000 unclosed", std::wstring(L"{\"k\":") + std::wstring(100000, L'['), false},
  };
  // Accepted text must come back unchanged, including through the copy constructor. Refused text
  // leaves the formatter empty.
  for (const Case& c : cases) {
    JSONFormatter f;
    EXPECT_EQ(f.parse(c.text), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(f.toString(), c.text) << c.what;
      EXPECT_EQ(JSONFormatter(f).toString(), c.text) << c.what;
    } else {
      EXPECT_EQ(f.toString(), L"{}") << c.what;
    }
  }
}

// Builds a document deeper than any parse would accept, straight through the document.
class DeepFormatter : public JSONFormatter {
 public:
  // Builds a depth of nested arrays directly through document() and setMember, so parse's depth
  // limit is never applied. rapidjson's PushBack and assignment move values, so each loop step
  // takes over the previous chain.
  explicit DeepFormatter(std::size_t depth) {
    auto& allocator = document().GetAllocator();
    Value inner(rapidjson::kArrayType);
    for (std::size_t i = 1; i < depth; ++i) {
      Value outer(rapidjson::kArrayType);
      outer.PushBack(inner, allocator);
      inner = outer;
    }
    setMember(Value(L"k", allocator), std::move(inner));
  }
};

// Runs body (its assertions included) on a thread with a stack of the given size.
template <class Body>
void OnStackOf(std::size_t bytes, Body& body) {
  // Each ASSERT here returns from OnStackOf on failure. body is used by reference and must stay
  // alive until the join.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* b) -> void* {
        (*static_cast<Body*>(b))();
        return nullptr;
      },
      &body);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  pthread_join(thread, nullptr);
}

TEST(JSONFormatter, DeepDocumentsAreCopiedAndWrittenWithoutRecursion) {
  // A recursive walk takes at least a return address and a frame pointer per level: 1.6 MB at this depth, on a
  // stack of 256 KB.
  constexpr std::size_t kDepth = 100000;
  constexpr std::size_t kStack = 256 * 1024;
  // At 100,000 levels, 256 KB leaves about 2.6 bytes per level, so any recursive copy or write
  // would overflow the stack.
  const std::wstring expected = L"{\"k\":" + std::wstring(kDepth, L'[') + std::wstring(kDepth, L']') + L"}";
  auto body = [&expected] {
    const DeepFormatter deep(kDepth);
    EXPECT_EQ(deep.toString(), expected);
    const JSONFormatter copy(deep);
    EXPECT_EQ(copy.toString(), expected);
    JSONFormatter holder;
    holder.setObject(L"deep", deep);
    holder.appendObject(L"list", deep);
    JSONFormatter back;
    ASSERT_TRUE(holder.getObject(L"deep", back));
    EXPECT_EQ(back.toString(), expected);
    std::vector<JSONFormatter> list;
    ASSERT_TRUE(holder.getObjectArray(L"list", list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].toString(), expected);
    // Its own text is refused on the way back in.
    EXPECT_FALSE(JSONFormatter().parse(expected));
  };
  OnStackOf(kStack, body);
}

TEST(JSONFormatter, CopiesAreIndependent) {
  JSONFormatter original = Parsed(LR"({"a":{"b":[1]},"s":"x"})");
  // Changes to the copy, including a new member, do not reach the original.
  JSONFormatter copy(original);
  copy.setString(L"s", L"changed");
  copy.appendString(L"new", L"v");
  EXPECT_EQ(original.toString(), LR"({"a":{"b":[1]},"s":"x"})");

  JSONFormatter assigned;
  assigned = original;
  original.setInt(L"a", 1);
  EXPECT_EQ(assigned.toString(), LR"({"a":{"b":[1]},"s":"x"})");
  // Self-assignment leaves the content unchanged.
  assigned = assigned;
  EXPECT_EQ(assigned.toString(), LR"({"a":{"b":[1]},"s":"x"})");

  JSONFormatter moved(std::move(assigned));
  EXPECT_EQ(moved.toString(), LR"({"a":{"b":[1]},"s":"x"})");
  // A moved-from formatter reads as an empty object and accepts new members.
  EXPECT_EQ(assigned.toString(), L"{}");  // NOLINT(bugprone-use-after-move): a moved-from formatter stays usable
  assigned.setBool(L"ok", true);
  EXPECT_EQ(assigned.toString(), LR"({"ok":true})");
}

TEST(JSONFormatter, ObjectsNestAndComeBackAsCopies) {
  JSONFormatter inner = Parsed(LR"({"x":1})");
  JSONFormatter f;
  // setObject stores a copy, so later changes to inner do not show up in f.
  f.setObject(L"o", inner);
  inner.setInt(L"x", 2);
  EXPECT_EQ(f.toString(), LR"({"o":{"x":1}})");

  JSONFormatter out;
  ASSERT_TRUE(f.getObject(L"o", out));
  out.setInt(L"y", 3);
  EXPECT_EQ(f.toString(), LR"({"o":{"x":1}})");

  // A formatter as its own source or target.
  f.setObject(L"self", f);
  EXPECT_EQ(f.toString(), LR"({"o":{"x":1},"self":{"o":{"x":1}}})");
  f.appendObject(L"list", f);
  EXPECT_EQ(f.toString(), LR"({"o":{"x":1},"self":{"o":{"x":1}},"list":[{"o":{"x":1},"self":{"o":{"x":1}}}]})");
  ASSERT_TRUE(f.getObject(L"self", f));
  EXPECT_EQ(f.toString(), LR"({"o":{"x":1}})");
}

TEST(JSONFormatter, BrokenRapidJsonPreconditionThrowsInEveryBuild) {
  // A default Value is not an array. The test expects the failed rapidjson assertion to throw
  // JSONAssertionError, with a message that names the condition IsArray().
  JSONFormatter::Value notAnArray;
  try {
    notAnArray.GetArray();
    ADD_FAILURE() << "no exception";
  } catch (const Orvex::JSONAssertionError& e) {
    EXPECT_NE(std::string(e.what()).find("IsArray()"), std::string::npos) << e.what();
  }
}

}  // namespace
