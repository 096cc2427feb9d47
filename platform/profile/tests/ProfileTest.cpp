// Profile file writes: placement of keys and sections, deletion, the struct form and failures.
#include "platform/Profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/LastError.h"

namespace {

// Each test gets its own directory made by mkdtemp under /tmp, with log.ini inside it kept as both
// a narrow and a wide path. TearDown deletes the whole directory.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/lumeris-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = std::filesystem::path(dir_) / "log.ini";
    // The wide path is kept as a member so that the pointer from c_str() stays valid for every
    // call a test makes.
    wide_ = file_.wstring();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // If the file cannot be opened, nothing is read and the result is an empty string.
  std::string Contents() {
    std::ifstream f(file_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The temporary ofstream is destroyed at the end of the statement, so the text is flushed to
  // disk before the call under test runs.
  void Seed(const std::string& text) { std::ofstream(file_) << text; }
  std::string dir_;
  std::filesystem::path file_;
  std::wstring wide_;
};

TEST_F(Profile, KeysAreReplacedInPlaceOrAddedToTheirSection) {
  Seed("; settings\n[Config]\nSeverity=1\n\n[Other]\nx=1\n");
  ASSERT_TRUE(plat::WritePrivateProfileStringW(L"config", L"SEVERITY", L"4", wide_.c_str()));
  ASSERT_TRUE(plat::WritePrivateProfileStringW(L"Config", L"MaxSize", L"10 = ten", wide_.c_str()));
  ASSERT_TRUE(plat::WritePrivateProfileStringW(L"New", L"k", L"gr\u00FC\u00DF", wide_.c_str()));
  // "config" finds [Config]. The replaced key stays where it was but takes the new spelling
  // SEVERITY. MaxSize is added after the section's last key, ahead of the blank line. An "="
  // inside a value is kept. [New] is appended at the end of the file, and ü and ß are written as
  // the UTF-8 pairs C3 BC and C3 9F.
  EXPECT_EQ(Contents(),
            "; settings\n[Config]\nSEVERITY=4\nMaxSize=10 = ten\n\n[Other]\nx=1\n[New]\nk=gr\xC3\xBC\xC3\x9F\n");
}

// A null value deletes a key, and a null key deletes the whole section. Deleting from a section
// that does not exist still succeeds and changes nothing.
TEST_F(Profile, DeletesKeysAndSections) {
  Seed("[A]\na=1\nb=2\n[B]\nc=3\n");
  ASSERT_TRUE(plat::WritePrivateProfileStringW(L"A", L"a", nullptr, wide_.c_str()));
  ASSERT_TRUE(plat::WritePrivateProfileStringW(L"B", nullptr, nullptr, wide_.c_str()));
  ASSERT_TRUE(plat::WritePrivateProfileStringW(L"Missing", L"k", nullptr, wide_.c_str()));
  EXPECT_EQ(Contents(), "[A]\nb=2\n");
}

TEST_F(Profile, StructsAreHexWithAChecksum) {
  const unsigned char bytes[] = {0x54, 0x56, 0x52, 0x47, 0xFF};
  ASSERT_TRUE(plat::WritePrivateProfileStructW(L"S", L"_k", bytes, 5, wide_.c_str()));
  // The hex checksum holds only the low byte of the sum.
  EXPECT_EQ(Contents(), "[S]\n_k=54565247FF42\n");  // 0x54+0x56+0x52+0x47+0xFF = 0x242
}

TEST_F(Profile, FailuresLeaveTheFileAndSetTheLastError) {
  Seed("[A]\na=1\n");
  EXPECT_FALSE(plat::WritePrivateProfileStringW(L"A", L"a", L"x", nullptr));
  EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(plat::WritePrivateProfileStringW(L"A", L"a", L"two\nlines", wide_.c_str()));
  EXPECT_FALSE(plat::WritePrivateProfileStringW(L"A", L"k=v", L"x", wide_.c_str()));
  // The folder "none" is never created, so the write must fail rather than make it.
  const std::wstring missingDir = (std::filesystem::path(dir_) / "none" / "log.ini").wstring();
  EXPECT_FALSE(plat::WritePrivateProfileStringW(L"A", L"a", L"x", missingDir.c_str()));
  EXPECT_NE(plat::GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(Contents(), "[A]\na=1\n");
  // Every entry left in the folder must be log.ini, so a failed write leaves no temporary file
  // behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "log.ini");
}

TEST_F(Profile, ReadOnlyFilesAreRefusedAndReplacedFilesKeepTheirMode) {
  const struct {
    unsigned mode;
    bool written;
  } cases[] = {{0444, false}, {0400, false}, {0640, true}, {0600, true}, {0664, true}};
  for (const auto& c : cases) {
    Seed("[Config]\nSeverity=1\n");
    std::filesystem::permissions(file_, static_cast<std::filesystem::perms>(c.mode));
    // Clearing the last error first ensures that ERROR_ACCESS_DENIED can only have come from this
    // call.
    plat::SetLastError(0);
    EXPECT_EQ(plat::WritePrivateProfileStringW(L"Config", L"Severity", L"4", wide_.c_str()) != FALSE, c.written)
        << std::oct << c.mode;
    if (!c.written) {
      EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(Contents(), c.written ? "[Config]\nSeverity=4\n" : "[Config]\nSeverity=1\n") << std::oct << c.mode;
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(file_).permissions()), c.mode) << std::oct << c.mode;
    // The owner's rights are restored and the file is removed, so the next case seeds a new file.
    std::filesystem::permissions(file_, std::filesystem::perms::owner_all);
    std::filesystem::remove(file_);
  }
}

}  // namespace
