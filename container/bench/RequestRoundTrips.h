// What the two request benchmarks share: a container started in a machine root of its own, a product's bus
// client that asks it, a bus client that answers a bare request at once, and the three benchmarks timed on them.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/LumerisImpl.h"
#include "logging/IniReader.h"
#include "logging/LogBuilder.h"
#include "logging/ObfuscatedRegKey.h"
#include "modulesdk/MessageBusClient.h"
#include "pamwriter/PAMWriter.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace containerbench {

using Clock = std::chrono::steady_clock;

inline void SetString(const wchar_t* keyPath, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  if (plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return;
  plat::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  plat::RegCloseKey(key);
}

inline bool WritePackage(const std::string& path, const pamwriter::Signer& signer, const std::wstring& entry,
                         const std::string& bytes) {
  pamwriter::Package package;
  package.AddFile(entry, pamwriter::Bytes(bytes.begin(), bytes.end()));
  return pamwriter::WriteFile(path, pamwriter::Build(package.Lay(4, false), &signer));
}

// --file-log: the programs write their log lines to files, every level (an installation set to log everything).
inline bool& FileLog() {
  static bool on = false;
  return on;
}

// The file logger at severity 1 in the machine root that LUMERIS_ROOT names; false when it cannot be set.
inline bool EnableFileLog() {
  Fendral::CObfuscatedRegKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Logging") != 0 ||
      key.SetDWORDValue(L"Logging Mechanism", ETWLogging::kFileLoggerMechanism) != 0)
    return false;
  std::wstring programData;
  plat::GetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, programData);
  const std::filesystem::path logs = std::filesystem::path(plat::WideToUtf8Lossy(programData)) / "Tavrix" / "TVXLOGS";
  std::error_code ignored;
  std::filesystem::create_directories(logs, ignored);
  Fendral::CObfuscatedIniReader ini;
  const std::wstring path = plat::Utf8ToWideLossy((logs / "log.ini").string());
  ini.Load(path.c_str());
  return ini.WriteInt(L"Config", L"Severity", 1);
}

class RequestWorld {
 public:
  virtual ~RequestWorld() { stopContainer(); }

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

 protected:
  // A machine root under /tmp with the engine's package signed by the build's key, registered where the
  // container reads it; null when done, else what went wrong.
  const char* makeRoot() {
    char pattern[] = "/tmp/lumeris-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "no temporary folder";
    root_ = pattern;
    ::setenv("LUMERIS_ROOT", root_.c_str(), 1);
    signer_ = pamwriter::Signer::FromPemFile(PAM_BENCH_SIGNING_KEY);
    if (!signer_) return "no signing key in this build";
    std::filesystem::create_directories(root_ + "/cef");
    std::filesystem::create_directories(root_ + "/lumeris");
    SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", plat::Utf8ToWideLossy(root_ + "/cef"));
    SetString(L"SOFTWARE\\Tavrix\\Lumeris", L"Install Dir", plat::Utf8ToWideLossy(root_ + "/lumeris"));
    if (!WritePackage(root_ + "/cef/resources.pam", *signer_, L"engine.txt", "e")) return "no engine package";
    if (FileLog() && !EnableFileLog()) return "the file logger could not be set up";
    return nullptr;
  }

  // The bus clients and the started container; null when done, else what went wrong.
  const char* startContainer() {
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
      return "the container did not start";
    }
    id_ = container_->instanceId();
    return nullptr;
  }

  // Ends the container and the clients and removes the machine root; safe to call twice.
  void stopContainer() {
    container_.reset();
    product_.reset();
    echo_.reset();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    root_.clear();
  }

  std::string root_;
  std::string why_;
  bool ready_ = false;
  std::unique_ptr<pamwriter::Signer> signer_;
  std::unique_ptr<Orvex::MessageBus> product_;
  std::unique_ptr<Orvex::MessageBus> echo_;
  std::shared_ptr<Orvex::LumerisImpl> container_;
  std::wstring id_;
};

// The median of each benchmark's last run, by benchmark name, for the ratios printed at the end.
inline std::map<std::string, double>& Medians() {
  static std::map<std::string, double> medians;
  return medians;
}

