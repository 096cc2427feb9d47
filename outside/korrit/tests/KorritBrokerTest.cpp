// The bus between processes: each test has its own bus folder and broker; other processes are the command-line
// tool, the test peer or raw sockets speaking frames by hand.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../src/NamePattern.h"
#include "../src/Wire.h"
#include "BrokerHarness.h"
#include "korrit/Korrit.h"
#include "korrit/testing/KorritTesting.h"
#include "platform/Session.h"

namespace {

using namespace std::chrono_literals;
using korrit::HeaderTemplate;
using korrit::testing::Child;
using korrit::testing::PrivateBus;
using korrit::testing::Table;
using korrit::testing::Welcomed;
namespace wire = korrit::wire;

constexpr std::uint32_t kTimeout = 0x8000000D;

std::string Tool() { return KORRIT_TOOL_PATH; }
std::string Peer() { return KORRIT_PEER_PATH; }

// Replies and deliveries collected from the library's threads.
struct Collected {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, std::u16string>> items;  // status, payload

  void add(std::uint32_t status, const char16_t* payload) {
    std::lock_guard<std::mutex> lock(mutex);
    items.emplace_back(status, payload ? payload : u"");
    cv.notify_all();
  }
  bool waitCount(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return items.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }
};

std::uint32_t OnReply(void* context, std::uint64_t, const KorritHeader*, const char16_t*, const char16_t*,
                      const char16_t* payload, std::uint32_t status) {
  static_cast<Collected*>(context)->add(status, status == 0 ? payload : nullptr);
  return 0;
}

std::uint32_t OnDelivery(void* context, const KorritHeader*, const char16_t*, const char16_t*, const char16_t* payload) {
  static_cast<Collected*>(context)->add(0, payload);
  return 0;
}

class Bus {
 public:
  Bus() { EXPECT_EQ(Table().open(&handle_), 0u); }
  ~Bus() { Table().release(handle_); }
  void* handle() const { return handle_; }
  std::uint32_t publish(const std::u16string& name, const std::u16string& payload,
                        KorritHeader h = HeaderTemplate()) {
    return Table().publish(handle_, &h, name.c_str(), u"test", payload.c_str());
  }
  std::uint32_t request(Collected& into, const std::u16string& name, std::uint64_t timeoutMs) {
    const KorritHeader h = HeaderTemplate();
    return Table().request(handle_, 7, &into, OnReply, &h, name.c_str(), u"test", u"question", timeoutMs);
  }

 private:
  void* handle_ = nullptr;
};

// The value of "key=" in a monitor's header line.
std::string Field(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

std::string Frame(wire::Writer w) { return w.take(); }

bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// How many times the log tells of `what`: its lines, and the counts of those it did not write.
std::uint64_t Logged(const std::string& log, const std::string& what) {
  std::uint64_t times = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(what) == std::string::npos) continue;
    const auto more = line.find(" (and ");
    times += more == std::string::npos ? 1 : std::stoull(line.substr(more + 6));
  }
  return times;
}

// Waits until the broker's log holds `what`.
bool LogShows(const PrivateBus& bus, const std::string& what, std::chrono::milliseconds limit = 30s) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (bus.log().find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class KorritBroker : public ::testing::Test {
 protected:
  PrivateBus bus_;
};

TEST_F(KorritBroker, FansOutToSubscribersInThreeProcessesInPublishOrder) {
  std::vector<std::unique_ptr<Child>> monitors;
  for (int i = 0; i < 3; ++i) {
    monitors.push_back(std::make_unique<Child>(std::vector<std::string>{Tool(), "monitor", "FAN.OUT", "--count", "50"}));
    ASSERT_TRUE(monitors.back()->waitErr("monitoring"));
  }
  Bus publisher;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(publisher.publish(u"FAN.OUT", u"n" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i / 26)), 0u);
  for (auto& m : monitors) {
    for (int i = 0; i < 50; ++i) {
      std::string header, payload;
      ASSERT_TRUE(m->line(header) && m->line(payload)) << "message " << i;
      EXPECT_EQ(header.rfind("FAN.OUT sender=test ", 0), 0u) << header;
      EXPECT_EQ(payload, std::string("  n") + char('A' + i % 26) + char('0' + i / 26));
    }
    EXPECT_EQ(m->wait(), 0);
  }
}

TEST_F(KorritBroker, PatternsMatchWholeNamesAcrossProcesses) {
  Child monitor({Tool(), "monitor", "--pattern", "UI\\..*", "--count", "2"});
  ASSERT_TRUE(monitor.waitErr("monitoring"));
  Bus publisher;
  for (const char16_t* name : {u"UI.OPEN", u"XUI.OPEN", u"UI", u"UI.CLOSE"}) ASSERT_EQ(publisher.publish(name, u""), 0u);
  const std::string out = monitor.rest();
  EXPECT_EQ(monitor.wait(), 0);
  EXPECT_NE(out.find("UI.OPEN sender"), std::string::npos) << out;
  EXPECT_NE(out.find("UI.CLOSE sender"), std::string::npos) << out;
  EXPECT_EQ(out.find("XUI.OPEN"), std::string::npos) << out;
}

