// The reference list file: exact bytes written, what loads and what fails, and saves that cannot break it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/testing/ScopedTempDir.h"
#include "registrar/References.h"

namespace {

using Orvex::FileIO;
using Orvex::JSONParser;
using Orvex::JSONReferenceProvider;
using Orvex::ReferenceManager;

// Fixture giving each test a fresh temporary directory with the list file inside it, plus helpers
// that write raw or UTF-16LE bytes there and read them back.
class ReferenceListTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir + "/appregistry.dat"; }

  std::wstring widePath() const { return plat::Utf8ToWideLossy(path); }
  // A missing file reads as an empty string, so bytes() cannot tell a missing file from an empty
  // one.
  std::string bytes() const { return plat::ReadWholeFile(path).value_or(""); }
  void writeBytes(const std::string& b) const { std::ofstream(path, std::ios::binary) << b; }
  // With bom false the text is written as bare UTF-16LE, which the load table uses to show that a
  // file without FF FE still opens.
  void writeUtf16(const std::wstring& text, bool bom) const {
    std::string b = bom ? std::string("\xFF\xFE") : std::string();
    for (auto byte : plat::WideToUtf16LeBytes(text)) b.push_back(static_cast<char>(byte));
    writeBytes(b);
  }
  // Builds the exact bytes a save is expected to produce: FF FE followed by the UTF-16LE text.
  static std::string Utf16(const std::wstring& text) {
    std::string b("\xFF\xFE");
    for (auto byte : plat::WideToUtf16LeBytes(text)) b.push_back(static_cast<char>(byte));
    return b;
  }
  // Without an injected IFileIO the provider uses the real FileIO; FailedSaveKeepsTheOldList
  // passes a FullDiskIO instead.
  std::shared_ptr<JSONReferenceProvider> provider(std::shared_ptr<Orvex::IFileIO> io = nullptr) const {
    if (!io) io = std::make_shared<FileIO>();
    return std::make_shared<JSONReferenceProvider>(std::make_shared<JSONParser>(), io, widePath());
  }

  // Declared before dir because dir is initialised from temp.str() in declaration order.
  plat::testing::ScopedTempDir temp{"reflist"};
  std::string dir = temp.str();
  std::string path;
};

TEST_F(ReferenceListTest, SavesInCodeUnitOrderWithoutBlanks) {
  auto p = provider();
  ASSERT_TRUE(p->open());
  ReferenceManager m(p);
  ASSERT_TRUE(m.loadReferences());
  EXPECT_TRUE(m.add(L"abc"));
  EXPECT_TRUE(m.add(L"ABC"));
  EXPECT_TRUE(m.add(L"\u00e9t\u00e9"));
  EXPECT_TRUE(m.add(L"q\"\\"));
  // Adding a code that is already present returns false and leaves the count at four.
  EXPECT_FALSE(m.add(L"abc"));
  EXPECT_EQ(m.count(), 4u);
  ASSERT_TRUE(m.saveReferences());
  EXPECT_EQ(bytes(), Utf16(L"{\"registry\":[{\"appcode\":\"ABC\"},{\"appcode\":\"abc\"},{\"appcode\":\"q\\\"\\\\\"},"
                           L"{\"appcode\":\"\u00e9t\u00e9\"}]}"));
  // Removing everything writes the empty object.
  for (auto code : {L"abc", L"ABC", L"\u00e9t\u00e9", L"q\"\\"}) EXPECT_TRUE(m.remove(code));
  // Removing a code that is no longer there returns false.
  EXPECT_FALSE(m.remove(L"abc"));
  EXPECT_EQ(m.count(), 0u);
  ASSERT_TRUE(m.saveReferences());
  // An empty list is written as {} rather than as an empty registry array.
  EXPECT_EQ(bytes(), Utf16(L"{}"));
}

// A comparison by code point would give the opposite order, since 0x10000 is above 0xFFFD, so
// Utf16Less must compare the encoded units.
TEST_F(ReferenceListTest, SurrogatesSortByCodeUnits) {
  Orvex::Utf16Less less;
  // U+10000 is D800 DC00 in UTF-16, below U+FFFD.
  EXPECT_TRUE(less(L"\U00010000", L"\uFFFD"));
  EXPECT_FALSE(less(L"\uFFFD", L"\U00010000"));
}

// Each case writes content with or without FF FE, then checks open() and loadReferences()
// separately, because a provider that fails to open can still load.
TEST_F(ReferenceListTest, LoadTable) {
  struct Case {
    const char* what;
    std::wstring content;
    bool bom;
    bool opens;
    bool loads;
    std::vector<std::wstring> codes;
  };
  // A root that is not an object loads as an empty list. An object whose registry is missing or
  // not an array, or that holds a non-object element or a non-string appcode, fails to load.
  // Broken JSON fails open() yet loads nothing successfully.
  const Case cases[] = {
      {"blanks and no byte-order mark", L" {\n \"registry\" : [ {\"appcode\" : \"a\"} ,\r\n{\"appcode\":\"b\"} ] }", false,
       true, true, {L"a", L"b"}},
      {"duplicate collapses", L"{\"registry\":[{\"appcode\":\"a\"},{\"appcode\":\"a\"}]}", true, true, true, {L"a"}},
      {"empty array", L"{\"registry\":[]}", true, true, true, {}},
      {"empty object", L"{}", true, true, true, {}},
      {"root array loads empty", L"[1,2]", true, true, true, {}},
      {"root string loads empty", L"\"x\"", true, true, true, {}},
      {"registry is an object", L"{\"registry\":{}}", true, true, false, {}},
      {"other member only", L"{\"other\":[]}", true, true, false, {}},
      {"appcode is a number", L"{\"registry\":[{\"appcode\":5}]}", true, true, false, {}},
      {"element is a string", L"{\"registry\":[\"a\"]}", true, true, false, {}},
      {"broken JSON fails to open, then loads nothing", L"{\"registry\":[", true, false, true, {}},
  };
  for (const Case& c : cases) {
    // Every case rewrites the same file and builds a new provider and manager, so no state carries
    // over between cases.
    writeUtf16(c.content, c.bom);
    auto p = provider();
    EXPECT_EQ(p->open(), c.opens) << c.what;
    ReferenceManager m(p);
    EXPECT_EQ(m.loadReferences(), c.loads) << c.what;
    if (c.loads) {
      EXPECT_EQ(m.count(), c.codes.size()) << c.what;
      for (const auto& code : c.codes) EXPECT_TRUE(m.has(code)) << c.what;
    } else {
      // In every failing case of the table the manager is left with no codes.
      EXPECT_EQ(m.count(), 0u) << c.what;
    }
  }
}

