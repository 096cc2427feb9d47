// The bus library over its C table with a few connections: fan-out, patterns, stamping, requests answered
// exactly once, and the waiting promises of unsubscribe, cancelRequests and release.
// Header fields are packed, so checks compare copies (+field), never references to them.
#include "korrit/Korrit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korrit/testing/KorritTesting.h"
#include "platform/Session.h"
#include "platform/testing/Eventually.h"

namespace {

using namespace std::chrono_literals;

// A gtest suite that drives the bus through its C function table, reached as Table(), with each
// Conn owning one handle and passing std::function handlers as the context of the trampolines
// below. Inbox gathers deliveries under a mutex so the asserting thread can read them later. Gate
// and ExpectHeldUntilOpened park a callback so a test can check that unsubscribe or cancelRequests
// blocks until that callback returns. Because results arrive on other threads, most tests first
// wait with Eventually and then sleep briefly so that any extra, unwanted delivery has time to
// show before the counts are checked.
constexpr std::uint32_t kFlagReply = 1u << 0, kFlagWantsReply = 1u << 1, kFlagDelivered = 1u << 3;
constexpr std::uint32_t kTimeout = 0x8000000D, kInvalidHandle = 0x80000007, kInvalidParameter = 0x80000008;

using korrit::HeaderTemplate;
using korrit::testing::Table;

// Polls until the predicate holds or the time is up.
using plat::testing::Eventually;

// Holds a callback until the test opens it; the test first waits for the callback to arrive.
struct Gate {
  // Guards both flags; hold, waitEntered and open all wait or write under it.
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, mayLeave = false;

  // Called from inside a callback: it marks entry and wakes waitEntered, then blocks the bus
  // thread until open sets mayLeave.
  void hold() {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return mayLeave; });
  }
  // Gives up after five seconds and returns false, so an ASSERT fails rather than the test hanging
  // when hold is never reached.
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return entered; });
  }
  // The flag is set under the lock so a waiter cannot miss it; the notify runs after the lock is
  // dropped.
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      mayLeave = true;
    }
    cv.notify_all();
  }
};

// Runs `call` on another thread while a callback is held at `gate`: it must not return before the gate opens.
// The gate opens once the caller blocks (or, wrongly, has returned).
void ExpectHeldUntilOpened(Gate& gate, const std::function<void()>& call) {
  // Set only after call returns, so it cannot be true while the callback is still parked.
  std::atomic<bool> returned{false};
  std::atomic<pid_t> tid{0};
  std::thread caller([&] {
    // The kernel thread id, which ThreadBlocks is given to inspect the caller's thread.
    tid = ::gettid();
    call();
    returned = true;
  });
  // Stops waiting once the caller has either returned or is seen blocked; only then is it known
  // which of the two happened.
  EXPECT_TRUE(Eventually([&] { return returned || (tid != 0 && korrit::testing::ThreadBlocks(tid)); }));
  EXPECT_FALSE(returned);
  // Opened only after the check, because leaving the gate is exactly what lets a correctly
  // blocking call return.
  gate.open();
  caller.join();
  EXPECT_TRUE(returned);
}

// Owned copies of what a callback saw, so they stay valid after the bus's pointers are gone;
// thread records which thread ran the callback.
struct Received {
  KorritHeader header;
  std::u16string name, sender, payload;
  std::thread::id thread;
};

// What a delivery or reply callback runs; the context points at one of these.
using OnMessage = std::function<std::uint32_t(const Received&)>;
// hasMessage is false when the bus passes no header, for example on a time-out; message is then
// left empty.
struct OnReplyData {
  std::uint64_t index;
  bool hasMessage;
  Received message;
  std::uint32_t status;
};
using OnReply = std::function<void(const OnReplyData&)>;

// context must point at an OnMessage that stays alive for every delivery; the strings are copied
// into a Received before the handler runs.
std::uint32_t DeliveryTrampoline(void* context, const KorritHeader* h, const char16_t* n, const char16_t* s,
                                 const char16_t* p) {
  return (*static_cast<OnMessage*>(context))(Received{*h, n, s, p, std::this_thread::get_id()});
}

// Reply statuses reach the test through OnReplyData; this trampoline always returns 0 to the bus.
std::uint32_t ReplyTrampoline(void* context, std::uint64_t index, const KorritHeader* h, const char16_t* n,
                              const char16_t* s, const char16_t* p, std::uint32_t status) {
  // The message is filled only when a header came with the reply.
  OnReplyData d{index, h != nullptr, {}, status};
  if (h) d.message = Received{*h, n, s, p, std::this_thread::get_id()};
  (*static_cast<OnReply*>(context))(d);
  return 0;
}