TEST_F(KorritBroker, RequestsAreAnsweredOnceAcrossProcesses) {
  Child first({Peer(), "respond", "ASK", "from-first", "FIRST.MARK"});
  Child second({Peer(), "respond", "ASK", "from-second", "SECOND.MARK"});
  std::string line;
  ASSERT_TRUE(first.line(line) && line == "ready");
  ASSERT_TRUE(second.line(line) && line == "ready");
  Bus requester;
  Collected answers, marks;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(requester.request(answers, u"ASK", 60000), 0u);
  ASSERT_TRUE(answers.waitCount(20));
  // A request only one responder answers: its answer comes after every answer that responder gave before.
  ASSERT_EQ(requester.request(marks, u"FIRST.MARK", 60000), 0u);
  ASSERT_EQ(requester.request(marks, u"SECOND.MARK", 60000), 0u);
  ASSERT_TRUE(marks.waitCount(2));
  std::lock_guard<std::mutex> lock(answers.mutex);
  ASSERT_EQ(answers.items.size(), 20u);  // two responders, one answer each
  for (const auto& [status, payload] : answers.items) {
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(payload == u"from-first" || payload == u"from-second");
  }
}

// A reply callback that asks again, subscribes, cancels and releases its own connection from inside.
struct Chain {
  void* handle = nullptr;
  Collected got;
  std::atomic<std::uint32_t> subscribed{0};
  std::atomic<std::int64_t> released{-1};  // the status of the release from inside
};

std::uint32_t OnChained(void* context, std::uint64_t, const KorritHeader*, const char16_t*, const char16_t*,
                        const char16_t* payload, std::uint32_t status) {
  auto& chain = *static_cast<Chain*>(context);
  chain.got.add(status, status == 0 ? payload : nullptr);
  if (chain.got.size() < 3) {
    const KorritHeader h = HeaderTemplate();
    Table().request(chain.handle, 9, &chain, OnChained, &h, u"CHAIN.ASK", u"test", u"again", 60000);
  } else {
    chain.subscribed = Table().subscribe(chain.handle, nullptr, OnDelivery, u"CHAIN.LATER");
    Table().cancelRequests(chain.handle, OnChained);
    chain.released = Table().release(chain.handle);
  }
  return 0;
}

