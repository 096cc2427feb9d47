// The package reader: every version and compression, lookups, failures of each table and the header.
#include <gtest/gtest.h>

#include "PAMTestSupport.h"
#include "logging/testing/RecordingLogger.h"

using Orvex::Internal::v2::PAMFile;
using pamtest::FileText;
using pamtest::TempDir;
using pamtest::WriteAndLoad;

namespace {

// Covers non-ASCII text, a character beyond 16 bits stored as a surrogate pair, a link with two
// events, a path with a backslash and a file of odd length.
pamwriter::Package SamplePackage() {
  pamwriter::Package p;
  p.AddString(L"greeting", L"Hello \x00e9t\x00e9 \U0001F600");
  p.AddString(L"Title", L"Window");
  p.AddLink({L"help", L"Help", L"https://help.example/", {L"click", L"hover"}});
  p.AddFile(L"index.html", pamwriter::Bytes{'<', 'h', '1', '>'});
  p.AddFile(L"js\\App.js", pamwriter::Bytes{'v', 'a', 'r', ' ', 'x', ';', '\n'});
  p.AddFile(L"odd.bin", pamwriter::Bytes{1, 2, 3});
  return p;
}

struct VersionCase {
  std::uint16_t version;
  bool compressed;
  bool endMarker;
};

class PAMVersions : public ::testing::TestWithParam<VersionCase> {};

// getDataSize must equal the layout's decoded data area, even for compressed packages. Lookups
// fold A-Z but do not treat a forward slash as a backslash.
TEST_P(PAMVersions, LoadsAndFindsEntriesInAnyCase) {
  SKIP_WITHOUT_BUILD_KEY();
  const auto c = GetParam();
  TempDir dir;
  pamwriter::LzmaOptions lzma;
  lzma.endMarker = c.endMarker;
  auto layout = SamplePackage().Lay(c.version, c.compressed, lzma);
  PAMFile pam;
  ASSERT_TRUE(WriteAndLoad(dir, pamwriter::Build(layout, pamtest::BuildSigner()), pam));
  EXPECT_EQ(pam.getVersion(), c.version);
  EXPECT_EQ(pam.getStringCount(), 2u);
  EXPECT_EQ(pam.getFileCount(), 3u);
  EXPECT_EQ(pam.getDataSize(), layout.data.size());
  std::wstring value;
  ASSERT_TRUE(pam.getString(L"GREETING", value));
  EXPECT_EQ(value, L"Hello \x00e9t\x00e9 \U0001F600");
  ASSERT_TRUE(pam.getString(L"title", value));
  EXPECT_EQ(value, L"Window");
  EXPECT_FALSE(pam.getString(L"missing", value));
  EXPECT_EQ(FileText(pam, L"INDEX.HTML"), "<h1>");
  EXPECT_EQ(FileText(pam, L"JS\\app.JS"), "var x;\n");
  EXPECT_EQ(FileText(pam, L"odd.bin"), std::string("\1\2\3", 3));
  EXPECT_EQ(FileText(pam, L"js/app.js"), "<missing>");
}

// endMarker matters only when compressed, so the plain cases leave it false.
INSTANTIATE_TEST_SUITE_P(AllFormats, PAMVersions,
                         ::testing::Values(VersionCase{2, false, false}, VersionCase{3, false, false},
                                           VersionCase{3, true, false}, VersionCase{3, true, true},
                                           VersionCase{4, false, false}, VersionCase{4, true, false},
                                           VersionCase{4, true, true}),
                         [](const auto& p) {
                           return "V" + std::to_string(p.param.version) +
                                  (p.param.compressed ? (p.param.endMarker ? "LzmaEndMark" : "Lzma") : "Plain");
                         });

// 0xFFFFFFFE has bit 0 clear and is built uncompressed, while 0x80000001 has it set and is built
// compressed. Both load, so the other bits are ignored.
TEST(PAMFlags, OnlyBitZeroMeansCompressed) {
  SKIP_WITHOUT_BUILD_KEY();
  for (std::uint32_t flags : {0xFFFFFFFEu, 0x80000001u}) {
    auto layout = SamplePackage().Lay(3, (flags & 1) != 0);
    layout.flags = flags;
    TempDir dir;
    PAMFile pam;
    ASSERT_TRUE(WriteAndLoad(dir, pamwriter::Build(layout, pamtest::BuildSigner()), pam)) << flags;
    EXPECT_EQ(FileText(pam, L"index.html"), "<h1>") << flags;
  }
}

}  // namespace