// A second reply callback, to show that cancelRequests is per callback.
std::uint32_t OtherReplyTrampoline(void* context, std::uint64_t index, const KorritHeader* h, const char16_t* n,
                                   const char16_t* s, const char16_t* p, std::uint32_t status) {
  // Same behaviour but a different function address, which is what cancelRequests selects by.
  return ReplyTrampoline(context, index, h, n, s, p, status);
}

// One connection; subscriptions keep their handlers alive as long as the connection.
class Conn {
 public:
  // A failed open is recorded as a test failure, and handle_ stays null.
  Conn() { EXPECT_EQ(Table().open(&handle_), 0u); }
  // Skips release when releaseNow already ran. The body runs before handlers_ is destroyed, so the
  // handlers stay alive until release has returned.
  ~Conn() {
    if (handle_) Table().release(handle_);
  }
  void* handle() const { return handle_; }
  // Nulling the handle keeps the destructor from releasing it a second time.
  void releaseNow() {
    EXPECT_EQ(Table().release(handle_), 0u);
    handle_ = nullptr;
  }

  // Returns the bus's subscription id; the tests treat 0 as refused.
  std::uint32_t subscribe(const std::u16string& name, OnMessage f, bool pattern = false) {
    // unique_ptr keeps each handler at a fixed address even when the vector grows, since that
    // address is the context the bus holds.
    handlers_.push_back(std::make_unique<OnMessage>(std::move(f)));
    // pattern selects subscribeFilter, whose name is matched as a pattern against whole message
    // names.
    auto entry = pattern ? Table().subscribeFilter : Table().subscribe;
    return entry(handle_, handlers_.back().get(), DeliveryTrampoline, name.c_str());
  }
  // The header is taken by value so the bus is handed a local copy; the sender is always "test".
  std::uint32_t publish(const std::u16string& name, const std::u16string& payload = u"",
                        KorritHeader header = HeaderTemplate()) {
    return Table().publish(handle_, &header, name.c_str(), u"test", payload.c_str());
  }
  // onReply is not owned: it must outlive the request, up to its reply, its time-out or a cancel.
  std::uint32_t request(std::uint64_t index, OnReply* onReply, const std::u16string& name, std::uint64_t timeoutMs,
                        KorritReplyCallback callback = ReplyTrampoline) {
    const KorritHeader h = HeaderTemplate();
    return Table().request(handle_, index, onReply, callback, &h, name.c_str(), u"test", u"", timeoutMs);
  }
  // Answers a delivered request.
  std::uint32_t reply(const Received& request, const std::u16string& payload) {
    // Makes a reply to request: replyToId is the request's requestId, the target is the request's
    // 24-byte origin, and the name gains "_REPLY", so "ASK" becomes "ASK_REPLY".
    KorritHeader h = HeaderTemplate();
    h.flags = kFlagReply;
    h.replyToId = request.header.requestId;
    std::memcpy(h.targetAddress, request.header.originAddress, 24);
    return Table().publish(handle_, &h, (request.name + u"_REPLY").c_str(), u"replier", payload.c_str());
  }

 private:
  // Null until open succeeds and again after releaseNow.
  void* handle_ = nullptr;
  // Every handler given to subscribe is kept here for the connection's lifetime.
  std::vector<std::unique_ptr<OnMessage>> handlers_;
};

// Thread-safe collector of deliveries.
class Inbox {
 public:
  // The returned callback captures this, so the Inbox must outlive every connection that can still
  // deliver to it; result is what the callback hands back to the bus.
  OnMessage handler(std::uint32_t result = 0) {
    return [this, result](const Received& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(r);
      return result;
    };
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  // Returns a copy so callers can index it without holding the lock.
  std::vector<Received> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<Received> items_;
};

}  // namespace

// Only 2001000 yields an object, the same pointer on every call, and releasing that object or null
// does not stop later calls from returning it.
TEST(Korrit, ExportsAnswerOnlyTheirInterfaceVersion) {
  EXPECT_NE(CreateObject(2001000), nullptr);
  EXPECT_EQ(CreateObject(2001000), CreateObject(2001000));
  EXPECT_EQ(CreateObject(2000000), nullptr);
  EXPECT_EQ(CreateObject(0), nullptr);
  EXPECT_EQ(GetVersionNum(), 2001000u);
  EXPECT_STREQ(GetVersionStr(), "2.1.0");
  ReleaseObject(CreateObject(2001000));
  ReleaseObject(nullptr);
  EXPECT_NE(CreateObject(2001000), nullptr);
}

