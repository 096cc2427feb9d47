// GUID text round trips and the forms CLSIDFromString refuses.
#include "platform/Guid.h"

#include <gtest/gtest.h>

namespace {
constexpr GUID kSample = {0x56FDF344, 0xFD6D, 0x11D0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};

TEST(Guid, FormatsBracedUpperCaseAndParsesBack) {
  wchar_t buf[64];
  // 39 counts the 38 characters and the NUL.
  ASSERT_EQ(plat::StringFromGUID2(kSample, buf, 64), 39);
  EXPECT_STREQ(buf, L"{56FDF344-FD6D-11D0-958A-006097C9A090}");
  // One place short of 39 writes nothing.
  EXPECT_EQ(plat::StringFromGUID2(kSample, buf, 38), 0);
  CLSID g{};
  // Lower-case digits parse too.
  EXPECT_EQ(plat::CLSIDFromString(L"{56fdf344-fd6d-11d0-958a-006097c9a090}", &g), S_OK);
  EXPECT_EQ(g, kSample);
}

TEST(Guid, RefusesMalformedTextAndZeroesTheResult) {
  // Refused forms: no braces, one digit short, one digit too many, "_" for "-", a non-hex digit,
  // and empty text.
  const wchar_t* bad[] = {L"56FDF344-FD6D-11D0-958A-006097C9A090", L"{56FDF344-FD6D-11D0-958A-006097C9A09}",
                          L"{56FDF344-FD6D-11D0-958A-006097C9A0900}", L"{56FDF344_FD6D-11D0-958A-006097C9A090}",
                          L"{56FDF34G-FD6D-11D0-958A-006097C9A090}", L""};
  for (const wchar_t* text : bad) {
    // Starting from kSample makes the zeroing visible.
    CLSID g = kSample;
    EXPECT_EQ(plat::CLSIDFromString(text, &g), CO_E_CLASSSTRING) << text;
    EXPECT_EQ(g, GUID_NULL) << text;
  }
}

TEST(Guid, CreatesDistinctVersion4Guids) {
  GUID a{}, b{};
  ASSERT_EQ(plat::CoCreateGuid(&a), S_OK);
  ASSERT_EQ(plat::CoCreateGuid(&b), S_OK);
  EXPECT_FALSE(a == b);
  // The top four bits of Data3 hold the version.
  EXPECT_EQ(a.Data3 >> 12, 4);
}
}  // namespace