TEST_F(KorritBroker, ReplyCallbackOfAnAnswerFromAnotherProcessMayUseTheBus) {
  Child responder({Peer(), "respond", "CHAIN.ASK", "ok"});
  std::string line;
  ASSERT_TRUE(responder.line(line) && line == "ready");
  Chain chain;
  ASSERT_EQ(Table().open(&chain.handle), 0u);
  const KorritHeader h = HeaderTemplate();
  ASSERT_EQ(Table().request(chain.handle, 9, &chain, OnChained, &h, u"CHAIN.ASK", u"test", u"first", 60000), 0u);
  ASSERT_TRUE(chain.got.waitCount(3));
  {
    std::lock_guard<std::mutex> lock(chain.got.mutex);
    for (const auto& [status, payload] : chain.got.items) EXPECT_EQ(std::make_pair(status, payload), std::make_pair(0u, std::u16string(u"ok")));
  }
  for (int i = 0; i < 2000 && chain.released.load() < 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(chain.released.load(), 0);
  EXPECT_NE(chain.subscribed.load(), 0u);
}

TEST_F(KorritBroker, TheToolRequestsAndReportsTheStatusInItsExitCode) {
  Child responder({Peer(), "respond", "TOOL.ASK", "{\"status\":0}"});
  std::string line;
  ASSERT_TRUE(responder.line(line) && line == "ready");
  Child asks({Tool(), "request", "TOOL.ASK", "{}", "--timeout", "5000"});
  EXPECT_EQ(asks.rest(), "{\"status\":0}\n");
  EXPECT_EQ(asks.wait(), 0);

  const auto start = std::chrono::steady_clock::now();
  Child unanswered({Tool(), "request", "NOBODY.ANSWERS", "{}", "--timeout", "300"});
  EXPECT_EQ(unanswered.wait(), 0x0D);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(unanswered.rest(), "");

  Child publishes({Tool(), "publish", "TOOL.EVENT", "x"});
  EXPECT_EQ(publishes.wait(), 0);
  Child bad({Tool(), "publish"});
  EXPECT_EQ(bad.wait(), 0x08);
}

TEST_F(KorritBroker, CancelledRequestGetsNoLateAnswerFromAnotherProcess) {
  Child holder({Peer(), "hold", "SLOW.ASK"});
  std::string line;
  ASSERT_TRUE(holder.line(line) && line == "ready");
  Child responder({Peer(), "respond", "SLOW.ASK", "late"});
  ASSERT_TRUE(responder.line(line) && line == "ready");
  // The responder answers only once the request is cancelled: stopped until then.
  ASSERT_EQ(::kill(responder.pid(), SIGSTOP), 0);
  Bus requester;
  Collected answers, marks;
  Table().cancelRequests(requester.handle(), OnReply);
  ASSERT_EQ(requester.request(answers, u"SLOW.ASK", 60000), 0u);
  EXPECT_EQ(Table().cancelRequests(requester.handle(), OnReply), 0u);
  ASSERT_TRUE(holder.line(line) && line == "request");
  ASSERT_EQ(::kill(responder.pid(), SIGCONT), 0);
  ASSERT_TRUE(responder.line(line) && line == "request");
  // The same responder answers a later request after the cancelled one, on the same connection.
  ASSERT_EQ(requester.request(marks, u"SLOW.ASK", 60000), 0u);
  ASSERT_TRUE(marks.waitCount(1));
  EXPECT_EQ(answers.size(), 0u);
}

// A delivery from another process whose callback asks another process and waits for the answer: the answer is
// read while the callback waits.
struct Nested {
  void* handle = nullptr;
  Collected answer;
  std::atomic<int> outcome{-1};  // 1: answered while waiting, 0: not
};

std::uint32_t OnNestedCall(void* context, const KorritHeader*, const char16_t*, const char16_t*, const char16_t*) {
  auto& nested = *static_cast<Nested*>(context);
  const KorritHeader h = HeaderTemplate();
  Table().request(nested.handle, 1, &nested.answer, OnReply, &h, u"NEST.ASK", u"test", u"", 20000);
  nested.outcome = nested.answer.waitCount(1, 15s) ? 1 : 0;
  return 0;
}

TEST_F(KorritBroker, DeliveryFromAnotherProcessMayWaitForAnAnswerFromAnother) {
  Child responder({Peer(), "respond", "NEST.ASK", "inner"});
  std::string line;
  ASSERT_TRUE(responder.line(line) && line == "ready");
  Nested nested;
  ASSERT_EQ(Table().open(&nested.handle), 0u);
  Collected later;
  ASSERT_NE(Table().subscribe(nested.handle, &nested, OnNestedCall, u"NEST.CALL"), 0u);
  ASSERT_NE(Table().subscribe(nested.handle, &later, OnDelivery, u"NEST.LATER"), 0u);
  for (int round = 0; round < 2; ++round) {
    nested.outcome = -1;
    Child call({Tool(), "publish", "NEST.CALL", "x"});
    EXPECT_EQ(call.wait(), 0);
    for (int i = 0; i < 4000 && nested.outcome.load() < 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(nested.outcome.load(), 1) << "round " << round;
    std::lock_guard<std::mutex> lock(nested.answer.mutex);
    nested.answer.items.clear();
  }
  // Deliveries go on once the callback has returned.
  Child after({Tool(), "publish", "NEST.LATER", "y"});
  EXPECT_EQ(after.wait(), 0);
  EXPECT_TRUE(later.waitCount(1));
  EXPECT_EQ(Table().release(nested.handle), 0u);
}

// Release waits for a callback of the connection that runs on the link's thread.
struct Held {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, mayLeave = false, left = false;
};

std::uint32_t OnHeld(void* context, const KorritHeader*, const char16_t*, const char16_t*, const char16_t*) {
  auto& held = *static_cast<Held*>(context);
  std::unique_lock<std::mutex> lock(held.mutex);
  held.entered = true;
  held.cv.notify_all();
  held.cv.wait(lock, [&] { return held.mayLeave; });
  held.left = true;
  return 0;
}

TEST_F(KorritBroker, ReleaseReturnsOnlyOnceADeliveryFromAnotherProcessHasReturned) {
  Held held;
  void* handle = nullptr;
  ASSERT_EQ(Table().open(&handle), 0u);
  ASSERT_NE(Table().subscribe(handle, &held, OnHeld, u"HELD"), 0u);
  Child call({Tool(), "publish", "HELD", "x"});
  EXPECT_EQ(call.wait(), 0);
  {
    std::unique_lock<std::mutex> lock(held.mutex);
    ASSERT_TRUE(held.cv.wait_for(lock, 10s, [&] { return held.entered; }));
  }
  std::atomic<bool> returned{false}, leftBeforeReturn{false};
  std::atomic<pid_t> tid{0};
  std::thread releaser([&] {
    tid = ::gettid();
    EXPECT_EQ(Table().release(handle), 0u);
    std::lock_guard<std::mutex> lock(held.mutex);
    leftBeforeReturn = held.left;
    returned = true;
  });
  // The callback may leave once release waits (or, wrongly, has returned).
  for (int i = 0; i < 2000 && !returned && (tid == 0 || !korrit::testing::ThreadBlocks(tid)); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    held.mayLeave = true;
  }
  held.cv.notify_all();
  releaser.join();
  EXPECT_TRUE(leftBeforeReturn);
}

TEST_F(KorritBroker, OriginAndSessionComeFromThePeerNotItsHeader) {
  Child monitor({Tool(), "monitor", "FORGED", "--count", "1"});
  ASSERT_TRUE(monitor.waitErr("monitoring"));
  Bus publisher;
  KorritHeader forged = HeaderTemplate();
  forged.sessionId = 0xBAD;
  forged.requestId = 1234;
  forged.flags = 1u << 3 | 1u << 1;
  std::memset(forged.originAddress, 0x7A, sizeof forged.originAddress);
  ASSERT_EQ(publisher.publish(u"FORGED", u"", forged), 0u);
  std::string header;
  ASSERT_TRUE(monitor.line(header));
  std::uint32_t session = 0;
  ASSERT_TRUE(plat::ProcessIdToSessionId(static_cast<std::uint32_t>(::getpid()), session));
  EXPECT_EQ(Field(header, "pid"), std::to_string(::getpid())) << header;
  EXPECT_EQ(Field(header, "session"), std::to_string(session)) << header;
  EXPECT_EQ(Field(header, "requestId"), "0") << header;
  EXPECT_EQ(Field(header, "flags"), "0x00000008") << header;
  EXPECT_NE(Field(header, "link"), "0") << header;
}

TEST_F(KorritBroker, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  // Folder and socket mode keep other users out already; opened here to reach the credential check.
  ASSERT_EQ(::chmod(bus_.folder().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(std::filesystem::path(bus_.folder()).parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(bus_.socketPath().c_str(), 0666), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    const int fd = korrit::testing::RawConnect(bus_.socketPath());
    if (fd < 0) _exit(4);
    char byte;
    _exit(::read(fd, &byte, 1) == 0 ? 0 : 5);  // closed without a greeting
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(bus_.log().find("refused a peer of uid 65534"), std::string::npos) << bus_.log();
  // This user's peers are still welcome.
  const int fd = korrit::testing::RawConnect(bus_.socketPath());
  EXPECT_TRUE(Welcomed(fd));
  ::close(fd);
}

TEST_F(KorritBroker, KilledSubscriberLeavesTheOthersGoingOn) {
  Child doomed({Tool(), "monitor", "STREAM"});
  Child survivor({Tool(), "monitor", "STREAM", "--count", "200"});
  ASSERT_TRUE(doomed.waitErr("monitoring"));
  ASSERT_TRUE(survivor.waitErr("monitoring"));
  Bus publisher;
  for (int i = 0; i < 200; ++i) {
    if (i == 100) {
      doomed.kill(SIGKILL);
      EXPECT_EQ(doomed.wait(), 128 + SIGKILL);
    }
    ASSERT_EQ(publisher.publish(u"STREAM", u"x"), 0u);
  }
  EXPECT_EQ(survivor.wait(), 0);
}

TEST_F(KorritBroker, RequestToAKilledResponderTimesOutAtItsDeadline) {
  Child holder({Peer(), "hold", "DOOMED.ASK"});
  std::string line;
  ASSERT_TRUE(holder.line(line) && line == "ready");
  Bus requester;
  Collected answers;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(requester.request(answers, u"DOOMED.ASK", 800), 0u);
  ASSERT_TRUE(holder.line(line) && line == "request");
  holder.kill(SIGKILL);
  holder.wait();
  ASSERT_TRUE(answers.waitCount(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  std::lock_guard<std::mutex> lock(answers.mutex);
  EXPECT_EQ(answers.items[0].first, kTimeout);
}

TEST_F(KorritBroker, ClientsReconnectAndSubscribeAgainAfterTheBrokerDies) {
  Child monitor({Tool(), "monitor", "AFTER.RESTART", "--count", "1"});
  ASSERT_TRUE(monitor.waitErr("monitoring"));
  Bus publisher;
  Collected local;
  ASSERT_NE(Table().subscribe(publisher.handle(), &local, OnDelivery, u"AFTER.RESTART"), 0u);
  bus_.broker()->kill(SIGKILL);
  bus_.broker()->wait();
  // Some client starts a new broker; then both subscriptions are in force again.
  std::string line;
  bool delivered = false;
  for (int attempt = 0; attempt < 100 && !delivered; ++attempt) {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(publisher.publish(u"AFTER.RESTART", u"again"), 0u);
    delivered = monitor.line(line, 1ms) || monitor.line(line, 50ms);
  }
  EXPECT_TRUE(delivered);
  EXPECT_EQ(monitor.wait(), 0);
  EXPECT_GT(local.size(), 0u);  // local deliveries never depended on the broker
  EXPECT_EQ(bus_.brokerPids().size(), 1u);
}

TEST_F(KorritBroker, FramesArrivingInPiecesAreHandledOnceWholeWithoutMoreTraffic) {
  // One connection subscribes and syncs, another publishes and syncs; the broker answers each sync and
  // delivers the publish, however the bytes were cut. Each piece is the last until the next is sent.
  enum class Cut { kWhole, kInsideLengthTypeAndBody, kAllButTheLastByte, kByteByByte };
  auto sendInPieces = [](int fd, const std::string& bytes, Cut cut) {
    std::vector<std::size_t> at;
    if (cut == Cut::kInsideLengthTypeAndBody) at = {2, 4, 20};
    if (cut == Cut::kAllButTheLastByte) at = {bytes.size() - 1};
    if (cut == Cut::kByteByByte) {
      for (std::size_t i = 1; i < bytes.size(); ++i) at.push_back(i);
    }
    std::size_t from = 0;
    for (std::size_t to : at) {
      if (!SendAll(fd, bytes.substr(from, to - from))) return false;
      from = to;
      std::this_thread::sleep_for(cut == Cut::kByteByByte ? 1ms : 20ms);
    }
    return SendAll(fd, bytes.substr(from));
  };
  auto next = [](int fd, wire::Type want, std::string& body) {
    std::uint8_t type = 0;
    return korrit::testing::ReadFrame(fd, type, body, 5s) && type == static_cast<std::uint8_t>(want);
  };
  for (Cut cut : {Cut::kWhole, Cut::kInsideLengthTypeAndBody, Cut::kAllButTheLastByte, Cut::kByteByByte}) {
    SCOPED_TRACE(static_cast<int>(cut));
    const int subscriber = korrit::testing::RawConnect(bus_.socketPath());
    const int publisher = korrit::testing::RawConnect(bus_.socketPath());
    ASSERT_TRUE(Welcomed(subscriber));
    ASSERT_TRUE(Welcomed(publisher));
    std::string body;
    ASSERT_TRUE(sendInPieces(subscriber,
                             Frame(wire::Writer(wire::Type::kSubscribe).u32(1).u8(0).text(u"PIECES")) +
                                 Frame(wire::Writer(wire::Type::kSync).u64(41)),
                             cut));
    ASSERT_TRUE(next(subscriber, wire::Type::kSynced, body));
    EXPECT_EQ(wire::Reader(body).u64(), 41u);
    ASSERT_TRUE(sendInPieces(publisher,
                             Frame(std::move(wire::PutMessage(wire::Writer(wire::Type::kMessage).u64(0),
                                                              HeaderTemplate(), u"PIECES", u"test", u"whole"))) +
                                 Frame(wire::Writer(wire::Type::kSync).u64(42)),
                             cut));
    ASSERT_TRUE(next(publisher, wire::Type::kSynced, body));
    EXPECT_EQ(wire::Reader(body).u64(), 42u);
    ASSERT_TRUE(next(subscriber, wire::Type::kDeliver, body));
    wire::Reader r(body);
    wire::Message m;
    ASSERT_TRUE(wire::GetMessage(r, m, korrit::kMaxNameLength));
    EXPECT_EQ(m.payload, u"whole");
    ::close(subscriber);
    ::close(publisher);
  }
}

TEST_F(KorritBroker, OversizedOrMalformedFramesCloseOnlyTheirConnection) {
  Child monitor({Tool(), "monitor", "STILL.HERE", "--count", "1"});
  ASSERT_TRUE(monitor.waitErr("monitoring"));
  std::string oversized(4, '\0');
  const std::uint32_t big = wire::kMaxFrameBytes + 1;
  std::memcpy(oversized.data(), &big, 4);
  oversized += std::string(64, 'x');
  const std::string cases[] = {
      oversized,
      std::string(4, '\0'),                                  // length zero
      Frame(wire::Writer(wire::Type(99)).u32(1)),            // unknown type
      Frame(wire::Writer(wire::Type::kSubscribe).u32(1)),    // body cut short
      Frame(wire::Writer(wire::Type::kSubscribe).u32(1).u8(0).u32(5000)),  // text longer than its frame
      Frame(wire::Writer(wire::Type::kSubscribe).u32(1).u8(1).text(u"(open")),  // pattern that does not compile
      Frame(wire::Writer(wire::Type::kSync).u64(1).u8(0)),   // trailing byte
      Frame(std::move(wire::Writer(wire::Type::kMessage).u64(0).header(HeaderTemplate())
                          .text(std::u16string(korrit::kMaxNameLength + 1, u'a')).text(u"").text(u""))),
  };
  for (const auto& bytes : cases) {
    const int fd = korrit::testing::RawConnect(bus_.socketPath());
    ASSERT_TRUE(Welcomed(fd));
    ASSERT_TRUE(SendAll(fd, bytes));
    EXPECT_GE(korrit::testing::ReadUntilClosed(fd), 0) << "still open after " << bytes.size() << " bytes";
    ::close(fd);
  }
  Bus publisher;
  ASSERT_EQ(publisher.publish(u"STILL.HERE", u"yes"), 0u);
  EXPECT_EQ(monitor.wait(), 0);
  EXPECT_NE(bus_.log().find("over the size limit"), std::string::npos);
  EXPECT_NE(bus_.log().find("malformed"), std::string::npos);
}

// The publish sequence numbers of a monitor's output, in the order it printed them.
std::vector<std::uint64_t> Sequences(const std::string& out) {
  std::vector<std::uint64_t> sequences;
  std::size_t at = 0;
  while ((at = out.find(" sequence=", at)) != std::string::npos) {
    at += 10;
    sequences.push_back(std::stoull(out.substr(at, out.find(' ', at) - at)));
  }
  return sequences;
}

// True when the sequences are those of `count` publishes of one connection, each once and in order.
bool AllInOrder(const std::vector<std::uint64_t>& sequences, std::size_t count) {
  if (sequences.size() != count) return false;
  for (std::size_t i = 1; i < sequences.size(); ++i) {
    if (sequences[i] != sequences[i - 1] + 1) return false;
  }
  return true;
}

TEST_F(KorritBroker, FloodToASlowReaderInAnotherProcessLosesNothing) {
  // The reader drains its output slower than the publisher writes: its queues fill, and the publisher is held.
  constexpr std::size_t kCount = 12000;
  Child reader({Tool(), "monitor", "FLOOD", "--count", std::to_string(kCount)});
  ASSERT_TRUE(reader.waitErr("monitoring"));
  std::string out;
  std::thread drain([&] {
    std::string line;
    for (int lines = 1; reader.line(line, 30s); ++lines) {
      out += line + "\n";
      if (lines % 16 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  Bus publisher;
  const std::u16string payload(1024, u'p');  // 2 KiB on the wire: 24 MiB in all, past every queue
  std::size_t failed = 0;
  for (std::size_t i = 0; i < kCount; ++i) failed += publisher.publish(u"FLOOD", payload) != 0;
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(reader.wait(120s), 0);
  drain.join();
  EXPECT_TRUE(AllInOrder(Sequences(out), kCount)) << Sequences(out).size() << " of " << kCount;
  EXPECT_EQ(bus_.log().find("dropped"), std::string::npos) << bus_.log();
}

TEST_F(KorritBroker, ReaderThatStopsReadingIsDroppedAtTheStallLimitAndTheOthersMissNothing) {
  const int slow = korrit::testing::RawConnect(bus_.socketPath());
  ASSERT_TRUE(Welcomed(slow));
  ASSERT_TRUE(SendAll(slow, Frame(wire::Writer(wire::Type::kSubscribe).u32(1).u8(0).text(u"FLOOD")) +
                                Frame(wire::Writer(wire::Type::kSync).u64(1))));
  constexpr std::size_t kCount = 5000;
  Child fast({Tool(), "monitor", "FLOOD", "--count", std::to_string(kCount)});
  ASSERT_TRUE(fast.waitErr("monitoring"));
  Bus publisher;
  const std::u16string payload(1000, u'p');  // about 2 KB a message: 10 MB in all, far past the slow one's queue
  std::string out;
  std::thread drain([&] { out = fast.rest(60s); });
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(publisher.publish(u"FLOOD", payload), 0u);
  EXPECT_EQ(fast.wait(60s), 0);
  drain.join();
  EXPECT_TRUE(AllInOrder(Sequences(out), kCount)) << Sequences(out).size() << " of " << kCount;
  EXPECT_TRUE(LogShows(bus_, "(process " + std::to_string(::getpid()) + "): read nothing for 2000 ms")) << bus_.log();
  EXPECT_GE(korrit::testing::ReadUntilClosed(slow), 0);
  ::close(slow);
}

TEST_F(KorritBroker, AnswersAreTakenOnlyFromAProcessTheRequestWentToAndOnlyOnce) {
  // The asked connection learns the request's id; another process that knows it too, or guesses, is not heard.
  const int asked = korrit::testing::RawConnect(bus_.socketPath());
  ASSERT_TRUE(Welcomed(asked));
  ASSERT_TRUE(SendAll(asked, Frame(wire::Writer(wire::Type::kSubscribe).u32(1).u8(0).text(u"GUARDED.ASK")) +
                                 Frame(wire::Writer(wire::Type::kSubscribe).u32(2).u8(0).text(u"FORGED.DONE")) +
                                 Frame(wire::Writer(wire::Type::kSync).u64(1))));
  std::uint8_t type = 0;
  std::string body;
  ASSERT_TRUE(korrit::testing::ReadFrame(asked, type, body));
  ASSERT_EQ(type, static_cast<std::uint8_t>(wire::Type::kSynced));

  std::optional<Bus> requester(std::in_place);
  Collected answers;
  auto nextRequest = [&](wire::Message& request) {
    std::uint8_t t = 0;
    std::string b;
    if (!korrit::testing::ReadFrame(asked, t, b) || t != static_cast<std::uint8_t>(wire::Type::kDeliver)) return false;
    wire::Reader r(b);
    return wire::GetMessage(r, request, korrit::kMaxNameLength);
  };
  ASSERT_EQ(requester->request(answers, u"GUARDED.ASK", 60000), 0u);
  wire::Message request;
  ASSERT_TRUE(nextRequest(request));
  const std::uint64_t id = request.header.requestId;
  EXPECT_NE(id & ~wire::kBrokerRequestBit, 1u);  // not the first of a count

  Child forger({Peer(), "forge", std::to_string(id)});
  std::string line;
  ASSERT_TRUE(forger.line(line) && line == "done");
  ASSERT_TRUE(nextRequest(request));  // FORGED.DONE: all that the forger sent before it is handled
  ASSERT_EQ(request.name, u"FORGED.DONE");

  auto reply = [](std::uint64_t replyTo, const std::u16string& payload) {
    KorritHeader h = HeaderTemplate();
    h.flags = 1u | 1u << 4;
    h.replyToId = replyTo;
    wire::Writer w(wire::Type::kReply);
    return wire::PutMessage(w, h, u"GUARDED.ASK_REPLY", u"x", payload).take();
  };
  ASSERT_TRUE(SendAll(asked, reply(id, u"genuine") + reply(id, u"second")));
  ASSERT_TRUE(answers.waitCount(1));
  // A marker request behind the second answer: once it is answered, the second one has been handled.
  ASSERT_EQ(requester->request(answers, u"GUARDED.ASK", 60000), 0u);
  ASSERT_TRUE(nextRequest(request));
  ASSERT_TRUE(SendAll(asked, reply(request.header.requestId, u"marker")));
  ASSERT_TRUE(answers.waitCount(2));
  {
    std::lock_guard<std::mutex> lock(answers.mutex);
    ASSERT_EQ(answers.items.size(), 2u);
    EXPECT_EQ(answers.items[0], std::make_pair(0u, std::u16string(u"genuine")));
    EXPECT_EQ(answers.items[1], std::make_pair(0u, std::u16string(u"marker")));
  }
  ::close(asked);
  // The broker writes the count of what it did not log as it ends; no library is left to start another.
  forger.kill(SIGKILL);
  forger.wait();
  requester.reset();
  bus_.stopAll();
  const std::string log = bus_.log();
  const std::string forged = "(process " + std::to_string(forger.pid()) + "): no open request of that id was delivered to it";
  EXPECT_NE(log.find(forged + "\n"), std::string::npos) << log;
  EXPECT_EQ(Logged(log, forged), 2001u) << log;
  EXPECT_LT(log.size(), 4000u) << "a spray of answers floods the log";
}

TEST_F(KorritBroker, WhatAConnectionHoldsIsLimitedAndFreedWhenDone) {
  Child holder({Peer(), "hold", "HELD.ASK"});
  std::string line;
  ASSERT_TRUE(holder.line(line) && line == "ready");
  const int fd = korrit::testing::RawConnect(bus_.socketPath());
  ASSERT_TRUE(Welcomed(fd));
  auto ask = [](std::uint64_t own) {
    KorritHeader h = HeaderTemplate();
    h.requestId = own;
    wire::Writer w(wire::Type::kMessage);
    w.u64(~0ull);  // no deadline: only its requester frees it
    return wire::PutMessage(w, h, u"HELD.ASK", u"x", u"").take();
  };
  // Requests: one past the limit is refused at once; after one is forgotten, another one is taken.
  std::string frames;
  for (std::uint64_t own = 1; own <= wire::kMaxOpenRequests + 1; ++own) frames += ask(own);
  frames += Frame(wire::Writer(wire::Type::kForget).u64(1)) + ask(wire::kMaxOpenRequests + 2) +
            Frame(wire::Writer(wire::Type::kSync).u64(1));
  // Subscriptions: patterns past their limit are refused, and so is anything past the total (one pattern
  // refused leaves room for one more).
  for (std::uint32_t id = 1; id <= wire::kMaxSubscriptions + 2; ++id) {
    const bool pattern = id <= wire::kMaxPatterns + 1;
    frames += Frame(wire::Writer(wire::Type::kSubscribe).u32(id).u8(pattern ? 1 : 0)
                        .text(pattern ? u"LIMIT\\.P" + std::u16string(1, static_cast<char16_t>(u'a' + id % 26)) + u".*" : u"LIMIT.E"));
  }
  frames += Frame(wire::Writer(wire::Type::kSync).u64(2));
  std::thread send([&] { SendAll(fd, frames); });
  std::vector<std::uint64_t> refused;
  std::uint8_t type = 0;
  std::string body;
  while (korrit::testing::ReadFrame(fd, type, body) && type != static_cast<std::uint8_t>(wire::Type::kSynced)) {
    ASSERT_EQ(type, static_cast<std::uint8_t>(wire::Type::kRefused));
    wire::Reader r(body);
    refused.push_back(r.u64());
    EXPECT_EQ(r.u32(), wire::kNoMemory);
  }
  send.join();
  EXPECT_EQ(refused, std::vector<std::uint64_t>{wire::kMaxOpenRequests + 1});
  ASSERT_TRUE(korrit::testing::ReadFrame(fd, type, body));
  EXPECT_EQ(type, static_cast<std::uint8_t>(wire::Type::kSynced));
  const std::string log = bus_.log();
  EXPECT_NE(log.find("refused a request of connection"), std::string::npos) << log;
  EXPECT_NE(log.find("most pattern subscriptions allowed"), std::string::npos) << log;
  EXPECT_NE(log.find("most subscriptions allowed"), std::string::npos) << log;
  ::close(fd);

  // The library refuses what its broker would.
  Bus bus;
  std::uint32_t patterns = 0, exact = 0;
  while (Table().subscribeFilter(bus.handle(), nullptr, [](void*, const KorritHeader*, const char16_t*, const char16_t*,
                                                           const char16_t*) { return 0u; }, u"LIB\\..*") != 0) {
    ASSERT_LE(++patterns, wire::kMaxPatterns);
  }
  while (Table().subscribe(bus.handle(), nullptr, [](void*, const KorritHeader*, const char16_t*, const char16_t*,
                                                     const char16_t*) { return 0u; }, u"LIB.E") != 0) {
    ASSERT_LE(++exact, wire::kMaxSubscriptions);
  }
  EXPECT_EQ(patterns, wire::kMaxPatterns);
  EXPECT_EQ(patterns + exact, wire::kMaxSubscriptions);
}

// What a counting peer printed: "got N in-order N max-gap-ms N".
struct CountResult {
  unsigned long got = 0, inOrder = 0;
  long long maxGapMs = -1;
};
CountResult ReadCount(Child& counter) {
  CountResult r;
  std::string line;
  if (counter.line(line, 120s)) {
    std::sscanf(line.c_str(), "got %lu in-order %lu max-gap-ms %lld", &r.got, &r.inOrder, &r.maxGapMs);
  }
  return r;
}

// A process that hangs while subscribed (stopped, so it reads nothing) beside one that reads: the reader misses
// nothing and waits no longer than about the second after which the hung one holds nobody up; the hung one
// stays connected until its queue passes the limit or the stall limit.
TEST_F(KorritBroker, HungSubscriberDoesNotHoldUpTheReaderBesideIt) {
  bus_.stopAll();
  bus_.start(60);  // the hung one is not dropped while the flood lasts
  constexpr unsigned long kCount = 6000;
  Child hung({Peer(), "count", "HANG", std::to_string(kCount), "60000"});
  Child reader({Peer(), "count", "HANG", std::to_string(kCount), "30000"});
  std::string line;
  ASSERT_TRUE(hung.line(line) && line == "ready");
  ASSERT_TRUE(reader.line(line) && line == "ready");
  hung.kill(SIGSTOP);
  Bus publisher;
  const std::u16string payload(1000, u'h');  // about 2 KB a message: 12 MB in all, far past a reader's queues
  std::size_t failed = 0;
  for (unsigned long i = 0; i < kCount; ++i) failed += publisher.publish(u"HANG", payload) != 0;
  EXPECT_EQ(failed, 0u);
  const CountResult got = ReadCount(reader);
  EXPECT_EQ(got.got, kCount);
  EXPECT_EQ(got.inOrder, kCount);
  // Held up at most for the second it takes to see the other stalled (slack for a loaded machine).
  EXPECT_LT(got.maxGapMs, 5000);
  const std::string log = bus_.log();
  EXPECT_NE(log.find("(process " + std::to_string(hung.pid()) + ") read nothing for "), std::string::npos) << log;
  EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
  // Woken again, it still gets every message, in order.
  hung.kill(SIGCONT);
  const CountResult late = ReadCount(hung);
  EXPECT_EQ(late.got, kCount);
  EXPECT_EQ(late.inOrder, kCount);
}

// Past the limit of what may wait for it, a hung reader is dropped, and the log names its process.
TEST_F(KorritBroker, HungSubscriberIsDroppedWhenItsQueuePassesTheLimit) {
  bus_.stopAll();
  bus_.start(60);
  const int hung = korrit::testing::RawConnect(bus_.socketPath());
  ASSERT_TRUE(Welcomed(hung));
  ASSERT_TRUE(SendAll(hung, Frame(wire::Writer(wire::Type::kSubscribe).u32(1).u8(0).text(u"OVER")) +
                                Frame(wire::Writer(wire::Type::kSync).u64(1))));
  Bus publisher;
  const std::u16string payload(100000, u'o');  // 200 KB a message: 40 MB in all
  for (int i = 0; i < 200; ++i) ASSERT_EQ(publisher.publish(u"OVER", payload), 0u) << i;
  // Read only once dropped: a reader that takes what waits for it is not hung.
  EXPECT_TRUE(LogShows(bus_, "(process " + std::to_string(::getpid()) + "): does not read: its queue passed the limit"))
      << bus_.log();
  EXPECT_GE(korrit::testing::ReadUntilClosed(hung, 30s), 0);  // closed by the broker
  ::close(hung);
}

// Every publish that returned success arrives, also when the publisher releases its link right after the last.
// Three floods: one alone lost messages about every other time before the link wrote out what it held.
TEST_F(KorritBroker, FloodOfSmallMessagesArrivesWholeWhenThePublisherReleasesAtOnce) {
  constexpr unsigned long kCount = 100000;
  for (int run = 0; run < 3; ++run) {
    Child reader({Peer(), "count", "SMALL", std::to_string(kCount), "30000"});
    std::string line;
    ASSERT_TRUE(reader.line(line) && line == "ready");
    Child publisher({Peer(), "flood", "SMALL", std::to_string(kCount), "64"});
    ASSERT_TRUE(publisher.line(line, 120s) && line == "done");
    const CountResult got = ReadCount(reader);
    EXPECT_EQ(got.got, kCount) << "run " << run;
    EXPECT_EQ(got.inOrder, kCount) << "run " << run;
  }
}

// Peers that are refused again and again leave a small log: one line a kind and process, then a count.
TEST_F(KorritBroker, RefusalFloodsLeaveTheLogSmall) {
  Child holder({Peer(), "hold", "FLOOD.ASK"});
  std::string line;
  ASSERT_TRUE(holder.line(line) && line == "ready");
  const int fd = korrit::testing::RawConnect(bus_.socketPath());
  ASSERT_TRUE(Welcomed(fd));
  std::thread reader([&] { korrit::testing::ReadUntilClosed(fd, 120s); });
  constexpr std::uint64_t kRequests = 200000;
  std::string frames;
  for (std::uint64_t own = 1; own <= kRequests; ++own) {
    KorritHeader h = HeaderTemplate();
    h.requestId = own;
    wire::Writer w(wire::Type::kMessage);
    w.u64(~0ull);
    frames += wire::PutMessage(w, h, u"FLOOD.ASK", u"x", u"").take();
  }
  ASSERT_TRUE(SendAll(fd, frames));
  // Connections that each send a malformed frame.
  for (int i = 0; i < 300; ++i) {
    const int bad = korrit::testing::RawConnect(bus_.socketPath());
    ASSERT_TRUE(Welcomed(bad));
    SendAll(bad, std::string("\x01\x00\x00\x00\x7f", 5));
    korrit::testing::ReadUntilClosed(bad);
    ::close(bad);
  }
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  holder.kill(SIGKILL);  // its library would start a broker again
  holder.wait();
  bus_.stopAll();
  const std::string log = bus_.log();
  EXPECT_LT(log.size(), 4000u) << log;
  EXPECT_EQ(Logged(log, "it has the most open requests allowed"), kRequests - wire::kMaxOpenRequests) << log;
  EXPECT_EQ(Logged(log, "sent a malformed frame"), 300u) << log;
}

// A log left too large by earlier runs is moved aside when the broker writes to it.
TEST_F(KorritBroker, LogFileIsKeptUnderItsLimit) {
  bus_.stopAll();
  const std::string path = bus_.folder() + "/broker.log";
  {
    std::ofstream old(path, std::ios::app);
    old << std::string(1 << 20, 'x') << "\n";
  }
  bus_.start();
  const std::string log = bus_.log();
  EXPECT_LT(log.size(), 1000u);
  EXPECT_NE(log.find("listening on"), std::string::npos) << log;
  EXPECT_GT(plat::ReadWholeFile(path + ".1").value_or("").size(), 1u << 20);
}

}  // namespace
