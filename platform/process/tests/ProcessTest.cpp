// Processes: creation from a command line, waiting, exit codes, termination, tokens and snapshots.
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/LastError.h"

using namespace plat;

namespace {

// Tests the process layer against real children: command-line splitting from a table of cases,
// spawning through a fixture that opens a token for the caller, waiting and exit codes,
// termination, creation failures, opening this process, token privileges and the /proc snapshot.
// The spawn tests rely on /bin/sh, /bin/true, /tmp and sleep on PATH, and the snapshot test relies
// on the test binary being named platform_process_tests.
TEST(Process, SplitsCommandLinesByTheWindowsRules) {
  const struct {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"\"C:\\Program Files\\x.exe\" \"two words\"", {L"C:\\Program Files\\x.exe", L"two words"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},        // 3 backslashes and a quote: one backslash, a quote
      {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},    // 2 backslashes before a closing quote: one backslash
      {L"p a\\b\\\\c", {L"p", L"a\\b\\\\c"}},      // backslashes without a quote stay
      {L"p \"say \"\"hi\"\"\"", {L"p", L"say \"hi\""}},
      {L"  p\t\"\"  ", {L"p", L""}},
      {L"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

// Each test gets a full-access token for this process and may store a child in pi_. TearDown
// closes both returned handles, which reaps a child that has ended.
class Spawned : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token_)); }
  void TearDown() override {
    for (HANDLE h : {pi_.hProcess, pi_.hThread})
      if (h != nullptr) CloseHandle(h);
    CloseHandle(token_);
  }
  // Passes no application name, so the program comes from the line's first word. line is a copy
  // because the command-line parameter is writable.
  BOOL Start(std::wstring line, void* env = nullptr, const wchar_t* dir = nullptr, DWORD flags = 0) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessAsUserW(token_, nullptr, line.data(), nullptr, nullptr, FALSE, flags, env, dir, &si, &pi_);
  }
  HANDLE token_ = nullptr;
  PROCESS_INFORMATION pi_{};
};

TEST_F(Spawned, ExitCodesAfterWaiting) {
  ASSERT_TRUE(Start(L"/bin/sh -c \"exit 7\""));
  EXPECT_EQ(GetProcessId(pi_.hProcess), pi_.dwProcessId);
  // Waits on the thread handle, which shares the process state and so becomes signalled when the
  // process ends.
  EXPECT_EQ(WaitForSingleObject(pi_.hThread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi_.hProcess, &code));
  EXPECT_EQ(code, 7u);
}

TEST_F(Spawned, RunningThenTerminatedWithTheGivenCode) {
  ASSERT_TRUE(Start(L"sleep 30"));  // found on PATH
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi_.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A 50 ms wait on a running child ends in WAIT_TIMEOUT.
  EXPECT_EQ(WaitForSingleObject(pi_.hProcess, 50), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(pi_.hProcess, 42));
  EXPECT_EQ(WaitForSingleObject(pi_.hProcess, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi_.hProcess, &code));
  // The SIGKILL death reports the code given to TerminateProcess, not 128 plus the signal number.
  EXPECT_EQ(code, 42u);
  // A process that has already ended cannot be terminated.
  EXPECT_FALSE(TerminateProcess(pi_.hProcess, 1));
}

TEST_F(Spawned, EnvironmentAndCurrentFolderAreGiven) {
  // Each string ends in NUL, and the literal's own terminator adds the empty string that ends the
  // block.
  const wchar_t env[] = L"FOO=bar baz\0OTHER=1\0";
  // The line splits into sh, -c and one script whose escaped quotes become literal quotes. The
  // script exits 0 only if both the variable and the folder reached the child.
  ASSERT_TRUE(Start(L"/bin/sh -c \"test \\\"$FOO\\\" = 'bar baz' && test \\\"$(pwd)\\\" = /tmp\"",
                    const_cast<wchar_t*>(env), L"/tmp", CREATE_UNICODE_ENVIRONMENT));
  ASSERT_EQ(WaitForSingleObject(pi_.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 99;
  ASSERT_TRUE(GetExitCodeProcess(pi_.hProcess, &code));
  EXPECT_EQ(code, 0u);
}

TEST_F(Spawned, FailuresSetTheLastError) {
  // A missing program fails at spawn time with the mapped error.
  EXPECT_FALSE(Start(L"/nonexistent/program"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Start(L"/bin/true", nullptr, nullptr, CREATE_SUSPENDED));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  STARTUPINFOW si{};
  wchar_t line[] = L"/bin/true";
  // A null token fails before any other check.
  EXPECT_FALSE(CreateProcessAsUserW(nullptr, nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Leaves TearDown no handles to close.
  pi_ = {};
}

TEST(Process, OpenCloseAndUnknownProcesses) {
  // Opens this process, which is not our child, so its state comes from polling the pidfd.
  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(GetProcessId(self), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), static_cast<DWORD>(getpid()));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(self, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(CloseHandle(self));
  // A second close of the same handle fails.
  EXPECT_FALSE(CloseHandle(self));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A pid that does not exist; the test expects pidfd_open's failure to map to
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An address that was never given out is not a process handle.
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x1234), 0), WAIT_FAILED);
}

TEST(Process, TokenPrivileges) {
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &luid));
  EXPECT_EQ(luid.LowPart, 19u);
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);

  HANDLE readOnly = nullptr, token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &readOnly));
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  // A count of 1 and one entry with LUID {23, 0}, enabled.
  TOKEN_PRIVILEGES tp{1, {{{23, 0}, SE_PRIVILEGE_ENABLED}}};  // change notify: every token holds it
  EXPECT_FALSE(AdjustTokenPrivileges(readOnly, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // An unheld LUID still succeeds, but sets ERROR_NOT_ALL_ASSIGNED.
  TOKEN_PRIVILEGES unknown{1, {{{999, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &unknown, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  // Whether or not the tests run as root, change notify is the only enabled privilege. Disabling
  // all therefore records exactly one entry, which fits the plain struct.
  ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, sizeof previous, &previous, &length));
  EXPECT_EQ(previous.PrivilegeCount, 1u);
  EXPECT_EQ(previous.Privileges[0].Luid.LowPart, 23u);
  EXPECT_EQ(previous.Privileges[0].Attributes, SE_PRIVILEGE_ENABLED);
  CloseHandle(readOnly);
  CloseHandle(token);
}

TEST(Process, SnapshotListsThisProcess) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == static_cast<DWORD>(getpid())) {
      found = true;
      EXPECT_EQ(e.th32ParentProcessID, static_cast<DWORD>(getppid()));
      EXPECT_STREQ(e.szExeFile, L"platform_process_tests");
      EXPECT_GE(e.cntThreads, 1u);
    }
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(found);
  // A size smaller than the struct is refused even on an open snapshot.
  e.dwSize = 8;
  EXPECT_FALSE(Process32FirstW(snap, &e));
  CloseHandle(snap);
  // Flags without TH32CS_SNAPPROCESS are refused.
  EXPECT_EQ(CreateToolhelp32Snapshot(0x8, 0), INVALID_HANDLE_VALUE);
}

}  // namespace
