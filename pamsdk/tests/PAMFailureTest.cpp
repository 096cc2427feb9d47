// Packages the reader must refuse: one case per failure of the header, signature, decoder and tables, each
// leaving the target package untouched and logging the expected line (or none).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "PAMTestSupport.h"
#include "logging/testing/RecordingLogger.h"
#include "platform/Text.h"

using Orvex::Internal::v2::PAMFile;
using pamtest::TempDir;
using pamwriter::Bytes;
using pamwriter::Layout;

namespace {

// Each names the function that a failing case's single level-4 log entry must carry. The test
// compares it exactly with the entry's function field.
constexpr const wchar_t* kLoader = L"Orvex::Internal::LoadPAMFileInternals";
constexpr const wchar_t* kVerify = L"Orvex::Internal::VerifyPAMFileSignedHash";
constexpr const wchar_t* kStrings = L"Orvex::Internal::LoadStringResources";
constexpr const wchar_t* kLinks = L"Orvex::Internal::LoadLinkResources";
constexpr const wchar_t* kFilesV2 = L"Orvex::Internal::LoadFileResources";
constexpr const wchar_t* kFilesV3 = L"Orvex::Internal::LoadFileResourcesV3";

// Gives every table the loader reads at least one entry a case can damage: two strings, one link
// and two files. The cases below index strings[1], links[0] and files[1], which exist only because
// of these additions.
pamwriter::Package Sample() {
  pamwriter::Package p;
  p.AddString(L"key", L"value");
  p.AddString(L"other", L"text");
  p.AddLink({L"help", L"Help", L"https://help.example/", {L"click"}});
  p.AddFile(L"index.html", Bytes{'<', 'p', '>'});
  p.AddFile(L"app.js", Bytes{'x', '=', '1', ';'});
  return p;
}

// Without resign, any byte change is caught by the signature check, so only the resigned byte
// cases reach the header or decoder checks. Layout changes are made before signing, so they pass
// the signature and reach the table readers.
struct Failure {
  const char* name;
  std::uint16_t version;
  bool compressed;
  std::function<void(Layout&)> layout;  // change before building
  std::function<void(Bytes&)> bytes;    // change after signing
  bool resign;                          // sign again after the byte change
  const wchar_t* function;              // null: no level-4 line at all
  const wchar_t* message;
};

// Do-nothing steps for cases that change only the bytes or only the layout.
void NoLayout(Layout&) {}
void NoBytes(Bytes&) {}

// As the signature test shows, the header is 125 bytes and the signature fills bytes 10 to 105;
// the version is the 16-bit value at byte 4. So byte 106 is the first signed header byte after the
// signature, a 124-byte file is one byte short of a header, and zeroing 10 to 105 removes the
// signature. Table lengths count bytes of UTF-16 text, so an odd length gives the Invalid message
// and a range past the data gives the Missing one.
const Failure kFailures[] = {
    {"BadMagic", 3, false, NoLayout, [](Bytes& b) { b[0] = 'X'; }, true, kLoader,
     L"PAM file signature check failed. Actual: 214d4158, Expected: 214d4150"},
    {"Version1", 3, false, NoLayout, [](Bytes& b) { pamwriter::Put16(b, 4, 1); }, true, kLoader,
     L"Unsupported or unknown PAM file version 1 for file: "},
    {"Version5", 3, false, NoLayout, [](Bytes& b) { pamwriter::Put16(b, 4, 5); }, true, kLoader,
     L"Unsupported or unknown PAM file version 5 for file: "},
    {"ByteChangedAt200", 3, false, NoLayout, [](Bytes& b) { b.at(200) ^= 0x01; }, false, kVerify,
     L"Signature check failed. Invalid signature."},
    {"ByteChangedInHeader", 3, false, NoLayout, [](Bytes& b) { b.at(106) ^= 0x01; }, false, kVerify,
     L"Signature check failed. Invalid signature."},
    {"SignatureBitFlipped", 3, false, NoLayout, [](Bytes& b) { pamwriter::FlipBit(b, 60, 3); }, false, kVerify,
     L"Signature check failed. Invalid signature."},
    {"ByteAppended", 3, false, NoLayout, [](Bytes& b) { b.push_back(0); }, false, kVerify,
     L"Signature check failed. Invalid signature."},
    {"CompressedByteChanged", 4, true, NoLayout, [](Bytes& b) { b.back() ^= 0x80; }, false, kVerify,
     L"Signature check failed. Invalid signature."},
    {"ShorterThanHeader", 3, false, NoLayout, [](Bytes& b) { b.resize(124); }, false, kVerify,
     L"Signature check failed. Invalid signature."},
    {"OnlyMagicAndPartOfVersion", 3, false, NoLayout, [](Bytes& b) { b.resize(5); }, false, kVerify,
     L"Signature check failed. Invalid signature."},
    {"Unsigned", 2, false, NoLayout, [](Bytes& b) { std::fill(b.begin() + 10, b.begin() + 106, 0); }, false, kVerify,
     L"Signature check failed. Invalid signature."},
    {"LzmaInputEndsEarly", 3, true, NoLayout, [](Bytes& b) { b.resize(b.size() - 8); }, true,
     L"Orvex::Internal::LoadPAMFormatV3", L"Failed to uncompress file with error code: 6"},
    {"LzmaUnsupportedProperties", 4, true, [](Layout& l) { l.lzmaProps = std::array<std::uint8_t, 5>{225, 0, 0, 1, 0}; },
     NoBytes, false, L"Orvex::Internal::LoadPAMFormatV4", L"Failed to uncompress file with error code: 4"},
    {"LzmaSizeBeyondStream", 4, true, [](Layout& l) { l.uncompressedSize = 100000; }, NoBytes, false,
     L"Orvex::Internal::LoadPAMFormatV4", L"Failed to uncompress file with error code: 6"},
    {"StringKeyOutside", 3, false, [](Layout& l) { l.strings[1].keyOffset = 0xFFFFFFF0u; }, NoBytes, false, kStrings,
     L"Failed to read string data. Missing string data."},
    {"StringValueOutside", 3, false, [](Layout& l) { l.strings[0].valueLength = 0x10000; }, NoBytes, false, kStrings,
     L"Failed to read string data. Missing string data."},
    {"StringKeyOddLength", 3, false, [](Layout& l) { l.strings[0].keyLength = 5; }, NoBytes, false, kStrings,
     L"Failed to read string data. Invalid string data."},
    {"StringValueOddLength", 4, true, [](Layout& l) { l.strings[1].valueLength = 7; }, NoBytes, false, kStrings,
     L"Failed to read string data. Invalid string data."},
    {"StringCountPastTables", 2, false, [](Layout& l) { l.stringCount = 40; }, NoBytes, false, kStrings,
     L"Failed to read string data. Missing string data."},
    {"LinkKeyOutside", 3, false, [](Layout& l) { l.links[0].keyOffset = 0x7FFFFFFFu; }, NoBytes, false, kLinks,
     L"Failed to read link data. Missing link data."},
    {"LinkNameOddLength", 2, false, [](Layout& l) { l.links[0].nameLength = 3; }, NoBytes, false, kLinks,
     L"Failed to read link data. Invalid link data."},
    {"LinkUrlOutside", 3, true, [](Layout& l) { l.links[0].urlLength = 0xFFFFFFFEu; }, NoBytes, false, kLinks,
     L"Failed to read URL data. Missing URL data."},
    {"LinkUrlOddLength", 3, false, [](Layout& l) { l.links[0].urlLength -= 1; }, NoBytes, false, kLinks,
     L"Failed to read URL data. Invalid URL data."},
    {"LinkEventOutside", 2, false, [](Layout& l) { l.links[0].events[0].first = 0xFFFFFFFFu; }, NoBytes, false, kLinks,
     L"Failed to read event data. Missing event data."},
    {"LinkEventOddLength", 3, false, [](Layout& l) { l.links[0].events[0].second = 1; }, NoBytes, false, kLinks,
     L"Failed to read event data. Invalid event data."},
    {"LinkEventCountPastTables", 3, false, [](Layout& l) { l.links[0].eventCount = 200; }, NoBytes, false, kLinks,
     L"Failed to read event data. Missing event data."},
    {"FileV2ContentOutside", 2, false, [](Layout& l) { l.files[1].streamLength[0] = 0x1000; }, NoBytes, false,
     kFilesV2, L"Failed to read file data. Missing file data."},
    {"FileV2NameOddLength", 2, false, [](Layout& l) { l.files[0].nameLength = 1; }, NoBytes, false, kFilesV2,
     L"Failed to read file data. Invalid file data."},
    {"FileV3StreamOutside", 3, false, [](Layout& l) { l.files[0].streamOffset[0] = 0xFFFFFFFFu; }, NoBytes, false,
     kFilesV3, L"Failed to read file data. Missing file data."},
    {"FileV4NameOutside", 4, true, [](Layout& l) { l.files[1].nameOffset = 0x80000000u; }, NoBytes, false, kFilesV3,
     L"Failed to read file data. Missing file data."},
    {"FileV4NameOddLength", 4, false, [](Layout& l) { l.files[1].nameLength = 11; }, NoBytes, false, kFilesV3,
     L"Failed to read file data. Invalid file data."},
    {"FileCountPastTables", 4, false, [](Layout& l) { l.fileCount = 3; }, NoBytes, false, kFilesV3,
     L"Failed to read file data. Missing file data."},
    {"FileCountPastDecodedStream", 3, true, [](Layout& l) { l.fileCount = 9; }, NoBytes, false, kFilesV3,
     L"Failed to read file data. Missing file data."},
    // Failures without a log line.
    {"DuplicateKeyInAnotherCase", 3, false,
     [](Layout& l) {
       // Appends "KEY" as UTF-16LE bytes (6 bytes for 3 characters) and points the second string's
       // key at it. Lookups fold A-Z, so this duplicates "key"; the load must fail without any
       // level-4 entry.
       const Bytes upper{'K', 0, 'E', 0, 'Y', 0};  // the first key is "key"
       l.strings[1].keyOffset = static_cast<std::uint32_t>(l.data.size());
       l.strings[1].keyLength = 6;
       l.data.insert(l.data.end(), upper.begin(), upper.end());
     },
     NoBytes, false, nullptr, nullptr},
    {"DuplicateFileName", 2, false, [](Layout& l) {
       // The second file takes the first file's name offset and length, so both entries carry the
       // same signed name.
       l.files[1].nameOffset = l.files[0].nameOffset;
       l.files[1].nameLength = l.files[0].nameLength;
     }, NoBytes, false,
     nullptr, nullptr},
    {"DataOffsetBeyondFile", 3, false, [](Layout& l) { l.dataOffset = 100000; }, NoBytes, false, nullptr, nullptr},
    {"DataOffsetBeyondDecodedStream", 4, true, [](Layout& l) { l.dataOffset = 100000; }, NoBytes, false, nullptr,
     nullptr},
    {"CompressedDataOffsetBelowHeader", 3, true, [](Layout& l) { l.dataOffset = 100; }, NoBytes, false, nullptr,
     nullptr},
};

class PAMFailures : public ::testing::TestWithParam<Failure> {};

// First loads a good version-2 package into target, then loads the damaged one into the same
// object. The refused load must leave target's version and content as they were.
TEST_P(PAMFailures, RefusedAndTargetUntouched) {
  SKIP_WITHOUT_BUILD_KEY();
  const Failure& f = GetParam();
  TempDir dir;
  ETWLogging::testing::ScopedRecordingLogger log;
  PAMFile target;
  ASSERT_TRUE(pamtest::WriteAndLoad(dir, pamwriter::Build(Sample().Lay(2, false), pamtest::BuildSigner()), target,
                                    "good.pam"));

  // The damaged package starts from the same content, in the case's own version and compression.
  Layout layout = Sample().Lay(f.version, f.compressed);
  f.layout(layout);
  Bytes bytes = pamwriter::Build(layout, pamtest::BuildSigner());
  f.bytes(bytes);
  // Signs the changed bytes again, so the failure comes from a check that runs after the signature
  // passes.
  if (f.resign) pamwriter::Sign(bytes, *pamtest::BuildSigner(), layout.headerLength());
  // Drops entries logged while the good package loaded and the bad one was built, so only the bad
  // load's entries are counted.
  log->Clear();
  EXPECT_FALSE(pamtest::WriteAndLoad(dir, bytes, target, "bad.pam"));

  EXPECT_EQ(target.getVersion(), 2);
  EXPECT_EQ(pamtest::FileText(target, L"index.html"), "<p>");
  std::vector<ETWLogging::testing::LogEntry> errors;
  // Only level-4 entries count, so entries at other levels, such as the level-1 version notice, do
  // not affect the result.
  for (const auto& e : log->Entries())
    if (e.level == 4) errors.push_back(e);
  // A case with no function expects no level-4 entry at all; the first stray entry is printed to
  // explain the failure.
  if (f.function == nullptr) {
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : plat::WideToUtf8Lossy(errors[0].text));
  } else {
    // Expects exactly one entry, from the PAMLoaders file. The message is matched as a substring
    // because some, such as the version messages, are followed by the file path.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].file, L"PAMLoaders");
    EXPECT_EQ(errors[0].function, f.function);
    EXPECT_NE(errors[0].text.find(f.message), std::wstring::npos) << plat::WideToUtf8Lossy(errors[0].text);
  }
}

