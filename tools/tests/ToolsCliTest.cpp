// The command lines of the developer tools, the installer stand-in and the benchmarks: help, refusals with
// their reasons, exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/ScopedTempDir.h"

namespace {

// Result of one tool run; status stays -1 when the pipe cannot be made or the tool does not exit
// normally.
struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Forks, points the child's standard output and error at one pipe, and execs argv[0] by path with
// no PATH search; the parent reads the pipe to end of file, then waits for the exit status.
ToolRun RunTool(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    // The originals are closed after dup2 so that fds 1 and 2 hold the only write ends in the
    // child.
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> args;
    // execv takes non-const pointers; the strings in argv stay alive until the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if exec fails; _exit skips the atexit handlers and stdio flushing inherited
    // from the test process, and 127 marks the failure.
    _exit(127);
  }
  // The parent must drop its write end, or read below would never see end of file and the loop
  // would block.
  close(pipeFds[1]);
  ToolRun run;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool killed by a signal reports -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Each test gets a fresh temporary folder as LUMERIS_ROOT, overwriting any value already set; the
// tools started by RunTool inherit it.
class ToolsCliTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("LUMERIS_ROOT", root_.c_str(), 1); }
  plat::testing::ScopedTempDir temp_{"tools-cli"};
  // Initialized from temp_, which must therefore stay declared above this member.
  std::filesystem::path root_ = temp_.path();
};

// Each case gives a command line, its expected exit status and text that must appear in the
// combined output; an empty text matches any output.
TEST_F(ToolsCliTest, HelpAndRefusals) {
  // A path inside the temporary root that is never created, for the No such file cases.
  const std::string missing = (root_ / "missing.so").string();
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char* text;
  } cases[] = {
      {{CODESIGN_PATH, "--help"}, 0, "--verify checks FILE"},
      {{CODESIGN_PATH}, 2, "usage: lumeris-codesign"},
      {{CODESIGN_PATH, "--verify", missing}, 1, "No such file or directory"},
      {{CODESIGN_PATH, "--verify", "/proc/self/exe"}, 1, "not signed"},
      {{CODESIGN_PATH, "--cert", missing, "--key", missing, missing}, 1, "missing.so: No such file or directory"},
      {{ETWDUMP_PATH, "--help"}, 0, "4 Error, 5 Critical"},
      {{ETWDUMP_PATH}, 2, "usage: lumeris-etwdump"},
      {{ETWDUMP_PATH, "start", "Wevra", "9"}, 2, "LEVEL is a number from 1 to 5"},
      {{ETWDUMP_PATH, "stop"}, 1, "was not recognized as valid"},
      {{ETWDUMP_PATH, missing}, 1, "is no trace file"},
      {{PAMWRITER_PATH, "--help"}, 0, "--format N"},
      {{PAMWRITER_PATH, "--bogus"}, 2, "unknown option --bogus"},
      {{PAMWRITER_PATH, "--out"}, 2, "option --out needs a value"},
      {{PAMWRITER_PATH, "--format", "5", "--out", "x.pam", "folder"}, 2, "--format is 2, 3 or 4"},
      {{PAMWRITER_PATH, "--format", "2", "--compress", "--out", "x.pam", "folder"}, 2, "cannot be compressed"},
      {{PAMWRITER_PATH, "--string", "novalue", "--out", "x.pam", "folder"}, 2, "--string takes key=value"},
      {{PAMWRITER_PATH, "--out", (root_ / "x.pam").string(), missing}, 1, "missing.so: No such file or directory"},
      {{REGTOOL_PATH, "--help"}, 0, "separated by \\ as on Windows"},
      {{REGTOOL_PATH, "add", "HKLM\\Software\\x/y", "/v", "a", "/d", "b"},
       3,
       "HKEY_LOCAL_MACHINE\\Software\\x/y: The specified path is invalid. (error 161)"},
      {{INSTAVO_PATH, "--help"}, 0, "/cleanup    carries out the deletions put off until restart"},
      {{INSTAVO_PATH, "/?"}, 0, "under the machine root (LUMERIS_ROOT"},
      {{INSTAVO_PATH}, 2, "usage: Instavo /install SOURCE TARGET"},
      {{INSTAVO_PATH, "/install", missing}, 2, "usage: Instavo"},
      {{INSTAVO_PATH, "/install", missing, (root_ / "target").string()}, 1, "missing.so: No such file or directory"},
      {{INSTAVO_PATH, "/install", "/proc/self/exe", (root_ / "target").string()}, 1, "exe: not a folder"},
      {{INSTAVO_PATH, "/uninstall", (root_ / "lumeris64.inf").string()}, 1, "nothing was installed with"},
      {{INSTAVO_PATH, "/cleanup"}, 0, ""},
      {{PAM_LOAD_BENCHMARK_PATH, "--help"}, 0, "the target is at most 1.15"},
      {{PAM_LOAD_BENCHMARK_PATH, "--bogus"}, 2, "unrecognized command-line flag: --bogus"},
      {{JSON_FORMATTER_BENCHMARK_PATH, "--help"}, 0, "--benchmark_filter"},
      {{JSON_FORMATTER_BENCHMARK_PATH, "extra"}, 2, "unrecognized command-line flag: extra"},
      {{KORRIT_BENCHMARK_PATH, "--help"}, 0, "Unless KORRIT_NO_BROKER=1 is set"},
      {{KORRIT_IPC_BENCHMARK_PATH, "--help"}, 0, "two peers (this program again with --peer)"},
      {{KORRIT_IPC_BENCHMARK_PATH, "--peer", "dbus"}, 2, "--peer dbus ADDRESS"},
      {{CEF_WEBKIT_BENCH_PATH, "--help"}, 0, "FETCHES times in a row (default 300)"},
      {{CEF_WEBKIT_BENCH_PATH, "3x"}, 2, "FETCHES and RUNS are whole numbers"},
      {{CEF_WEBKIT_BENCH_PATH, "5", "0"}, 2, "FETCHES and RUNS are whole numbers"},
      {{HOST_START_BENCH_PATH, "--help"}, 0, "LumerisHost's start-up"},
      {{HOST_START_BENCH_PATH, "3x"}, 2, "RUNS is a whole number from 1 to 999"},
      {{HOST_START_BENCH_PATH, "0"}, 2, "RUNS is a whole number from 1 to 999"},
  };
  // /proc/self/exe resolves in the started tool to its own binary, a file that is neither signed
  // nor a folder.
  for (const auto& c : cases) {
    const ToolRun run = RunTool(c.argv);
    std::string line;
    // The joined command line and the output label any failing check.
    for (const auto& a : c.argv) line += a + " ";
    EXPECT_EQ(run.status, c.status) << line << "\n" << run.output;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << line << "\n" << run.output;
  }
}

}  // namespace