// Exact names are case-sensitive, patterns must match the whole name, and a publisher's own
// subscriptions receive its messages too.
TEST(Korrit, FansOutToExactNamesAndWholeNamePatterns) {
  Conn publisher, second, third;
  Inbox exact, upper, pattern, partial, own, other, nonBmp;
  ASSERT_NE(second.subscribe(u"UI.EVENT", exact.handler()), 0u);
  ASSERT_NE(second.subscribe(u"ui.event", upper.handler()), 0u);
  ASSERT_NE(third.subscribe(u"UI\\..*", pattern.handler(), true), 0u);
  // "UI" matches a part of the name only: not a match.
  ASSERT_NE(third.subscribe(u"UI", partial.handler(), true), 0u);
  ASSERT_NE(publisher.subscribe(u"UI.EVENT", own.handler()), 0u);
  ASSERT_NE(third.subscribe(u"OTHER", other.handler()), 0u);
  ASSERT_NE(third.subscribe(u"E.\U0001F600", nonBmp.handler(), true), 0u);

  EXPECT_EQ(publisher.publish(u"UI.EVENT", u"{}"), 0u);
  // The pattern "E.\U0001F600" needs exactly one character between E and the emoji; here there is
  // none.
  EXPECT_EQ(publisher.publish(u"E\U0001F600"), 0u);  // one character between E and the emoji: no match
  EXPECT_EQ(publisher.publish(u"Ex\U0001F600"), 0u);
  EXPECT_EQ(publisher.publish(u"NOBODY.LISTENS"), 0u);

  // Waits only for the four expected deliveries; the sleep after it gives wrong deliveries time to
  // arrive before the zero counts are read.
  ASSERT_TRUE(Eventually([&] { return exact.size() == 1 && pattern.size() == 1 && own.size() == 1 && nonBmp.size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(upper.size(), 0u);
  EXPECT_EQ(partial.size(), 0u);
  EXPECT_EQ(other.size(), 0u);
  EXPECT_EQ(exact.items()[0].payload, u"{}");
  EXPECT_EQ(exact.items()[0].sender, u"test");
  EXPECT_EQ(nonBmp.items()[0].name, u"Ex\U0001F600");
  // Deliveries never run on the publisher's thread; one thread per connection.
  EXPECT_NE(own.items()[0].thread, std::this_thread::get_id());
  // Second and third are separate connections, so their handlers ran on different threads.
  EXPECT_NE(exact.items()[0].thread, pattern.items()[0].thread);

  // A pattern that does not compile is refused.
  EXPECT_EQ(third.subscribe(u"(open", pattern.handler(), true), 0u);
}

// The bus overwrites the session, request id, size, format, attribute and origin fields, while the
// sender keeps the target and some flags.
TEST(Korrit, StampsTheFieldsThatBelongToTheBus) {
  Conn sender, receiver;
  Inbox inbox;
  ASSERT_NE(receiver.subscribe(u"STAMP", inbox.handler()), 0u);

  KorritHeader forged = HeaderTemplate();
  forged.sessionId = 0xBADu;
  forged.requestId = 99;
  forged.totalSize = 1;
  // Sets wants-reply, delivered and bit 4; the receiver later sees wants-reply cleared, delivered
  // set and bit 4 kept.
  forged.flags = kFlagWantsReply | kFlagDelivered | (1u << 4);
  std::memset(forged.originAddress, 0xEE, 24);
  std::memset(forged.originExtra, 0xEE, 12);
  std::memset(forged.targetAddress, 0x5A, 24);
  ASSERT_EQ(sender.publish(u"STAMP", u"p\U0001F600", forged), 0u);

  // An older sender's header: 100 bytes, format 1.
  auto old = std::make_unique<std::uint8_t[]>(100);
  KorritHeader oldFields = HeaderTemplate();
  oldFields.format = 1;
  std::memcpy(old.get(), &oldFields, 100);
  ASSERT_EQ(Table().publish(sender.handle(), reinterpret_cast<const KorritHeader*>(old.get()), u"STAMP", u"", u""), 0u);

  ASSERT_TRUE(Eventually([&] { return inbox.size() == 2; }));
  std::uint32_t realSession = 0;
  // The session the bus is expected to stamp is looked up for this process.
  ASSERT_TRUE(plat::ProcessIdToSessionId(plat::CurrentProcessId(), realSession));
  const auto items = inbox.items();
  const KorritHeader& h = items[0].header;
  EXPECT_EQ(+h.sessionId, realSession);
  EXPECT_EQ(+h.requestId, 0u);
  // 108 plus two bytes per UTF-16 unit: 5 for "STAMP", 4 for "test", 3 for "p" and the emoji's
  // surrogate pair, and a fixed 3.
  EXPECT_EQ(+h.totalSize, 108u + 2 * (5 + 4 + 3 + 3));
  EXPECT_EQ(+h.flags, kFlagDelivered | (1u << 4));
  EXPECT_EQ(+h.format, 2);
  EXPECT_EQ(+h.attributeKind, 11);
  EXPECT_EQ(+h.attributeSize, 8);
  std::uint32_t pid = 0;
  std::memcpy(&pid, h.originAddress, 4);
  // The first four bytes of the stamped origin are this process's id.
  EXPECT_EQ(pid, plat::CurrentProcessId());
  std::uint8_t forgedOrigin[24];
  std::memset(forgedOrigin, 0xEE, 24);
  EXPECT_NE(0, std::memcmp(h.originAddress, forgedOrigin, 24));
  // Target fields are the sender's to set.
  EXPECT_EQ(h.targetAddress[0], 0x5A);

  const KorritHeader& fromOld = items[1].header;
  EXPECT_EQ(+fromOld.format, 2);
  EXPECT_EQ(+fromOld.sessionId, realSession);
  // The old header carried an empty sender and payload, so only the 5 units of "STAMP" and the
  // fixed 3 remain.
  EXPECT_EQ(+fromOld.totalSize, 108u + 2 * (5 + 0 + 0 + 3));
  // Same sender, same origin address; the sequence in originExtra moves on.
  EXPECT_EQ(0, std::memcmp(fromOld.originAddress, h.originAddress, 24));
  EXPECT_NE(0, std::memcmp(fromOld.originExtra, h.originExtra, 12));
}

// Only the first matching reply reaches the reply callback; duplicates and replies to unknown ids
// are accepted and dropped.
TEST(Korrit, RequestIsAnsweredOnceByItsFirstReply) {
  Conn requester, replier, bystander;
  Inbox requests, replyNameWatchers;
  ASSERT_NE(replier.subscribe(u"ASK", requests.handler()), 0u);
  ASSERT_NE(bystander.subscribe(u"ASK_REPLY", replyNameWatchers.handler()), 0u);

  std::mutex mutex;
  std::vector<OnReplyData> answers;
  OnReply onReply = [&](const OnReplyData& d) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(d);
  };
  ASSERT_EQ(requester.request(41, &onReply, u"ASK", 60000), 0u);
  ASSERT_TRUE(Eventually([&] { return requests.size() == 1; }));
  const Received request = requests.items()[0];
  EXPECT_NE(+request.header.requestId, 0u);
  // The bus gives the delivered request a non-zero requestId and the wants-reply flag.
  EXPECT_EQ(request.header.flags & kFlagWantsReply, kFlagWantsReply);

  EXPECT_EQ(replier.reply(request, u"first"), 0u);
  EXPECT_EQ(replier.reply(request, u"second"), 0u);  // dropped, still success
  KorritHeader unknown = HeaderTemplate();
  unknown.flags = kFlagReply;
  // An id no open request holds: the publish succeeds but nothing is answered.
  unknown.replyToId = 0xFFFFFFFFFFull;
  EXPECT_EQ(Table().publish(replier.handle(), &unknown, u"ASK_REPLY", u"", u""), 0u);

  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !answers.empty();
  }));
  // Lets the second reply and the unknown one arrive if they were going to, so the single-answer
  // check below means something.
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].index, 41u);
  EXPECT_EQ(answers[0].status, 0u);
  ASSERT_TRUE(answers[0].hasMessage);
  EXPECT_EQ(answers[0].message.payload, u"first");
  EXPECT_EQ(answers[0].message.name, u"ASK_REPLY");
  EXPECT_EQ(+answers[0].message.header.replyToId, +request.header.requestId);
  EXPECT_EQ(answers[0].message.header.flags & kFlagReply, kFlagReply);
  // Replies run on the requester's reply thread: neither the replier's nor a delivery thread.
  EXPECT_NE(answers[0].message.thread, request.thread);
  EXPECT_NE(answers[0].message.thread, std::this_thread::get_id());
  // A reply reaches only its requester, not plain subscribers of its name.
  EXPECT_EQ(replyNameWatchers.size(), 0u);
}

