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
#include "korrit/testing/KorritTesting.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::u16string kPayload =
    u"{\"windowId\":\"6f1d2c3e-8a4b-4c5d-9e6f-7a8b9c0d1e2f\",\"url\":\"https://resources/index.html\","
    u"\"height\":600,\"width\":800,\"center\":true,\"title\":\"Lumeris\"}";

using korrit::testing::Table;
using korrit::testing::Template;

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

// Times each iteration from `send` to the arrival it causes and reports the percentiles.
template <class Send>
void TimeEach(benchmark::State& state, Arrivals& arrivals, Send send) {
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    send(n);
    arrivals.waitFor(++n);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
}

constexpr int kBatch = 1000;

// Sends batches of `kBatch` and waits for each batch to arrive; reports the items processed.
template <class Send>
void Batches(benchmark::State& state, Arrivals& arrivals, Send send) {
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) send();
    n += kBatch;
    arrivals.waitFor(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

// A publisher and a subscriber that counts the deliveries of "BENCH.EVENT".
class EventBus {
 public:
  EventBus() {
    Table().open(&publisher_);
    Table().open(&subscriber_);
    id_ = Table().subscribe(subscriber_, &arrivals, OnDelivery, u"BENCH.EVENT");
  }
  ~EventBus() {
    Table().unsubscribe(subscriber_, id_);
    Table().release(subscriber_);
    Table().release(publisher_);
  }
  void publish() { Table().publish(publisher_, &header_, u"BENCH.EVENT", u"bench", kPayload.c_str()); }

  Arrivals arrivals;

 private:
  void *publisher_ = nullptr, *subscriber_ = nullptr;
  std::uint32_t id_ = 0;
  const KorritHeader header_ = Template();
};

// What the plain queue's consumer does with a payload: count its arrival.
auto CountArrival(Arrivals& arrivals) {
  return [&arrivals](const std::u16string& p) {
    benchmark::DoNotOptimize(p.data());
    arrivals.arrive();
  };
}

void BM_BusPublishToDelivery(benchmark::State& state) {
  EventBus bus;
  TimeEach(state, bus.arrivals, [&](std::uint64_t) { bus.publish(); });
}
BENCHMARK(BM_BusPublishToDelivery)->UseRealTime();

void BM_QueuePublishToDelivery(benchmark::State& state) {
  Arrivals arrivals;
  HandOff queue(CountArrival(arrivals));
  TimeEach(state, arrivals, [&](std::uint64_t) { queue.push(kPayload); });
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
  TimeEach(state, replies, [&](std::uint64_t n) {
    Table().request(requester, n, &replies, OnReply, &h, u"BENCH.ASK", u"bench", kPayload.c_str(), 5000);
  });
  Table().unsubscribe(replier.handle, id);
  Table().release(replier.handle);
  Table().release(requester);
}
BENCHMARK(BM_BusRequestReply)->UseRealTime();

void BM_QueueRoundTrip(benchmark::State& state) {
  Arrivals replies;
  HandOff back(CountArrival(replies));
  HandOff forth([&](const std::u16string& p) { back.push(p); });
  TimeEach(state, replies, [&](std::uint64_t) { forth.push(kPayload); });
}
BENCHMARK(BM_QueueRoundTrip)->UseRealTime();

void BM_BusThroughput(benchmark::State& state) {
  EventBus bus;
  Batches(state, bus.arrivals, [&] { bus.publish(); });
}
BENCHMARK(BM_BusThroughput)->UseRealTime();

void BM_QueueThroughput(benchmark::State& state) {
  Arrivals arrivals;
  HandOff queue(CountArrival(arrivals));
  Batches(state, arrivals, [&] { queue.push(kPayload); });
}
BENCHMARK(BM_QueueThroughput)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
