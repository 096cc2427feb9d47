// Conversions between UTF-8, UTF-16 and wide text; A-Z folding.
#include <gtest/gtest.h>

#include "platform/LastError.h"
#include "platform/Text.h"

#include <thread>

namespace {

TEST(Text, Utf8RoundTrips) {
  // The samples include an empty string, accented letters, a character beyond U+FFFF and a string
  // holding one NUL. The NUL sample must come back with its length of one.
  const std::wstring samples[] = {L"", L"plain", L"\u00e9t\u00e9", L"\u20ac", L"\U0001F600 x", std::wstring(1, L'\0')};
  for (const auto& s : samples) {
    auto utf8 = plat::WideToUtf8(s);
    ASSERT_TRUE(utf8.has_value());
    auto back = plat::Utf8ToWide(*utf8);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
}

TEST(Text, InvalidUtf8IsRefused) {
  const std::string bad[] = {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82",
                             "ok\xFF", "\xF0\x9F\x98"};
  for (const auto& s : bad) {
    // The strict conversion refuses each sample, while the lossy one puts at least one U+FFFD in
    // its output.
    EXPECT_FALSE(plat::Utf8ToWide(s).has_value()) << testing::PrintToString(s);
    EXPECT_NE(plat::Utf8ToWideLossy(s).find(L'\uFFFD'), std::wstring::npos);
  }
}

TEST(Text, Utf16SurrogatePairs) {
  // The emoji takes a surrogate pair, so the text is four UTF-16 units but three wide characters,
  // with the emoji whole at index 1. Utf16Length counts the units back as 4.
  const std::u16string pair = u"a\U0001F600b";
  ASSERT_EQ(pair.size(), 4u);
  auto wide = plat::Utf16ToWide(pair);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), 3u);
  EXPECT_EQ((*wide)[1], static_cast<wchar_t>(0x1F600));
  EXPECT_EQ(*plat::WideToUtf16(*wide), pair);
  EXPECT_EQ(plat::Utf16Length(*wide), 4u);

  // A lone high or lone low surrogate is refused. The lossy form replaces each unpaired unit with
  // U+FFFD, so D800, x, DC00, DBFF gives FFFD, x, FFFD, FFFD.
  EXPECT_FALSE(plat::Utf16ToWide(u"\xD800"));
  EXPECT_FALSE(plat::Utf16ToWide(u"x\xDC00"));
  EXPECT_EQ(plat::Utf16ToWideLossy(pair), *wide);
  EXPECT_EQ(plat::Utf16ToWideLossy(u"\xD800x\xDC00\xDBFF"), L"\uFFFDx\uFFFD\uFFFD");
  // A wide value that is itself a surrogate, or one above 0x10FFFF, has no UTF-16 form.
  EXPECT_FALSE(plat::WideToUtf16(std::wstring(1, static_cast<wchar_t>(0xD800))));
  EXPECT_FALSE(plat::WideToUtf16(std::wstring(1, static_cast<wchar_t>(0x110000))));
}

TEST(Text, Utf16LeBytes) {
  auto bytes = plat::WideToUtf16LeBytes(L"A\u00e9\U0001F600");
  // Each UTF-16 unit is written low byte first, and the emoji is written as its two surrogate
  // units.
  const std::vector<std::uint8_t> expected = {0x41, 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(*plat::Utf16LeBytesToWide(bytes.data(), bytes.size()), L"A\u00e9\U0001F600");
  // An odd byte count such as 3 is refused. A null pointer with size 0 gives an empty string.
  EXPECT_FALSE(plat::Utf16LeBytesToWide(bytes.data(), 3));
  EXPECT_EQ(*plat::Utf16LeBytesToWide(nullptr, 0), L"");
}

// Only ASCII letters fold, so É and é stay distinct. Compare gives -1, 0 or 1, and a longer string
// with an equal prefix sorts after.
TEST(Text, FoldingIsAtoZOnly) {
  EXPECT_EQ(plat::ToLowerAZ(std::wstring_view(L"ABC xyz \u00c9")), L"abc xyz \u00c9");
  EXPECT_EQ(plat::ToUpperAZ(std::wstring_view(L"abc\u00e9")), L"ABC\u00e9");
  EXPECT_TRUE(plat::EqualsNoCaseAZ(std::wstring_view(L"Index.HTML"), std::wstring_view(L"index.html")));
  EXPECT_FALSE(plat::EqualsNoCaseAZ(std::wstring_view(L"\u00c9"), std::wstring_view(L"\u00e9")));
  EXPECT_EQ(plat::CompareNoCaseAZ(L"abc", L"ABD"), -1);
  EXPECT_EQ(plat::CompareNoCaseAZ(L"abc", L"AB"), 1);
  EXPECT_EQ(plat::CompareNoCaseAZ(L"abc", L"ABC"), 0);
}

// A new thread starts with last error 0, and its own 5 does not replace the 87 set by the main
// thread.
TEST(LastError, IsPerThread) {
  plat::SetLastError(87);
  std::thread([] {
    EXPECT_EQ(plat::GetLastError(), 0u);
    plat::SetLastError(5);
  }).join();
  EXPECT_EQ(plat::GetLastError(), 87u);
}

}  // namespace

#include "platform/MachineRoot.h"
#include <cstdlib>

TEST(MachineRoot, FromEnvironmentOrDefault) {
  ::setenv(plat::kMachineRootVariable, "/tmp/x//", 1);
  // Trailing slashes are dropped, so "/tmp/x//" becomes "/tmp/x". With the variable unset, the
  // default root is used.
  EXPECT_EQ(plat::MachineRoot(), "/tmp/x");
  ::unsetenv(plat::kMachineRootVariable);
  EXPECT_EQ(plat::MachineRoot(), "/var/lib/lumeris");
}

TEST(MachineRoot, ARootThatIsNotAbsoluteStopsTheProgram) {
  // Each value, the empty one included, must end the child with kBadMachineRootExitCode and that
  // message. _Exit(0) runs only if MachineRoot returned, and that exit code fails the expectation.
  for (const char* root : {"relative", "tmp/x", "./x", ""}) {
    EXPECT_EXIT(
        {
          ::setenv(plat::kMachineRootVariable, root, 1);
          plat::MachineRoot();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(plat::kBadMachineRootExitCode), "LUMERIS_ROOT must be an absolute path")
        << root;
  }
  ::unsetenv(plat::kMachineRootVariable);
}
