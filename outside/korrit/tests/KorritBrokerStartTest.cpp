// How the broker starts, shares one folder among the processes that start it, and ends when idle: the command-line
// tool starts it, and the tests watch its folder, its log and its process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BrokerHarness.h"
#include "korrit/testing/KorritTesting.h"

namespace {

using namespace std::chrono_literals;
using korrit::testing::Child;
using korrit::testing::PrivateBus;
using korrit::testing::Welcomed;

std::string Tool() { return KORRIT_TOOL_PATH; }

// Four monitors started together each find no broker and may each try to start one; the checks
// after the publish require exactly one "listening on" line and one broker process.
TEST(KorritBrokerStart, ProcessesStartingTheBrokerTogetherShareOne) {
  PrivateBus bus(false);
  std::vector<std::unique_ptr<Child>> monitors;
  for (int i = 0; i < 4; ++i) {
    // With --count 1, each monitor exits after one delivery, so the single publish lets all four
    // end with code 0.
    monitors.push_back(std::make_unique<Child>(std::vector<std::string>{Tool(), "monitor", "ONE.BROKER", "--count", "1"}));
  }
  // All four must report "monitoring" before the publish; otherwise the message could arrive
  // before a subscription and that monitor would never end.
  for (auto& m : monitors) ASSERT_TRUE(m->waitErr("monitoring"));
  Child publish({Tool(), "publish", "ONE.BROKER", "hi"});
  EXPECT_EQ(publish.wait(), 0);
  for (auto& m : monitors) EXPECT_EQ(m->wait(), 0);
  const std::string log = bus.log();
  std::size_t listening = 0;
  // Each search starts one past the previous match, so every occurrence is counted exactly once.
  for (auto at = log.find("listening on"); at != std::string::npos; at = log.find("listening on", at + 1)) ++listening;
  EXPECT_EQ(listening, 1u) << log;
  ASSERT_EQ(bus.brokerPids().size(), 1u);
  // The log names the broker by the process that runs on, not the one that started it.
  EXPECT_NE(log.find("korrit-broker[" + std::to_string(bus.brokerPids()[0]) + "]: listening on"), std::string::npos)
      << log;
  // The bus folder must be exactly 0700, and the socket must have no group or other bits at all.
  struct stat st {};
  ASSERT_EQ(::stat(bus.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(bus.socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(KorritBrokerStart, StartsOnlyABrokerThatNoOtherUserCanChangeAndSaysWhyNot) {
  // The tool starts the broker that lies beside it: copies of both in a folder of each mode.
  struct Case {
    mode_t folder, program;
    bool relativeVariable;  // KORRIT_RUNTIME_DIR relative: ignored, the run-time folder comes from XDG_RUNTIME_DIR
    bool starts;
  };
  // Only the first case starts the broker. A folder or program with group or other write
  // permission, such as 0775 or 0777, must be refused with exit code 2.
  const Case cases[] = {
      {0755, 0755, false, true},
      {0777, 0755, false, false},
      {0775, 0755, false, false},
      {0755, 0777, false, false},
      {0755, 0775, false, false},
      {0777, 0755, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "folder " << c.folder << ", program " << c.program
                                    << (c.relativeVariable ? ", relative variable" : ""));
    PrivateBus bus(false);
    // The parent of the bus folder is an absolute path, used as the run-time folder in every case.
    const std::string runtime = std::filesystem::path(bus.folder()).parent_path();
    char tmpl[] = "/tmp/korrit-programs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string programs = tmpl;
    std::filesystem::copy_file(Tool(), programs + "/korrit");
    std::filesystem::copy_file(KORRIT_BROKER_PATH, programs + "/korrit-broker");
    ASSERT_EQ(::chmod((programs + "/korrit-broker").c_str(), c.program), 0);
    ASSERT_EQ(::chmod(programs.c_str(), c.folder), 0);
    // The old XDG_RUNTIME_DIR is saved so it can be restored, or unset again, after the case.
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string oldXdg = xdg ? xdg : "";
    if (c.relativeVariable) {
      ::setenv("KORRIT_RUNTIME_DIR", "relative/run", 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    Child publish({programs + "/korrit", "publish", "STARTED", "x"});
    const int code = publish.wait();
    // Standard error is drained line by line, each line waiting up to one second, so the checks
    // below see the tool's whole explanation.
    std::string errors, line;
    while (publish.errLine(line, 1s)) errors += line + "\n";
    ::setenv("KORRIT_RUNTIME_DIR", runtime.c_str(), 1);
    if (xdg != nullptr) {
      ::setenv("XDG_RUNTIME_DIR", oldXdg.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(code, c.starts ? 0 : 2) << errors;
    if (!c.starts) {
      EXPECT_NE(errors.find("korrit: no broker could be reached in " + bus.folder() + ": will not start " + programs +
                            "/korrit-broker: "),
                std::string::npos)
          << errors;
      EXPECT_NE(errors.find("may be changed by another user"), std::string::npos) << errors;
      // When the broker is refused it never runs, so naming its log would point at a file nobody
      // wrote.
      EXPECT_EQ(errors.find("broker.log"), std::string::npos) << "names a log that no broker wrote: " << errors;
    }
    // The warning must appear exactly in the relative-variable case and in no other.
    EXPECT_EQ(errors.find("KORRIT_RUNTIME_DIR=relative/run is not an absolute path: ignored") != std::string::npos,
              c.relativeVariable)
        << errors;
    bus.stopAll();
    std::filesystem::remove_all(programs);
  }
}

TEST(KorritBrokerStart, BrokerEndsAfterItsIdleTimeWithOrWithoutPeersBefore) {
  for (const bool peerFirst : {false, true}) {
    SCOPED_TRACE(peerFirst ? "a peer came and left" : "no peer ever");
    PrivateBus bus(false);
    ::mkdir(bus.folder().c_str(), 0700);
    Child broker({KORRIT_BROKER_PATH, "--folder", bus.folder(), "--idle-exit", "1"}, bus.folder() + "/broker.log");
    // This polls for up to 2500 × 2 ms, about five seconds, until the broker logs that it listens.
    for (int i = 0; i < 2500 && bus.log().find("listening on") == std::string::npos; ++i)
      std::this_thread::sleep_for(2ms);
    if (peerFirst) {
      const int fd = korrit::testing::RawConnect(bus.socketPath());
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(Welcomed(fd));
      std::this_thread::sleep_for(1500ms);  // longer than the idle time, while connected
      // A zero wait that returns -1 means the broker is still running: a connected peer keeps it
      // alive past its one-second idle time.
      EXPECT_EQ(broker.wait(0ms), -1);
      ::close(fd);
    }
    EXPECT_EQ(broker.wait(10s), 0) << bus.log();
    // An idle exit of 1 is reported in the log as 1000 ms.
    EXPECT_NE(bus.log().find("no peers for 1000 ms"), std::string::npos) << bus.log();
  }
}

}  // namespace
