// Ranges and BCJ2 entries: entries at the very end of the data area, restored executables, executables that
// cannot be restored, and restorations that would reach outside their own streams.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "PAMTestSupport.h"
#include "logging/testing/RecordingLogger.h"

using Orvex::Internal::v2::PAMFile;
using pamtest::FileText;
using pamtest::TempDir;
using pamwriter::Bytes;
using pamwriter::Layout;

namespace {

// Produces exactly size bytes that resemble x86 code, identical on every run because the seed is
// fixed; the top byte of each linear congruential step picks the next byte. When that byte is
// below 40 and at least 5 bytes remain, it emits 0xE8 or 0xE9 (call and jump opcodes). A
// little-endian 4-byte offset below 2048 follows, which is what a BCJ2 filter splits out.
Bytes X86Like(std::size_t size) {
  Bytes b;
  std::uint32_t seed = 12345;
  while (b.size() < size) {
    seed = seed * 1103515245u + 12345u;
    const std::uint8_t r = static_cast<std::uint8_t>(seed >> 24);
    if (r < 40 && size - b.size() >= 5) {
      b.push_back(r < 30 ? 0xE8 : 0xE9);
      const std::uint32_t rel = (seed >> 8) % 2048;
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(rel >> (8 * i)));
    } else {
      // Other bytes are copied as drawn, except that any value divisible by 7 becomes 0x0F.
      b.push_back(static_cast<std::uint8_t>(r % 7 == 0 ? 0x0F : r));
    }
  }
  return b;
}

// One table entry that extend moves so it ends at the data area's end plus excess; excess 0 must
// load and excess 1 must fail.
struct EdgeCase {
  const char* name;
  std::uint16_t version;
  bool compressed;
  std::function<void(Layout&, std::uint32_t)> extend;  // makes an entry end at data end + the given excess
};

// The last entry of the layout's data area is the file content "end!" (or the string value "end!").
pamwriter::Package EdgePackage() {
  pamwriter::Package p;
  p.AddString(L"k", L"v");
  p.AddFile(L"last", Bytes{'e', 'n', 'd', '!'});
  return p;
}

// File cases lengthen the only file's stream by excess bytes. String cases add excess UTF-16
// characters, 2 bytes each, so the length stays even and the failure is the range check. For
// example, StringValue with excess 1 points at the last 4 bytes with length 6, reaching 2 bytes
// past the end.
const EdgeCase kEdges[] = {
    {"FileV2", 2, false, [](Layout& l, std::uint32_t x) { l.files[0].streamLength[0] += x; }},
    {"FileV3", 3, false, [](Layout& l, std::uint32_t x) { l.files[0].streamLength[0] += x; }},
    {"FileV4Compressed", 4, true, [](Layout& l, std::uint32_t x) { l.files[0].streamLength[0] += x; }},
    {"StringValue", 3, true,
     [](Layout& l, std::uint32_t x) {
       l.strings[0].valueOffset = static_cast<std::uint32_t>(l.data.size()) - 4;
       l.strings[0].valueLength = 4 + 2 * x;
     }},
    {"StringKey", 2, false,
     [](Layout& l, std::uint32_t x) {
       // The key points at the last 2 bytes; its length field is 16-bit, so 2 + 2 * excess must
       // stay below 65536.
       l.strings[0].keyOffset = static_cast<std::uint32_t>(l.data.size()) - 2;
       l.strings[0].keyLength = static_cast<std::uint16_t>(2 + 2 * x);
     }},
};

class DataAreaEnd : public ::testing::TestWithParam<EdgeCase> {};

