// Generated identifiers: version-4 layout, the 36-character text and distinct values.
#include "platform/Rpc.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// Runs 64 rounds. Each round checks that Data3's top nibble is 4 and the top two bits of Data4[0]
// are 10. It checks that freeing the text nulls the pointer, and that the text is 36 characters
// with dashes at 8, 13, 18 and 23 and lower-case hex elsewhere. All 64 texts must be distinct.
TEST(Rpc, UuidTextHasTheGroupedFormAndTheRandomVersion) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 64; ++i) {
    UUID id{};
    ASSERT_EQ(plat::UuidCreate(&id), RPC_S_OK);
    EXPECT_EQ(id.Data3 >> 12, 4);              // version 4
    EXPECT_EQ(id.Data4[0] & 0xC0, 0x80);       // RFC 4122 variant
    wchar_t* text = nullptr;
    ASSERT_EQ(plat::UuidToStringW(&id, &text), RPC_S_OK);
    const std::wstring s = text;
    ASSERT_EQ(plat::RpcStringFreeW(&text), RPC_S_OK);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        EXPECT_EQ(s[k], L'-');
      else
        EXPECT_TRUE((s[k] >= L'0' && s[k] <= L'9') || (s[k] >= L'a' && s[k] <= L'f')) << s;
    }
    // Index 14 is the first digit of the third group, which is Data3's top nibble.
    EXPECT_EQ(s[14], L'4');
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Data1 to Data3 print as whole numbers, and Data4 prints byte by byte across the last two groups.
// Null out-pointers are rejected, but freeing null succeeds.
TEST(Rpc, TextFollowsTheFieldOrder) {
  const UUID id = {0x01234567, 0x89ab, 0x4def, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  wchar_t* text = nullptr;
  ASSERT_EQ(plat::UuidToStringW(&id, &text), RPC_S_OK);
  EXPECT_EQ(std::wstring(text), L"01234567-89ab-4def-8011-223344556677");
  plat::RpcStringFreeW(&text);
  EXPECT_EQ(plat::UuidCreate(nullptr), RPC_S_INVALID_ARG);
  EXPECT_EQ(plat::UuidToStringW(&id, nullptr), RPC_S_INVALID_ARG);
  EXPECT_EQ(plat::RpcStringFreeW(nullptr), RPC_S_OK);
}