// With no file on disk open() succeeds and the list loads empty; a second open() or close() in a
// row returns false.
TEST_F(ReferenceListTest, MissingFileIsAnEmptyList) {
  auto p = provider();
  EXPECT_TRUE(p->open());
  EXPECT_FALSE(p->open()) << "already open";
  ReferenceManager m(p);
  EXPECT_TRUE(m.loadReferences());
  EXPECT_EQ(m.count(), 0u);
  EXPECT_TRUE(p->close());
  EXPECT_FALSE(p->close());
}

TEST_F(ReferenceListTest, OddByteCountOrBadSurrogateFailsToOpen) {
  // Five bytes are FF FE plus three more, an odd count that cannot form whole UTF-16 units.
  writeBytes(std::string("\xFF\xFE{\0}", 5));
  EXPECT_FALSE(provider()->open());
  // The length is even, but the last unit, 00 D8 read little-endian, is 0xD800: a high surrogate
  // with no low surrogate after it.
  writeBytes(std::string("\xFF\xFE{\0}\0\x00\xD8", 8));
  EXPECT_FALSE(provider()->open());
}

// File access whose temporary files land on a full disk.
class FullDiskIO : public FileIO {
 public:
  // Opens in mode "wb" go to /dev/full, where writes fail with ENOSPC; other modes reach the real
  // path, so loading still works.
  std::shared_ptr<FILE> open(const std::wstring& path, const std::wstring& mode) override {
    if (mode == L"wb") return FileIO::open(std::wstring(L"/dev/full"), mode);
    return FileIO::open(path, mode);
  }
  // Counts the calls and always reports failure, so the test can see whether the provider tried to
  // swap files.
  bool replace(const std::wstring&, const std::wstring&) override {
    ++replaced;
    return false;
  }
  int replaced = 0;
};

// A save whose write fails must leave the list file byte for byte as it was and must not reach
// replace.
TEST_F(ReferenceListTest, FailedSaveKeepsTheOldList) {
  writeUtf16(L"{\"registry\":[{\"appcode\":\"keep\"}]}", true);
  const std::string before = bytes();
  auto io = std::make_shared<FullDiskIO>();
  auto p = provider(io);
  ASSERT_TRUE(p->open());
  ReferenceManager m(p);
  ASSERT_TRUE(m.loadReferences());
  ASSERT_TRUE(m.add(std::wstring(20000, L'x')));  // larger than any stream buffer
  EXPECT_FALSE(m.saveReferences());
  EXPECT_EQ(io->replaced, 0) << "a failed write never replaces the list";
  EXPECT_EQ(bytes(), before);
}

// The getters are typed strictly: 5 is not a double, 3000000000 exceeds the int32 maximum
// 2147483647 but fits uint32, and -1 fits int64 but not uint32.
TEST(JSONParser, GettersAndSetters) {
  JSONParser p;
  EXPECT_TRUE(p.isEmpty());
  ASSERT_TRUE(p.parse(std::wstring(L"{\"i\":5,\"d\":5.0,\"big\":3000000000,\"neg\":-1,\"s\":\"t\",\"b\":true}")));
  std::int32_t i = 0;
  std::uint32_t u = 0;
  std::int64_t i64 = 0;
  double d = 0;
  std::wstring s;
  bool b = false;
  EXPECT_TRUE(p.getInt(L"i", i));
  EXPECT_EQ(i, 5);
  EXPECT_FALSE(p.getDouble(L"i", d)) << "a number without fraction is not a double";
  EXPECT_TRUE(p.getDouble(L"d", d));
  EXPECT_FALSE(p.getInt(L"big", i));
  EXPECT_TRUE(p.getUint(L"big", u));
  EXPECT_FALSE(p.getUint(L"neg", u));
  EXPECT_TRUE(p.getInt64(L"neg", i64));
  EXPECT_TRUE(p.getString(L"s", s));
  EXPECT_TRUE(p.getBool(L"b", b));
  EXPECT_FALSE(p.getString(L"missing", s));
  p.setString(L"i", L"now text");  // replaces, moving the last member into its place
  // The expected text shows the replacement: b, the last member, takes slot 0, i with its string
  // value is appended at the end, and 5.0 keeps its fraction.
  EXPECT_EQ(p.toString(), L"{\"b\":true,\"d\":5.0,\"big\":3000000000,\"neg\":-1,\"s\":\"t\",\"i\":\"now text\"}");
  p.appendToArray(L"s", L"x", L"");
  // Appending to s, which held the string "t", leaves s as the one-element array ["x"].
  EXPECT_NE(p.toString().find(L"\"s\":[\"x\"]"), std::wstring::npos);
  EXPECT_FALSE(p.parse(std::wstring(L"{broken")));
  // A failed parse is reported both by the return value and by hasParseError().
  EXPECT_TRUE(p.hasParseError());
}

}  // namespace