// Requests 2 and 3 use timeouts at or near the uint64 maximum, which must not wrap into an early
// deadline.
TEST(Korrit, UnansweredRequestTimesOutOnceAndHugeTimeoutsNever) {
  Conn requester;
  std::atomic<int> timeouts{0}, others{0};
  std::atomic<bool> withMessage{false};
  OnReply onReply = [&](const OnReplyData& d) {
    (d.status == kTimeout ? timeouts : others)++;
    if (d.hasMessage) withMessage = true;
  };
  const auto start = std::chrono::steady_clock::now();
  // Index 1 is the only one that should time out in the first wait.
  ASSERT_EQ(requester.request(1, &onReply, u"NOBODY", 30), 0u);
  ASSERT_EQ(requester.request(2, &onReply, u"NOBODY", std::numeric_limits<std::uint64_t>::max()), 0u);
  ASSERT_EQ(requester.request(3, &onReply, u"NOBODY", std::numeric_limits<std::uint64_t>::max() - 5), 0u);
  ASSERT_TRUE(Eventually([&] { return timeouts == 1; }));
  // Checked against the start taken before the first request, so an early fire would show.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A later, short time-out: a huge one that wrongly passed would have been answered before it.
  ASSERT_EQ(requester.request(4, &onReply, u"NOBODY", 60), 0u);
  ASSERT_TRUE(Eventually([&] { return timeouts >= 2; }));
  // If request 2 or 3 had fired, the count would reach 3 rather than stop at 2.
  EXPECT_EQ(timeouts, 2);
  EXPECT_EQ(others, 0);
  EXPECT_FALSE(withMessage);
}

