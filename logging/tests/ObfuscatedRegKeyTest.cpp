// Scrambled registry values: stored layout, round trips, tampering and crafted values.
#include "logging/ObfuscatedRegKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "logging/SettingsScrambler.h"
#include "platform/Text.h"
#include "platform/testing/TempRegistryRoot.h"

using namespace Fendral;

namespace {

// Bytes per wide character; it differs between platforms, so wide sizes are written as multiples
// of W.
constexpr DWORD W = sizeof(wchar_t);

class ObfuscatedRegKeyTest : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    ASSERT_EQ(key_.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Logging", nullptr, 0, KEY_ALL_ACCESS), 0);
  }
  std::vector<std::uint8_t> Stored(const char* name) {
    std::vector<std::uint8_t> v(4096);
    DWORD type = 0, size = 4096;
    EXPECT_EQ(plat::RegQueryValueExA(key_.GetHKEY(), name, nullptr, &type, v.data(), &size), 0);
    EXPECT_EQ(type, REG_BINARY);
    v.resize(size);
    return v;
  }
  // Writes raw bytes past the key class, to plant tampered or crafted values.
  void Put(const char* name, const std::vector<std::uint8_t>& v, DWORD type = REG_BINARY) {
    ASSERT_EQ(plat::RegSetValueExA(key_.GetHKEY(), name, 0, type, v.data(), static_cast<DWORD>(v.size())), 0);
  }
  // A well-formed stored value around any plain bytes (also ones this key would never write).
  static std::vector<std::uint8_t> Craft(DWORD type, const std::vector<std::uint8_t>& plain) {
    // The zero-filled bytes 16 to 31 stay zero while the digest is computed below. The digest
    // therefore covers the header fields and the scrambled bytes with its own slot zeroed, and is
    // then written into that slot.
    std::vector<std::uint8_t> v(kRegistryHeaderSize + plain.size(), 0);
    SettingsScrambler s(reinterpret_cast<const std::uint8_t*>(kRegistryScramblerKey), kScramblerKeyLength);
    // Scrambling is skipped for empty plain bytes, leaving just the 32 header bytes.
    if (!plain.empty()) s.Scramble(plain.data(), v.data() + 32, plain.size());
    // Header words in order: magic, 1, plain length, stored type. The dword test below shows the
    // same layout in values the key itself writes.
    const std::uint32_t header[4] = {kScrambledMagic, 1, static_cast<std::uint32_t>(plain.size()), type};
    std::memcpy(v.data(), header, 16);
    internal::ComputeMD5(v.data(), v.size(), v.data() + 16, 16);
    return v;
  }
  CObfuscatedRegKey key_;
};

TEST_F(ObfuscatedRegKeyTest, ADwordIsStoredAsAHeaderedBinaryValue) {
  ASSERT_EQ(key_.SetDWORDValue(L"Logging Mechanism", 5), 0);
  const auto v = Stored("Logging Mechanism");
  // 36 = 32 header bytes + 4 plain bytes of the dword.
  ASSERT_EQ(v.size(), 36u);
  EXPECT_EQ(std::memcmp(v.data(), "TVRG", 4), 0);
  std::uint32_t fields[3];
  std::memcpy(fields, v.data() + 4, 12);
  EXPECT_EQ(fields[0], 1u);
  EXPECT_EQ(fields[1], 4u);
  EXPECT_EQ(fields[2], REG_DWORD);
  DWORD d = 0;
  EXPECT_EQ(key_.QueryDWORDValue(L"Logging Mechanism", d), 0);
  EXPECT_EQ(d, 5u);
  // No random part: the same value gives the same bytes.
  ASSERT_EQ(key_.SetDWORDValue(L"again", 5), 0);
  EXPECT_EQ(Stored("again"), v);
}

