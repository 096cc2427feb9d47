// Benchmark of the container's start-up on the engine library of a temporary installation, on a private Xvfb;
// prints its figures:
//  - time from `initialize` to the first paint of a package page (the page's colour read back from the screen);
//  - beside it, a bare window of the same engine loading the same page (engine start to first paint);
//  - memory: PSS of each run's process tree (the engine's processes included, Xvfb not).
// A process runs one engine, so each run is a child process of its own; the kinds alternate.
// --help says how to run it.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WebKitTesting.h"
#include "container/LumerisImpl.h"
#include "platform/window/GtkWindowSystem.h"
#include "container/testing/EngineInstallation.h"
#include "container/testing/ScreenPixel.h"
#include "modulesdk/testing/ScriptedBus.h"
#include "pamwriter/PAMWriter.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/window/testing/BenchProgram.h"

namespace {

using Clock = std::chrono::steady_clock;
using plat::testing::Median;

// Both kinds serve the same kPage, so this one colour, compared with ScreenPixel's 0xRRGGBB value,
// marks first paint for either kind.
constexpr unsigned kPaintColour = cef_webkit::kPaintColourForTesting;
const std::string kPage = cef_webkit::kPaintPageForTesting;
// Where both kinds put the page on the screen, and the pixel watched.
constexpr int kLeft = 0, kTop = 0, kWidth = 400, kHeight = 300;

// Printed by PrintedHelp for --help, and ahead of the error line when RUNS is out of range.
constexpr char kUsage[] = "usage: container_startup_bench [RUNS]\n       container_startup_bench --help\n";

constexpr char kHelp[] =
    "Measures a container's start-up on the engine library, on a private Xvfb server that it starts:\n"
    "  - the time from initialize to the first paint of a package page (its colour read back from the screen);\n"
    "  - beside it, a bare window of the same engine loading the same page, from engine start to first paint;\n"
    "  - the PSS of each run's process tree (the engine's processes included).\n"
    "Each run is a child process of its own (one engine per process); RUNS (default 5) of each kind alternate,\n"
    "and the medians and their ratios are printed. It writes a temporary machine root under /tmp (LUMERIS_ROOT\n"
    "of the runs: the build's engine library installed there, a signed page package), removed at the end.\n";

// Elapsed milliseconds as a double on the steady clock, so changes to the wall clock cannot skew a
// run.
double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

// Milliseconds from `from` until the page colour shows at the window's centre; negative after 60 s.
double UntilPainted(Clock::time_point from) {
  // Polls about every 2 ms, plus the cost of each ScreenPixel call, which opens its own X
  // connection; gives up at 60000 ms.
  while (Ms(from) < 60000) {
    // The watched pixel is the window's centre: 0 + 400/2 = 200 and 0 + 300/2 = 150.
    if (containertest::ScreenPixel(kLeft + kWidth / 2, kTop + kHeight / 2) == kPaintColour) return Ms(from);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// ----- the child runs; each prints "ms kb" on its last line.

int RunContainer(const std::string& pam) {
  // The clock starts only after baseInitialize, so the figure covers initialize through first
  // paint; each step below short-circuits the chain, and a failing step ends the child with 1 and
  // no figure line, which the parent counts as a failed run.
  auto container = std::make_shared<Orvex::LumerisImpl>(nullptr, nullptr, plat::GetGtkWindowSystem());
  auto bus = std::make_shared<Orvex::testing::ScriptedBus>();
  if (container->baseInitialize(L"StartupBench", L"", {},
                                std::make_shared<Orvex::internal::ModuleManagerShim>(nullptr, nullptr), bus) != 0) {
    return 1;
  }
  const auto start = Clock::now();
  // The window is sized and moved to kLeft, kTop, kWidth and kHeight so that the watched centre
  // pixel falls inside the page.
  if (container->initialize() != 0 || !container->attachResourceBundle(plat::Utf8ToWideLossy(pam)) ||
      !container->openURL(L"https://package/index.html") || !container->setWindowSize(kWidth, kHeight) ||
      !container->moveWindow(kLeft, kTop) || !container->showWindow()) {
    std::fprintf(stderr, "the container did not start\n");
    return 1;
  }
  // This is -1 on a timeout; the line is still printed, but the exit status below is then 1.
  const double ms = UntilPainted(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the engine's processes settle
  // This is the last line, "ms kb", which the parent parses; it is flushed before the container is
  // torn down so that the figures reach the pipe even if teardown ends the process abnormally.
  std::printf("%.1f %ld\n", ms, cef_webkit::ProcessTreeMemoryForTesting().total);
  std::fflush(stdout);
  container.reset();
  return ms < 0 ? 1 : 0;
}

class BarePage : public cef_webkit::PageClient {
 public:
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    if (request->GetURL().ToString() != "https://package/index.html") return cef_webkit::NotFoundForTesting();
    return cef_webkit::ServeForTesting("text/html", kPage);
  }
  IMPLEMENT_REFCOUNTING(BarePage);
};

// The bare window alone, until a signal ends the process (host_start_bench times it from the outside).
int RunBareWindow() {
  // With no creation callback, nothing ends the message loop from inside, so the process runs
  // until a signal arrives.
  CefRefPtr<BarePage> page = new BarePage();
  const auto run = cef_webkit::RunBrowserInWindow(page, "https://package/index.html", kWidth, kHeight, nullptr, 90);
  return run.initialized && run.created ? 0 : 1;
}

// The clock starts before RunBrowserInWindow, so engine start-up is included in the bare figure.
int RunBare() {
  CefRefPtr<BarePage> page = new BarePage();
  const auto start = Clock::now();
  double ms = -1;
  long kb = 0;
  std::thread watch;
  // When the browser is created, the callback starts a watcher thread; it captures start, ms and
  // kb by reference, and they stay alive until the join below. The watcher ends the message loop
  // itself once it has its figures, which lets RunBrowserInWindow return.
  const auto run = cef_webkit::RunBrowserInWindow(page, "https://package/index.html", kWidth, kHeight,
                                                  [&](CefRefPtr<CefBrowser>) {
                                                    watch = std::thread([&] {
                                                      ms = UntilPainted(start);
                                                      std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                                      kb = cef_webkit::ProcessTreeMemoryForTesting().total;
                                                      CefQuitMessageLoop();
                                                    });
                                                  },
                                                  90);
  // If the browser was never created, the callback never ran, watch is not joinable, and ms stays
  // at -1.
  if (watch.joinable()) watch.join();
  if (!run.initialized || !run.created) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  // The line is printed even when ms is -1; the exit status then reports the failure.
  std::printf("%.1f %ld\n", ms, kb);
  std::fflush(stdout);
  return ms < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are matched first, so the parent can re-run its own argv[0] with one of these
  // flags.
  if (argc == 3 && std::string(argv[1]) == "--container") return RunContainer(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--bare") return RunBare();
  if (argc == 2 && std::string(argv[1]) == "--bare-window") return RunBareWindow();
  if (plat::testing::PrintedHelp(argc, argv, kUsage, kHelp)) return 0;
  // atoi yields 0 for a non-number, which the range check rejects; "5x" still parses as 5.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // Any second argument is refused, because only RUNS is accepted in the parent mode.
  if (argc > 2 || runs < 1 || runs > 999) {
    std::fprintf(stderr, "%sRUNS is a whole number from 1 to 999\n", kUsage);
    return 2;
  }

  // A machine root of its own with the engine installed, a container folder and the page's package.
  char rootTemplate[] = "/tmp/lumeris-startup-bench-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so rootTemplate then names the created directory.
  if (mkdtemp(rootTemplate) == nullptr) return 1;
  const std::string root = rootTemplate;
  // This is set before InstallEngine, which requires LUMERIS_ROOT to name the root already.
  setenv("LUMERIS_ROOT", root.c_str(), 1);
  std::string error;
  if (containertest::InstallEngine(root, &error).empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string lumeris = root + "/programfiles/Lumeris";
  std::filesystem::create_directories(lumeris);
  HKEY key = nullptr;
  const std::wstring folder = plat::Utf8ToWideLossy(lumeris);
  plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Lumeris", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr);
  // The byte count includes the terminating null, (n + 1) * sizeof(wchar_t); for a 40-character
  // folder with a 4-byte wchar_t that is 164.
  plat::RegSetValueExW(key, L"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
  plat::RegCloseKey(key);
  auto signer = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
  const std::string pam = root + "/page.pam";
  pamwriter::Package package;
  package.AddFile(L"index.html", pamwriter::Bytes(kPage.begin(), kPage.end()));
  if (!signer || !pamwriter::WriteFile(pam, pamwriter::Build(package.Lay(4, false), signer.get()))) {
    std::fprintf(stderr, "the page's package could not be written\n");
    return 1;
  }

  auto xvfb = plat::testing::StartBenchDisplay(false);
  if (!xvfb) return 1;
  // Each child gets the display's environment plus LUMERIS_ROOT and KORRIT_NO_BROKER.
  std::vector<std::string> environment = xvfb->Environment();
  environment.push_back("LUMERIS_ROOT=" + root);
  environment.push_back("KORRIT_NO_BROKER=1");

  // Keyed by kind flag; mb holds megabytes, kb / 1024.
  std::map<std::string, std::vector<double>> ms, mb;
  // Each round runs one child of each kind in turn, so drift over the session touches both kinds
  // alike.
  for (int r = 0; r < runs; ++r) {
    for (const std::string kind : {"--container", "--bare"}) {
      std::vector<std::string> command{argv[0], kind};
      if (kind == "--container") command.push_back(pam);
      std::string output;
      // Each child has 120 s to finish.
      const int status = plat::testing::RunProgram(command, environment, &output, std::chrono::seconds(120));
      // The search starts at size - 2 to skip a trailing newline; for "x\n12.3 456\n" (size 11) it
      // finds the '\n' at 1, and the line parsed is "12.3 456\n". Single-line or empty output
      // gives npos, so the whole output is parsed.
      const std::size_t last = output.find_last_of('\n', output.size() > 1 ? output.size() - 2 : 0);
      std::istringstream line(output.substr(last == std::string::npos ? 0 : last + 1));
      double paint = -1;
      long kb = 0;
      // A run fails on a nonzero status, an unparsable line or a negative paint time; it is
      // skipped, so a median can rest on fewer than RUNS samples.
      if (status != 0 || !(line >> paint >> kb) || paint < 0) {
        std::fprintf(stderr, "%s run %d failed (%d):\n%s\n", kind.c_str(), r + 1, status, output.c_str());
        continue;
      }
      ms[kind].push_back(paint);
      mb[kind].push_back(kb / 1024.0);
    }
  }
  std::filesystem::remove_all(root);

  std::printf("Container start-up on the engine library (%d runs of each kind, medians)\n", runs);
  const double containerMs = Median(ms["--container"]), bareMs = Median(ms["--bare"]);
  const double containerMb = Median(mb["--container"]), bareMb = Median(mb["--bare"]);
  std::printf("initialize to first paint of a package page: %8.1f ms   process tree PSS %7.1f MB\n", containerMs,
              containerMb);
  std::printf("bare window of the same engine, same page:   %8.1f ms   process tree PSS %7.1f MB\n", bareMs, bareMb);
  // The ratios are printed only when both bare medians are positive, which avoids dividing by
  // zero.
  if (bareMs > 0 && bareMb > 0) {
    std::printf("container / bare: time %.2fx (goal <= 1.2), memory %.2fx (goal <= 1.1)\n", containerMs / bareMs,
                containerMb / bareMb);
  }
  // The exit status is 1 when either kind had no successful run at all.
  return ms["--container"].empty() || ms["--bare"].empty() ? 1 : 0;
}