// Each request uses its time-out as its index, so answers can be compared against the sorted
// time-outs.
TEST(Korrit, EachTimeoutPassesAtItsOwnDeadlineWhateverTheOrderTheyWereSetIn) {
  // Time-outs far enough apart that one passing at another's deadline shows.
  const std::vector<std::vector<std::uint64_t>> cases = {
      {800, 150, 20},  // each new one earlier than every one before
      {20, 800, 150},  // after one passes, the next is one set before it
  };
  for (const auto& timeouts : cases) {
    SCOPED_TRACE(::testing::PrintToString(timeouts));
    Conn requester;
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::chrono::steady_clock::duration>> answered;  // time-out, when
    const auto start = std::chrono::steady_clock::now();
    OnReply onReply = [&](const OnReplyData& d) {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(d.status, kTimeout);
      answered.emplace_back(d.index, std::chrono::steady_clock::now() - start);
    };
    // With {800, 150, 20} the answers must come as 20 (before 150 ms), 150 (before 800 ms), then
    // 800.
    for (std::uint64_t t : timeouts) ASSERT_EQ(requester.request(t, &onReply, u"NOBODY", t), 0u);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return answered.size() == timeouts.size();
    }));
    std::vector<std::uint64_t> sorted = timeouts;
    std::sort(sorted.begin(), sorted.end());
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_EQ(answered[i].first, sorted[i]);
      // No answer may come before its own time-out has passed since start.
      EXPECT_GE(answered[i].second, std::chrono::milliseconds(answered[i].first));
      // Before the next deadline: not held back to a later one.
      if (i + 1 < sorted.size()) {
        EXPECT_LT(answered[i].second, std::chrono::milliseconds(sorted[i + 1]));
      }
    }
  }
}

// 2000 requests whose time-outs of 0, 1 or 2 ms race the replier's answers; each index must be
// answered once, by reply or by time-out.
TEST(Korrit, ReplyRacingItsTimeoutIsAnsweredExactlyOnce) {
  Conn requester, replier;
  std::atomic<std::uint32_t> replyOutcome{0}, timeoutOutcome{0};
  // The replier answers from inside its delivery callback, on its own delivery thread.
  OnMessage answer = [&](const Received& r) { return replier.reply(r, u"ok"); };
  ASSERT_NE(replier.subscribe(u"RACE", answer), 0u);

  constexpr std::uint64_t kRequests = 2000;
  std::mutex mutex;
  std::map<std::uint64_t, int> answers;
  OnReply onReply = [&](const OnReplyData& d) {
    std::lock_guard<std::mutex> lock(mutex);
    ++answers[d.index];
    (d.status == 0 ? replyOutcome : timeoutOutcome)++;
  };
  for (std::uint64_t i = 0; i < kRequests; ++i) {
    // Time-outs of 0 to 2 ms land right where the replies do.
    ASSERT_EQ(requester.request(i, &onReply, u"RACE", i % 3), 0u);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size() == kRequests;
  }, 20000ms));
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [index, count] : answers) ASSERT_EQ(count, 1) << "request " << index;
  EXPECT_EQ(replyOutcome + timeoutOutcome, kRequests);
}

// Two subscriptions on one connection, exact "SEQ" and pattern "S.*", so each publish yields a
// pair of adjacent deliveries.
TEST(Korrit, DeliveriesArriveInPublishOrder) {
  Conn publisher, subscriber;
  Inbox inbox;
  ASSERT_NE(subscriber.subscribe(u"SEQ", inbox.handler()), 0u);
  ASSERT_NE(subscriber.subscribe(u"S.*", inbox.handler(), true), 0u);
  constexpr int kCount = 500;
  // The second code unit carries i. For i = 0 that unit is 0, so the C string ends after the
  // letter and payload[1] reads the string's terminating null, which still equals char16_t(0).
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(publisher.publish(u"SEQ", std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(i)), 0u);
  ASSERT_TRUE(Eventually([&] { return inbox.size() == 2 * kCount; }));
  auto items = inbox.items();
  for (int i = 0; i < kCount; ++i) {
    // Each publish reaches both subscriptions, one after the other.
    EXPECT_EQ(items[2 * i].payload[1], char16_t(i));
    EXPECT_EQ(items[2 * i + 1].payload[1], char16_t(i));
  }
}

