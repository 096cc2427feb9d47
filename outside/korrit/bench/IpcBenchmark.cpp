// The bus between two processes through the broker, beside D-Bus on the same machine in the same run: a
// private dbus-daemon started here, a signal for a publish and a method call for a request, with the same
// payload. Run by hand:
//   build/default/outside/korrit/korrit_ipc_benchmark
// Round trips report their median and 99th percentile in microseconds (p50_us, p99_us); throughput benchmarks
// report items per second; the floods report what arrived and the peak memory of the broker and of the D-Bus
// daemon. A table of ratios (Korrit / D-Bus) ends the run. Each side's peer is this program again, started
// with "--peer korrit|dbus".
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "korrit/Korrit.h"
#include "korrit/testing/KorritTesting.h"
#include "platform/testing/BenchmarkProgram.h"

// Passed to `posix_spawn` so that children inherit this process's environment, including the
// `KORRIT_RUNTIME_DIR` that `main` sets.
extern char** environ;

namespace {

using namespace korrit::bench;
using korrit::HeaderTemplate;
using korrit::testing::Table;

// Takes `argv` by value so that the `data()` pointers stay valid for the call. `posix_spawn`,
// unlike `posix_spawnp`, does no PATH search, so `argv[0]` must be a path. Returns -1 when
// spawning fails.
pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Non-positive pids are ignored. Otherwise it sends SIGTERM and reaps the child.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The running executable's path, used to start the peers and to find the broker beside it.
std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Rate since `start`. It returns 0 instead of dividing when no time has passed.
double PerSecond(std::uint64_t items, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds > 0 ? static_cast<double>(items) / seconds : 0;
}

// ---- Korrit ----
// The peer answers "BENCH.PING" with "BENCH.PONG", answers "BENCH.ASK" requests, counts "BENCH.EVENT" and says
// "BENCH.DONE" after each batch.
void* g_peer = nullptr;
// Events counted by whichever peer mode this process runs. It is never reset, so "BENCH.DONE"
// follows every `kBatch`-th event over the peer's whole life.
std::uint64_t g_events = 0;
std::uint64_t g_flooded = 0;  // flood messages since the last count was asked for

// The peer's single handler for all five subscribed names. It branches on the message name, and
// any name not tested falls through to the event count.
std::uint32_t PeerOnMessage(void*, const KorritHeader* h, const char16_t* name, const char16_t*, const char16_t* payload) {
  const std::u16string n = name;
  KorritHeader out = HeaderTemplate();
  if (n == u"BENCH.PING") return Table().publish(g_peer, &out, u"BENCH.PONG", u"peer", payload);
  if (n == u"BENCH.FLOOD") {
    ++g_flooded;
    return 0;
  }
  if (n == u"BENCH.FLOOD_END") {
    // `exchange` reports the count and resets it to 0, so the next flood counts afresh. The
    // decimal digits are widened one char at a time to UTF-16.
    const std::string count = std::to_string(std::exchange(g_flooded, 0));
    return Table().publish(g_peer, &out, u"BENCH.FLOOD_COUNT", u"peer", std::u16string(count.begin(), count.end()).c_str());
  }
  // Echoes the payload as "BENCH.ASK_REPLY" with `replyToId` set to the request's id, which is how
  // the requester pairs the reply with its request.
  if (n == u"BENCH.ASK") {
    out.flags = 1u | (1u << 4);
    out.replyToId = h->requestId;
    return Table().publish(g_peer, &out, u"BENCH.ASK_REPLY", u"peer", payload);
  }
  // Reached for "BENCH.EVENT". With the count cumulative, "BENCH.DONE" stays one per batch only as
  // long as senders send whole batches of `kBatch`, which BM_KorritThroughput does.
  if (++g_events % kBatch == 0) return Table().publish(g_peer, &out, u"BENCH.DONE", u"peer", u"");
  return 0;
}

// Runs in the child started with "--peer korrit". If `open` fails it exits with 2 without printing
// "ready". The parent's read then sees end of file.
int KorritPeer() {
  if (Table().open(&g_peer) != 0) return 2;
  for (const char16_t* name : {u"BENCH.PING", u"BENCH.ASK", u"BENCH.EVENT", u"BENCH.FLOOD", u"BENCH.FLOOD_END"}) {
    Table().subscribe(g_peer, nullptr, PeerOnMessage, name);
  }
  // The flushed "ready" line is what SpawnAndWaitReady blocks on, so the subscriptions above exist
  // before any benchmark sends.
  std::printf("ready\n");
  std::fflush(stdout);
  // The main thread only sleeps from here on. The process ends when Stop sends SIGTERM.
  for (;;) ::pause();
}

// The benchmark process's Korrit state. Each Arrivals counts one kind of answer from the peer.
struct KorritSide {
  void* handle = nullptr;
  Arrivals pongs, replies, done, counts;
  // Atomic because `CountFlood` writes it from a delivery callback while the benchmark thread
  // reads it.
  std::atomic<std::uint64_t> lastCount{0};
  const KorritHeader header = HeaderTemplate();
};
// Lets `CountFlood`, which is subscribed with a null context, reach the side's state.
KorritSide* g_korrit = nullptr;

// Results kept for the table of ratios at the end: the last run of each benchmark.
// The round trips by round (the benchmark's argument): each round runs Korrit and D-Bus one after the other, so
// that the ratio of a round compares them under the same load.
struct Results {
  // Keyed by round, which is `state.range(0)`. A later run of the same round overwrites the
  // earlier value.
  std::map<std::int64_t, double> korritRequest, dbusRequest, korritPublish, dbusSignal, korritRequestCall,
      dbusRequestCall;
  double korritRate = 0, dbusRate = 0, korritFloodRate = 0, dbusFloodRate = 0;
  double korritFloodShare = 0, dbusFloodShare = 0, brokerPeakMb = 0, daemonPeakMb = 0;
} g_results;
// Kept global so that the benchmarks can count context switches and read peak memory of the other
// processes.
pid_t g_brokerPid = -1, g_daemonPid = -1, g_korritPeerPid = -1, g_dbusPeerPid = -1;

// Context switches (voluntary and not) of all threads of a process so far.
std::uint64_t ContextSwitches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string key;
    std::uint64_t n = 0;
    // Reads whitespace-separated tokens and takes the number that follows either switch key.
    while (status >> key) {
      if ((key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") && status >> n) total += n;
    }
  }
  return total;
}

// Counts the context switches of the three processes of a round trip over a benchmark's iterations and reports
// them per iteration: this process (cs_self), the peer (cs_peer) and the broker or daemon between (cs_bus).
class SwitchCount {
 public:
  // The baselines are read at construction, so the object must be built before the benchmark loop
  // starts.
  SwitchCount(pid_t peer, pid_t bus)
      : peer_(peer), bus_(bus), self0_(ContextSwitches(::getpid())), peer0_(ContextSwitches(peer)),
        bus0_(ContextSwitches(bus)) {}
  void report(benchmark::State& state) const {
    // Clamping to at least 1 avoids dividing by zero when the benchmark ran no iterations.
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["cs_self"] = static_cast<double>(ContextSwitches(::getpid()) - self0_) / n;
    state.counters["cs_peer"] = static_cast<double>(ContextSwitches(peer_) - peer0_) / n;
    state.counters["cs_bus"] = static_cast<double>(ContextSwitches(bus_) - bus0_) / n;
  }

