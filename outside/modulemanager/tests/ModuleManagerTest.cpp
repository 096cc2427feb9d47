// The module manager stand-in hosting a test module library: both initialize forms, the ends of a run (the
// module's window destroyed, its unload request, SIGTERM), a failing module and a library refused by the
// trust check.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Files.h"
#include "platform/testing/TempRegistryRoot.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

class ModuleManagerTest : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    // The manager and the module find the bus library through the bus platform's folder.
    SetString(L"SOFTWARE\\TAVRIX\\ZORBEL", L"Install Dir", fs::path(KORRIT_DIR).wstring());
    trace_ = fs::path(root_) / "trace.txt";
  }

  pid_t Start(std::vector<std::string> args, const std::string& library = MODULE_LIBRARY) {
    args.insert(args.begin(), {MODULE_MANAGER, library});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, MODULE_MANAGER, nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }
  // The exit code, or -1 when the manager did not end within the limit (it is then killed).
  static int Wait(pid_t pid, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Trace() const { return plat::ReadWholeFile(trace_).value_or(""); }
  std::string TraceProperty() const { return "trace=" + trace_.string(); }

  fs::path trace_;
};

}  // namespace

TEST_F(ModuleManagerTest, RunsTheEntriesInOrderUntilItsModuleEnds) {
  struct Case {
    const char* label;
    std::vector<std::string> options;
    int exit;
    const char* trace;
  } cases[] = {
      // In the first form the module opens the bus library for itself: the library's own copy, which reaches
      // the manager's watcher only through a broker (none here), so that run ends through an unload request.
      {"first form, unload asked", {"--property", "unloadAfter=300"}, 0,
       "initialize Test.A\nstart\nstop\nuninitialize\ndestroyed\n"},
      {"second form, window destroyed", {"--form", "2", "--property", "destroyAfter=300"}, 0,
       "initialize Test.A\nstart\nstop\nuninitialize\ndestroyed\n"},
      {"second form, unload asked", {"--form", "2", "--property", "unloadAfter=300"}, 0,
       "initialize Test.A\nstart\nstop\nuninitialize\ndestroyed\n"},
      {"initialize fails", {"--form", "2", "--property", "fail=1"}, 1, "initialize Test.A\ndestroyed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(trace_);
    std::vector<std::string> args = {"--name", "Test.A", "--property", TraceProperty()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(Wait(Start(args)), c.exit);
    EXPECT_EQ(Trace(), c.trace);
  }
}

TEST_F(ModuleManagerTest, SigtermStopsAndDestroysTheModule) {
  const pid_t pid = Start({"--name", "Test.B", "--property", TraceProperty()});
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (Trace().find("start") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  kill(pid, SIGTERM);  // blocked from the start and taken by the manager's wait: never lost
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Trace(), "initialize Test.B\nstart\nstop\nuninitialize\ndestroyed\n");
}

TEST_F(ModuleManagerTest, RefusesALibraryThatFailsTheTrustCheckAndBadArguments) {
  const fs::path changed = fs::path(root_) / "libchanged.so";
  fs::copy_file(MODULE_LIBRARY, changed);
  {
    std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x5a');
  }
  EXPECT_EQ(Wait(Start({"--name", "Test.C", "--property", TraceProperty()}, changed.string())), 1);
  EXPECT_FALSE(fs::exists(trace_)) << "nothing of the library ran";
  EXPECT_EQ(Wait(Start({"--form", "3", "--name", "X"})), 2);
  EXPECT_EQ(Wait(Start({"--property", "novalue", "--name", "X"})), 2);
  EXPECT_EQ(Wait(Start({})), 2);
}

TEST_F(ModuleManagerTest, HelpPrintsTheUsageAndSucceeds) {
  for (const char* args : {" --help", " -h", " lib.so --name X --help"}) {
    SCOPED_TRACE(args);
    FILE* out = popen((std::string(MODULE_MANAGER) + args + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    const int status = pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(text.find("usage: ModuleManager LIBRARY --name NAME"), std::string::npos) << text;
  }
}