// The first delivery is parked at the gate while unsubscribe is called from another thread.
TEST(Korrit, UnsubscribeWaitsForARunningHandlerAndStopsDeliveries) {
  Conn publisher, subscriber;
  Gate gate;
  std::atomic<int> calls{0};
  const std::uint32_t id = subscriber.subscribe(u"SLOW", [&](const Received&) -> std::uint32_t {
    ++calls;
    gate.hold();
    return 0;
  });
  ASSERT_NE(id, 0u);
  ASSERT_EQ(publisher.publish(u"SLOW"), 0u);
  ASSERT_EQ(publisher.publish(u"SLOW"), 0u);  // queued behind the first
  ASSERT_TRUE(gate.waitEntered());
  // unsubscribe must not return while the handler is still held.
  ExpectHeldUntilOpened(gate, [&] { EXPECT_EQ(Table().unsubscribe(subscriber.handle(), id), 0u); });
  ASSERT_EQ(publisher.publish(u"SLOW"), 0u);
  std::this_thread::sleep_for(50ms);
  // The queued second delivery was dropped with the subscription.
  EXPECT_EQ(calls, 1);
  // A second unsubscribe of the same id gets a non-zero status rather than success.
  EXPECT_EQ(Table().unsubscribe(subscriber.handle(), id), 0x8000000Au);
}

TEST(Korrit, CallbacksMayUnsubscribeCancelAndReleaseTheirOwnConnection) {
  Conn publisher, subscriber;
  std::atomic<std::uint32_t> unsubscribeResult{1};
  std::uint32_t id = 0;
  std::atomic<bool> ran{false};
  // id is captured by reference and is assigned before the publish below, so the handler sees the
  // real id.
  id = subscriber.subscribe(u"SELF", [&](const Received&) -> std::uint32_t {
    unsubscribeResult = Table().unsubscribe(subscriber.handle(), id);
    ran = true;
    return 0;
  });
  ASSERT_NE(id, 0u);
  ASSERT_EQ(publisher.publish(u"SELF"), 0u);
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_EQ(unsubscribeResult, 0u);

  // A reply callback cancels its own requests; a delivery releases its own connection.
  std::atomic<std::uint32_t> cancelResult{1};
  OnReply onReply = [&](const OnReplyData&) { cancelResult = Table().cancelRequests(subscriber.handle(), ReplyTrampoline); };
  // A 1 ms time-out makes the reply callback run without any replier.
  ASSERT_EQ(subscriber.request(1, &onReply, u"NOBODY", 1), 0u);
  ASSERT_TRUE(Eventually([&] { return cancelResult == 0u; }));

  // A raw handle rather than a Conn, because the delivery releases it; the releaser handler must
  // outlive that delivery.
  void* handle = nullptr;
  ASSERT_EQ(Table().open(&handle), 0u);
  std::atomic<std::uint32_t> releaseResult{1};
  OnMessage releaser = [&](const Received&) -> std::uint32_t {
    releaseResult = Table().release(handle);
    return 0;
  };
  ASSERT_NE(Table().subscribe(handle, &releaser, DeliveryTrampoline, u"BYE"), 0u);
  ASSERT_EQ(publisher.publish(u"BYE"), 0u);
  ASSERT_TRUE(Eventually([&] { return releaseResult == 0u; }));
  // A null header is refused with an invalid-parameter status even on a released handle.
  EXPECT_EQ(Table().publish(handle, nullptr, u"x", u"", u""), kInvalidParameter);
  const KorritHeader h = HeaderTemplate();
  // With a valid header, the released handle gets the invalid-handle status.
  EXPECT_EQ(Table().publish(handle, &h, u"x", u"", u""), kInvalidHandle);
}

