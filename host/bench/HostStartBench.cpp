// Benchmark of the host program as a person starts it, on a private Xvfb against an installation in a
// temporary root; prints its figures:
//  - time from starting LumerisHost to its window's "UiContainer.Window.Shown" event (seen over the bus) and to
//    the first paint of its package page (the page's colour read back from the screen);
//  - beside it, a bare window of the same engine showing the same page (container_startup_bench --bare-window),
//    timed the same way: from starting its program to the page's colour on the screen;
//  - memory: PSS of each run's process tree (the engine's processes included, Xvfb not).
// The kinds alternate, each run in processes of its own. --help says how to run it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WebKitTesting.h"
#include "container/testing/ScreenPixel.h"
#include "host/LumerisClient.h"
#include "host/testing/InstalledHost.h"
#include "modulesdk/MessageBusClient.h"
#include "platform/Text.h"
#include "platform/window/testing/BenchProgram.h"

namespace {

using Clock = std::chrono::steady_clock;
using plat::testing::Median;

// The page and window of the bare run (container_startup_bench): the same colour, size and place.
constexpr unsigned kPaintColour = cef_webkit::kPaintColourForTesting;
const std::string kPage = cef_webkit::kPaintPageForTesting;
constexpr int kWidth = 400, kHeight = 300;

constexpr char kUsage[] = "usage: host_start_bench [RUNS]\n       host_start_bench --help\n";

constexpr char kHelp[] =
    "Measures LumerisHost's start-up as a person starts it, on a private Xvfb server that it starts:\n"
    "  - the time from starting the program to its window's Shown event on the bus and to the first paint of a\n"
    "    package page (its colour read back from the screen);\n"
    "  - beside it, a bare window of the same engine showing the same page (container_startup_bench\n"
    "    --bare-window), timed the same way from the start of its program;\n"
    "  - the PSS of each run's process tree (the engine's processes included, Xvfb not).\n"
    "RUNS (default 5) of each kind alternate, each in processes of its own; the medians and their ratios are\n"
    "printed. It installs the build's installation under a temporary machine root (LUMERIS_ROOT of the runs, with\n"
    "a bus folder of its own whose broker the programs start and a signed page package), removed at the end.\n";

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct HostRun {
  double shownMs = -1;
  double paintMs = -1;
  double mb = 0;
};

// When the page's colour first shows at the window's centre; the zero time point when the program ended or a
// minute passed first.
Clock::time_point UntilPainted(Clock::time_point start, plat::testing::ChildProcess& program) {
  while (Ms(start, Clock::now()) < 60000 && program.Running()) {
    if (containertest::ScreenPixel(kWidth / 2, kHeight / 2) == kPaintColour) return Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

// One bare run, measured like the host's: started by its path, watched on the screen, ended by a signal.
bool RunBare(const std::vector<std::string>& environment, int number, double& paintMs, double& mb) {
  std::string error;
  const auto start = Clock::now();
  auto bare = plat::testing::ChildProcess::Start({LUMERIS_BARE_BENCH, "--bare-window"}, environment, &error);
  if (!bare) {
    std::fprintf(stderr, "bare window: %s\n", error.c_str());
    return false;
  }
  const Clock::time_point painted = UntilPainted(start, *bare);
  if (painted == Clock::time_point{}) {
    std::fprintf(stderr, "bare run %d: no paint (%s)\n", number, bare->Running() ? "still running" : "ended");
    return false;
  }
  paintMs = Ms(start, painted);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the engine's processes settle
  mb = cef_webkit::ProcessTreeMemoryForTesting(bare->pid()).total / 1024.0;
  return true;
}

// One host run: started by its path, watched over the bus and on the screen, ended by a destroy request.
bool RunHost(const hosttest::InstalledRoot& installed, const std::vector<std::string>& environment,
             const std::string& pam, int number, HostRun& result) {
  std::shared_ptr<Orvex::MessageBus> bus = Orvex::MessageBusClient::getInstance();
  if (!bus) return false;
  const std::wstring id = L"Bench" + std::to_wstring(number);
  std::mutex mutex;
  std::condition_variable shownCondition;
  Clock::time_point shown{};
  bus->subscribe(L"UiContainer.Window.Shown", [&](std::shared_ptr<Orvex::Message> message) -> std::uint32_t {
    std::lock_guard<std::mutex> lock(mutex);
    if (message->getPayload().find(L"\"" + id + L"\"") != std::wstring::npos && shown == Clock::time_point{}) {
      shown = Clock::now();
      shownCondition.notify_all();
    }
    return 0;
  });

  std::string error;
  const auto start = Clock::now();
  auto host = plat::testing::ChildProcess::Start(
      {installed.hostProgram(), "-pam=" + pam, "-uniqueId=" + plat::WideToUtf8Lossy(id), "-title=bench",
       "-width=" + std::to_string(kWidth), "-height=" + std::to_string(kHeight)},
      environment, &error);
  if (!host) {
    std::fprintf(stderr, "LumerisHost: %s\n", error.c_str());
    return false;
  }
  const Clock::time_point painted = UntilPainted(start, *host);
  {
    std::unique_lock<std::mutex> lock(mutex);
    shownCondition.wait_for(lock, std::chrono::seconds(10), [&] { return shown != Clock::time_point{}; });
    if (shown != Clock::time_point{}) result.shownMs = Ms(start, shown);
  }
  if (painted != Clock::time_point{}) result.paintMs = Ms(start, painted);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the engine's processes settle
  result.mb = cef_webkit::ProcessTreeMemoryForTesting(host->pid()).total / 1024.0;

  Orvex::LumerisClient client(bus);
  bool inProgress = false;
  client.destroyWindow(id, inProgress, 5000);
  const auto code = host->Wait(std::chrono::seconds(15));
  if (code != 0) std::fprintf(stderr, "LumerisHost run %d ended with %d\n", number, code.value_or(-1));
  return result.shownMs >= 0 && result.paintMs >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (plat::testing::PrintedHelp(argc, argv, kUsage, kHelp)) return 0;
  int runs = 5;
  if (argc > 1) {
    char* end = nullptr;
    const long asked = std::strtol(argv[1], &end, 10);
    runs = *end == 0 && asked >= 1 && asked <= 999 ? static_cast<int>(asked) : 0;
  }
  if (argc > 2 || runs == 0) {
    std::fprintf(stderr, "%sRUNS is a whole number from 1 to 999\n", kUsage);
    return 2;
  }
  auto xvfb = plat::testing::StartBenchDisplay(true);
  if (!xvfb) return 1;
  std::string error;
  auto installed = hosttest::InstalledRoot::Install(&error);
  if (!installed) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  installed->ExportToProcess();
  const std::string pam = installed->WritePackage("page.pam", {{L"index.html", kPage}});
  if (pam.empty()) {
    std::fprintf(stderr, "this build has no private signing key\n");
    return 1;
  }
  std::vector<std::string> environment = installed->Environment();
  for (const auto& e : xvfb->Environment()) environment.push_back(e);
  std::vector<std::string> bareEnvironment = xvfb->Environment();
  bareEnvironment.push_back("KORRIT_NO_BROKER=1");

  std::vector<double> shownMs, hostMs, hostMb, bareMs, bareMb;
  for (int r = 0; r < runs; ++r) {
    HostRun run;
    if (RunHost(*installed, environment, pam, r + 1, run)) {
      shownMs.push_back(run.shownMs);
      hostMs.push_back(run.paintMs);
      hostMb.push_back(run.mb);
    } else {
      std::fprintf(stderr, "host run %d failed\n", r + 1);
    }
    double paint = -1, mb = 0;
    if (!RunBare(bareEnvironment, r + 1, paint, mb)) continue;
    bareMs.push_back(paint);
    bareMb.push_back(mb);
  }

  std::printf("LumerisHost start-up from an installation (%d runs of each kind, medians)\n", runs);
  std::printf("start to Shown on the bus:                  %8.1f ms\n", Median(shownMs));
  std::printf("start to first paint of the package page:   %8.1f ms   process tree PSS %7.1f MB\n", Median(hostMs),
              Median(hostMb));
  std::printf("bare window of the same engine, same page:  %8.1f ms   process tree PSS %7.1f MB\n", Median(bareMs),
              Median(bareMb));
  if (Median(bareMs) > 0 && Median(bareMb) > 0) {
    std::printf("host / bare: time %.2fx (goal <= 1.2), memory %.2fx (goal <= 1.1)\n", Median(hostMs) / Median(bareMs),
                Median(hostMb) / Median(bareMb));
  }
  return hostMs.empty() || bareMs.empty() ? 1 : 0;
}
