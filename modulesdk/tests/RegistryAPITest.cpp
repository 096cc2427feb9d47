// Registry reads of the module SDK: the one failure status and the 260-character limit.
#include "modulesdk/wrappers/RegistryAPI.h"

#include <gtest/gtest.h>

#include "logging/RegKey.h"
#include "platform/testing/TempRegistryRoot.h"

namespace {

// Under a temporary root, writes one key holding a short string, a 259-character string, a
// 300-character string and a DWORD.
class RegistryAPITest : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    Fendral::CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\CEF", nullptr, 0, KEY_ALL_ACCESS), 0);
    ASSERT_EQ(key.SetStringValue(L"Install Dir", L"/opt/cef"), 0);
    ASSERT_EQ(key.SetStringValue(L"Fits", std::wstring(259, L'a').c_str()), 0);
    ASSERT_EQ(key.SetStringValue(L"Long", std::wstring(300, L'b').c_str()), 0);
    ASSERT_EQ(key.SetDWORDValue(L"Number", 42), 0);
  }
  Orvex::RegistryAPI api_;
};

TEST_F(RegistryAPITest, StringReads) {
  struct Case {
    const wchar_t* key;
    const wchar_t* value;
    std::uint32_t status;
    std::wstring text;
  } cases[] = {
      {L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", 0, L"/opt/cef"},
      {L"software\\tavrix\\cef", L"install dir", 0, L"/opt/cef"},
      {L"SOFTWARE\\Tavrix\\CEF", L"Fits", 0, std::wstring(259, L'a')},
      {L"SOFTWARE\\Tavrix\\CEF", L"Long", 0x80000002u, L"unchanged"},
      {L"SOFTWARE\\Tavrix\\CEF", L"Number", 0x80000002u, L"unchanged"},
      {L"SOFTWARE\\Tavrix\\CEF", L"Missing", 0x80000002u, L"unchanged"},
      {L"SOFTWARE\\Tavrix\\None", L"Install Dir", 0x80000002u, L"unchanged"},
  };
  // Key and value names match regardless of case. A 300-character string, a DWORD read as text, a
  // missing value and a missing key all fail with the same 0x80000002 and leave out unchanged,
  // while 259 characters read back whole.
  for (const Case& c : cases) {
    std::wstring out = L"unchanged";
    EXPECT_EQ(api_.readString(c.key, c.value, out), c.status) << c.value;
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST_F(RegistryAPITest, DwordReads) {
  std::uint32_t v = 7;
  EXPECT_EQ(api_.readDword(L"SOFTWARE\\Tavrix\\CEF", L"Number", v), 0u);
  EXPECT_EQ(v, 42u);
  v = 7;
  // A string value is not read as a DWORD, and v keeps its 7 through each failure.
  EXPECT_EQ(api_.readDword(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", v), 0x80000002u);
  EXPECT_EQ(api_.readDword(L"SOFTWARE\\None", L"Number", v), 0x80000002u);
  EXPECT_EQ(v, 7u);
}

}  // namespace