 private:
  pid_t peer_, bus_;
  std::uint64_t self0_, peer0_, bus0_;
};

// Reads the "p50_us" counter set while timing. It gives 0 when the counter is absent.
double P50(const benchmark::State& state) {
  const auto it = state.counters.find("p50_us");
  return it == state.counters.end() ? 0 : static_cast<double>(it->second);
}

// Peak resident memory of a process, in MB (VmHWM).
double PeakMb(pid_t pid) {
  // VmHWM is given in kB, so 20480 kB gives 20.0 MB. It returns 0 when the process or the key is
  // gone.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kb = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> kb) return static_cast<double>(kb) / 1024.0;
  }
  return 0;
}

// Messages per flood. Both flood benchmarks run one iteration, so each run sends exactly this
// many.
constexpr int kFloodCount = 100000;
// 1 KiB of payload, as UTF-16 on the bus and as UTF-8 on D-Bus.
const std::u16string kFloodPayload(512, u'f');
const std::string kFloodPayload8(1024, 'f');

// The peer's count arrives as decimal digits in UTF-16, which are narrowed char by char for
// `strtoull`. The store happens before `arrive()`, so a waiter that wakes on `counts` then reads
// the new value.
std::uint32_t CountFlood(void*, const KorritHeader*, const char16_t*, const char16_t*, const char16_t* payload) {
  g_korrit->lastCount.store(std::strtoull(std::string(payload, payload + std::char_traits<char16_t>::length(payload)).c_str(), nullptr, 10));
  g_korrit->counts.arrive();
  return 0;
}