// Instances are named after each case's name field, so those names must stay unique and valid as
// test names.
INSTANTIATE_TEST_SUITE_P(Table, PAMFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& p) { return std::string(p.param.name); });

// Covers paths that never reach package parsing: an empty path is refused with nothing logged, a
// missing file and a folder share one message, and an empty file fails when it is mapped.
TEST(PAMFileErrors, PathFailures) {
  TempDir dir;
  ETWLogging::testing::ScopedRecordingLogger log;
  PAMFile target;
  EXPECT_FALSE(Orvex::Internal::LoadPAMFile(L"", target));
  EXPECT_TRUE(log->Entries().empty());

  const std::wstring missing = pamtest::Wide(dir.File("missing.pam"));
  EXPECT_FALSE(Orvex::Internal::LoadPAMFile(missing, target));
  EXPECT_TRUE(log->Has(4, L"File does not exits: " + missing));

  // A folder must be refused with the same message as a missing file.
  const std::wstring folder = pamtest::Wide(dir.File(""));
  EXPECT_FALSE(Orvex::Internal::LoadPAMFile(folder, target));
  EXPECT_TRUE(log->Has(4, L"File does not exits: " + folder));

  // A zero-byte file exists, but mapping it fails, and that is the step that refuses it.
  ASSERT_TRUE(pamwriter::WriteFile(dir.File("empty.pam"), {}));
  const std::wstring empty = pamtest::Wide(dir.File("empty.pam"));
  EXPECT_FALSE(Orvex::Internal::LoadPAMFile(empty, target));
  EXPECT_TRUE(log->Has(4, L"Failed to create memory mapped file for: " + empty));

  // A FIFO without a writer is refused at once, not waited on.
  const std::string fifo = dir.File("fifo.pam");
  // Opening a FIFO for reading can block until a writer appears, so the load runs on its own
  // thread and the test waits at most 60 seconds.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto load = std::async(std::launch::async, [&] {
    PAMFile other;
    return Orvex::Internal::LoadPAMFile(pamtest::Wide(fifo), other);
  });
  // If the load is still blocked, a non-blocking writer open releases it. Without this, load.get()
  // and the future's destructor would wait forever.
  if (load.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the blocked open return
    ADD_FAILURE() << "the load waited for a writer";
  }
  EXPECT_FALSE(load.get());
  EXPECT_TRUE(log->Has(4, L"Failed to create memory mapped file for: " + pamtest::Wide(fifo)));
}

