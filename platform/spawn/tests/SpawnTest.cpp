// Programs started with an argument vector: exit codes, arguments untouched by any shell, start failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/LastError.h"
#include "platform/Spawn.h"

namespace {

// Exit codes pass through unchanged, and an argument full of shell metacharacters reaches the
// program byte for byte.
TEST(Spawn, ExitCodesAndArguments) {
  DWORD code = 99;
  ASSERT_TRUE(plat::RunProcessAndWait({L"/bin/true"}, code));
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(plat::RunProcessAndWait({L"/bin/sh", L"-c", L"exit 7"}, code));
  EXPECT_EQ(code, 7u);
  // mkstemp creates the output file; its descriptor is closed at once because only the path is
  // passed to the child.
  char path[] = "/tmp/spawn-XXXXXX";
  ::close(::mkstemp(path));
  // Characters a shell would act on arrive as they are.
  const std::wstring tricky = L"a b;$(echo x)\"'`*";
  // After "sh" fills $0, the inner shell gets tricky as $1 and the path as $2, and printf %s
  // writes $1 with no newline, so the file holds exactly the argument.
  ASSERT_TRUE(plat::RunProcessAndWait({L"/bin/sh", L"-c", L"printf %s \"$1\" > \"$2\"", L"sh", tricky,
                                       std::wstring(path, path + std::char_traits<char>::length(path))},
                                      code));
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "a b;$(echo x)\"'`*");
  std::remove(path);
}

TEST(Spawn, WithoutConsoleTheProgramWritesNothingOnOurs) {
  const std::vector<std::wstring> loud = {L"/bin/sh", L"-c", L"echo out; echo err >&2; exit 3"};
  DWORD code = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // With noConsole the child's writes go to /dev/null, so both captures stay empty while exit 3
  // still arrives as the code.
  ASSERT_TRUE(plat::RunProcessAndWait(loud, code, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(code, 3u);
  ::testing::internal::CaptureStderr();
  // Without the flag the child inherits descriptor 2, which the capture has redirected, so its
  // "err" line is seen.
  ASSERT_TRUE(plat::RunProcessAndWait(loud, code));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "err\n") << "by default the caller's streams are inherited";
}

TEST(Spawn, StartFailures) {
  DWORD code = 0;
  // An empty vector fails in the parameter check, before anything is converted or started.
  EXPECT_FALSE(plat::RunProcessAndWait({}, code));
  EXPECT_EQ(plat::GetLastError(), 87u);
  // A relative program path is refused before any spawn is attempted.
  EXPECT_FALSE(plat::RunProcessAndWait({L"relative/prog"}, code));
  // An absolute path to nothing must fail to start rather than return a child exit code.
  EXPECT_FALSE(plat::RunProcessAndWait({L"/nonexistent/prog"}, code));
  EXPECT_EQ(plat::GetLastError(), 2u);
}

}  // namespace
