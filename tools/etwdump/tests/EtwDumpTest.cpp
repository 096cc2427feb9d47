// The dump tool end to end: it starts the product's session, a logger traces into it, the tool prints it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "logging/ETWLogging.h"
#include "platform/testing/TempRegistryRoot.h"

namespace {

std::pair<int, std::string> RunTool(const std::string& args) {
  const std::string command = std::string(ETWDUMP_PATH) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 512> buf{};
  while (pipe != nullptr && fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  const int status = pipe ? pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class EtwDumpTest : public TempRegistryRoot {};

TEST_F(EtwDumpTest, StartTraceDumpStop) {
  auto [startRc, etl] = RunTool("start Wevra 4");
  ASSERT_EQ(startRc, 0) << etl;
  while (!etl.empty() && etl.back() == '\n') etl.pop_back();
  // Printed as the file system names it, so it can be pasted into a shell.
  EXPECT_EQ(etl, root_ + "/programdata/Tavrix/TVXLOGS/ETW/tvxlogs.etl");
  {
    ETWLogging::CETWLogging logger;
    ASSERT_EQ(logger.InitializeEx(nullptr, L"LumerisHost", nullptr, nullptr, nullptr), 0u);
    ASSERT_EQ(logger.Start(), 0u);
    logger.Write(L"LumerisHost", L"wWinMain", 12, 4, L"could not öpen");
    logger.Write(L"LumerisHost", L"wWinMain", 13, 2, L"below the level");
  }
  auto [dumpRc, text] = RunTool("'" + etl + "'");
  EXPECT_EQ(dumpRc, 0);
  EXPECT_NE(text.find(" Error pid="), std::string::npos) << text;
  EXPECT_NE(text.find("LumerisHost(12) wWinMain [etwdump_tests 1.0.0.0] LumerisHost: could not öpen\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("below the level"), std::string::npos);
  EXPECT_EQ(RunTool("stop Wevra").first, 0);
  EXPECT_NE(RunTool("stop Wevra").first, 0) << "no session left";
  EXPECT_NE(RunTool("/nonexistent.etl").first, 0);
}

}  // namespace
