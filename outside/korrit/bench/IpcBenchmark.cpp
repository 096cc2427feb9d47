// The bus between two processes through the broker, beside D-Bus on the same machine in the same run: a
// private dbus-daemon started here, a signal for a publish and a method call for a request, with the same
// payload. Run by hand:
//   build/default/outside/korrit/korrit_ipc_benchmark
// Round trips report their median and 99th percentile in microseconds (p50_us, p99_us); throughput benchmarks
// report items per second. Each side's peer is this program again, started with "--peer korrit|dbus".
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korrit/Korrit.h"
#include "korrit/testing/KorritTesting.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using korrit::testing::Table;
using korrit::testing::Template;

const std::string kPayload8 =
    "{\"windowId\":\"6f1d2c3e-8a4b-4c5d-9e6f-7a8b9c0d1e2f\",\"url\":\"https://resources/index.html\","
    "\"height\":600,\"width\":800,\"center\":true,\"title\":\"Lumeris\"}";
const std::u16string kPayload(kPayload8.begin(), kPayload8.end());
constexpr int kBatch = 1000;

// Counts arrivals; the benchmark thread waits for a given count.
struct Arrivals {
  std::atomic<std::uint64_t> count{0};
  void arrive() {
    count.fetch_add(1, std::memory_order_release);
    count.notify_one();
  }
  void waitFor(std::uint64_t n) {
    for (auto seen = count.load(std::memory_order_acquire); seen < n; seen = count.load(std::memory_order_acquire))
      count.wait(seen);
  }
};

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <class Send>
void TimeEach(benchmark::State& state, Arrivals& arrivals, Send send) {
  std::vector<double> micros;
  std::uint64_t n = arrivals.count.load();
  for (auto _ : state) {
    const auto start = Clock::now();
    send();
    arrivals.waitFor(++n);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
}

pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// ---- Korrit ----
// The peer answers "BENCH.PING" with "BENCH.PONG", answers "BENCH.ASK" requests, counts "BENCH.EVENT" and says
// "BENCH.DONE" after each batch.
void* g_peer = nullptr;
std::uint64_t g_events = 0;

std::uint32_t PeerOnMessage(void*, const KorritHeader* h, const char16_t* name, const char16_t*, const char16_t* payload) {
  const std::u16string n = name;
  KorritHeader out = Template();
  if (n == u"BENCH.PING") return Table().publish(g_peer, &out, u"BENCH.PONG", u"peer", payload);
  if (n == u"BENCH.ASK") {
    out.flags = 1u | (1u << 4);
    out.replyToId = h->requestId;
    return Table().publish(g_peer, &out, u"BENCH.ASK_REPLY", u"peer", payload);
  }
  if (++g_events % kBatch == 0) return Table().publish(g_peer, &out, u"BENCH.DONE", u"peer", u"");
  return 0;
}

int KorritPeer() {
  if (Table().open(&g_peer) != 0) return 2;
  for (const char16_t* name : {u"BENCH.PING", u"BENCH.ASK", u"BENCH.EVENT"}) Table().subscribe(g_peer, nullptr, PeerOnMessage, name);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

std::uint32_t CountDelivery(void* context, const KorritHeader*, const char16_t*, const char16_t*, const char16_t*) {
  static_cast<Arrivals*>(context)->arrive();
  return 0;
}
std::uint32_t CountReply(void* context, std::uint64_t, const KorritHeader*, const char16_t*, const char16_t*,
                         const char16_t*, std::uint32_t) {
  static_cast<Arrivals*>(context)->arrive();
  return 0;
}

struct KorritSide {
  void* handle = nullptr;
  Arrivals pongs, replies, done;
  const KorritHeader header = Template();
};
KorritSide* g_korrit = nullptr;

void BM_KorritPublishRoundTrip(benchmark::State& state) {
  TimeEach(state, g_korrit->pongs, [] {
    Table().publish(g_korrit->handle, &g_korrit->header, u"BENCH.PING", u"bench", kPayload.c_str());
  });
}
void BM_KorritRequestRoundTrip(benchmark::State& state) {
  TimeEach(state, g_korrit->replies, [] {
    Table().request(g_korrit->handle, 1, &g_korrit->replies, CountReply, &g_korrit->header, u"BENCH.ASK", u"bench",
                    kPayload.c_str(), 5000);
  });
}
void BM_KorritThroughput(benchmark::State& state) {
  std::uint64_t batches = g_korrit->done.count.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Table().publish(g_korrit->handle, &g_korrit->header, u"BENCH.EVENT", u"bench", kPayload.c_str());
    }
    g_korrit->done.waitFor(++batches);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

// ---- D-Bus ----
constexpr const char* kInterface = "org.lumeris.Bench";
constexpr const char* kPath = "/org/lumeris/Bench";

DBusConnection* Connect(const std::string& address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
  if (c == nullptr || !dbus_bus_register(c, &error)) {
    std::fprintf(stderr, "dbus: %s\n", error.message ? error.message : "cannot connect");
    std::exit(2);
  }
  return c;
}

void Signal(DBusConnection* c, const char* member, const std::string& payload) {
  DBusMessage* m = dbus_message_new_signal(kPath, kInterface, member);
  const char* text = payload.c_str();
  dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  dbus_connection_send(c, m, nullptr);
  dbus_message_unref(m);
}

DBusHandlerResult PeerFilter(DBusConnection* c, DBusMessage* m, void*) {
  const char* text = "";
  if (dbus_message_is_signal(m, kInterface, "Ping")) {
    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    Signal(c, "Pong", text);
  } else if (dbus_message_is_method_call(m, kInterface, "Ask")) {
    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_message_new_method_return(m);
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    dbus_connection_send(c, reply, nullptr);
    dbus_message_unref(reply);
  } else if (dbus_message_is_signal(m, kInterface, "Event")) {
    if (++g_events % kBatch == 0) Signal(c, "Done", "");
  } else {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  dbus_connection_flush(c);
  return DBUS_HANDLER_RESULT_HANDLED;
}

int DBusPeer(const std::string& address) {
  DBusConnection* c = Connect(address);
  DBusError error;
  dbus_error_init(&error);
  dbus_bus_request_name(c, "org.lumeris.BenchPeer", 0, &error);
  dbus_bus_add_match(c, "type='signal',interface='org.lumeris.Bench',member='Ping'", nullptr);
  dbus_bus_add_match(c, "type='signal',interface='org.lumeris.Bench',member='Event'", nullptr);
  dbus_connection_add_filter(c, PeerFilter, nullptr, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  while (dbus_connection_read_write_dispatch(c, -1)) {
  }
  return 0;
}

struct DBusSide {
  DBusConnection* c = nullptr;
  Arrivals pongs, done;
};
DBusSide* g_dbus = nullptr;

DBusHandlerResult BenchFilter(DBusConnection*, DBusMessage* m, void*) {
  if (dbus_message_is_signal(m, kInterface, "Pong")) {
    g_dbus->pongs.arrive();
  } else if (dbus_message_is_signal(m, kInterface, "Done")) {
    g_dbus->done.arrive();
  } else {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

// The D-Bus side runs its connection on the benchmark thread: each wait dispatches until the count is reached.
void DispatchUntil(Arrivals& a, std::uint64_t n) {
  while (a.count.load() < n) dbus_connection_read_write_dispatch(g_dbus->c, -1);
}

void BM_DBusSignalRoundTrip(benchmark::State& state) {
  std::vector<double> micros;
  std::uint64_t n = g_dbus->pongs.count.load();
  for (auto _ : state) {
    const auto start = Clock::now();
    Signal(g_dbus->c, "Ping", kPayload8);
    DispatchUntil(g_dbus->pongs, ++n);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
}
void BM_DBusMethodRoundTrip(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    DBusMessage* m = dbus_message_new_method_call("org.lumeris.BenchPeer", kPath, kInterface, "Ask");
    const char* text = kPayload8.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(g_dbus->c, m, 5000, nullptr);
    dbus_message_unref(m);
    if (reply != nullptr) dbus_message_unref(reply);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
}
void BM_DBusThroughput(benchmark::State& state) {
  std::uint64_t batches = g_dbus->done.count.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) Signal(g_dbus->c, "Event", kPayload8);
    DispatchUntil(g_dbus->done, ++batches);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

// Reads one line of a child's output through a pipe.
pid_t SpawnAndWaitReady(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char buf[16];
  [[maybe_unused]] auto n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--peer") {
    return std::string(argv[2]) == "korrit" ? KorritPeer() : DBusPeer(argv[3]);
  }
  char tmpl[] = "/tmp/korrit-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string folder = dir + "/korrit";
  ::mkdir(folder.c_str(), 0700);
  ::setenv("KORRIT_RUNTIME_DIR", dir.c_str(), 1);
  ::unsetenv("KORRIT_NO_BROKER");
  const std::string brokerPath = std::filesystem::path(Self()).parent_path() / "korrit-broker";
  const pid_t broker = Spawn({brokerPath, "--folder", folder, "--idle-exit", "0"});
  for (int i = 0; i < 500 && !std::filesystem::exists(folder + "/bus.sock"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // A private D-Bus daemon on a socket of this run.
  const std::string dbusAddress = "unix:path=" + dir + "/dbus.sock";
  const std::string config = dir + "/dbus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>" + dbusAddress + "</listen>"
                           "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  const pid_t daemon = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"});
  for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/dbus.sock"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  const pid_t korritPeer = SpawnAndWaitReady({Self(), "--peer", "korrit"});
  const pid_t dbusPeer = SpawnAndWaitReady({Self(), "--peer", "dbus", dbusAddress});

  KorritSide korrit;
  g_korrit = &korrit;
  Table().open(&korrit.handle);
  Table().subscribe(korrit.handle, &korrit.pongs, CountDelivery, u"BENCH.PONG");
  Table().subscribe(korrit.handle, &korrit.done, CountDelivery, u"BENCH.DONE");
  DBusSide dbus;
  g_dbus = &dbus;
  dbus.c = Connect(dbusAddress);
  dbus_bus_add_match(dbus.c, "type='signal',interface='org.lumeris.Bench',member='Pong'", nullptr);
  dbus_bus_add_match(dbus.c, "type='signal',interface='org.lumeris.Bench',member='Done'", nullptr);
  dbus_connection_add_filter(dbus.c, BenchFilter, nullptr, nullptr);

  BENCHMARK(BM_KorritPublishRoundTrip)->UseRealTime();
  BENCHMARK(BM_DBusSignalRoundTrip)->UseRealTime();
  BENCHMARK(BM_KorritRequestRoundTrip)->UseRealTime();
  BENCHMARK(BM_DBusMethodRoundTrip)->UseRealTime();
  BENCHMARK(BM_KorritThroughput)->UseRealTime();
  BENCHMARK(BM_DBusThroughput)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Table().release(korrit.handle);
  dbus_connection_close(dbus.c);
  dbus_connection_unref(dbus.c);
  for (pid_t pid : {korritPeer, dbusPeer, daemon, broker}) Stop(pid);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
