// regtool: the commands as scripts use them, their output and exit codes.
#include "RegTool.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <sstream>

#include "logging/ObfuscatedRegKey.h"
#include "platform/testing/TempRegistryRoot.h"

namespace {

// Fixture that calls regtool::Run in-process and keeps what it writes to standard output and error
// for the assertions.
class RegTool : public TempRegistryRoot {
 protected:
  int Run(std::vector<std::string> args) {
    // Both streams are emptied first, so each check sees only the most recent command's output.
    out_.str("");
    err_.str("");
    return regtool::Run(args, out_, err_);
  }
  std::ostringstream out_, err_;
};

// Each case adds one value under one key, then reads it back with /data, which prints the data
// alone; e.g. REG_DWORD 0x1F shows as 0x1f, decimal 4294967295 as 0xffffffff, and binary 00ff10 as
// 00FF10.
TEST_F(RegTool, AddedValuesOfEveryTypeReadBack) {
  const struct {
    std::vector<std::string> add;
    std::string shown;
  } cases[] = {
      {{"/v", "Install Dir", "/d", "/opt/cef"}, "/opt/cef"},
      {{"/v", "Expand", "/t", "REG_EXPAND_SZ", "/d", "%ROOT%/x"}, "%ROOT%/x"},
      {{"/v", "Multi", "/t", "reg_multi_sz", "/d", "a\\0b c"}, "a\\0b c"},
      {{"/v", "Sep", "/t", "REG_MULTI_SZ", "/se", ";", "/d", "x;y"}, "x\\0y"},
      {{"/v", "Dword", "/t", "REG_DWORD", "/d", "0x1F"}, "0x1f"},
      {{"/v", "Dec", "/t", "REG_DWORD", "/d", "4294967295"}, "0xffffffff"},
      {{"/v", "Qword", "/t", "REG_QWORD", "/d", "0x100000000"}, "0x100000000"},
      {{"/v", "Bin", "/t", "REG_BINARY", "/d", "00ff10"}, "00FF10"},
      {{"/v", "None", "/t", "REG_NONE"}, ""},
      {{"/ve", "/d", "default"}, "default"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"add", "HKLM\\SOFTWARE\\Tavrix\\CEF"};
    args.insert(args.end(), c.add.begin(), c.add.end());
    ASSERT_EQ(Run(args), regtool::kOk) << err_.str();
    std::vector<std::string> query = {"query", "hklm\\software\\tavrix\\cef"};
    // Repeats the value selector from the add arguments: one element for /ve, two for /v NAME. The
    // lowercase key path shows that key names match regardless of case.
    query.insert(query.end(), c.add.begin(), c.add.begin() + (c.add[0] == "/ve" ? 1 : 2));
    query.push_back("/data");
    ASSERT_EQ(Run(query), regtool::kOk) << err_.str();
    EXPECT_EQ(out_.str(), c.shown + "\n");
  }
  // Without /data the query prints the root's full name and the key, then the value line, indented
  // four spaces, with four spaces between name, type and data.
  ASSERT_EQ(Run({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrix\\CEF", "/v", "Install Dir"}), 0);
  EXPECT_EQ(out_.str(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrix\\CEF\n    Install Dir    REG_SZ    /opt/cef\n");
}

// Pairs each command line with its exit code; e.g. 4294967296 is one past the REG_DWORD range and
// so a usage error, while a .. path component gets kFailed.
TEST_F(RegTool, ExitCodesTellWhatWentWrong) {
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, regtool::kUsage},
      {{"frobnicate", "HKLM\\x"}, regtool::kUsage},
      {{"query", "HKXX\\x"}, regtool::kUsage},
      {{"query", "HKLM\\Missing"}, regtool::kNotFound},
      {{"add", "HKLM\\K", "/v", "d", "/t", "REG_DWORD", "/d", "4294967296"}, regtool::kUsage},
      {{"add", "HKLM\\K", "/v", "d", "/t", "REG_DWORD", "/d", "12x"}, regtool::kUsage},
      {{"add", "HKLM\\K", "/v", "b", "/t", "REG_BINARY", "/d", "abc"}, regtool::kUsage},
      {{"add", "HKLM\\K", "/v", "m", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, regtool::kUsage},
      {{"add", "HKLM\\K", "/v", "x", "/t", "REG_WHATEVER"}, regtool::kUsage},
      {{"add", "HKLM\\K", "/d", "no value named"}, regtool::kUsage},
      {{"add", "HKLM\\K\\..\\escape"}, regtool::kFailed},
      {{"add", "HKLM\\K", "/v"}, regtool::kUsage},
      {{"query", "HKLM\\K", "/v", "missing"}, regtool::kNotFound},
      {{"delete", "HKLM"}, regtool::kUsage},
      {{"delete", "HKLM\\K", "/v", "missing"}, regtool::kNotFound},
      {{"/?"}, regtool::kOk},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(Run(c.args), c.code) << line << err_.str();
  }
}

TEST_F(RegTool, DeletesValuesAndTrees) {
  ASSERT_EQ(Run({"add", "HKLM\\A\\B\\C", "/v", "x", "/d", "1"}), 0);
  ASSERT_EQ(Run({"add", "HKLM\\A", "/v", "y", "/d", "2"}), 0);
  ASSERT_EQ(Run({"add", "HKLM\\A", "/v", "z", "/d", "3"}), 0);
  ASSERT_EQ(Run({"delete", "HKLM\\A", "/v", "y", "/f"}), 0);
  ASSERT_EQ(Run({"query", "HKLM\\A", "/s"}), 0);
  // With /s each key from A down is printed, with a blank line between keys, and B appears though
  // it holds no values.
  EXPECT_EQ(out_.str(),
            "HKEY_LOCAL_MACHINE\\A\n    z    REG_SZ    3\n\nHKEY_LOCAL_MACHINE\\A\\B\n\nHKEY_LOCAL_MACHINE\\A\\B\\C\n"
            "    x    REG_SZ    1\n");
  // /va removes every value of A but keeps its subkeys; a query without /s then lists A and its
  // direct subkey B only.
  ASSERT_EQ(Run({"delete", "HKLM\\A", "/va"}), 0);
  ASSERT_EQ(Run({"query", "HKLM\\A"}), 0);
  EXPECT_EQ(out_.str(), "HKEY_LOCAL_MACHINE\\A\nHKEY_LOCAL_MACHINE\\A\\B\n");
  // Deleting B without /v takes its subkey C with it, so C is then reported as not found.
  ASSERT_EQ(Run({"delete", "HKLM\\A\\B"}), 0);
  EXPECT_EQ(Run({"query", "HKLM\\A\\B\\C"}), regtool::kNotFound);
}

// Writes REG_MULTI_SZ data through the platform API; query joins entries with a literal \0, so
// "\0x\0" plus the added NUL holds the entries "" and "x", shown as \0x.
TEST_F(RegTool, MultiStringsShowEveryEntryIncludingEmptyOnes) {
  const struct {
    std::wstring stored;  // without the list's final NUL, which is added
    std::string shown;
  } cases[] = {
      {std::wstring(L"/a/one\0\0/a/two\0\0", 16), "/a/one\\0\\0/a/two\\0"},  // pending deletions: pairs
      {std::wstring(L"\0x\0", 3), "\\0x"},
      {std::wstring(L"a\0b c\0", 6), "a\\0b c"},
      {std::wstring(), ""},
  };
  for (const auto& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"M", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    // The size counts one wchar_t more than the string, so the NUL that c_str supplies becomes the
    // list's final terminator.
    ASSERT_EQ(plat::RegSetValueExW(key, L"v", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(c.stored.c_str()),
                                   static_cast<DWORD>((c.stored.size() + 1) * sizeof(wchar_t))),
              0);
    plat::RegCloseKey(key);
    ASSERT_EQ(Run({"query", "HKLM\\M", "/v", "v", "/data"}), 0);
    EXPECT_EQ(out_.str(), c.shown + "\n") << c.shown;
  }
}

TEST_F(RegTool, ScrambledValuesAreWrittenForTheSettingsKey) {
  ASSERT_EQ(Run({"add", "HKLM\\SOFTWARE\\Tavrix\\Logging", "/v", "Logging Mechanism", "/t", "REG_DWORD", "/d", "1",
                 "/obf"}),
            0);
  Fendral::CObfuscatedRegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Logging", KEY_QUERY_VALUE), 0);
  DWORD v = 0;
  EXPECT_EQ(key.QueryDWORDValue(L"Logging Mechanism", v), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(Run({"query", "HKLM\\SOFTWARE\\Tavrix\\Logging", "/v", "Logging Mechanism", "/obf", "/data"}), 0);
  EXPECT_EQ(out_.str(), "0x1\n");
  ASSERT_EQ(Run({"query", "HKLM\\SOFTWARE\\Tavrix\\Logging", "/v", "Logging Mechanism", "/data"}), 0);
  EXPECT_EQ(out_.str().substr(0, 8), "54565247");  // plain read shows the stored binary form
  EXPECT_EQ(Run({"add", "HKLM\\SOFTWARE\\Tavrix\\Logging", "/v", "e", "/t", "REG_BINARY", "/obf"}),
            regtool::kFailed);  // nothing to scramble
}

// A value added in-process must be visible to the built regtool run as its own process, whose exit
// status is checked too.
TEST_F(RegTool, TheProgramSharesTheStoreAndReturnsItsCode) {
  ASSERT_EQ(Run({"add", "HKLM\\SOFTWARE\\Tavrix\\CEF", "/v", "Install Dir", "/d", "/opt/cef dir"}), 0);
  // Single quotes keep the shell from splitting Install Dir at its space or treating the
  // backslashes as escapes.
  FILE* p = popen(REGTOOL_PATH " query 'HKLM\\SOFTWARE\\Tavrix\\CEF' /v 'Install Dir' /data", "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  EXPECT_STREQ(line, "/opt/cef dir\n");
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
  // Standard error is discarded; only the exit status, kNotFound, is checked.
  EXPECT_EQ(WEXITSTATUS(system(REGTOOL_PATH " query 'HKLM\\SOFTWARE\\None' 2>/dev/null")), regtool::kNotFound);
}

}  // namespace
