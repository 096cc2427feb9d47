// A bus peer in a process of its own, for the cross-process tests:
//   korrit_test_peer respond NAME PAYLOAD [MARK]
//                                           answers every request of NAME (and of MARK) with PAYLOAD
//   korrit_test_peer hold NAME              takes requests of NAME and never answers
//   korrit_test_peer forge ID               answers request ID and guessed ones (top bit and 1..2000) that it
//                                           was never asked, then publishes FORGED.DONE
// Prints "ready" once subscribed (or, forging, "done" once all is sent) and "request" for each request taken;
// runs until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int main(int argc, char** argv) {
  if (argc < 3) return 8;
  const std::string mode = argv[1];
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
