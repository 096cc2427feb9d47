// The pamwriter program: a package built from a folder of files loads in the reader, entry names use '\'.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "PAMTestSupport.h"

namespace {

// Runs the writer program on a small site folder and loads its output. A file in a subfolder is
// stored as js\app.js, and names match regardless of case.
TEST(WriterProgram, BuildsAPackageTheReaderLoads) {
  SKIP_WITHOUT_BUILD_KEY();
  pamtest::TempDir dir;
  const std::string src = dir.File("site");
  std::filesystem::create_directories(src + "/js");
  ASSERT_TRUE(pamwriter::WriteFile(src + "/index.html", pamwriter::Bytes{'h', 'i'}));
  ASSERT_TRUE(pamwriter::WriteFile(src + "/js/app.js", pamwriter::Bytes{'j', 's'}));
  // tool.exe is matched by the --bcj2 .exe option; its bytes must come back unchanged after
  // loading.
  ASSERT_TRUE(pamwriter::WriteFile(src + "/tool.exe", pamwriter::Bytes{0xE8, 1, 0, 0, 0, 0x90, 0xC3}));
  const std::string out = dir.File("demo.pam");
  // Paths are single-quoted for the shell and stdout is discarded, so std::system returns 0 only
  // when the program succeeds.
  const std::string command = std::string(PAMWRITER_PROGRAM) + " --format 4 --compress --bcj2 .exe --string " +
                              "title=Demo --out '" + out + "' '" + src + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  Orvex::Internal::v2::PAMFile pam;
  ASSERT_TRUE(Orvex::Internal::LoadPAMFile(pamtest::Wide(out), pam));
  EXPECT_EQ(pam.getVersion(), 4);
  EXPECT_EQ(pamtest::FileText(pam, L"INDEX.html"), "hi");
  EXPECT_EQ(pamtest::FileText(pam, L"js\\app.js"), "js");
  EXPECT_EQ(pamtest::FileText(pam, L"tool.exe"), std::string("\xE8\1\0\0\0\x90\xC3", 7));
  std::wstring title;
  EXPECT_TRUE(pam.getString(L"Title", title));
  EXPECT_EQ(title, L"Demo");

  // Refusals: no folder, and a compressed version 2.
  EXPECT_NE(std::system((std::string(PAMWRITER_PROGRAM) + " --out x.pam 2> /dev/null").c_str()), 0);
  // Version 2 together with --compress must be refused with a non-zero exit status.
  EXPECT_NE(std::system((std::string(PAMWRITER_PROGRAM) + " --format 2 --compress --out '" + out + "' '" + src +
                         "' 2> /dev/null")
                            .c_str()),
            0);
}

}  // namespace
