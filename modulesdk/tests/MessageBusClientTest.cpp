// The bus client over a recording binding: reply double publish, request indices and replies, the
// subscription table, session filtering and teardown.
#include "modulesdk/MessageBusClient.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "logging/testing/RecordingLogger.h"
#include "modulesdk/ModuleException.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/message/ReplyImpl.h"

using namespace Orvex;

namespace {

// Records every call; results are programmable. Requests can be answered from inside the call.
class RecordingShim : public MessageBusShim {
 public:
  // One entry per publish call. Flags and reply-to id are copied out of the header when the call
  // is made, so each entry keeps the values the client sent on that call.
  struct Published {
    std::wstring name;
    std::uint32_t flags;
    std::uint64_t replyToId;
    bool secondary;
  };
  // One entry per request call. The tests cast context back to the client's ReplyFunction and call
  // it to act as the bus answering.
  struct Requested {
    std::uint64_t index;
    void* context;
    std::uint64_t timeout;
    bool secondary;
  };

  // A null message is refused before anything is recorded. Otherwise the call is recorded and the
  // next queued result is returned, or 0 once the queue is empty, so a test can fail just the Nth
  // publish.
  std::uint32_t publish(const std::shared_ptr<Message>& message, bool secondary) override {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    published.push_back({message->getName(), message->getHeader()->flags, message->getHeader()->replyToId, secondary});
    if (publishResults.empty()) return 0;
    const auto r = publishResults.front();
    publishResults.pop_front();
    return r;
  }
  // Records the call first. If answerInside is set, it then answers synchronously before
  // returning, so the reply lands while the client is still inside request.
  std::uint32_t request(const std::shared_ptr<Message>& message, std::uint64_t index, void* context,
                        std::uint64_t timeout, bool secondary) override {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    requested.push_back({index, context, timeout, secondary});
    // Answers with the same index the client assigned, through the context the client passed.
    if (answerInside) answerInside(*static_cast<ReplyFunction*>(context), index);
    return requestResult;
  }
  std::uint32_t cancelRequests() override {
    calls.push_back(L"cancel");
    return 0;
  }
  // subscribe and subscribeFilter share one id counter, so ids follow call order across both
  // kinds: five subscriptions in a row get ids 1 to 5.
  std::uint32_t subscribe(const std::wstring& name, void* context) override {
    calls.push_back(L"subscribe " + name);
    return record(context);
  }
  std::uint32_t subscribeFilter(const std::wstring& pattern, void* context) override {
    calls.push_back(L"subscribeFilter " + pattern);
    return record(context);
  }
  // Only records the id; the handler stored in handlers stays, so a test could still deliver to
  // it.
  std::uint32_t unsubscribe(std::uint32_t id) override {
    calls.push_back(L"unsubscribe " + std::to_wstring(id));
    return 0;
  }

  // Acts as the bus delivering a message: it calls the context stored for the id as the client's
  // MessageHandler and returns what the handler returns. An unknown id makes at() throw.
  std::uint32_t deliver(std::uint32_t id, const std::shared_ptr<Message>& m) {
    return (*static_cast<MessageHandler*>(handlers.at(id)))(m);
  }

  // Results for successive publish calls, consumed front first.
  std::deque<std::uint32_t> publishResults;
  // Returned by every request call that gets past the null check.
  std::uint32_t requestResult = 0;
  // When set, request calls it with the client's reply function and index before returning.
  std::function<void(ReplyFunction&, std::uint64_t)> answerInside;
  // When set, record stores nothing and returns id 0, which the client reports as
  // MODULE_STATUS_UNSUCCESSFUL with a level 4 log line.
  bool failSubscribe = false;
  std::vector<Published> published;
  std::vector<Requested> requested;
  std::vector<std::wstring> calls;
  // Subscription id mapped to the context the client passed, so deliver can reach the right
  // handler.
  std::map<std::uint32_t, void*> handlers;