// Changes the version to 7 after signing, without signing again. It then calls the internal loader
// directly to inspect its out-parameters.
TEST(PAMFileErrors, VersionIsReportedEvenWhenUnsupported) {
  SKIP_WITHOUT_BUILD_KEY();
  TempDir dir;
  ETWLogging::testing::ScopedRecordingLogger log;
  Bytes bytes = pamwriter::Build(Sample().Lay(3, false), pamtest::BuildSigner());
  pamwriter::Put16(bytes, 4, 7);
  ASSERT_TRUE(pamwriter::WriteFile(dir.File("v7.pam"), bytes));
  Orvex::Internal::PAMStringMap strings;
  Orvex::Internal::PAMFileMap files;
  Orvex::Internal::PAMBuffer buffer;
  // size and version start at known values so the test can tell which ones the failed call wrote.
  // version must become 7, while size keeps 12345 and buffer stays empty.
  std::uint64_t size = 12345;
  WORD version = 0;
  const std::wstring path = pamtest::Wide(dir.File("v7.pam"));
  EXPECT_FALSE(Orvex::Internal::LoadPAMFileInternals(path, strings, files, buffer, size, version));
  EXPECT_EQ(version, 7);
  EXPECT_EQ(size, 12345u);
  EXPECT_FALSE(buffer);
  // The detected version is logged at level 1 even though the load fails.
  EXPECT_TRUE(log->Has(1, L"PAM file version 7 detected for file: " + path + L"."));
}

}  // namespace
