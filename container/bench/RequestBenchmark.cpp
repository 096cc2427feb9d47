// Request-to-reply time of window requests over the in-process bus: GET_WINDOW_PROPERTIES and a resize through
// SET_WINDOW_PROPERTIES answered by a container (fake engine, fake window layer), beside a bare request answered
// by a bus client that replies at once. The difference of the medians is the container's own share. Run by hand:
//   build/default/container/container_request_benchmark
// Each benchmark reports the median and 99th percentile per request as p50_us and p99_us.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cef/fake/fake_engine.h"
#include "container/LumerisImpl.h"
#include "modulesdk/MessageBusClient.h"
#include "pamwriter/PAMWriter.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/window/FakeWindowSystem.h"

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

// A started container in a machine root of its own, and a product's bus client.
class Setup {
 public:
  Setup() {
    char pattern[] = "/tmp/lumeris-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    ::setenv("LUMERIS_ROOT", root_.c_str(), 1);
    auto signer = pamwriter::Signer::FromPemFile(PAM_BENCH_SIGNING_KEY);
    if (!signer) return;
    std::filesystem::create_directories(root_ + "/cef");
    std::filesystem::create_directories(root_ + "/lumeris");
    SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", plat::Utf8ToWideLossy(root_ + "/cef"));
    SetString(L"SOFTWARE\\Tavrix\\Lumeris", L"Install Dir", plat::Utf8ToWideLossy(root_ + "/lumeris"));
    pamwriter::Package package;
    package.AddFile(L"engine.txt", pamwriter::Bytes{'e'});
    if (!pamwriter::WriteFile(root_ + "/cef/resources.pam", pamwriter::Build(package.Lay(4, false), signer.get())))
      return;

    windows_ = plat::FakeWindowSystem::Create();
    Orvex::Internal::installContainerWindows(windows_);
    engine_->SetUiIdle([windows = windows_] { windows->PumpMessages(); });
    // Work sent to the window thread wakes the engine's loop at once, as the real engine's does.
    windows_->SetOwnerWake([engine = engine_.get()] { engine->WakeUi(); });
    engine_->SetWindowCloser([windows = windows_, engine = engine_.get()](CefWindowHandle parent) {
      windows->SendMessageW(parent, WM_CLOSE, 0, 0);
      if (!windows->IsWindow(parent)) engine->ParentWindowDestroyed(parent);
    });
    std::shared_ptr<Orvex::MessageBus> host(Orvex::MessageBusClient::getInstance());
    product_ = Orvex::MessageBusClient::getInstance();
    echo_ = Orvex::MessageBusClient::getInstance();
    if (!host || !product_ || !echo_) return;
    // The bare round trip: a client that answers at once on its own connection.
    echo_->subscribe(L"BENCH.ECHO", L"BENCH.ECHO", [this](std::shared_ptr<Orvex::Message> request) -> std::uint32_t {
      return echo_->publish(request->createReply(L"BENCH.ECHO_REPLY", L"bench", request->getPayload()));
    });
    container_ = std::make_shared<Orvex::LumerisImpl>(nullptr, nullptr);
    if (container_->baseInitialize(L"BenchModule", L"", {},
                                   std::make_shared<Orvex::internal::ModuleManagerShim>(nullptr, nullptr), host) != 0 ||
        container_->initialize() != 0) {
      container_.reset();
      return;
    }
    id_ = container_->instanceId();
    ready_ = true;
  }
  ~Setup() {
    container_.reset();
    product_.reset();
    echo_.reset();
    if (windows_) windows_->SetOwnerWake(nullptr);
    Orvex::Internal::installContainerWindows(nullptr);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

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
  std::string root_;
  std::shared_ptr<plat::FakeWindowSystem> windows_;
  cef_fake::ScopedFakeEngine engine_;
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
    state.SkipWithError("the container did not start (no signing key, or no bus library beside the program)");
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

// Alternating sizes, so every request really resizes the window.
void BM_ResizeThroughSetWindowProperties(benchmark::State& state) {
  RoundTrips(state, L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
             {World().target(L"\"width\":800,\"height\":600"), World().target(L"\"width\":820,\"height\":610")});
}
BENCHMARK(BM_ResizeThroughSetWindowProperties)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
