// The wide printf expansion against the texts Windows produces.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "logging/WideFormat.h"

using ETWLogging::Format;

namespace {

TEST(WideFormat, Table) {
  const std::uint32_t u32max = 0xFFFFFFFFu;
  const std::wstring wide = L"w\u00e9de";
  struct Case {
    std::optional<std::wstring> got;
    const wchar_t* want;
  };
  // The expected texts follow Windows conventions: plain %s and %c take wide text, while %hs and
  // %S take narrow text. %u of -1 gives 4294967295. %ld keeps only 32 bits, so 0x1FFFFFFFF becomes
  // 0xFFFFFFFF, which is -1. %hd keeps 16 bits, so 70000 - 65536 = 4464. %p prints 16 zero-padded
  // hex digits.
  const Case cases[] = {
      {Format(L"plain"), L"plain"},
      {Format(L"100%%"), L"100%"},
      {Format(L"%s", L"wide"), L"wide"},
      {Format(L"%ls|%s", wide, std::wstring(L"x")), L"w\u00e9de|x"},
      {Format(L"%hs", "narrow"), L"narrow"},
      {Format(L"%S", "narrow"), L"narrow"},
      {Format(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
      {Format(L"[%5s][%-5s][%.2s]", L"ab", L"ab", L"abcdef"), L"[   ab][ab   ][ab]"},
      {Format(L"%d %i", -5, 7), L"-5 7"},
      {Format(L"%u", -1), L"4294967295"},
      {Format(L"%lu", u32max), L"4294967295"},
      {Format(L"%ld", std::int64_t{0x1FFFFFFFF}), L"-1"},
      {Format(L"%x %X", 255u, 255u), L"ff FF"},
      {Format(L"%08x", 0xBEEFu), L"0000beef"},
      {Format(L"0x%08X", 0x12ABu), L"0x000012AB"},
      {Format(L"%#x", 26u), L"0x1a"},
      {Format(L"%I64u", std::numeric_limits<std::uint64_t>::max()), L"18446744073709551615"},
      {Format(L"%llu %lld", std::uint64_t{1} << 40, std::int64_t{-1} << 40), L"1099511627776 -1099511627776"},
      {Format(L"%I64d", std::int64_t{-3}), L"-3"},
      {Format(L"%hd", 70000), L"4464"},
      {Format(L"%zu", std::size_t{12}), L"12"},
      {Format(L"%p", reinterpret_cast<void*>(0x1234)), L"0000000000001234"},
      {Format(L"%5d|%-5d|%05d|%+d", 42, 42, 42, 42), L"   42|42   |00042|+42"},
      {Format(L"%*d|%.*s", 4, 7, 2, L"xyz"), L"   7|xy"},
      {Format(L"%c%c", L'A', static_cast<wchar_t>(0xE9)), L"A\u00e9"},
      {Format(L"%.2f %e", 3.14159, 1.0), L"3.14 1.000000e+00"},
      {Format(L"%s(%d): [INFO]: [%s]: %s\n", L"f", 12, L"fn", L"msg"), L"f(12): [INFO]: [fn]: msg\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The assertion stops this case before an empty result is dereferenced, and its message gives
    // the case index.
    ASSERT_TRUE(cases[i].got.has_value()) << "case " << i;
    EXPECT_EQ(*cases[i].got, cases[i].want) << "case " << i;
  }
}

// Any mismatch between the format and its arguments makes the whole call return nothing, not
// partial text.
TEST(WideFormat, MismatchesFailWhole) {
  EXPECT_FALSE(Format(L"%d"));                     // missing argument
  EXPECT_FALSE(Format(L"%s and %s", L"one"));       // second missing
  EXPECT_FALSE(Format(L"%d", L"text"));            // wrong kind
  EXPECT_FALSE(Format(L"%s", 5));
  // %n is refused even though an argument is supplied.
  EXPECT_FALSE(Format(L"%n", 5));
  EXPECT_FALSE(Format(L"%q", 5));
  EXPECT_FALSE(Format(L"trailing %"));
  // FormatWide with a null format and no arguments gives no result.
  EXPECT_FALSE(ETWLogging::FormatWide(nullptr, {}));
}

TEST(WideFormat, LongerThanAnyFixedBuffer) {
  const std::wstring big(100000, L'x');
  auto out = Format(L"<%s>", big);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), big.size() + 2);
  // A width of 9000 pads the single digit with 8999 spaces.
  auto padded = Format(L"%9000d", 1);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), 9000u);
  // %.0f writes all 200 integer digits of 1e200, and %.3f of 2.5 writes "2.500"; with the bar in
  // between that makes 206 characters.
  auto digits = Format(L"%.0f|%.3f", 1e200, 2.5);
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->size(), 200u + 6u);  // the double nearest 1e200 is 9.99999999999999969...e199
  EXPECT_EQ(digits->substr(0, 18), L"999999999999999969");
  EXPECT_EQ(digits->substr(200), L"|2.500");
}

}  // namespace
