// MD5 and the generator against published vectors; the scrambler against an independent computation.
#include "logging/SettingsScrambler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Fendral;

namespace {

// Each byte becomes two lowercase hex digits, high nibble first; for 0xBE, 0xBE >> 4 is 11 and
// picks 'b', and 0xBE & 15 is 14 and picks 'e', giving "be".
std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    std::string in;
    const char* digest;
  } cases[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Each digest is computed, compared as hex, and then checked by VerifyMD5 both unchanged and
  // with one bit flipped.
  for (const auto& c : cases) {
    std::uint8_t out[16];
    ASSERT_TRUE(internal::ComputeMD5(c.in.data(), c.in.size(), out, 16)) << c.in;
    EXPECT_EQ(Hex(out, 16), c.digest) << c.in;
    EXPECT_TRUE(internal::VerifyMD5(c.in.data(), c.in.size(), out, 16));
    // Flipping the low bit of the last digest byte makes the stored digest differ from the
    // computed one in one place, and VerifyMD5 has to reject it.
    out[15] ^= 1;
    EXPECT_FALSE(internal::VerifyMD5(c.in.data(), c.in.size(), out, 16));
  }
  std::uint8_t out[16];
  // ComputeMD5 rejects a null input, a zero length, an output shorter than 16 bytes and a null
  // output, so an empty message has no digest here.
  EXPECT_FALSE(internal::ComputeMD5(nullptr, 3, out, 16));
  EXPECT_FALSE(internal::ComputeMD5("abc", 0, out, 16));
  EXPECT_FALSE(internal::ComputeMD5("abc", 3, out, 15));
  EXPECT_FALSE(internal::ComputeMD5("abc", 3, nullptr, 16));
}

// RFC 6229 key stream test vectors at several offsets.
TEST(Rc4, Rfc6229KeyStreams) {
  const struct {
    std::vector<std::uint8_t> key;
    std::size_t offset;
    const char* stream;
  } cases[] = {
      {{1, 2, 3, 4, 5}, 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {{1, 2, 3, 4, 5}, 16, "6982944f18fc82d589c403a47a0d0919"},
      {{1, 2, 3, 4, 5}, 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {{1, 2, 3, 4, 5}, 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
      {{1, 2, 3, 4, 5}, 4080, "068326a2118416d21f9d04b2cd1ca050"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
  };
  for (const auto& c : cases) {
    internal::Rc4 rc4;
    EXPECT_EQ(rc4.Next(), 0);  // nothing before the key schedule
    rc4.Schedule(c.key.data(), c.key.size());
    // The first offset bytes are thrown away, so the 16 bytes read next are the key stream from
    // that offset; for offset 240 they are stream bytes 240 to 255.
    for (std::size_t i = 0; i < c.offset; ++i) rc4.Next();
    std::uint8_t got[16];
    for (auto& b : got) b = rc4.Next();
    EXPECT_EQ(Hex(got, 16), c.stream) << c.offset;
  }
}

// Expected bytes computed by a separate implementation of the scrambling rule.
TEST(SettingsScrambler, KnownAnswers) {
  const struct {
    const char* key;
    std::string plain;
    unsigned rounds;
    std::vector<std::uint8_t> scrambled;
  } cases[] = {
      {kRegistryScramblerKey, "Hello, settings!", 1,
       {0xFA, 0x6E, 0x81, 0xF8, 0xC5, 0x35, 0x2C, 0x05, 0x04, 0x93, 0xAC, 0x9A, 0x7F, 0x0F, 0x30, 0xE1}},
      {kIniScramblerKey, std::string("\x04\0\0\0", 4), 1, {0x13, 0x06, 0xF5, 0xCD}},
      {nullptr, "abcabc", 3, {0xAE, 0xD9, 0xC4, 0x8F, 0x6B, 0x09}},  // the default key
  };
  for (const auto& c : cases) {
    const auto* key = reinterpret_cast<const std::uint8_t*>(c.key);
    std::vector<std::uint8_t> out(c.plain.size());
    // A null key goes with length 0, which is the case the table marks as the default key; any
    // named key goes with kScramblerKeyLength.
    SettingsScrambler s(key, c.key ? kScramblerKeyLength : 0, c.rounds);
    ASSERT_TRUE(s.Scramble(reinterpret_cast<const std::uint8_t*>(c.plain.data()), out.data(), out.size()));
    EXPECT_EQ(out, c.scrambled) << c.plain;
    std::vector<std::uint8_t> back(out.size());
    // Unscrambling uses a new object made with the same key and rounds, so the result does not
    // depend on any state that s kept from scrambling.
    SettingsScrambler u(key, c.key ? kScramblerKeyLength : 0, c.rounds);
    ASSERT_TRUE(u.Unscramble(out.data(), back.data(), back.size()));
    EXPECT_EQ(std::string(back.begin(), back.end()), c.plain);
  }
}

TEST(SettingsScrambler, RoundTripsForEveryRoundCountAndRefusesEmptyInput) {
  std::vector<std::uint8_t> plain(300);
  // The pattern is i * 7 cut to one byte, so i = 37 gives 259 and keeps 3; over 300 bytes the
  // values repeat after 256.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  const auto* key = reinterpret_cast<const std::uint8_t*>(kIniScramblerKey);
  for (unsigned rounds : {0u, 1u, 2u, 5u, 6u, 9u}) {
    std::vector<std::uint8_t> s(plain.size()), p(plain.size());
    SettingsScrambler a(key, kScramblerKeyLength, rounds), b(key, kScramblerKeyLength, rounds);
    ASSERT_TRUE(a.Scramble(plain.data(), s.data(), s.size()));
    EXPECT_NE(s, plain);
    ASSERT_TRUE(b.Unscramble(s.data(), p.data(), p.size()));
    EXPECT_EQ(p, plain) << rounds;
  }
  // Each output byte depends on every earlier plain byte.
  std::vector<std::uint8_t> changed = plain, s1(plain.size()), s2(plain.size());
  // Only byte 0 changes, and only byte 299 is compared, so the difference has to carry through the
  // whole buffer; these scramblers use the constructor's default round count.
  changed[0] ^= 1;
  SettingsScrambler(key, kScramblerKeyLength).Scramble(plain.data(), s1.data(), s1.size());
  SettingsScrambler(key, kScramblerKeyLength).Scramble(changed.data(), s2.data(), s2.size());
  EXPECT_NE(s1[299], s2[299]);
  std::uint8_t x = 1, y = 0;
  SettingsScrambler s(key, kScramblerKeyLength);
  // Null input, null output and a zero length are each refused, and y staying 0 shows that none of
  // these calls wrote to it.
  EXPECT_FALSE(s.Scramble(nullptr, &y, 1));
  EXPECT_FALSE(s.Scramble(&x, nullptr, 1));
  EXPECT_FALSE(s.Unscramble(&x, &y, 0));
  EXPECT_EQ(y, 0);
}

}  // namespace