 private:
  // Hands out ids starting at 1, leaving 0 free to mean a refused subscription.
  std::uint32_t record(void* context) {
    if (failSubscribe) return 0;
    const std::uint32_t id = nextId++;
    handlers[id] = context;
    return id;
  }
  std::uint32_t nextId = 1;
};

// Process lookup with a fixed pid of 4242. On failure it leaves session unwritten and returns
// false.
class FixedProcess : public ProcessAPI {
 public:
  FixedProcess(bool ok, std::uint32_t session) : ok_(ok), session_(session) {}
  std::uint32_t getCurrentProcessId() override { return 4242; }
  // The check makes sure the client asks about its own process id, not some other pid.
  bool processIdToSessionId(std::uint32_t pid, std::uint32_t& session) override {
    EXPECT_EQ(pid, 4242u);
    if (ok_) session = session_;
    return ok_;
  }

 private:
  bool ok_;
  std::uint32_t session_;
};

// A client over a fresh recording shim, created with the session id the client will treat as its
// own (0 by default).
struct ClientFixture {
  explicit ClientFixture(std::uint32_t session = 0)
      : shim(std::make_shared<RecordingShim>()),
        client(std::make_unique<MessageBusClient>(shim, std::make_shared<FixedProcess>(true, session))) {}
  std::shared_ptr<RecordingShim> shim;
  std::unique_ptr<MessageBusClient> client;
};

// Stamps the sender session and header format on a message. The session test uses format 1 to show
// that such headers are never filtered.
std::shared_ptr<Message> WithSession(std::shared_ptr<Message> m, std::uint32_t session, std::uint16_t format = 2) {
  m->getHeader()->sessionId = session;
  m->getHeader()->format = format;
  return m;
}

constexpr std::uint32_t kBit0 = 1u << 0, kBit3 = 1u << 3, kBit4 = 1u << 4;

}  // namespace

// For incoming flags of kBit0 without kBit3 or kBit4, the client publishes twice: first with kBit4
// added and replyTo 42 kept, then a copy with flags kBit4 and replyTo 0. Every other flag
// combination gives a single publish.
TEST(MessageBusClient, PublishesARepliesTwiceAsReplyThenAsPlainMessage) {
  struct Expected {
    std::uint32_t flags;
    std::uint64_t replyTo;
  };
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::deque<std::uint32_t> results;
    std::uint32_t status;
    std::vector<Expected> publishes;
    const wchar_t* logLine;  // level and text expected in the log, if any
    std::uint32_t logLevel;
  };
  // In "only the copy fails", the first publish returns 0 and the second fails. The overall status
  // stays 0 and the failure is logged at level 2, while a failed first publish returns its status
  // and logs at level 4 with no copy attempted.
  const Case cases[] = {
      {"reply", kBit0, {}, 0, {{kBit0 | kBit4, 42}, {kBit4, 0}}, nullptr, 0},
      {"plain message", 0, {}, 0, {{0, 42}}, nullptr, 0},
      {"reply already marked by the bus", kBit0 | kBit3, {}, 0, {{kBit0 | kBit3, 42}}, nullptr, 0},
      {"reply already copied", kBit0 | kBit4, {}, 0, {{kBit0 | kBit4, 42}}, nullptr, 0},
      {"first publish fails", kBit0, {0x80000002}, 0x80000002, {{kBit0 | kBit4, 42}},
       L"Failed to publish message. Error code 2147483650.", 4},
      {"plain publish fails", 0, {0x8000000E}, 0x8000000E, {{0, 42}}, L"Failed to publish message. Error code", 4},
      {"only the copy fails", kBit0, {0, 0x80000002}, 0, {{kBit0 | kBit4, 42}, {kBit4, 0}},
       L"Failed to publish non-reply copy of the message. Error code 2147483650.", 2},
  };
  // publish and publishSecondary both run every case, and the secondary choice must reach each
  // shim call, the copy included.
  for (const bool secondary : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (secondary ? " (secondary)" : ""));
      ETWLogging::testing::ScopedRecordingLogger log;
      ClientFixture f;
      f.shim->publishResults = c.results;
      auto m = Message::create(L"X_REPLY", L"s", L"{}");
      m->getHeader()->flags = c.flags;
      m->getHeader()->replyToId = 42;
      const auto status = secondary ? f.client->publishSecondary(m) : f.client->publish(m);
      EXPECT_EQ(status, c.status);
      ASSERT_EQ(f.shim->published.size(), c.publishes.size());
      for (std::size_t i = 0; i < c.publishes.size(); ++i) {
        EXPECT_EQ(+f.shim->published[i].flags, +c.publishes[i].flags) << i;
        EXPECT_EQ(+f.shim->published[i].replyToId, c.publishes[i].replyTo) << i;
        EXPECT_EQ(f.shim->published[i].secondary, secondary);
      }
      if (c.logLine) {
        EXPECT_TRUE(log->Has(c.logLevel, c.logLine));
      }
    }
  }
  // A null message gets the shim's refusal status, and no publish is recorded.
  ClientFixture f;
  EXPECT_EQ(f.client->publish(nullptr), MODULE_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(f.shim->published.empty());
}

