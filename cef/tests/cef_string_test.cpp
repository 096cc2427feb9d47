// CefString conversions.
#include <gtest/gtest.h>

#include "cef/cef_string.h"

TEST(CefString, ConvertsBetweenEncodings) {
  const CefString s(L"a\u00e9\U0001F600");
  EXPECT_EQ(s.length(), 4u);  // the emoji takes two UTF-16 units
  EXPECT_EQ(s.ToString(), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(s.ToWString(), L"a\u00e9\U0001F600");
  EXPECT_EQ(CefString("a\xC3\xA9\xF0\x9F\x98\x80"), s);
  EXPECT_EQ(CefString(u"a\u00e9\U0001F600"), s);
}

// Text beside the ASCII that is copied in runs: each invalid byte or unpaired surrogate becomes U+FFFD, and the
// strict conversion refuses it.
TEST(CefString, InvalidUnitsBecomeReplacementsAmongAscii) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    bool valid;
  };
  const Case cases[] = {
      {"", u"", true},
      {"plain ascii text", u"plain ascii text", true},
      {"ab\xC3\xA9" "cd\xE2\x82\xAC" "ef\xF0\x9F\x98\x80gh", u"ab\u00e9cd\u20acef\U0001F600gh", true},
      {"a\x80" "b", u"a\uFFFDb", false},                      // a lone continuation byte
      {"a\xC3", u"a\uFFFD", false},                           // cut at the end
      {"a\xE2\x82" "b", u"a\uFFFD\uFFFDb", false},            // cut before an ASCII byte
      {"\xC0\xAF" "x", u"\uFFFD\uFFFDx", false},              // overlong
      {"\xED\xA0\x80" "x", u"\uFFFD\uFFFD\uFFFDx", false},    // a surrogate written as UTF-8
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CefString(c.utf8).ToString16(), c.utf16) << c.utf8;
    CefString strict;
    EXPECT_EQ(strict.FromString(c.utf8), c.valid) << c.utf8;
  }
  // Unpaired surrogates on the way back.
  const std::u16string lone = u"ab" + std::u16string(1, char16_t(0xD800)) + u"cd" + std::u16string(1, char16_t(0xDC00));
  EXPECT_EQ(CefString(lone).ToString(), "ab\xEF\xBF\xBD" "cd\xEF\xBF\xBD");
  EXPECT_EQ(CefString(std::u16string(3000, u'z') + u"\u00e9").ToString(), std::string(3000, 'z') + "\xC3\xA9");
}