// Reports the percentiles of the time the caller's thread spent in the request call; returns the median.
double CallPercentiles(benchmark::State& state, std::vector<double>& calls) {
  // With no samples it returns 0 and sets no counters.
  if (calls.empty()) return 0;
  std::sort(calls.begin(), calls.end());
  // Index `size/2` is the upper middle for an even count: 4 values give index 2.
  state.counters["call_p50_us"] = calls[calls.size() / 2];
  // For 1000 samples this is index 990. For 50 samples, 49 is both the computed index and
  // `size-1`. The `min` keeps the index in range.
  state.counters["call_p99_us"] = calls[std::min(calls.size() - 1, calls.size() * 99 / 100)];
  return calls[calls.size() / 2];
}

void BM_KorritPublishRoundTrip(benchmark::State& state) {
  // Switch counts go to the Korrit peer and the broker, which lie on this round trip's path.
  const SwitchCount switches(g_korritPeerPid, g_brokerPid);
  // Each "BENCH.PING" is answered by the peer with "BENCH.PONG", which `CountDelivery` counts into
  // `pongs`.
  TimeEach(state, g_korrit->pongs, [](std::uint64_t) {
    Table().publish(g_korrit->handle, &g_korrit->header, u"BENCH.PING", u"bench", kPayload.c_str());
  });
  switches.report(state);
  g_results.korritPublish[state.range(0)] = P50(state);
}
void BM_KorritRequestRoundTrip(benchmark::State& state) {
  const SwitchCount switches(g_korritPeerPid, g_brokerPid);
  // How long the caller's thread spends in the call itself (a GUI thread's cost of an asynchronous request).
  std::vector<double> calls;
  // `calls` times only the `request` call itself. TimeEach's own timing covers the whole trip
  // until the reply is counted.
  TimeEach(state, g_korrit->replies, [&](std::uint64_t) {
    const auto start = Clock::now();
    Table().request(g_korrit->handle, 1, &g_korrit->replies, CountReply, &g_korrit->header, u"BENCH.ASK", u"bench",
                    kPayload.c_str(), 5000);
    calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  });
  switches.report(state);
  g_results.korritRequest[state.range(0)] = P50(state);
  g_results.korritRequestCall[state.range(0)] = CallPercentiles(state, calls);
}
// 100,000 publishes of 1 KiB to a subscriber in another process, as fast as the publisher can; then a marker
// after which the subscriber says how many it got.
void BM_KorritFlood(benchmark::State& state) {
  std::uint64_t received = 0, failed = 0, sent = 0;
  // Starts from the current count, so `waitFor(++counts)` waits for exactly one new
  // "BENCH.FLOOD_COUNT" however many came before.
  std::uint64_t counts = g_korrit->counts.count.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kFloodCount; ++i) {
      // Any nonzero return from `publish` counts as a failed send.
      failed += Table().publish(g_korrit->handle, &g_korrit->header, u"BENCH.FLOOD", u"bench", kFloodPayload.c_str()) != 0;
    }
    sent += kFloodCount;
    // The marker makes the peer report how many flood messages it received since the last marker
    // and reset its count.
    Table().publish(g_korrit->handle, &g_korrit->header, u"BENCH.FLOOD_END", u"bench", u"");
    g_korrit->counts.waitFor(++counts);
    received += g_korrit->lastCount.load();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.counters["received"] = static_cast<double>(received);
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["broker_peak_MB"] = PeakMb(g_brokerPid);
  // The share of sent messages that arrived. It is 0 if nothing was sent.
  g_results.korritFloodShare = sent ? static_cast<double>(received) / static_cast<double>(sent) : 0;
  g_results.brokerPeakMb = PeakMb(g_brokerPid);
  // The rate spans from before the first publish until the count came back, so it includes
  // draining the backlog.
  g_results.korritFloodRate = PerSecond(received, start);
}
void BM_KorritThroughput(benchmark::State& state) {
  // Baseline of "BENCH.DONE" arrivals. Each batch of `kBatch` events brings exactly one more DONE
  // from the peer.
  std::uint64_t batches = g_korrit->done.count.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Table().publish(g_korrit->handle, &g_korrit->header, u"BENCH.EVENT", u"bench", kPayload.c_str());
    }
    g_korrit->done.waitFor(++batches);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
  // Counts every event sent, over the whole loop including waits for DONE.
  g_results.korritRate = PerSecond(state.iterations() * kBatch, start);
}