// Cancelling by ReplyTrampoline drops requests 1 and 2 but leaves request 3, which uses
// OtherReplyTrampoline.
TEST(Korrit, CancelDropsOpenRequestsAndWaitsForARunningReplyCallback) {
  Conn requester, replier;
  Inbox requests;
  ASSERT_NE(replier.subscribe(u"ASK", requests.handler()), 0u);
  std::atomic<int> answered{0}, otherAnswered{0};
  OnReply onReply = [&](const OnReplyData&) { ++answered; };
  OnReply onOther = [&](const OnReplyData&) { ++otherAnswered; };
  ASSERT_EQ(requester.request(1, &onReply, u"ASK", 60000), 0u);
  // Its time-out falls after the cancel below even on a loaded machine, and before the wait that follows it.
  const auto shortAsked = std::chrono::steady_clock::now();
  ASSERT_EQ(requester.request(2, &onReply, u"ASK", 500), 0u);
  ASSERT_EQ(requester.request(3, &onOther, u"ASK", 60000, OtherReplyTrampoline), 0u);
  ASSERT_TRUE(Eventually([&] { return requests.size() == 3; }));
  EXPECT_EQ(Table().cancelRequests(requester.handle(), ReplyTrampoline), 0u);
  // Every request, including the cancelled ones, is answered after the cancel.
  for (const auto& r : requests.items()) EXPECT_EQ(replier.reply(r, u"late"), 0u);
  ASSERT_TRUE(Eventually([&] { return otherAnswered == 1; }));
  // 600 ms after request 2 was asked is past its 500 ms time-out, so a time-out that slipped
  // through would have run by now.
  std::this_thread::sleep_until(shortAsked + 600ms);
  // Neither the replies nor the time-out reach the cancelled callback; the other callback was not cancelled.
  EXPECT_EQ(answered, 0);

  // A reply callback that is running holds cancelRequests until it returns.
  Gate gate;
  // A 1 ms time-out brings this callback in without a reply; it parks on the gate.
  OnReply slow = [&](const OnReplyData&) { gate.hold(); };
  ASSERT_EQ(requester.request(4, &slow, u"NOBODY", 1), 0u);
  ASSERT_TRUE(gate.waitEntered());
  ExpectHeldUntilOpened(gate, [&] { Table().cancelRequests(requester.handle(), ReplyTrampoline); });
}

// Both a made-up pointer and null get a status from each entry point; subscribe and
// subscribeFilter return id 0 instead.
TEST(Korrit, UnknownOrReleasedHandlesAndMissingArgumentsGetAStatus) {
  const KorritHeader h = HeaderTemplate();
  void* bogus = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xDEADBEEF));
  OnReply ignore = [](const OnReplyData&) {};
  for (void* handle : {bogus, static_cast<void*>(nullptr)}) {
    EXPECT_EQ(Table().publish(handle, &h, u"N", u"", u""), kInvalidHandle);
    EXPECT_EQ(Table().request(handle, 0, &ignore, ReplyTrampoline, &h, u"N", u"", u"", 10), kInvalidHandle);
    EXPECT_EQ(Table().subscribe(handle, nullptr, DeliveryTrampoline, u"N"), 0u);
    EXPECT_EQ(Table().subscribeFilter(handle, nullptr, DeliveryTrampoline, u"N"), 0u);
    EXPECT_EQ(Table().unsubscribe(handle, 1), kInvalidHandle);
    EXPECT_EQ(Table().cancelRequests(handle, ReplyTrampoline), kInvalidHandle);
    EXPECT_EQ(Table().release(handle), kInvalidHandle);
  }
  Conn conn;
  // Still open at this point; it is released only by releaseNow further down.
  void* released = conn.handle();
  // Missing callback or header gives invalid-parameter, as does a missing name below; missing
  // sender and payload are accepted.
  EXPECT_EQ(Table().request(released, 0, &ignore, nullptr, &h, u"N", u"", u"", 10), kInvalidParameter);
  EXPECT_EQ(Table().request(released, 0, &ignore, ReplyTrampoline, nullptr, u"N", u"", u"", 10), kInvalidParameter);
  EXPECT_EQ(Table().publish(released, &h, nullptr, u"", u""), kInvalidParameter);
  EXPECT_EQ(Table().publish(released, &h, u"N", nullptr, nullptr), 0u);
  EXPECT_EQ(Table().subscribe(released, nullptr, nullptr, u"N"), 0u);
  // An id this connection never issued gets a non-zero status.
  EXPECT_EQ(Table().unsubscribe(released, 12345), 0x8000000Au);
  EXPECT_EQ(Table().open(nullptr), kInvalidParameter);
  conn.releaseNow();
  // After release the same pointer gets invalid-handle, including from a second release.
  EXPECT_EQ(Table().release(released), kInvalidHandle);
  EXPECT_EQ(Table().publish(released, &h, u"N", u"", u""), kInvalidHandle);
}

TEST(Korrit, ReleaseEndsDeliveriesAndOpenRequestsOfTheConnection) {
  Conn publisher, witness;
  // Held by unique_ptr so the connection can be destroyed, and so released, partway through.
  auto subscriber = std::make_unique<Conn>();
  Inbox inbox, witnessed;
  ASSERT_NE(subscriber->subscribe(u"GONE", inbox.handler()), 0u);
  ASSERT_NE(witness.subscribe(u"GONE", witnessed.handler()), 0u);
  std::atomic<int> answered{0};
  OnReply onReply = [&](const OnReplyData&) { ++answered; };
  // Unanswered, and far from its time-out: only the release can end it.
  ASSERT_EQ(subscriber->request(1, &onReply, u"NOBODY", 600000), 0u);
  // Destroying the Conn releases its handle while the request is still open.
  subscriber.reset();
  ASSERT_EQ(publisher.publish(u"GONE"), 0u);
  // The witness's delivery shows that the publish went out, so an empty inbox means the released
  // subscription got nothing.
  ASSERT_TRUE(Eventually([&] { return witnessed.size() == 1; }));
  EXPECT_EQ(inbox.size(), 0u);
  // The release ended the open request without calling its reply callback.
  EXPECT_EQ(answered, 0);
}

