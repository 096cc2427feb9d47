// Latency and throughput of the in-process bus beside a bare mutex + condition-variable queue hand-off of
// the same payload, so the ratio shows what the bus adds. Run by hand:
//   build/default/outside/korrit/korrit_benchmark
// Latency benchmarks report the median and 99th percentile per message as p50_us and p99_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korrit/Korrit.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::u16string kPayload =
    u"{\"windowId\":\"6f1d2c3e-8a4b-4c5d-9e6f-7a8b9c0d1e2f\",\"url\":\"https://resources/index.html\","
    u"\"height\":600,\"width\":800,\"center\":true,\"title\":\"Lumeris\"}";

const KorritFunctions& Table() { return *CreateObject(KORRIT_INTERFACE_VERSION); }

KorritHeader Template() {
  KorritHeader h{};
  h.version = 1;
  h.format = 2;
  h.attributeKind = 11;
  h.attributeSize = 8;
  return h;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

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

std::uint32_t OnDelivery(void* context, const KorritHeader*, const char16_t*, const char16_t*, const char16_t* payload) {
  benchmark::DoNotOptimize(payload);
  static_cast<Arrivals*>(context)->arrive();
  return 0;
}

std::uint32_t OnReply(void* context, std::uint64_t, const KorritHeader*, const char16_t*, const char16_t*,
                      const char16_t*, std::uint32_t) {
  static_cast<Arrivals*>(context)->arrive();
  return 0;
}

struct Replier {
  void* handle = nullptr;
};

std::uint32_t AnswerRequest(void* context, const KorritHeader* h, const char16_t*, const char16_t*,
                            const char16_t* payload) {
  KorritHeader reply = Template();
  reply.flags = 1;
  reply.replyToId = h->requestId;
  return Table().publish(static_cast<Replier*>(context)->handle, &reply, u"BENCH.ASK_REPLY", u"bench", payload);
}

// A minimal queue with one consumer thread: what a hand-off costs without a bus.
class HandOff {
 public:
  explicit HandOff(std::function<void(const std::u16string&)> consume)
      : consume_(std::move(consume)), thread_([this] { run(); }) {}
  ~HandOff() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void push(const std::u16string& payload) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(payload);
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::u16string item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      consume_(item);
      lock.lock();
    }
  }
  std::function<void(const std::u16string&)> consume_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::u16string> queue_;
  bool stop_ = false;
  std::thread thread_;
};

void BM_BusPublishToDelivery(benchmark::State& state) {
  void *publisher = nullptr, *subscriber = nullptr;
  Table().open(&publisher);
  Table().open(&subscriber);
  Arrivals arrivals;
  const std::uint32_t id = Table().subscribe(subscriber, &arrivals, OnDelivery, u"BENCH.EVENT");
  const KorritHeader h = Template();
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Table().publish(publisher, &h, u"BENCH.EVENT", u"bench", kPayload.c_str());
    arrivals.waitFor(++n);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
  Table().unsubscribe(subscriber, id);
  Table().release(subscriber);
  Table().release(publisher);
}
BENCHMARK(BM_BusPublishToDelivery)->UseRealTime();

void BM_QueuePublishToDelivery(benchmark::State& state) {
  Arrivals arrivals;
  HandOff queue([&](const std::u16string& p) {
    benchmark::DoNotOptimize(p.data());
    arrivals.arrive();
  });
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    queue.push(kPayload);
    arrivals.waitFor(++n);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_QueuePublishToDelivery)->UseRealTime();

void BM_BusRequestReply(benchmark::State& state) {
  void* requester = nullptr;
  Replier replier;
  Table().open(&requester);
  Table().open(&replier.handle);
  const std::uint32_t id = Table().subscribe(replier.handle, &replier, AnswerRequest, u"BENCH.ASK");
  Arrivals replies;
  const KorritHeader h = Template();
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Table().request(requester, n, &replies, OnReply, &h, u"BENCH.ASK", u"bench", kPayload.c_str(), 5000);
    replies.waitFor(++n);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
  Table().unsubscribe(replier.handle, id);
  Table().release(replier.handle);
  Table().release(requester);
}
BENCHMARK(BM_BusRequestReply)->UseRealTime();

void BM_QueueRoundTrip(benchmark::State& state) {
  Arrivals replies;
  HandOff back([&](const std::u16string& p) {
    benchmark::DoNotOptimize(p.data());
    replies.arrive();
  });
  HandOff forth([&](const std::u16string& p) { back.push(p); });
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    forth.push(kPayload);
    replies.waitFor(++n);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_QueueRoundTrip)->UseRealTime();

constexpr int kBatch = 1000;

void BM_BusThroughput(benchmark::State& state) {
  void *publisher = nullptr, *subscriber = nullptr;
  Table().open(&publisher);
  Table().open(&subscriber);
  Arrivals arrivals;
  const std::uint32_t id = Table().subscribe(subscriber, &arrivals, OnDelivery, u"BENCH.EVENT");
  const KorritHeader h = Template();
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) Table().publish(publisher, &h, u"BENCH.EVENT", u"bench", kPayload.c_str());
    n += kBatch;
    arrivals.waitFor(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  Table().unsubscribe(subscriber, id);
  Table().release(subscriber);
  Table().release(publisher);
}
BENCHMARK(BM_BusThroughput)->UseRealTime();

void BM_QueueThroughput(benchmark::State& state) {
  Arrivals arrivals;
  HandOff queue([&](const std::u16string& p) {
    benchmark::DoNotOptimize(p.data());
    arrivals.arrive();
  });
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.push(kPayload);
    n += kBatch;
    arrivals.waitFor(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_QueueThroughput)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