// Times request-to-reply of name, cycling through payloads; reports the median and the 99th percentile.
inline void RoundTrips(benchmark::State& state, const char* benchmark, RequestWorld& world,
                       const std::wstring& name, const std::vector<std::wstring>& payloads) {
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
  Medians()[benchmark] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The bare bus round trip, GET_WINDOW_PROPERTIES and a resize through SET_WINDOW_PROPERTIES (alternating sizes,
// so that every request really resizes: the width, then the height), on the world made at first use.
inline void RegisterRequestBenchmarks(RequestWorld& (*world)()) {
  benchmark::RegisterBenchmark("BM_BareRequestRoundTrip", [world](benchmark::State& state) {
    RoundTrips(state, "BM_BareRequestRoundTrip", world(), L"BENCH.ECHO", {world().target({})});
  })->UseRealTime();
  benchmark::RegisterBenchmark("BM_GetWindowProperties", [world](benchmark::State& state) {
    RoundTrips(state, "BM_GetWindowProperties", world(), L"UI_CONTAINER.GET_WINDOW_PROPERTIES", {world().target({})});
  })->UseRealTime();
  benchmark::RegisterBenchmark("BM_ResizeThroughSetWindowProperties", [world](benchmark::State& state) {
    RoundTrips(state, "BM_ResizeThroughSetWindowProperties", world(), L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
               {world().target(L"\"width\":800,\"height\":600"), world().target(L"\"width\":820,\"height\":610")});
  })->UseRealTime();
}

// Rounds that take turns between the three requests, so that each ratio compares times taken under the same
// load: a round asks each request `requests` times in a row (the first tenth of each run not counted, so that
// work left behind by the run before settles) and keeps the medians.
struct RoundMedians {
  double bare = 0;
  double get = 0;
  double set = 0;
};

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median round-trip time in microseconds of `count` requests cycling through payloads; 0 when one failed.
inline double RunOfRequests(RequestWorld& world, const std::wstring& name, const std::vector<std::wstring>& payloads,
                            int count) {
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!world.ask(name, payloads[static_cast<std::size_t>(i) % payloads.size()])) return 0;
    if (i >= count / 10) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return Median(std::move(micros));
}

// The rounds' table and the ratios of the medians, each the median of the rounds' ratios; false when a request
// went unanswered.
inline bool RunRounds(RequestWorld& world, int rounds, int requests) {
  if (!world.ready()) return false;
  std::vector<RoundMedians> medians;
  std::printf("%d rounds taking turns, %d requests of each kind a round; p50 us\n", rounds, requests);
  std::printf("round      bare       GET  SET w+h   GET/bare  SET/GET\n");
  for (int r = 0; r < rounds; ++r) {
    RoundMedians m;
    m.bare = RunOfRequests(world, L"BENCH.ECHO", {world.target({})}, requests);
    m.get = RunOfRequests(world, L"UI_CONTAINER.GET_WINDOW_PROPERTIES", {world.target({})}, requests);
    m.set = RunOfRequests(world, L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
                          {world.target(L"\"width\":800,\"height\":600"), world.target(L"\"width\":820,\"height\":610")},
                          requests);
    if (m.bare <= 0 || m.get <= 0 || m.set <= 0) {
      std::printf("round %d: a request was not answered\n", r + 1);
      return false;
    }
    std::printf("%5d %9.0f %9.0f %8.0f %9.2fx %7.2fx\n", r + 1, m.bare, m.get, m.set, m.get / m.bare, m.set / m.get);
    medians.push_back(m);
  }
  std::vector<double> bare, get, set, getToBare, setToGet;
  for (const RoundMedians& m : medians) {
    bare.push_back(m.bare);
    get.push_back(m.get);
    set.push_back(m.set);
    getToBare.push_back(m.get / m.bare);
    setToGet.push_back(m.set / m.get);
  }
  std::printf("GET_WINDOW_PROPERTIES / bare round trip: %.2fx (p50 %.0f us / %.0f us, medians of the rounds)\n",
              Median(getToBare), Median(get), Median(bare));
  std::printf(
      "SET_WINDOW_PROPERTIES width+height / GET_WINDOW_PROPERTIES: %.2fx (p50 %.0f us / %.0f us, medians of the "
      "rounds)\n",
      Median(setToGet), Median(set), Median(get));
  return true;
}

// The program's main: the three benchmarks with the benchmark library's options, then the rounds that give the
// ratios (--rounds N, 7 by default; 0 prints the ratios of the benchmarks' medians instead); 2 for an unknown
// option.
inline int RunRequestBenchmarks(int argc, char** argv, RequestWorld& (*world)()) {
  int rounds = 7;
  for (int i = 1; i < argc;) {
    const std::string arg = argv[i];
    int taken = 0;
    if (arg == "--file-log") {
      FileLog() = true;
      taken = 1;
    } else if (arg == "--rounds" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[i + 1], &end, 10);
      if (end == argv[i + 1] || *end != 0 || n < 0 || n > 1000) {
        std::fprintf(stderr, "--rounds takes a number of rounds from 0 to 1000\n");
        return 2;
      }
      rounds = static_cast<int>(n);
      taken = 2;
    }
    if (taken == 0) {
      ++i;
      continue;
    }
    for (int j = i; j + taken < argc; ++j) argv[j] = argv[j + taken];
    argc -= taken;
  }
  RegisterRequestBenchmarks(world);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (rounds > 0 && world().ready()) return RunRounds(world(), rounds, 300) ? 0 : 1;
  // The ratios of the medians: what a resize costs beside the properties read.
  const std::map<std::string, double>& medians = Medians();
  auto ratio = [&](const char* of, const char* to, const char* what) {
    auto a = medians.find(of);
    auto b = medians.find(to);
    if (a != medians.end() && b != medians.end() && b->second > 0)
      std::printf("%s: %.2fx (p50 %.0f us / %.0f us)\n", what, a->second / b->second, a->second, b->second);
  };
  ratio("BM_GetWindowProperties", "BM_BareRequestRoundTrip", "GET_WINDOW_PROPERTIES / bare round trip");
  ratio("BM_ResizeThroughSetWindowProperties", "BM_GetWindowProperties",
        "SET_WINDOW_PROPERTIES width+height / GET_WINDOW_PROPERTIES");
  return 0;
}

}  // namespace containerbench