TEST(Korrit, NamesOverTheLimitAreRefusedAndNeverDelivered) {
  // Declared before the connections so it is destroyed after them.
  Inbox byPattern;  // outlives the connections that deliver to it
  Conn publisher, subscriber;
  ASSERT_NE(subscriber.subscribe(u"(a|b)*", byPattern.handler(), true), 0u);
  OnReply ignore = [](const OnReplyData&) {};
  const struct {
    std::size_t length;
    bool taken;
  } cases[] = {{1, true}, {1024, true}, {1025, false}, {30000, false}, {1u << 20, false}};
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    const std::u16string name(c.length, u'a');
    const std::uint32_t expected = c.taken ? 0u : kInvalidParameter;
    EXPECT_EQ(publisher.publish(name), expected) << c.length;
    EXPECT_EQ(publisher.request(1, &ignore, name, 60000), expected) << c.length;
    // An accepted name reaches "(a|b)*" twice, once from the publish and once from the request.
    if (c.taken) delivered += 2;
    // Subscriptions by such a name or pattern are refused too.
    EXPECT_EQ(subscriber.subscribe(name, byPattern.handler()) != 0, c.taken) << c.length;
    EXPECT_EQ(subscriber.subscribe(name, byPattern.handler(), true) != 0, c.taken) << c.length;
  }
  // At least, since the subscriptions added inside the loop can also match later names.
  ASSERT_TRUE(Eventually([&] { return byPattern.size() >= delivered; }));
  std::this_thread::sleep_for(50ms);
  for (const auto& r : byPattern.items()) EXPECT_LE(r.name.size(), 1024u);
}

// "(a|aa)*c" never matches a run of 'a', which costs a backtracking matcher time exponential in
// the run's length; "(a|aa)*" does match.
TEST(Korrit, BacktrackingPatternsMatchWithoutHoldingUpOtherConnections) {
  Inbox matched, plain;
  Conn evilPublisher, patternSubscriber, publisher, subscriber;
  // Exponential for a backtracking matcher on a long run of "a" with no "c".
  ASSERT_NE(patternSubscriber.subscribe(u"(a|aa)*c", matched.handler(), true), 0u);
  ASSERT_NE(patternSubscriber.subscribe(u"(a|aa)*", matched.handler(), true), 0u);
  ASSERT_NE(subscriber.subscribe(u"PLAIN", plain.handler()), 0u);
  std::atomic<bool> stop{false};
  // Keeps publishing 1000-'a' names while plain deliveries go to another connection.
  std::thread evil([&] {
    const std::u16string name(1000, u'a');
    while (!stop) EXPECT_EQ(evilPublisher.publish(name), 0u);
  });
  for (int i = 0; i < 20; ++i) ASSERT_EQ(publisher.publish(u"PLAIN"), 0u);
  // All 20 plain deliveries must arrive while the pattern work is in progress.
  EXPECT_TRUE(Eventually([&] { return plain.size() == 20 && matched.size() > 0; }));
  stop = true;
  evil.join();
  // Only the 1000-'a' names are matched, by the pattern with no c.
  for (const auto& r : matched.items()) EXPECT_EQ(r.name.size(), 1000u);
}

// Three threads keep publishing while subscriptions are added and removed; once unsubscribe
// returns, the count must stay still.
TEST(Korrit, NothingIsDeliveredAfterUnsubscribeReturnsWhilePublishesRace) {
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  Conn publisher, subscriber;
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&] {
      while (!stop) publisher.publish(u"HOT");
    });
  }
  for (int round = 0; round < 50; ++round) {
    // Rounds alternate between the exact name "HOT" and the pattern "H.T".
    const bool pattern = round % 2 == 1;
    const std::uint32_t id = subscriber.subscribe(pattern ? u"H.T" : u"HOT", [&](const Received&) -> std::uint32_t {
      ++calls;
      return 0;
    }, pattern);
    ASSERT_NE(id, 0u);
    // Waits for at least one delivery so that the unsubscribe races live traffic.
    ASSERT_TRUE(Eventually([&] { return calls > 0; }));
    ASSERT_EQ(Table().unsubscribe(subscriber.handle(), id), 0u);
    const int after = calls;
    // Two milliseconds in which any delivery after the unsubscribe would raise the count.
    std::this_thread::sleep_for(2ms);
    ASSERT_EQ(calls, after) << "round " << round;
    // Reset so the next round's wait needs a delivery to its own subscription.
    calls = 0;
  }
  stop = true;
  for (auto& t : publishers) t.join();
}
