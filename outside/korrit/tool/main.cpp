// korrit: watch, publish and request on the user's message bus from a shell; see --help.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/Folder.h"
#include "../src/Locks.h"
#include "../src/Router.h"
#include "korrit/HeaderTemplate.h"
#include "korrit/Korrit.h"
#include "modulesdk/ModuleStatus.h"

namespace {

using namespace std::chrono_literals;

// Run returns these bus statuses, and main passes on only their low byte as the exit code that the
// help text lists.
constexpr std::uint32_t kOk = Orvex::MODULE_STATUS_SUCCESS, kFailed = Orvex::MODULE_STATUS_UNSUCCESSFUL,
                        kBadArguments = Orvex::MODULE_STATUS_INVALID_PARAMETER, kTimedOut = Orvex::MODULE_STATUS_TIMEOUT;

// Printed to stdout for an explicit help request and to stderr, through Usage, for any malformed
// command line.
const char kHelp[] =
    "Usage:\n"
    "  korrit monitor [--pattern] NAME... [--count N] [--for MS]\n"
    "  korrit publish NAME [PAYLOAD] [--sender TEXT]\n"
    "  korrit request NAME [PAYLOAD] [--timeout MS] [--sender TEXT]\n"
    "Works on the message bus of this user through its broker (started when none runs).\n"
    "\n"
    "monitor  prints every message whose name is one of NAMEs (with --pattern: that a pattern matches as a\n"
    "         whole, RE2 syntax), two lines each: the name and the header fields, then the payload after two\n"
    "         spaces, with \\ \\n \\r \\t written as such escapes:\n"
    "           NAME sender=TEXT pid=N link=N connection=N sequence=N session=N flags=0xXXXXXXXX\n"
    "                requestId=N replyToId=N size=N            (one line)\n"
    "             PAYLOAD\n"
    "         \"korrit: monitoring\" on stderr says the subscriptions are in force. Ends after N messages\n"
    "         (--count), after MS milliseconds (--for), or on SIGINT/SIGTERM. Requests are shown; their\n"
    "         replies are not: the bus sends a reply only to its requester.\n"
    "publish  publishes NAME with PAYLOAD (default empty; \"-\" reads it from standard input).\n"
    "request  sends NAME as a request and waits up to MS milliseconds (default 5000) for the first reply; its\n"
    "         payload goes to standard output, followed by a newline.\n"
    "\n"
    "Exit code: the low byte of the bus status: 0 done, 13 time-out (0x8000000D), 2 no broker or failed\n"
    "(0x80000002), 8 bad arguments or refused message (0x80000008), 5 message too large (0x80000005).\n"
    "Environment: KORRIT_RUNTIME_DIR names the run-time folder that holds the bus folder \"korrit\" (default\n"
    "XDG_RUNTIME_DIR, else <machine root>/run/korrit-<uid>); a path that is not absolute is ignored, with a\n"
    "line on stderr. The broker's log is broker.log in the bus folder.\n";

// Asks CreateObject for the function table on every call; every bus operation in this tool goes
// through it.
const KorritFunctions& Table() { return *CreateObject(KORRIT_INTERFACE_VERSION); }

// Picks the sequence length from the lead byte's top bits and takes only the low six bits of each
// following byte without checking them. A lead byte that fits no pattern, or a sequence cut off by
// the end of the string, yields U+FFFD and moves on by one byte. For example, C3 A9 gives ((0x03
// << 6) | 0x29) = 0xE9 with len 2.
std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), len = 4;
    }
    i += len;
    // Code points above the BMP become a surrogate pair. For U+1F600, cp - 0x10000 = 0xF600, which
    // gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// A null pointer, such as a missing sender or payload, prints as an empty string rather than
// reaching MatchText.
std::string ToUtf8(const char16_t* s) { return s ? korrit::MatchText(s) : std::string(); }

// Backslash is doubled so that a real tab (written \t) can be told apart from a literal backslash
// followed by t (written \\t). This keeps each message to exactly two output lines, whatever the
// payload holds.
std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// Only written by the signal handler. Because the handler cannot notify the condition variable,
// the monitor loop polls this flag.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Shared between the bus's callback and the waiting loop in Run. seen counts the messages already
// printed, so --count can end the loop as soon as the Nth one is out.
struct Monitor {
  korrit::Mutex mutex;
  std::condition_variable cv;
  long seen GUARDED_BY(mutex) = 0;
};

