// The browser opener: found on PATH, started with the address as its one argument, refused when missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/LastError.h"
#include "platform/Shell.h"
#include "platform/Text.h"

namespace {

namespace fs = std::filesystem;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the pid so that concurrent test processes do not share it.
    dir_ = fs::temp_directory_path() / ("shell_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", ("relative:" + dir_.string()).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // An xdg-open that writes its arguments, one a line, to out.txt.
  void InstallOpener() {
    const fs::path script = dir_ / "xdg-open";
    // Output goes to out.tmp and is then moved, so out.txt appears only once complete and
    // WaitForOutput never reads a partial file.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << (dir_ / "out.tmp").string()
                          << "\"\n/bin/mv \"" << (dir_ / "out.tmp").string() << "\" \"" << (dir_ / "out.txt").string()
                          << "\"\n";
    ::chmod(script.c_str(), 0755);
  }
  std::string WaitForOutput() {
    // Polls for up to 500 × 10 ms, five seconds, because the opener runs detached and is not
    // waited for.
    for (int i = 0; i < 500 && !fs::exists(dir_ / "out.txt"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(dir_ / "out.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string savedPath_;
};

TEST_F(ShellTest, OpenerGetsTheAddressAsItsOneArgument) {
  InstallOpener();
  EXPECT_EQ(plat::FindProgramOnPath("xdg-open"), (dir_ / "xdg-open").string());
  // The address holds a space, quotes and a command substitution. The echoed line must match it
  // byte for byte, and the touched file must not appear, showing that no shell interpreted it.
  const std::string address = "https://example.org/a b?x=$(/usr/bin/touch " + (dir_ / "pwned").string() + ");y='1'";
  ASSERT_TRUE(plat::OpenInDefaultBrowser(plat::Utf8ToWideLossy(address)));
  EXPECT_EQ(WaitForOutput(), address + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ShellTest, RefusedWithoutOpenerOrWithAnOptionLikeAddress) {
  // The opener is not yet installed, so the search fails and so does opening.
  EXPECT_EQ(plat::FindProgramOnPath("xdg-open"), "");
  EXPECT_FALSE(plat::OpenInDefaultBrowser(L"https://example.org/"));
  EXPECT_EQ(plat::GetLastError(), ERROR_FILE_NOT_FOUND);
  InstallOpener();
  // The opener is installed now, so this refusal comes from the leading "-" alone.
  EXPECT_FALSE(plat::OpenInDefaultBrowser(L"--help"));
  EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(plat::OpenInDefaultBrowser(L""));
}

TEST_F(ShellTest, TestOpenerReplacesTheRealOne) {
  std::wstring seen;
  auto previous = plat::SetBrowserOpenerForTesting([&](const std::wstring& a) {
    seen = a;
    return true;
  });
  EXPECT_TRUE(plat::OpenInDefaultBrowser(L"https://example.org/"));
  EXPECT_EQ(seen, L"https://example.org/");
  plat::SetBrowserOpenerForTesting(previous);
  // The previous opener was null, which restores the real one, and in this test PATH holds no
  // xdg-open.
  EXPECT_FALSE(plat::OpenInDefaultBrowser(L"https://example.org/"));
}

}  // namespace