// Each excess gets a fresh layout and directory, so the second pass never sees the first pass's
// file.
TEST_P(DataAreaEnd, EndingExactlyThereLoadsOneMoreFails) {
  SKIP_WITHOUT_BUILD_KEY();
  const auto& c = GetParam();
  for (std::uint32_t excess : {0u, 1u}) {
    Layout l = EdgePackage().Lay(c.version, c.compressed);
    c.extend(l, excess);
    TempDir dir;
    PAMFile pam;
    EXPECT_EQ(pamtest::WriteAndLoad(dir, pamwriter::Build(l, pamtest::BuildSigner()), pam), excess == 0)
        << c.name << " excess " << excess;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DataAreaEnd, ::testing::ValuesIn(kEdges),
                         [](const auto& p) { return std::string(p.param.name); });

// The true third argument is what gives files[1] four streams, as the tests assert. The executable
// sits between two one-byte files, so any spill from its restoration shows in a neighbour.
pamwriter::Package ExePackage(const Bytes& exe) {
  pamwriter::Package p;
  p.AddFile(L"first.txt", Bytes{'1'});
  p.AddFile(L"tool.exe", exe, true);
  p.AddFile(L"last.txt", Bytes{'2'});
  // An empty stand-in for an executable is bounded by stream 0's offset plus stream 3's end, so the data
  // area runs on well past the executable's streams.
  p.AddFile(L"pad.bin", Bytes(4 * exe.size() + 256, 0));
  return p;
}

// In versions 3 and 4, plain and compressed, the executable must come back byte for byte, be found
// under any letter case, and leave its neighbours intact.
TEST(Bcj2Entries, RestoredInPlaceInEveryFormat) {
  SKIP_WITHOUT_BUILD_KEY();
  const Bytes exe = X86Like(20000);
  for (std::uint16_t version : {3, 4}) {
    for (bool compressed : {false, true}) {
      Layout l = ExePackage(exe).Lay(version, compressed);
      ASSERT_EQ(l.files[1].streamCount, 4);
      ASSERT_LT(l.files[1].streamLength[0], exe.size());  // something was converted
      TempDir dir;
      PAMFile pam;
      ASSERT_TRUE(pamtest::WriteAndLoad(dir, pamwriter::Build(l, pamtest::BuildSigner()), pam));
      EXPECT_EQ(FileText(pam, L"Tool.EXE"), std::string(exe.begin(), exe.end()));
      EXPECT_EQ(FileText(pam, L"first.txt"), "1");
      EXPECT_EQ(FileText(pam, L"last.txt"), "2");
      // The restored file lives inside the package's own data buffer.
      const void* data = nullptr;
      DWORD size = 0;
      ASSERT_TRUE(pam.getFile(L"tool.exe", &data, &size));
      // The restored bytes start where stream 0 starts, so decoding writes over the coded streams
      // in the loaded buffer.
      EXPECT_EQ(static_cast<const BYTE*>(data), pam.getData() + l.files[1].streamOffset[0]);
    }
  }
}

// The executable's streams are signed but cannot be decoded; the package must still load and serve
// the executable as an empty file.
struct Unrestorable {
  const char* name;
  std::function<void(Layout&)> change;
  const wchar_t* message;
};

// The decodedSize cases make the expected length disagree with the streams, and the RangeCoder
// cases damage stream 3's last or first byte. A stream count other than 4 gets its own message.
const Unrestorable kUnrestorable[] = {
    {"DecodedSizeHalf", [](Layout& l) { l.files[1].decodedSize /= 2; }, L"Failed to decode file tool.exe - skipping\r\n"},
    {"RangeCoderDamaged", [](Layout& l) { l.data[l.files[1].streamOffset[3] + l.files[1].streamLength[3] - 1] ^= 1; },
     L"Failed to decode file tool.exe - skipping\r\n"},
    {"RangeCoderFirstByte", [](Layout& l) { l.data[l.files[1].streamOffset[3]] = 7; },
     L"Failed to decode file tool.exe - skipping\r\n"},
    {"DecodedSizeLonger", [](Layout& l) { l.files[1].decodedSize += 1; }, L"Failed to decode file tool.exe - skipping\r\n"},
    {"TwoStreams", [](Layout& l) { l.files[1].streamCount = 2; },
     L"Binary dll/exe has unknown number of streams. Outputting 0 byte file."},
    {"ZeroStreams", [](Layout& l) { l.files[1].streamCount = 0; },
     L"Binary dll/exe has unknown number of streams. Outputting 0 byte file."},
};

class Bcj2Unrestorable : public ::testing::TestWithParam<Unrestorable> {};

TEST_P(Bcj2Unrestorable, ServedAsEmptyFileAndPackageLoads) {
  SKIP_WITHOUT_BUILD_KEY();
  const auto& c = GetParam();
  // Version 3 and uncompressed, so l.data equals the loaded data area byte for byte and can be
  // compared after the load.
  Layout l = ExePackage(X86Like(3000)).Lay(3, false);
  c.change(l);
  ETWLogging::testing::ScopedRecordingLogger log;
  TempDir dir;
  PAMFile pam;
  ASSERT_TRUE(pamtest::WriteAndLoad(dir, pamwriter::Build(l, pamtest::BuildSigner()), pam));
  const void* data = nullptr;
  // size starts non-zero, so a result of 0 shows the call wrote it.
  DWORD size = 123;
  ASSERT_TRUE(pam.getFile(L"tool.exe", &data, &size));
  EXPECT_EQ(size, 0u);
  // Even an empty result points at stream 0's offset.
  EXPECT_EQ(static_cast<const BYTE*>(data), pam.getData() + l.files[1].streamOffset[0]);
  EXPECT_TRUE(log->Has(4, c.message));
  // The coded streams stay as they were: nothing was written over the data area.
  EXPECT_EQ(std::memcmp(pam.getData(), l.data.data(), l.data.size()), 0);
  EXPECT_EQ(FileText(pam, L"last.txt"), "2");
}

INSTANTIATE_TEST_SUITE_P(Table, Bcj2Unrestorable, ::testing::ValuesIn(kUnrestorable),
                         [](const auto& p) { return std::string(p.param.name); });

// Each change makes restoration reach beyond the bytes the executable's own streams cover. The
// whole package must then be refused with the file table's Missing message, rather than the
// executable being served empty.
TEST(Bcj2Entries, RestorationMayNotReachPastItsOwnStreams) {
  SKIP_WITHOUT_BUILD_KEY();
  const Bytes exe = X86Like(3000);
  struct Case {
    const char* what;
    std::function<void(Layout&)> change;
  };
  // Adding 64 to decodedSize would write into the next entry. A huge stream 3 length or a stream 0
  // offset near 2^32 points outside the data area.
  const Case cases[] = {
      {"decoded size past the streams, into the next entry", [](Layout& l) { l.files[1].decodedSize += 64; }},
      {"call stream moved away, another file in its place",
       [](Layout& l) {
         auto& f = l.files[1];
         // Copy the call stream to the end and let "last.txt" own the bytes where it was.
         const Bytes call(l.data.begin() + f.streamOffset[1], l.data.begin() + f.streamOffset[1] + f.streamLength[1]);
         // last.txt now owns the 4 bytes where the call stream used to be, so restoring in place
         // would overwrite another entry's content.
         const auto oldOffset = f.streamOffset[1];
         f.streamOffset[1] = static_cast<std::uint32_t>(l.data.size());
         l.data.insert(l.data.end(), call.begin(), call.end());
         l.files[2].streamOffset[0] = oldOffset;
         l.files[2].streamLength[0] = 4;
       }},
      {"stream outside the data area", [](Layout& l) { l.files[1].streamLength[3] = 0x7FFFFFFF; }},
      {"main stream offset outside", [](Layout& l) { l.files[1].streamOffset[0] = 0xFFFFFFF0u; }},
      {"unknown stream count, stream 0 offset plus stream 3 end past the data area",
       [](Layout& l) {
         // With stream count 2 the file is bounded by stream 0's offset plus stream 3's end. With
         // data size D and stream 0 offset O, stream 3 gets offset D - O and length 1, so the
         // bound is O + (D - O) + 1 = D + 1.
         l.files[1].streamCount = 2;
         l.files[1].streamOffset[3] = static_cast<std::uint32_t>(l.data.size()) - l.files[1].streamOffset[0];
         l.files[1].streamLength[3] = 1;
       }},
  };
  for (const auto& c : cases) {
    Layout l = ExePackage(exe).Lay(4, false);
    c.change(l);
    ETWLogging::testing::ScopedRecordingLogger log;
    TempDir dir;
    PAMFile pam;
    EXPECT_FALSE(pamtest::WriteAndLoad(dir, pamwriter::Build(l, pamtest::BuildSigner()), pam)) << c.what;
    EXPECT_TRUE(log->Has(4, L"Failed to read file data. Missing file data.")) << c.what;
  }
}

// When a signed table entry's text lies inside the executable's main stream, restoration is
// skipped. The entry keeps the bytes it was signed with, and the executable is served empty.
TEST(Bcj2Entries, RestorationNeverOverwritesWhatATableRefersTo) {
  SKIP_WITHOUT_BUILD_KEY();
  const Bytes exe = X86Like(3000);
  // A (signed) table entry whose text lies in the executable's main stream: 4 bytes 64 bytes in.
  struct Case {
    const char* what;
    std::function<void(Layout&, std::uint32_t)> point;
    bool isString;
  };
  const Case cases[] = {
      {"an earlier file's name",
       [](Layout& l, std::uint32_t at) {
         l.files[0].nameOffset = at;
         l.files[0].nameLength = 4;
       },
       false},
      {"a later file's name",
       [](Layout& l, std::uint32_t at) {
         l.files[2].nameOffset = at;
         l.files[2].nameLength = 4;
       },
       false},
      {"a string's value",
       [](Layout& l, std::uint32_t at) {
         l.strings[0].valueOffset = at;
         l.strings[0].valueLength = 4;
       },
       true},
  };
  for (const auto& c : cases) {
    pamwriter::Package p = ExePackage(exe);
    p.AddString(L"s", L"value");
    Layout l = p.Lay(4, false);
    ASSERT_EQ(l.files[1].streamCount, 4);
    // Points 64 bytes into the main stream; those 4 bytes are two UTF-16 characters, read before
    // loading as the text the entry must resolve to.
    const std::uint32_t at = l.files[1].streamOffset[0] + 64;
    c.point(l, at);
    const std::wstring text = Orvex::Internal::PAMText{l.data.data() + at, 2}.str();
    ETWLogging::testing::ScopedRecordingLogger log;
    TempDir dir;
    PAMFile pam;
    ASSERT_TRUE(pamtest::WriteAndLoad(dir, pamwriter::Build(l, pamtest::BuildSigner()), pam)) << c.what;
    // A string is checked by its value, and a file name by looking the file up under that text.
    if (c.isString) {
      std::wstring value;
      EXPECT_TRUE(pam.getString(L"s", value)) << c.what;
      EXPECT_EQ(value, text) << c.what;
    } else {
      const void* data = nullptr;
      DWORD size = 0;
      EXPECT_TRUE(pam.getFile(text, &data, &size)) << c.what << ": found by its signed name";
    }
    // The executable is served as a damaged one: empty, its coded streams untouched.
    EXPECT_EQ(FileText(pam, L"tool.exe"), "") << c.what;
    EXPECT_TRUE(log->Has(4, L"Failed to decode file tool.exe - skipping\r\n")) << c.what;
    EXPECT_EQ(std::memcmp(pam.getData(), l.data.data(), l.data.size()), 0) << c.what;
  }
}

// After loading, the package's file is overwritten with zeros and then cut to 10 bytes. The loaded
// content must not change, so the load must hold its own copy of the data.
TEST(PrivateCopy, PackageSurvivesChangesToItsFile) {
  SKIP_WITHOUT_BUILD_KEY();
  TempDir dir;
  pamwriter::Package p;
  p.AddFile(L"page.html", Bytes(5000, 'p'));
  const Bytes bytes = pamwriter::Build(p.Lay(3, false), pamtest::BuildSigner());
  PAMFile pam;
  ASSERT_TRUE(pamtest::WriteAndLoad(dir, bytes, pam));
  // Overwrite, then truncate the file: the loaded package keeps its own bytes.
  ASSERT_TRUE(pamwriter::WriteFile(dir.File("test.pam"), Bytes(bytes.size(), 0)));
  ASSERT_TRUE(pamwriter::WriteFile(dir.File("test.pam"), Bytes(10, 0)));
  EXPECT_EQ(FileText(pam, L"page.html"), std::string(5000, 'p'));
}

// A 40000-character key is 80000 bytes, more than a 16-bit string key length can hold, so nothing
// can match. A miss must leave value as it was.
TEST(Lookups, KeysTooLongForAPackageNeverMatch) {
  SKIP_WITHOUT_BUILD_KEY();
  pamwriter::Package p;
  p.AddString(L"k", L"v");
  p.AddFile(L"f", Bytes{'x'});
  TempDir dir;
  PAMFile pam;
  ASSERT_TRUE(pamtest::WriteAndLoad(dir, pamwriter::Build(p.Lay(4, false), pamtest::BuildSigner()), pam));
  std::wstring value = L"unchanged";
  EXPECT_FALSE(pam.getString(std::wstring(40000, L'k'), value));
  EXPECT_EQ(value, L"unchanged");
  EXPECT_FALSE(pam.getFile(std::wstring(40000, L'f'), nullptr, nullptr));
  // Only A-Z fold: other letters keep their case.
  EXPECT_FALSE(pam.getString(L"K\x0301", value));
  EXPECT_TRUE(pam.getString(L"K", value));
}

// Walks package state through swap, move construction, move assignment and clear. Moved-from
// objects must end empty, and clear must reset version, data, size and strings.
TEST(PAMFileObject, AssignClearAndSwapMoveEverything) {
  SKIP_WITHOUT_BUILD_KEY();
  TempDir dir;
  pamwriter::Package a, b;
  a.AddFile(L"a.txt", Bytes{'a'});
  b.AddFile(L"b.txt", Bytes{'b', 'b'});
  b.AddString(L"s", L"t");
  PAMFile pa, pb;
  ASSERT_TRUE(pamtest::WriteAndLoad(dir, pamwriter::Build(a.Lay(2, false), pamtest::BuildSigner()), pa, "a.pam"));
  ASSERT_TRUE(pamtest::WriteAndLoad(dir, pamwriter::Build(b.Lay(4, true), pamtest::BuildSigner()), pb, "b.pam"));
  pa.swap(pb);
  EXPECT_EQ(pa.getVersion(), 4);
  EXPECT_EQ(FileText(pa, L"b.txt"), "bb");
  EXPECT_EQ(FileText(pb, L"a.txt"), "a");
  PAMFile moved(std::move(pa));
  EXPECT_EQ(FileText(moved, L"b.txt"), "bb");
  // A moved-from PAMFile is left with no files.
  EXPECT_EQ(pa.getFileCount(), 0u);
  pb.assign(std::move(moved));
  EXPECT_EQ(FileText(pb, L"b.txt"), "bb");
  EXPECT_EQ(pb.getStringCount(), 1u);
  EXPECT_EQ(moved.getData(), nullptr);
  pb.clear();
  EXPECT_EQ(pb.getVersion(), 0);
  EXPECT_EQ(pb.getData(), nullptr);
  EXPECT_EQ(pb.getDataSize(), 0u);
  EXPECT_EQ(FileText(pb, L"b.txt"), "<missing>");
  EXPECT_EQ(pb.stringsBegin(), pb.stringsEnd());
}

// Feeds the name as UTF-16LE bytes, with its length given in characters.
TEST(PAMNameHash, FoldsAToZOnly) {
  auto hash = [](const std::u16string& s) {
    Bytes bytes;
    for (char16_t u : s) {
      bytes.push_back(static_cast<std::uint8_t>(u));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return Orvex::Internal::PAMNameHash({bytes.data(), static_cast<std::uint32_t>(s.size())});
  };
  // The empty name leaves the FNV offset basis unchanged.
  EXPECT_EQ(hash(u""), 0x811C9DC5u);
  // FNV-1 with a 64-bit accumulator: (0x811C9DC5 * 16777619) ^ 'a', multiplied before the XOR.
  EXPECT_EQ(hash(u"A"), (0x811C9DC5ull * 16777619ull) ^ 0x61ull);
  EXPECT_EQ(hash(u"Index.HTML"), hash(u"index.html"));
  // Letters outside A-Z, here U+00C9 and U+00E9, are not folded.
  EXPECT_NE(hash(u"\x00C9"), hash(u"\x00E9"));
}

}  // namespace