// Unpacks the origin address as pid (bytes 0-3), link (4-7) and connection (8-15), and reads the
// sequence from the first 8 bytes of originExtra. The text is built before the lock is taken, then
// written and flushed under it, so lines from concurrent callbacks never interleave and seen
// matches what a reader of stdout has received.
std::uint32_t OnMessage(void* context, const KorritHeader* h, const char16_t* name, const char16_t* sender,
                        const char16_t* payload) {
  auto& m = *static_cast<Monitor*>(context);
  std::uint32_t pid = 0, link = 0;
  std::uint64_t connection = 0, sequence = 0;
  std::memcpy(&pid, h->originAddress, 4);
  std::memcpy(&link, h->originAddress + 4, 4);
  std::memcpy(&connection, h->originAddress + 8, 8);
  std::memcpy(&sequence, h->originExtra, 8);
  char fields[400];
  std::snprintf(fields, sizeof fields,
                " pid=%u link=%u connection=%llu sequence=%llu session=%u flags=0x%08x requestId=%llu replyToId=%llu "
                "size=%u",
                pid, link, static_cast<unsigned long long>(connection), static_cast<unsigned long long>(sequence),
                static_cast<unsigned>(h->sessionId), static_cast<unsigned>(h->flags),
                static_cast<unsigned long long>(h->requestId), static_cast<unsigned long long>(h->replyToId),
                static_cast<unsigned>(h->totalSize));
  const std::string text = ToUtf8(name) + " sender=" + Escaped(ToUtf8(sender)) + fields + "\n  " +
                           Escaped(ToUtf8(payload)) + "\n";
  korrit::Lock lock(m.mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  ++m.seen;
  m.cv.notify_all();
  return 0;
}

// Filled in once by OnReply. done separates "a reply or bus status arrived" from "the wait ran
// out", and payload is kept only on status 0.
struct Answer {
  korrit::Mutex mutex;
  std::condition_variable cv;
  bool done GUARDED_BY(mutex) = false;
  std::uint32_t status GUARDED_BY(mutex) = 0;
  std::string payload GUARDED_BY(mutex);
};

std::uint32_t OnReply(void* context, std::uint64_t, const KorritHeader*, const char16_t*, const char16_t*,
                      const char16_t* payload, std::uint32_t status) {
  auto& a = *static_cast<Answer*>(context);
  korrit::Lock lock(a.mutex);
  a.status = status;
  if (status == 0) a.payload = ToUtf8(payload);
  a.done = true;
  a.cv.notify_all();
  return 0;
}

// Accepts only a string that strtoll consumes completely and that is not negative. "" fails
// because end == text, "12x" fails on the trailing x, and "-1" fails the sign check.
bool Number(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

std::uint32_t Usage() {
  std::fputs(kHelp, stderr);
  return kBadArguments;
}

// Options may appear anywhere after the command, and everything else is collected in words. count
// and forMs stay at -1 when not given, and -1 means no limit.
std::uint32_t Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  bool pattern = false;
  long long count = -1, forMs = -1, timeoutMs = 5000;
  std::string sender = "korrit";
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--pattern") {
      pattern = true;
    } else if (arg == "--count" && hasValue) {
      if (!Number(argv[++i], count)) return Usage();
    } else if (arg == "--for" && hasValue) {
      if (!Number(argv[++i], forMs)) return Usage();
    } else if (arg == "--timeout" && hasValue) {
      if (!Number(argv[++i], timeoutMs)) return Usage();
    } else if (arg == "--sender" && hasValue) {
      sender = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return Usage();
    } else {
      words.push_back(arg);
    }
  }
  const bool monitor = command == "monitor", publish = command == "publish", request = command == "request";
  // monitor takes any number of names; publish and request take NAME and at most one PAYLOAD.
  if ((!monitor && !publish && !request) || words.empty() || (!monitor && words.size() > 2)) return Usage();

  // This tool is for talking to other processes: it always uses the broker.
  ::unsetenv(korrit::kNoBrokerVariable);
  if (const std::string note = korrit::BusFolderNote(); !note.empty()) std::fprintf(stderr, "korrit: %s\n", note.c_str());
  void* handle = nullptr;
  if (Table().open(&handle) != 0) return kFailed;
  // open can succeed without a broker, so the connection is checked here. When the log file
  // exists, its path is printed to help diagnose the failure.
  if (!korrit::Router::instance().brokerConnected()) {
    const std::string folder = korrit::BusFolder(), log = folder + "/broker.log";
    std::string error = korrit::Router::instance().brokerError();
    if (error.empty()) error = "no answer in time";
    std::fprintf(stderr, "korrit: no broker could be reached in %s: %s\n",
                 folder.empty() ? "(no bus folder)" : folder.c_str(), error.c_str());
    if (!folder.empty() && ::access(log.c_str(), F_OK) == 0) std::fprintf(stderr, "korrit: see %s\n", log.c_str());
    Table().release(handle);
    return kFailed;
  }
  std::uint32_t status = kOk;
  if (monitor) {
    Monitor m;
    for (const auto& w : words) {
      const std::u16string text = FromUtf8(w);
      // Both subscription entries share one signature. Each returns 0 on failure here, which ends
      // the run with kBadArguments.
      const auto entry = pattern ? Table().subscribeFilter : Table().subscribe;
      if (entry(handle, &m, OnMessage, text.c_str()) == 0) {
        std::fprintf(stderr, "korrit: cannot subscribe to %s\n", w.c_str());
        Table().release(handle);
        return kBadArguments;
      }
    }
    std::fprintf(stderr, "korrit: monitoring %zu %s (replies go only to their requester and are not shown)\n",
                 words.size(), pattern ? "pattern(s)" : "name(s)");
    // Without --for, the deadline is the largest time point, so only --count or a signal can end
    // the loop.
    const auto until = forMs >= 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs)
                                  : std::chrono::steady_clock::time_point::max();
    korrit::Lock lock(m.mutex);
    // Waits in 50 ms slices so that g_stop, which no notification accompanies, is noticed within
    // about that long. The lock is held whenever m.seen is compared with count.
    while (!g_stop && (count < 0 || m.seen < count) && std::chrono::steady_clock::now() < until) {
      lock.waitUntil(m.cv, std::chrono::steady_clock::now() + 50ms);
    }
  } else {
    // "-" takes all of standard input, trailing newline included, as the payload.
    std::string payload = words.size() > 1 ? words[1] : std::string();
    if (payload == "-") payload.assign(std::istreambuf_iterator<char>(std::cin), {});
    const std::u16string name = FromUtf8(words[0]), from = FromUtf8(sender), body = FromUtf8(payload);
    const KorritHeader h = korrit::HeaderTemplate();
    if (publish) {
      status = Table().publish(handle, &h, name.c_str(), from.c_str(), body.c_str());
    } else {
      Answer a;
      // The request call itself can fail (for example, a refused or too-large message), and then
      // there is nothing to wait for. Only kOk leads to the wait below.
      status = Table().request(handle, 1, &a, OnReply, &h, name.c_str(), from.c_str(), body.c_str(),
                               static_cast<std::uint64_t>(timeoutMs));
      if (status == kOk) {
        korrit::Lock lock(a.mutex);
        // The bus answers at the time-out at the latest; the margin only guards against a lost answer.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs) + 2s;
        // The empty loop ends when OnReply sets done, or when waitUntil returns false at the
        // deadline.
        while (!a.done && lock.waitUntil(a.cv, until)) {
        }
        // No callback arrived even after the extra margin, so the result is reported as a
        // time-out, the same as one from the bus.
        if (!a.done) a.status = kTimedOut;
        status = a.status;
        if (status == kOk) std::printf("%s\n", a.payload.c_str());
        // The mutex that OnReply takes is released before cancelRequests is called, so that call
        // is never made while holding it.
        lock.unlock();
        Table().cancelRequests(handle, OnReply);
      }
      if (status == kTimedOut) std::fprintf(stderr, "korrit: no reply within %lld ms\n", timeoutMs);
    }
    // Time-outs already have their own message above; every other failure is shown as the full
    // 32-bit status.
    if (status != kOk && status != kTimedOut) std::fprintf(stderr, "korrit: status 0x%08X\n", status);
  }
  Table().release(handle);
  return status;
}

}  // namespace

// The sigaction struct is zero-initialised, so it sets no flags. SIGINT and SIGTERM then only set
// g_stop, and Run still releases the handle and returns normally.
int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::fflush(stdout);
  // The low byte of the status becomes the exit code; for example, a time-out status ending in
  // 0x0D exits with 13.
  return static_cast<int>(Run(argc, argv) & 0xFF);
}
