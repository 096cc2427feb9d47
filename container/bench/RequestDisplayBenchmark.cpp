// Request-to-reply time of window requests answered by a container on the real engine, in a shown window on a
// private Xvfb that it starts: GET_WINDOW_PROPERTIES and a resize through SET_WINDOW_PROPERTIES, beside a bare
// request answered by a bus client that replies at once. The same requests as container_request_benchmark, which
// measures the container alone on the fake engine and window layer; here the GTK window, the X server and the
// engine's view take their share. Run by hand:
//   build/default/container/container_request_display_benchmark
// Each benchmark reports the median and 99th percentile per request as p50_us and p99_us.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "container/LumerisImpl.h"
#include "modulesdk/MessageBusClient.h"
#include "pamwriter/PAMWriter.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/testing/BenchProgram.h"

namespace {

using Clock = std::chrono::steady_clock;

void SetString(const wchar_t* keyPath, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  if (plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return;
  plat::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  plat::RegCloseKey(key);
}

bool WritePackage(const std::string& path, const pamwriter::Signer& signer, const std::wstring& entry,
                  const std::string& bytes) {
  pamwriter::Package package;
  package.AddFile(entry, pamwriter::Bytes(bytes.begin(), bytes.end()));
  return pamwriter::WriteFile(path, pamwriter::Build(package.Lay(4, false), &signer));
}

// A container on the real engine in a machine root of its own, its window shown with a package page, and a
// product's bus client.
class Setup {
 public:
  Setup() {
    if (const char* why = start()) why_ = why;
    else ready_ = true;
  }
  ~Setup() {
    container_.reset();
    product_.reset();
    echo_.reset();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  const std::string& why() const { return why_; }
  bool ready() const { return ready_; }
  std::wstring target(const std::wstring& keys) const {
    return L"{\"windowID\":\"" + id_ + L"\"" + (keys.empty() ? L"" : L"," + keys) + L"}";
  }
  // One request and its reply; false when none came.
  bool ask(const std::wstring& name, const std::wstring& payload) {
    std::shared_ptr<Orvex::Reply> reply;
    return product_->request(Orvex::Message::create(name, L"bench", payload), reply, 5000) == 0 && reply &&
           reply->wait() == Orvex::Reply::kReceived;
  }

 private:
  // Null when all is set up, else what went wrong.
  const char* start() {
    char pattern[] = "/tmp/lumeris-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "no temporary folder";
    root_ = pattern;
    ::setenv("LUMERIS_ROOT", root_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    xvfb_ = plat::testing::StartBenchDisplay(true);
    if (!xvfb_) return "no Xvfb";
    auto signer = pamwriter::Signer::FromPemFile(PAM_BENCH_SIGNING_KEY);
    if (!signer) return "no signing key in this build";
    std::filesystem::create_directories(root_ + "/cef");
    std::filesystem::create_directories(root_ + "/lumeris");
    SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", plat::Utf8ToWideLossy(root_ + "/cef"));
    SetString(L"SOFTWARE\\Tavrix\\Lumeris", L"Install Dir", plat::Utf8ToWideLossy(root_ + "/lumeris"));
    const std::string page = root_ + "/page.pam";
    if (!WritePackage(root_ + "/cef/resources.pam", *signer, L"engine.txt", "e") ||
        !WritePackage(page, *signer, L"page.html",
                      "<html><body style=\"margin:0;background:#2a6bd1\">A page</body></html>")) {
      return "the packages could not be written";
    }

    std::shared_ptr<Orvex::MessageBus> host(Orvex::MessageBusClient::getInstance());
    product_ = Orvex::MessageBusClient::getInstance();
    echo_ = Orvex::MessageBusClient::getInstance();
    if (!host || !product_ || !echo_) return "no bus library beside the program";
    // The bare round trip: a client that answers at once on its own connection.
    echo_->subscribe(L"BENCH.ECHO", L"BENCH.ECHO", [this](std::shared_ptr<Orvex::Message> request) -> std::uint32_t {
      return echo_->publish(request->createReply(L"BENCH.ECHO_REPLY", L"bench", request->getPayload()));
    });
    container_ = std::make_shared<Orvex::LumerisImpl>(nullptr, nullptr);
    if (container_->baseInitialize(L"BenchModule", L"", {},
                                   std::make_shared<Orvex::internal::ModuleManagerShim>(nullptr, nullptr), host) != 0 ||
        container_->initialize() != 0) {
      container_.reset();
      return "the container did not start on the engine";
    }
    id_ = container_->instanceId();
    if (!ask(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", target(L"\"pamFile\":\"" + plat::Utf8ToWideLossy(page) + L"\"")) ||
        !ask(L"UI_CONTAINER.OPEN_URL", target(L"\"url\":\"https://package/page.html\"")) ||
        !ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", target(L"\"width\":800,\"height\":600,\"isShown\":true"))) {
      return "the page could not be opened";
    }
    // Shown once the page has loaded.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!shown()) {
      if (Clock::now() > deadline) return "the window was not shown";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }
  bool shown() {
    std::shared_ptr<Orvex::Reply> reply;
    Orvex::LumerisImpl::Record record;
    bool isShown = false;
    return product_->request(Orvex::Message::create(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"bench", target({})),
                             reply, 5000) == 0 &&
           reply && reply->wait() == Orvex::Reply::kReceived && record.parse(reply->getMessage()->getPayload()) &&
           record.getBool(Orvex::WindowPropertyKeys::kIsShown, isShown) && isShown && container_->windowHandle() != nullptr &&
           plat::GetXWindowId(container_->windowHandle()) != 0;
  }

  std::string root_;
  std::string why_;
  std::unique_ptr<plat::testing::XvfbServer> xvfb_;
  std::unique_ptr<Orvex::MessageBus> product_;
  std::unique_ptr<Orvex::MessageBus> echo_;
  std::shared_ptr<Orvex::LumerisImpl> container_;
  std::wstring id_;
  bool ready_ = false;
};

Setup& World() {
  static Setup setup;
  return setup;
}

void RoundTrips(benchmark::State& state, const std::wstring& name, const std::vector<std::wstring>& payloads) {
  Setup& world = World();
  if (!world.ready()) {
    state.SkipWithError(world.why().c_str());
    return;
  }
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!world.ask(name, payloads[i++ % payloads.size()])) {
      state.SkipWithError("no reply");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_BareRequestRoundTrip(benchmark::State& state) {
  RoundTrips(state, L"BENCH.ECHO", {World().target({})});
}
BENCHMARK(BM_BareRequestRoundTrip)->UseRealTime();

void BM_GetWindowProperties(benchmark::State& state) {
  RoundTrips(state, L"UI_CONTAINER.GET_WINDOW_PROPERTIES", {World().target({})});
}
BENCHMARK(BM_GetWindowProperties)->UseRealTime();

// Alternating sizes, so every request really resizes the window (twice: the width, then the height).
void BM_ResizeThroughSetWindowProperties(benchmark::State& state) {
  RoundTrips(state, L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
             {World().target(L"\"width\":800,\"height\":600"), World().target(L"\"width\":820,\"height\":610")});
}
BENCHMARK(BM_ResizeThroughSetWindowProperties)->UseRealTime();

constexpr char kUsage[] =
    "usage: container_request_display_benchmark [benchmark options]\n"
    "       container_request_display_benchmark --help\n";

constexpr char kHelp[] =
    "Measures the request-to-reply time of window requests answered by a container on the real engine, its\n"
    "window shown with a package page on a private Xvfb server that it starts: GET_WINDOW_PROPERTIES and a resize\n"
    "through SET_WINDOW_PROPERTIES, beside a bare request answered by a bus client that replies at once. Each\n"
    "benchmark prints the median and 99th percentile per request (p50_us, p99_us). It writes a temporary machine\n"
    "root under /tmp (LUMERIS_ROOT: the registry, the engine's and the page's packages), removed at the end.\n"
    "The options of the benchmark library (such as --benchmark_filter) are accepted.\n";

}  // namespace

int main(int argc, char** argv) {
  if (plat::testing::PrintedHelp(argc, argv, kUsage, kHelp)) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
