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
