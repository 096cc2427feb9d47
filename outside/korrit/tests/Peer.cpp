// A bus peer in a process of its own, for the cross-process tests:
//   korrit_test_peer respond NAME PAYLOAD [MARK]
//                                           answers every request of NAME (and of MARK) with PAYLOAD
//   korrit_test_peer hold NAME              takes requests of NAME and never answers
//   korrit_test_peer forge ID               answers request ID and guessed ones (top bit and 1..2000) that it
//                                           was never asked, then publishes FORGED.DONE
//   korrit_test_peer flood NAME COUNT CHARS publishes COUNT messages of CHARS characters without looking at
//                                           the results, releases its connection at once and prints "done"
//   korrit_test_peer count NAME COUNT [MS]  takes messages of NAME until COUNT arrived or none came for MS
//                                           (default 20000), then prints "got N in-order N max-gap-ms N" and ends
// Prints "ready" once subscribed (or, forging, "done" once all is sent) and "request" for each request taken;
// runs until killed.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "korrit/Korrit.h"
#include "korrit/testing/KorritTesting.h"

namespace {

using korrit::HeaderTemplate;
using korrit::testing::Table;

void* g_handle = nullptr;
std::u16string g_payload;
bool g_answer = false;

std::u16string Wide(const char* s) { return std::u16string(s, s + std::strlen(s)); }

std::uint32_t OnRequest(void*, const KorritHeader* h, const char16_t* name, const char16_t*, const char16_t*) {
  if ((h->flags & 2u) == 0) return 0;
  std::printf("request\n");
  std::fflush(stdout);
  if (!g_answer) return 0;
  KorritHeader reply = HeaderTemplate();
  reply.flags = 1u | (1u << 4);
  reply.replyToId = h->requestId;
  std::memcpy(reply.targetAddress, h->originAddress, sizeof reply.targetAddress);
  std::memcpy(reply.targetExtra, h->originExtra, sizeof reply.targetExtra);
  const std::u16string replyName = std::u16string(name) + u"_REPLY";
  return Table().publish(g_handle, &reply, replyName.c_str(), u"peer", g_payload.c_str());
}

}  // namespace

int Forge(std::uint64_t id) {
  auto answer = [](std::uint64_t replyTo) {
    KorritHeader reply = HeaderTemplate();
    reply.flags = 1u | (1u << 4);
    reply.replyToId = replyTo;
    return Table().publish(g_handle, &reply, u"FORGED_REPLY", u"forger", u"forged");
  };
  answer(id);
  for (std::uint64_t guess = 1; guess <= 2000; ++guess) answer((1ull << 63) | guess);
  const KorritHeader done = HeaderTemplate();
  Table().publish(g_handle, &done, u"FORGED.DONE", u"forger", u"");
  std::printf("done\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int Flood(const std::u16string& name, unsigned long count, std::size_t chars) {
  if (Table().open(&g_handle) != 0) return 2;
  const KorritHeader h = HeaderTemplate();
  const std::u16string payload(chars, u'f');
  for (unsigned long i = 0; i < count; ++i) Table().publish(g_handle, &h, name.c_str(), u"flood", payload.c_str());
  Table().release(g_handle);
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}

// What a counting subscriber saw: the publishers' sequence numbers (one publisher) and the longest pause.
struct Counted {
  std::mutex mutex;
  std::condition_variable cv;
  unsigned long got = 0, inOrder = 0;
  std::uint64_t lastSequence = 0;
  std::chrono::steady_clock::time_point last{};
  long long maxGapMs = 0;
} g_counted;

std::uint32_t OnCounted(void*, const KorritHeader* h, const char16_t*, const char16_t*, const char16_t*) {
  std::uint64_t sequence = 0;
  std::memcpy(&sequence, h->originExtra, 8);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(g_counted.mutex);
  if (g_counted.got > 0) {
    g_counted.maxGapMs = std::max<long long>(
        g_counted.maxGapMs, std::chrono::duration_cast<std::chrono::milliseconds>(now - g_counted.last).count());
  }
  if (sequence == g_counted.lastSequence + 1) ++g_counted.inOrder;
  g_counted.lastSequence = sequence;
  g_counted.last = now;
  ++g_counted.got;
  g_counted.cv.notify_all();
  return 0;
}

int Count(const std::u16string& name, unsigned long count, long long idleMs) {
  if (Table().open(&g_handle) != 0) return 2;
  if (Table().subscribe(g_handle, nullptr, OnCounted, name.c_str()) == 0) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  {
    std::unique_lock<std::mutex> lock(g_counted.mutex);
    unsigned long seen = ~0ul;
    while (g_counted.got < count && seen != g_counted.got) {
      seen = g_counted.got;
      g_counted.cv.wait_for(lock, std::chrono::milliseconds(idleMs), [&] { return g_counted.got != seen; });
    }
    std::printf("got %lu in-order %lu max-gap-ms %lld\n", g_counted.got, g_counted.inOrder, g_counted.maxGapMs);
    std::fflush(stdout);
  }
  Table().release(g_handle);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 8;
  const std::string mode = argv[1];
  if (mode == "flood" && argc == 5) {
    return Flood(Wide(argv[2]), std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
  }
  if (mode == "count" && argc >= 4) {
    return Count(Wide(argv[2]), std::strtoul(argv[3], nullptr, 10), argc > 4 ? std::atoll(argv[4]) : 20000);
  }
  if (mode == "forge") {
    if (Table().open(&g_handle) != 0) return 2;
    return Forge(std::strtoull(argv[2], nullptr, 10));
  }
  g_answer = mode == "respond";
  if (g_answer && argc > 3) g_payload = Wide(argv[3]);
  if (Table().open(&g_handle) != 0) return 2;
  const std::u16string name = Wide(argv[2]);
  if (Table().subscribe(g_handle, nullptr, OnRequest, name.c_str()) == 0) return 2;
  if (g_answer && argc > 4 && Table().subscribe(g_handle, nullptr, OnRequest, Wide(argv[4]).c_str()) == 0) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