// ---- D-Bus ----
constexpr const char* kInterface = "org.lumeris.Bench";
constexpr const char* kPath = "/org/lumeris/Bench";

// Opens a private connection and registers it with the daemon. Any failure ends the process with
// exit code 2.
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

// Sends a signal with one string argument. It is only queued here, and flushing or dispatching
// sends it out.
void Signal(DBusConnection* c, const char* member, const std::string& payload) {
  DBusMessage* m = dbus_message_new_signal(kPath, kInterface, member);
  const char* text = payload.c_str();
  dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  dbus_connection_send(c, m, nullptr);
  dbus_message_unref(m);
}

// Handles the peer side of every D-Bus benchmark, mirroring PeerOnMessage. Unknown messages are
// left unhandled for other filters.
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
  } else if (dbus_message_is_signal(m, kInterface, "Flood")) {
    ++g_flooded;
  } else if (dbus_message_is_signal(m, kInterface, "FloodEnd")) {
    Signal(c, "FloodCount", std::to_string(std::exchange(g_flooded, 0)));
  } else {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  // Flushing after each handled message sends the answer at once instead of at the next loop turn.
  dbus_connection_flush(c);
  return DBUS_HANDLER_RESULT_HANDLED;
}

// Runs in the child started with "--peer dbus ADDRESS". The well-known name lets
// BM_DBusMethodRoundTrip address its call. The match rules make the daemon route the four
// broadcast signals to this connection.
int DBusPeer(const std::string& address) {
  DBusConnection* c = Connect(address);
  DBusError error;
  dbus_error_init(&error);
  dbus_bus_request_name(c, "org.lumeris.BenchPeer", 0, &error);
  dbus_bus_add_match(c, "type='signal',interface='org.lumeris.Bench',member='Ping'", nullptr);
  dbus_bus_add_match(c, "type='signal',interface='org.lumeris.Bench',member='Event'", nullptr);
  dbus_bus_add_match(c, "type='signal',interface='org.lumeris.Bench',member='Flood'", nullptr);
  dbus_bus_add_match(c, "type='signal',interface='org.lumeris.Bench',member='FloodEnd'", nullptr);
  dbus_connection_add_filter(c, PeerFilter, nullptr, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  // Blocks on the connection, dispatching to PeerFilter until the connection is lost.
  while (dbus_connection_read_write_dispatch(c, -1)) {
  }
  return 0;
}

// `lastCount` is a plain integer because BenchFilter runs only inside DispatchUntil, on the
// benchmark thread that reads it.
struct DBusSide {
  DBusConnection* c = nullptr;
  Arrivals pongs, done, counts;
  std::uint64_t lastCount = 0;
};
DBusSide* g_dbus = nullptr;

// Counts the peer's answers into the Arrivals that DispatchUntil waits on.
DBusHandlerResult BenchFilter(DBusConnection*, DBusMessage* m, void*) {
  if (dbus_message_is_signal(m, kInterface, "Pong")) {
    g_dbus->pongs.arrive();
  } else if (dbus_message_is_signal(m, kInterface, "Done")) {
    g_dbus->done.arrive();
  } else if (dbus_message_is_signal(m, kInterface, "FloodCount")) {
    const char* text = "0";
    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    // Uses "0" when the argument cannot be read.
    g_dbus->lastCount = std::strtoull(text, nullptr, 10);
    g_dbus->counts.arrive();
  } else {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

// The D-Bus side runs its connection on the benchmark thread: each wait dispatches until the count is reached.
void DispatchUntil(Arrivals& a, std::uint64_t n) {
  while (a.count.load() < n) dbus_connection_read_write_dispatch(g_dbus->c, -1);
}

// Times each trip by hand, because the answer only arrives while this thread dispatches, not
// through a TimeEach wait.
void BM_DBusSignalRoundTrip(benchmark::State& state) {
  const SwitchCount switches(g_dbusPeerPid, g_daemonPid);
  std::vector<double> micros;
  // Baseline so that `++n` waits for exactly this iteration's Pong.
  std::uint64_t n = g_dbus->pongs.count.load();
  for (auto _ : state) {
    const auto start = Clock::now();
    Signal(g_dbus->c, "Ping", kPayload8);
    DispatchUntil(g_dbus->pongs, ++n);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
  switches.report(state);
  g_results.dbusSignal[state.range(0)] = P50(state);
}
// Each call sends "Ask" to the peer's well-known name and waits for its method return; the reply's
// content is discarded.
void BM_DBusMethodRoundTrip(benchmark::State& state) {
  const SwitchCount switches(g_dbusPeerPid, g_daemonPid);
  std::vector<double> micros, calls;
  for (auto _ : state) {
    const auto start = Clock::now();
    DBusMessage* m = dbus_message_new_method_call("org.lumeris.BenchPeer", kPath, kInterface, "Ask");
    const char* text = kPayload8.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    // What dbus_connection_send_with_reply_and_block does, with the asynchronous call timed on its own.
    DBusPendingCall* pending = nullptr;
    const auto callStart = Clock::now();
    // The timeout is in milliseconds, 5000 here, matching the Korrit request.
    dbus_connection_send_with_reply(g_dbus->c, m, &pending, 5000);
    calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - callStart).count());
    dbus_message_unref(m);
    if (pending != nullptr) {
      dbus_pending_call_block(pending);
      if (DBusMessage* reply = dbus_pending_call_steal_reply(pending)) dbus_message_unref(reply);
      dbus_pending_call_unref(pending);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
  switches.report(state);
  g_results.dbusRequest[state.range(0)] = P50(state);
  g_results.dbusRequestCall[state.range(0)] = CallPercentiles(state, calls);
}
// Sends `kBatch` Event signals, then dispatches until the peer's next Done.
void BM_DBusThroughput(benchmark::State& state) {
  std::uint64_t batches = g_dbus->done.count.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) Signal(g_dbus->c, "Event", kPayload8);
    DispatchUntil(g_dbus->done, ++batches);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
  g_results.dbusRate = PerSecond(state.iterations() * kBatch, start);
}
// The D-Bus counterpart of BM_KorritFlood. The count comes back as a FloodCount signal.
void BM_DBusFlood(benchmark::State& state) {
  std::uint64_t received = 0, sent = 0;
  std::uint64_t counts = g_dbus->counts.count.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kFloodCount; ++i) Signal(g_dbus->c, "Flood", kFloodPayload8);
    sent += kFloodCount;
    Signal(g_dbus->c, "FloodEnd", "");
    DispatchUntil(g_dbus->counts, ++counts);
    // Reads `lastCount` after dispatching, which is where BenchFilter set it on this thread.
    received += g_dbus->lastCount;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.counters["received"] = static_cast<double>(received);
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["daemon_peak_MB"] = PeakMb(g_daemonPid);
  g_results.dbusFloodShare = sent ? static_cast<double>(received) / static_cast<double>(sent) : 0;
  g_results.daemonPeakMb = PeakMb(g_daemonPid);
  g_results.dbusFloodRate = PerSecond(received, start);
}

// Gives 0 when the divisor is not positive.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// A true median: an even count averages the middle two, so {1,2,3,4} gives 2.5. This differs from
// the upper middle used by CallPercentiles.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Medians over the rounds of both sides' p50 and of the rounds' ratios.
struct Paired {
  double korrit = 0, dbus = 0, ratio = 0;
};
// Uses only rounds present in both maps. The ratio is the median of the per-round ratios, not the
// ratio of the two medians.
Paired Pair(const std::map<std::int64_t, double>& korrit, const std::map<std::int64_t, double>& dbus) {
  std::vector<double> k, d, ratios;
  for (const auto& [round, value] : korrit) {
    const auto other = dbus.find(round);
    if (other == dbus.end()) continue;
    k.push_back(value);
    d.push_back(other->second);
    ratios.push_back(Ratio(value, other->second));
  }
  return {Median(k), Median(d), Median(ratios)};
}

void PrintRatios() {
  const Results& r = g_results;
  const Paired request = Pair(r.korritRequest, r.dbusRequest), publish = Pair(r.korritPublish, r.dbusSignal);
  // The number of rounds shown is the size of the Korrit request map, one entry per round that
  // ran.
  std::printf("\nKorrit beside D-Bus (this run; round trips: medians over %zu interleaved rounds, of the rounds' ratios)\n",
              r.korritRequest.size());
  std::printf("                                                Korrit      D-Bus   ratio   goal\n");
  std::printf("request round trip, p50 us              %10.1f %10.1f  %5.2fx  <= 1.0x\n", request.korrit, request.dbus,
              request.ratio);
  const Paired call = Pair(r.korritRequestCall, r.dbusRequestCall);
  std::printf("  of it in the (asynchronous) call, us  %10.1f %10.1f  %5.2fx\n", call.korrit, call.dbus, call.ratio);
  // The latencies are halved, but the ratio of halves equals the ratio of the round trips, so
  // `publish.ratio` is printed unhalved.
  std::printf("one-way latency (half a publish round trip), us %5.1f %10.1f  %5.2fx  <= 1.0x\n", publish.korrit / 2,
              publish.dbus / 2, publish.ratio);
  std::printf("throughput, messages/s                  %10.0f %10.0f  %5.2fx  >= 1.0x\n", r.korritRate, r.dbusRate,
              Ratio(r.korritRate, r.dbusRate));
  std::printf("flood of 1 KiB, messages/s received     %10.0f %10.0f  %5.2fx\n", r.korritFloodRate,
              r.dbusFloodRate, Ratio(r.korritFloodRate, r.dbusFloodRate));
  std::printf("flood, share received                   %9.1f%% %9.1f%%          100%%\n", 100 * r.korritFloodShare,
              100 * r.dbusFloodShare);
  std::printf("peak memory of broker / daemon, MB      %10.1f %10.1f\n", r.brokerPeakMb, r.daemonPeakMb);
}

// Reads one line of a child's output through a pipe.
pid_t SpawnAndWaitReady(std::vector<std::string> argv) {
  // Points the child's stdout at a pipe. The parent closes its write end, so the read returns on
  // the child's first output, here "ready\n", or on end of file if the child exits first.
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

constexpr char kHelp[] =
    "usage: korrit_ipc_benchmark [--rounds=N] [benchmark options]\n"
    "Measures the bus between two processes through the broker beside D-Bus on the same machine: publish to\n"
    "delivery and request to reply (median and 99th percentile in microseconds, p50_us and p99_us), messages\n"
    "per second, and a flood of 100,000 publishes of 1 KiB (what arrived, and the peak memory of the broker\n"
    "and of the D-Bus daemon), each beside a D-Bus signal or method call of the same payload; then a table\n"
    "of ratios. The round trips run in N interleaved rounds (default 5), Korrit and D-Bus in turn; the table\n"
    "gives the medians over the rounds and of the rounds' ratios.\n"
    "It starts, in a private folder under the temporary folder ($TMPDIR, else /tmp) that is removed at the end:\n"
    "the broker korrit-broker from beside this program (KORRIT_RUNTIME_DIR is set to that folder), a private\n"
    "/usr/bin/dbus-daemon, and two peers (this program again with --peer). Nothing else is read or written.\n"
    "Exit code 0, 1 when a process cannot be started, 2 on bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  // Peer mode: the benchmark starts this same program as its own peers.
  if (argc >= 2 && std::string(argv[1]) == "--peer") {
    if (argc == 3 && std::string(argv[2]) == "korrit") return KorritPeer();
    if (argc == 4 && std::string(argv[2]) == "dbus") return DBusPeer(argv[3]);
    std::fputs("usage: korrit_ipc_benchmark --peer korrit | --peer dbus ADDRESS (the benchmark starts its peers)\n",
               stderr);
    return 2;
  }
  int rounds = 5;
  // Each "--rounds=N" is taken out of `argv` by shifting the rest left, and `i` is stepped back to
  // recheck the shifted slot. The benchmark library then never sees it. A non-number gives 0 from
  // `atoi` and is rejected.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) != 0) continue;
    rounds = std::atoi(argv[i] + 9);
    if (rounds < 1) {
      std::fputs("--rounds takes a number of 1 or more\n", stderr);
      return 2;
    }
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
    --i;
  }
  if (!plat::testing::InitializeBenchmarks(&argc, argv, kHelp)) return 2;
  // `mkdtemp` replaces the trailing XXXXXX in place, so `dir` holds the created folder's name
  // afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "korrit-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a folder like %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  // The broker's folder inside the run's folder. The environment changes below are inherited by
  // the peers spawned later.
  const std::string folder = dir + "/korrit";
  ::mkdir(folder.c_str(), 0700);
  ::setenv("KORRIT_RUNTIME_DIR", dir.c_str(), 1);
  ::unsetenv("KORRIT_NO_BROKER");
  const std::string brokerPath = std::filesystem::path(Self()).parent_path() / "korrit-broker";
  const pid_t broker = Spawn({brokerPath, "--folder", folder, "--idle-exit", "0"});
  g_brokerPid = broker;
  if (broker < 0) {
    std::fprintf(stderr, "cannot start %s\n", brokerPath.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  // Polls up to 500 times, 2 ms apart, about one second, for the broker's socket. It goes on even
  // if the socket has not appeared.
  for (int i = 0; i < 500 && !std::filesystem::exists(folder + "/bus.sock"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // A private D-Bus daemon on a socket of this run.
  const std::string dbusAddress = "unix:path=" + dir + "/dbus.sock";
  const std::string config = dir + "/dbus.conf";
  // A session-type configuration listening only on this run's socket, with EXTERNAL auth and a
  // policy that allows sending to, owning and eavesdropping on any name.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>" + dbusAddress + "</listen>"
                           "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // "--nofork" keeps the daemon as this direct child, so its pid serves Stop, PeakMb and
  // ContextSwitches.
  const pid_t daemon = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"});
  g_daemonPid = daemon;
  if (daemon < 0) {
    std::fprintf(stderr, "cannot start /usr/bin/dbus-daemon (Debian package dbus-daemon)\n");
    Stop(broker);
    std::filesystem::remove_all(dir);
    return 1;
  }
  for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/dbus.sock"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // The peers are started only after both sockets exist, and each is waited for until it prints
  // "ready".
  const pid_t korritPeer = SpawnAndWaitReady({Self(), "--peer", "korrit"});
  const pid_t dbusPeer = SpawnAndWaitReady({Self(), "--peer", "dbus", dbusAddress});
  g_korritPeerPid = korritPeer;
  g_dbusPeerPid = dbusPeer;

  KorritSide korrit;
  g_korrit = &korrit;
  Table().open(&korrit.handle);
  // `pongs` and `done` are counted through `CountDelivery` with their Arrivals as context.
  // FLOOD_COUNT goes through `g_korrit`.
  Table().subscribe(korrit.handle, &korrit.pongs, CountDelivery, u"BENCH.PONG");
  Table().subscribe(korrit.handle, &korrit.done, CountDelivery, u"BENCH.DONE");
  Table().subscribe(korrit.handle, nullptr, CountFlood, u"BENCH.FLOOD_COUNT");
  DBusSide dbus;
  g_dbus = &dbus;
  dbus.c = Connect(dbusAddress);
  // Without these match rules the daemon would not route the peer's signals to this connection.
  dbus_bus_add_match(dbus.c, "type='signal',interface='org.lumeris.Bench',member='Pong'", nullptr);
  dbus_bus_add_match(dbus.c, "type='signal',interface='org.lumeris.Bench',member='Done'", nullptr);
  dbus_bus_add_match(dbus.c, "type='signal',interface='org.lumeris.Bench',member='FloodCount'", nullptr);
  dbus_connection_add_filter(dbus.c, BenchFilter, nullptr, nullptr);

  // Each round registers the four round trips in order, so Korrit and D-Bus alternate under the
  // same load. `Arg(round)` becomes `state.range(0)`, the key in Results.
  for (int round = 1; round <= rounds; ++round) {
    using Function = void (*)(benchmark::State&);
    for (const auto& [name, function] : {std::pair<const char*, Function>{"BM_KorritPublishRoundTrip", BM_KorritPublishRoundTrip},
                                         std::pair<const char*, Function>{"BM_DBusSignalRoundTrip", BM_DBusSignalRoundTrip},
                                         std::pair<const char*, Function>{"BM_KorritRequestRoundTrip", BM_KorritRequestRoundTrip},
                                         std::pair<const char*, Function>{"BM_DBusMethodRoundTrip", BM_DBusMethodRoundTrip}}) {
      benchmark::RegisterBenchmark(name, function)->Arg(round)->ArgName("round")->UseRealTime();
    }
  }
  // These function-scope registrations happen when reached, after the rounds, so these benchmarks
  // run after the round trips.
  BENCHMARK(BM_KorritThroughput)->UseRealTime();
  BENCHMARK(BM_DBusThroughput)->UseRealTime();
  // One iteration, so each flood run sends exactly `kFloodCount` messages.
  BENCHMARK(BM_KorritFlood)->UseRealTime()->Iterations(1);
  BENCHMARK(BM_DBusFlood)->UseRealTime()->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Printed after every benchmark has run, from whatever Results hold.
  PrintRatios();

  Table().release(korrit.handle);
  dbus_connection_close(dbus.c);
  dbus_connection_unref(dbus.c);
  // The peers are stopped before the daemon and broker they are connected to.
  for (pid_t pid : {korritPeer, dbusPeer, daemon, broker}) Stop(pid);
  std::error_code ec;
  // The error_code overload keeps a failure to remove the folder from throwing at exit.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