// Request indices come from one counter shared by request and requestSecondary, in both handle and
// callback form. The four calls here get indices 0 to 3 even though calls 1 and 2 are refused.
TEST(MessageBusClient, RequestsTakeConsecutiveIndicesEvenWhenTheBusRefuses) {
  ETWLogging::testing::ScopedRecordingLogger log;
  ClientFixture f;
  auto m = Message::create(L"REQ", L"s", L"");
  std::shared_ptr<Reply> first, second, third;
  EXPECT_EQ(f.client->request(m, first, 5000), 0u);
  f.shim->requestResult = 0x80000002;
  // The handle is pre-filled so the pointer comparison below shows a refused request leaves the
  // caller's handle untouched.
  second = std::make_shared<ReplyImpl>(std::shared_future<std::shared_ptr<Message>>(), 0);
  const auto untouched = second;
  EXPECT_EQ(f.client->request(m, second, 5000), 0x80000002u);
  EXPECT_EQ(second, untouched);
  EXPECT_TRUE(log->Has(4, L"Failed to make request. Error code 2147483650."));
  bool called = false;
  // The callback form reports the refusal through its return value only; its callback is checked
  // further down.
  EXPECT_EQ(f.client->requestSecondary(m, [&](std::shared_ptr<Reply>) { called = true; }, 5000), 0x80000002u);
  f.shim->requestResult = 0;
  EXPECT_EQ(f.client->requestSecondary(m, third, 7), 0u);

  ASSERT_EQ(f.shim->requested.size(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(f.shim->requested[i].index, i);
  EXPECT_FALSE(f.shim->requested[1].secondary);
  EXPECT_TRUE(f.shim->requested[3].secondary);
  EXPECT_EQ(f.shim->requested[3].timeout, 7u);
  // The refused requests left no entry behind; their callback never runs.
  auto& replyFunction = *static_cast<ReplyFunction*>(f.shim->requested[0].context);
  // The context from request 0 serves as the reply function for every index. Answering indices 1
  // and 2 gets MODULE_STATUS_NOT_FOUND because the failed requests stored no entry.
  EXPECT_EQ(replyFunction(1, nullptr, 0), MODULE_STATUS_NOT_FOUND);
  EXPECT_EQ(replyFunction(2, nullptr, 0), MODULE_STATUS_NOT_FOUND);
  EXPECT_FALSE(called);
  // An empty message is refused by the binding like any bus failure.
  std::shared_ptr<Reply> none;
  EXPECT_EQ(f.client->request(nullptr, none, 10), MODULE_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(none, nullptr);
}

// Bus status 0 with a message gives kReceived holding that message. MODULE_STATUS_TIMEOUT gives
// kTimedOut. The other listed combinations, success without a message included, give kInvalid with
// no message.
TEST(MessageBusClient, ReplyStatusesMapToHandleStatusesExactlyOnce) {
  struct Case {
    std::uint32_t busStatus;
    bool withMessage;
    std::uint32_t replyStatus;
  };
  const Case cases[] = {
      {0, true, Reply::kReceived},
      {0, false, Reply::kInvalid},
      {MODULE_STATUS_TIMEOUT, false, Reply::kTimedOut},
      {MODULE_STATUS_NOT_SUPPORTED, false, Reply::kInvalid},
      {MODULE_STATUS_UNSUCCESSFUL, false, Reply::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busStatus);
    ETWLogging::testing::ScopedRecordingLogger log;
    ClientFixture f;
    auto request = Message::create(L"REQ", L"s", L"");
    auto answer = c.withMessage ? Message::create(L"REQ_REPLY", L"r", L"ok") : nullptr;

    std::shared_ptr<Reply> handle;
    ASSERT_EQ(f.client->request(request, handle, 60000), 0u);
    std::vector<std::uint32_t> seen;
    // The handle request took index 0 and this callback request index 1. Both are answered through
    // the context of the first.
    ASSERT_EQ(f.client->request(request, [&](std::shared_ptr<Reply> r) { seen.push_back(r->getStatus()); }, 60000), 0u);

    auto& replyFunction = *static_cast<ReplyFunction*>(f.shim->requested[0].context);
    // The reply function returns 0 once it finds an index and settles it.
    EXPECT_EQ(replyFunction(0, answer, c.busStatus), 0u);
    EXPECT_EQ(replyFunction(1, answer, c.busStatus), 0u);
    EXPECT_EQ(handle->wait(), c.replyStatus);
    EXPECT_EQ(handle->getMessage(), c.replyStatus == Reply::kReceived ? answer : nullptr);
    EXPECT_EQ(seen, std::vector<std::uint32_t>{c.replyStatus});

    // A second or unknown reply is refused and changes nothing.
    EXPECT_EQ(replyFunction(0, answer, 0), MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(replyFunction(1, answer, 0), MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(replyFunction(99, answer, 0), MODULE_STATUS_NOT_FOUND);
    // A refused duplicate or unknown index logs at level 2. The callback count staying at one
    // shows nothing was settled twice.
    EXPECT_TRUE(log->Has(2, L"Reply index not found. Returning"));
    EXPECT_EQ(seen.size(), 1u);
  }
}

// answerInside makes the shim answer inside request. waitFor(0) returning kReceived shows the
// handle already holds the answer, and the callback has run before request returns.
TEST(MessageBusClient, ReplyArrivingBeforeTheRequestReturnsIsKept) {
  ClientFixture f;
  auto answer = Message::create(L"REQ_REPLY", L"r", L"fast");
  f.shim->answerInside = [&](ReplyFunction& reply, std::uint64_t index) { reply(index, answer, 0); };
  std::shared_ptr<Reply> handle;
  ASSERT_EQ(f.client->request(Message::create(L"REQ", L"s", L""), handle, 60000), 0u);
  EXPECT_EQ(handle->waitFor(0), Reply::kReceived);
  EXPECT_EQ(handle->getMessage(), answer);

  std::shared_ptr<Reply> viaCallback;
  ASSERT_EQ(f.client->request(Message::create(L"REQ", L"s", L""), [&](std::shared_ptr<Reply> r) { viaCallback = r; },
                              60000),
            0u);
  ASSERT_TRUE(viaCallback);
  EXPECT_EQ(viaCallback->getStatus(), Reply::kReceived);
  EXPECT_EQ(viaCallback->getMessage(), answer);
}

// Alias "alias" gets ids 1 (A.EVENT), 2 (the pattern) and 3 (A.OTHER). SELF and P.* take ids 4 and
// 5 through the overloads without an alias.
TEST(MessageBusClient, SubscriptionTableFollowsAliases) {
  ETWLogging::testing::ScopedRecordingLogger log;
  ClientFixture f;
  std::vector<std::wstring> got;
  auto handler = [&](const wchar_t* tag) {
    return [&got, tag](std::shared_ptr<Message> m) -> std::uint32_t {
      got.push_back(std::wstring(tag) + L":" + m->getName());
      return 7;
    };
  };
  EXPECT_EQ(f.client->subscribe(L"A.EVENT", L"alias", handler(L"one")), 0u);
  EXPECT_EQ(f.client->subscribeFilter(L"A\\..*", L"alias", handler(L"pattern")), 0u);
  EXPECT_EQ(f.client->subscribe(L"A.OTHER", L"alias", handler(L"two")), 0u);
  EXPECT_EQ(f.client->subscribe(L"SELF", handler(L"self")), 0u);
  EXPECT_EQ(f.client->subscribeFilter(L"P.*", handler(L"selfpattern")), 0u);
  const std::vector<std::wstring> subscribed = {L"subscribe A.EVENT", L"subscribeFilter A\\..*", L"subscribe A.OTHER",
                                                L"subscribe SELF", L"subscribeFilter P.*"};
  EXPECT_EQ(f.shim->calls, subscribed);

  // The binding's contexts reach the handlers, whose results go back to the bus.
  EXPECT_EQ(f.shim->deliver(1, Message::create(L"A.EVENT", L"s", L"")), 7u);
  EXPECT_EQ(f.shim->deliver(3, Message::create(L"A.OTHER", L"s", L"")), 7u);
  EXPECT_EQ(got, (std::vector<std::wstring>{L"one:A.EVENT", L"two:A.OTHER"}));

  // One unsubscribe drops every record of the alias: plain ones first, then patterns.
  f.shim->calls.clear();
  EXPECT_EQ(f.client->unsubscribe(L"alias"), 0u);
  // The order 1, 3, 2 shows the plain ids of the alias are unsubscribed before its pattern id.
  EXPECT_EQ(f.shim->calls, (std::vector<std::wstring>{L"unsubscribe 1", L"unsubscribe 3", L"unsubscribe 2"}));
  f.shim->calls.clear();
  // A repeated unsubscribe of the alias and one of an alias never used both return 0 without any
  // bus call. Only the unknown alias is checked for its level 2 line.
  EXPECT_EQ(f.client->unsubscribe(L"alias"), 0u);
  EXPECT_EQ(f.client->unsubscribe(L"never"), 0u);
  EXPECT_TRUE(f.shim->calls.empty());
  EXPECT_TRUE(log->Has(2, L"Subscription not found. Alias: never."));

  // A refused subscription leaves no record.
  f.shim->failSubscribe = true;
  EXPECT_EQ(f.client->subscribe(L"B.EVENT", L"b", handler(L"x")), MODULE_STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(log->Has(4, L"Failed to subscribe. Alias: b Message name: B.EVENT"));
  EXPECT_EQ(f.client->subscribeFilter(L"B.*", L"b", handler(L"x")), MODULE_STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(log->Has(4, L"Failed to subscribeFilter. Alias: b Message nameRegex: B.*"));
  f.shim->calls.clear();
  // Nothing to remove for "b", because neither refused call stored a record.
  EXPECT_EQ(f.client->unsubscribe(L"b"), 0u);
  EXPECT_TRUE(f.shim->calls.empty());

  // A pattern that does not compile never reaches the bus.
  f.shim->failSubscribe = false;
  // The pattern is compiled in the client before the bus is called. A regex error returns
  // MODULE_STATUS_INVALID_PARAMETER and logs the pattern with the caught error text.
  EXPECT_EQ(f.client->subscribeFilter(L"(unbalanced", L"c", handler(L"x")), MODULE_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(log->Has(4, L"subscribeFilter failed. Regex error with regex \"(unbalanced\" [caught: "));
  EXPECT_TRUE(f.shim->calls.empty());
}

// Each case subscribes through all four session overloads, which get ids 1 to 4, then delivers one
// message to each. Of these cases, only own session 5 receiving from sender 7 with format 2 is
// dropped: sender 0, a format 1 header, or own session 0 all pass.
TEST(MessageBusClient, SessionSubscriptionsDropOtherSessions) {
  struct Case {
    std::uint32_t ownSession;
    std::uint32_t senderSession;
    std::uint16_t format;
    bool delivered;
  };
  const Case cases[] = {
      {5, 0, 2, true},  {5, 5, 2, true},  {5, 7, 2, false},
      // An older header has no session attribute: nothing to filter on.
      {5, 7, 1, true},
      // A client outside any session filters nothing.
      {0, 7, 2, true},  {0, 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ownSession << " <- " << c.senderSession << " format " << c.format);
    ClientFixture f(c.ownSession);
    int calls = 0;
    auto count = [&](std::shared_ptr<Message>) -> std::uint32_t {
      ++calls;
      return 9;
    };
    ASSERT_EQ(f.client->subscribeSession(L"S.EVENT", L"s", count), 0u);
    ASSERT_EQ(f.client->subscribeFilterSession(L"S\\..*", L"p", count), 0u);
    ASSERT_EQ(f.client->subscribeSession(L"S.ALIAS", count), 0u);
    ASSERT_EQ(f.client->subscribeFilterSession(L"S.ALIAS.*", count), 0u);
    for (std::uint32_t id = 1; id <= 4; ++id) {
      const auto result = f.shim->deliver(id, WithSession(Message::create(L"S.EVENT", L"x", L""), c.senderSession, c.format));
      // A dropped message returns 0 to the bus instead of the handler's 9, and the handler is not
      // called.
      EXPECT_EQ(result, c.delivered ? 9u : 0u);
    }
    EXPECT_EQ(calls, c.delivered ? 4 : 0);
  }
}

// The session is looked up in the constructor. Success logs at level 1; failure logs at level 4
// and falls back to 0. Null arguments throw ModuleException.
TEST(MessageBusClient, SessionLookupIsLogged) {
  {
    ETWLogging::testing::ScopedRecordingLogger log;
    MessageBusClient client(std::make_shared<RecordingShim>(), std::make_shared<FixedProcess>(true, 3));
    EXPECT_EQ(client.sessionId(), 3u);
    EXPECT_TRUE(log->Has(1, L"Found session id 3 for process 4242"));
  }
  {
    ETWLogging::testing::ScopedRecordingLogger log;
    MessageBusClient client(std::make_shared<RecordingShim>(), std::make_shared<FixedProcess>(false, 3));
    EXPECT_EQ(client.sessionId(), 0u);
    EXPECT_TRUE(log->Has(4, L"Failed to get the session id for process 4242 - defaulting to 0"));
  }
  EXPECT_THROW(MessageBusClient(nullptr, nullptr), ModuleException);
}

// Destroying the last owner must free the client at once and unsubscribe both subscriptions, the
// session one included, before cancelling requests. Afterwards the pending handle reports kInvalid
// and the pending callback never runs.
TEST(MessageBusClient, TeardownUnsubscribesThenCancelsAndBreaksPendingHandles) {
  auto shim = std::make_shared<RecordingShim>();
  auto client = std::make_shared<MessageBusClient>(shim, std::make_shared<FixedProcess>(true, 5));
  auto noop = [](std::shared_ptr<Message>) -> std::uint32_t { return 0; };
  ASSERT_EQ(client->subscribe(L"N1", L"a", noop), 0u);
  ASSERT_EQ(client->subscribeFilterSession(L"N.*", L"b", noop), 0u);
  std::shared_ptr<Reply> handle;
  ASSERT_EQ(client->request(Message::create(L"REQ", L"s", L""), handle, 60000), 0u);
  bool callbackRan = false;
  ASSERT_EQ(client->request(Message::create(L"REQ", L"s", L""), [&](std::shared_ptr<Reply>) { callbackRan = true; }, 60000),
            0u);
  shim->calls.clear();

  // Nothing the client handed out (the session wrapper included) keeps it alive.
  std::weak_ptr<MessageBusClient> weak = client;
  client.reset();
  EXPECT_TRUE(weak.expired());
  // Exactly two unsubscribes followed by one cancel. The ids are not checked, only the order of
  // the kinds.
  ASSERT_EQ(shim->calls.size(), 3u);
  EXPECT_EQ(shim->calls.back(), L"cancel");
  EXPECT_TRUE(shim->calls[0].starts_with(L"unsubscribe "));
  EXPECT_TRUE(shim->calls[1].starts_with(L"unsubscribe "));
  EXPECT_EQ(handle->wait(), Reply::kInvalid);
  EXPECT_FALSE(callbackRan);
}
