// Latency and throughput of the in-process bus beside a bare mutex + condition-variable queue hand-off of
// the same payload, so the ratio shows what the bus adds. Run by hand:
//   build/default/outside/korrit/korrit_benchmark
// Latency benchmarks report the median and 99th percentile per message as p50_us and p99_us.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "korrit/Korrit.h"
#include "korrit/testing/KorritTesting.h"
#include "platform/testing/BenchmarkProgram.h"

namespace {

using namespace korrit::bench;
using korrit::HeaderTemplate;
using korrit::testing::Table;

struct Replier {
  void* handle = nullptr;
};

// Subscribed to "BENCH.ASK" with a Replier as context. It publishes the request's payload back as
// "BENCH.ASK_REPLY" on the replier's handle, with `replyToId` copied from the request's
// `requestId`, and returns what `publish` returns.
std::uint32_t AnswerRequest(void* context, const KorritHeader* h, const char16_t*, const char16_t*,
                            const char16_t* payload) {
  KorritHeader reply = HeaderTemplate();
  reply.flags = 1;
  reply.replyToId = h->requestId;
  return Table().publish(static_cast<Replier*>(context)->handle, &reply, u"BENCH.ASK_REPLY", u"bench", payload);
}

// A minimal queue with one consumer thread: what a hand-off costs without a bus.
class HandOff {
 public:
  // The thread is started from the initializer list, but members are built in declaration order,
  // so `consume_`, `mutex_`, `cv_`, `queue_` and `stop_` already exist when `run()` starts.
  // `thread_` must stay the last member.
  explicit HandOff(std::function<void(const std::u16string&)> consume)
      : consume_(std::move(consume)), thread_([this] { run(); }) {}
  // `stop_` is set under the lock so that the consumer cannot check its predicate and then miss
  // the wake-up. Since `run()` returns only once the queue is empty, items still queued are
  // consumed before `join()` returns.
  ~HandOff() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  // The payload is copied into the queue. The notify comes after the lock is released, so the
  // woken consumer does not block at once on the mutex.
  void push(const std::u16string& payload) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(payload);
    }
    cv_.notify_one();
  }

 private:
  // Holds the mutex except while consuming. After `stop_` is set it keeps taking items until the
  // queue is empty, and only then returns.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::u16string item = std::move(queue_.front());
      queue_.pop_front();
      // Releasing the lock around `consume_` lets `push` keep queueing while an item is processed.
      // A consumer that pushes into another HandOff never holds two locks.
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

// Sends batches of `kBatch` and waits for each batch to arrive; reports the items processed.
template <class Send>
void Batches(benchmark::State& state, Arrivals& arrivals, Send send) {
  // `n` is the running total across iterations, not a per-batch count. For example, the third
  // iteration waits for `3 * kBatch` arrivals in all.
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
  // Opens two handles and subscribes the second to "BENCH.EVENT", with `arrivals` as the context
  // that `CountDelivery` receives.
  EventBus() {
    Table().open(&publisher_);
    Table().open(&subscriber_);
    id_ = Table().subscribe(subscriber_, &arrivals, korrit::bench::CountDelivery, u"BENCH.EVENT");
  }
  // Undoes the constructor in reverse: the subscription is removed before its handle is released.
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
  // One header, built once, is reused for every publish.
  const KorritHeader header_ = HeaderTemplate();
};

// What the plain queue's consumer does with a payload: count its arrival.
auto CountArrival(Arrivals& arrivals) {
  // Captures `arrivals` by reference, so it must outlive the HandOff that calls this. In the
  // benchmarks below it is declared before the queue, so it is destroyed after the queue's thread
  // has been joined.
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
  // Two handles in one process: `requester` sends "BENCH.ASK" and `replier` answers it through
  // `AnswerRequest`.
  void* requester = nullptr;
  Replier replier;
  Table().open(&requester);
  Table().open(&replier.handle);
  const std::uint32_t id = Table().subscribe(replier.handle, &replier, AnswerRequest, u"BENCH.ASK");
  Arrivals replies;
  const KorritHeader h = HeaderTemplate();
  TimeEach(state, replies, [&](std::uint64_t n) {
    // Passes TimeEach's iteration number `n` as the second argument. Each reply reaches
    // `CountReply` with `&replies` as context.
    Table().request(requester, n, &replies, korrit::bench::CountReply, &h, u"BENCH.ASK", u"bench", kPayload.c_str(), 5000);
  });
  // Teardown is the reverse of setup: unsubscribe, then release the replier, then the requester.
  Table().unsubscribe(replier.handle, id);
  Table().release(replier.handle);
  Table().release(requester);
}
BENCHMARK(BM_BusRequestReply)->UseRealTime();

// A round trip through two consumer threads: `forth`'s consumer pushes into `back`, whose consumer
// counts the reply.
void BM_QueueRoundTrip(benchmark::State& state) {
  Arrivals replies;
  // `back` is declared before `forth`, so `forth` is destroyed and joined first, while `back` can
  // still accept its last pushes.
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

constexpr char kHelp[] =
    "usage: korrit_benchmark [benchmark options]\n"
    "Measures the bus inside one process (publish to delivery, request to reply, messages per second) beside a\n"
    "plain mutex and condition-variable queue hand-off of the same payload; latency rows give the median and\n"
    "99th percentile per message (p50_us, p99_us). Unless KORRIT_NO_BROKER=1 is set, the bus connects to the\n"
    "user's broker as every client does, starting one when none runs (in $KORRIT_RUNTIME_DIR/korrit, else\n"
    "$XDG_RUNTIME_DIR/korrit, else <root>/run/korrit-<uid> under the machine root, LUMERIS_ROOT).\n"
    "Exit code 0, 2 on bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  // Returns 2 when the arguments are rejected, as kHelp states.
  if (!plat::testing::InitializeBenchmarks(&argc, argv, kHelp)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