TEST_F(ObfuscatedRegKeyTest, TypedValuesRoundTrip) {
  ASSERT_EQ(key_.SetStringValue(L"s", L"abc"), 0);
  // "abc" is stored as 3 UTF-8 bytes plus NUL, but QueryValue below reports the wide size, 4
  // characters of W bytes.
  EXPECT_EQ(Stored("s").size(), 32u + 4);  // UTF-8 and its NUL
  std::wstring s;
  EXPECT_EQ(key_.QueryStringValue(L"s", s), 0);
  EXPECT_EQ(s, L"abc");
  DWORD type = 0, bytes = 0;
  EXPECT_EQ(key_.QueryValue(L"s", &type, nullptr, &bytes), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(bytes, 4 * W);

  // A character outside the 16-bit range must survive the UTF-8 round trip on either wchar_t
  // width.
  ASSERT_EQ(key_.SetStringValue(L"u", L"gr\u00FC\u00DF \U0001F600"), 0);
  EXPECT_EQ(key_.QueryStringValue(L"u", s), 0);
  EXPECT_EQ(s, L"gr\u00FC\u00DF \U0001F600");

  // The literal's implicit NUL completes the list terminator, so reading back gives 9 characters:
  // "one", NUL, "téo", NUL, NUL.
  ASSERT_EQ(key_.SetMultiStringValue(L"m", L"one\0t\u00E9o\0"), 0);
  wchar_t multi[16];
  DWORD chars = 16;
  EXPECT_EQ(key_.QueryMultiStringValue(L"m", multi, &chars), 0);
  EXPECT_EQ(std::wstring(multi, chars), std::wstring(L"one\0t\u00E9o\0\0", 9));

  ASSERT_EQ(key_.SetQWORDValue(L"q", 0x0102030405060708ull), 0);
  ULONGLONG q = 0;
  EXPECT_EQ(key_.QueryQWORDValue(L"q", q), 0);
  EXPECT_EQ(q, 0x0102030405060708ull);

  std::vector<std::uint8_t> big(1000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(key_.SetBinaryValue(L"big", big.data(), 1000), 0);  // larger than the first read buffer
  std::vector<std::uint8_t> back(1000);
  // 999 is one byte short, so the first read reports ERROR_MORE_DATA with the needed 1000; the
  // retry with that size succeeds.
  bytes = 999;
  EXPECT_EQ(key_.QueryBinaryValue(L"big", back.data(), &bytes), static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(bytes, 1000u);
  EXPECT_EQ(key_.QueryBinaryValue(L"big", back.data(), &bytes), 0);
  EXPECT_EQ(back, big);

  GUID g{};
  ASSERT_EQ(key_.SetGUIDValue(L"g", GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}), 0);
  EXPECT_EQ(key_.QueryGUIDValue(L"g", g), 0);
  EXPECT_EQ(g, (GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}));
}

TEST_F(ObfuscatedRegKeyTest, SmallBuffersGetMoreDataWithTheWideSize) {
  ASSERT_EQ(key_.SetStringValue(L"s", L"hello"), 0);
  wchar_t buf[2];
  DWORD bytes = 2 * W, type = 0;
  EXPECT_EQ(key_.QueryValue(L"s", &type, buf, &bytes), static_cast<LONG>(ERROR_MORE_DATA));
  // 6 = "hello" plus NUL, in wide bytes, even though the stored value is UTF-8.
  EXPECT_EQ(bytes, 6 * W);
  ASSERT_EQ(key_.SetMultiStringValue(L"m", L"abc\0"), 0);
  wchar_t m[3] = {L'x', L'x', L'x'};
  bytes = 3 * W;
  EXPECT_EQ(key_.QueryValue(L"m", &type, m, &bytes), static_cast<LONG>(ERROR_MORE_DATA));
  // "abc\0" plus the implicit NUL makes 5 characters. On ERROR_MORE_DATA the first and last slots
  // of the too-small buffer are NUL, not left as 'x'.
  EXPECT_EQ(bytes, 5 * W);
  EXPECT_EQ(m[0], L'\0');
  EXPECT_EQ(m[2], L'\0');
  EXPECT_EQ(key_.QueryValue(L"m", nullptr, m, nullptr), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(key_.SetValue(L"z", REG_BINARY, "", 0), static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

// Flipping the low bit of any single stored byte, header or body, must make dword, string and raw
// reads all return 13. The dword output must stay at its old 7.
TEST_F(ObfuscatedRegKeyTest, EverySingleByteChangeMakesEveryReadFail) {
  ASSERT_EQ(key_.SetDWORDValue(L"d", 5), 0);
  ASSERT_EQ(key_.SetStringValue(L"s", L"text"), 0);
  for (const char* name : {"d", "s"}) {
    const auto good = Stored(name);
    const std::wstring wide = plat::Utf8ToWideLossy(name);
    for (std::size_t i = 0; i < good.size(); ++i) {
      auto bad = good;
      bad[i] ^= 0x01;
      Put(name, bad);
      DWORD d = 7, type = 0, bytes = 64;
      std::wstring s = L"old";
      std::uint8_t buf[64];
      EXPECT_EQ(key_.QueryDWORDValue(wide.c_str(), d), 13) << name << " byte " << i;
      EXPECT_EQ(d, 7u);
      EXPECT_EQ(key_.QueryStringValue(wide.c_str(), s), 13) << name << " byte " << i;
      EXPECT_EQ(key_.QueryValue(wide.c_str(), &type, buf, &bytes), 13) << name << " byte " << i;
    }
    // Dropping the last byte must also fail, even when only the type and size are asked for.
    auto cut = good;
    cut.pop_back();
    Put(name, cut);
    DWORD type = 0;
    EXPECT_EQ(key_.QueryValue(wide.c_str(), &type, nullptr, nullptr), 13);
  }
}

TEST_F(ObfuscatedRegKeyTest, PlainValuesAndCraftedValuesAreRefused) {
  DWORD five = 5;
  // A plain REG_DWORD and 40 zero bytes both lack the scrambled layout and are refused.
  ASSERT_EQ(plat::RegSetValueExA(key_.GetHKEY(), "plain", 0, REG_DWORD, reinterpret_cast<BYTE*>(&five), 4), 0);
  DWORD d = 0;
  EXPECT_EQ(key_.QueryDWORDValue(L"plain", d), 13);
  Put("plainbin", std::vector<std::uint8_t>(40, 0));
  EXPECT_EQ(key_.QueryDWORDValue(L"plainbin", d), 13);

  struct Case {
    const char* what;
    DWORD type;
    std::vector<std::uint8_t> plain;
  } cases[] = {
      {"string without its NUL", REG_SZ, {'a', 'b', 'c'}},
      {"multi-string without the final NUL", REG_MULTI_SZ, {'a', 0}},
      {"multi-string cut inside a string", REG_MULTI_SZ, {'a', 0, 'b'}},
      {"string of invalid UTF-8", REG_SZ, {0xC3, 0x28, 0}},
      {"dword of 3 bytes", REG_DWORD, {1, 2, 3}},
      {"dword of 5 bytes", REG_DWORD, {1, 2, 3, 4, 5}},
  };
  // Each crafted value passes the digest, so these rows check the content rules applied after it:
  // NUL termination, valid UTF-8 and exact dword size.
  for (const Case& c : cases) {
    Put("crafted", Craft(c.type, c.plain));
    wchar_t buf[16];
    DWORD chars = 16;
    std::wstring s;
    DWORD v = 99;
    if (c.type == REG_DWORD) {
      EXPECT_EQ(key_.QueryDWORDValue(L"crafted", v), 13) << c.what;
      EXPECT_EQ(v, 99u) << c.what;
    } else if (c.type == REG_SZ) {
      EXPECT_EQ(key_.QueryStringValue(L"crafted", s), 13) << c.what;
    } else {
      EXPECT_EQ(key_.QueryMultiStringValue(L"crafted", buf, &chars), 13) << c.what;
    }
  }
  // A digest-valid header whose length field disagrees with the size.
  auto v = Craft(REG_DWORD, {1, 0, 0, 0});
  // One extra byte makes the size 37 while the length field still says 4. Zeroing the digest slot
  // and recomputing keeps the digest valid, so only the length check can reject it.
  v.push_back(0);
  std::memset(v.data() + 16, 0, 16);
  internal::ComputeMD5(v.data(), v.size(), v.data() + 16, 16);
  Put("long", v);
  EXPECT_EQ(key_.QueryDWORDValue(L"long", d), 13);
  // No plain bytes at all cannot be unscrambled.
  Put("empty", Craft(REG_BINARY, {}));
  DWORD bytes = 8;
  std::uint8_t out[8];
  // An empty body fails with ERROR_DECRYPTION_FAILED, a different code from the 13 of the other
  // refusals.
  EXPECT_EQ(key_.QueryBinaryValue(L"empty", out, &bytes), static_cast<LONG>(ERROR_DECRYPTION_FAILED));
}

}  // namespace
