// Bus clients talking through the bus library in one process: replies, session filtering, time-outs, and a
// bounded stress run of publishers, requesters and subscribers on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/testing/RecordingLogger.h"
#include "modulesdk/BaseModule.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/ModuleStatus.h"
#include "platform/Session.h"
#include "platform/testing/Eventually.h"

using namespace Orvex;
using namespace std::chrono_literals;

namespace {

using plat::testing::Eventually;

std::uint32_t RealSession() {
  std::uint32_t session = 0;
  plat::ProcessIdToSessionId(plat::CurrentProcessId(), session);
  return session;
}

class PlainModule : public BaseModule {};

}  // namespace

TEST(MessageBusEndToEnd, TwoClientsRequestAndReplyThroughTheLibrary) {
  // Declared before the clients: their handlers may run until the clients are gone.
  std::mutex mutex;
  std::vector<std::shared_ptr<Message>> copies;
  auto requester = MessageBusClient::getInstance();
  auto responder = MessageBusClient::getInstance();
  ASSERT_TRUE(requester);
  ASSERT_TRUE(responder);

  // The responder answers on its own client from inside its handler.
  MessageBus* responderBus = responder.get();
  ASSERT_EQ(responder->subscribeSession(L"E2E.ASK", L"asker",
                                        [responderBus](std::shared_ptr<Message> m) -> std::uint32_t {
                                          auto reply = m->createReply(L"E2E.ASK_REPLY", L"responder",
                                                                      m->getPayload() + L"!");
                                          return responderBus->publish(reply);
                                        }),
            0u);
  // Plain subscribers of the reply's name see the plain copy.
  ASSERT_EQ(requester->subscribe(L"E2E.ASK_REPLY", L"watch", [&](std::shared_ptr<Message> m) -> std::uint32_t {
    std::lock_guard<std::mutex> lock(mutex);
    copies.push_back(m);
    return 0;
  }),
            0u);

  auto ask = Message::create(L"E2E.ASK", L"requester", L"{\"n\":\"\U0001F600\"}");
  ask->getHeader()->sessionId = RealSession() + 12345;  // forged: the bus stamps the real one
  std::shared_ptr<Reply> handle;
  ASSERT_EQ(requester->request(ask, handle, 5000), 0u);
  ASSERT_EQ(handle->wait(), Reply::kReceived);
  auto answer = handle->getMessage();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getName(), L"E2E.ASK_REPLY");
  EXPECT_EQ(answer->getSender(), L"responder");
  EXPECT_EQ(answer->getPayload(), L"{\"n\":\"\U0001F600\"}!");
  EXPECT_EQ(+answer->getHeader()->sessionId, RealSession());
  EXPECT_EQ(Message::testFlag(answer->getHeader(), Message::kFlagReply), 1u);
  EXPECT_NE(+answer->getHeader()->replyToId, 0u);
  EXPECT_EQ(+answer->getHeader()->totalSize, messageTotalSize(answer->getName(), answer->getSender(), answer->getPayload()));

  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return copies.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(Message::testFlag(copies[0]->getHeader(), Message::kFlagReply), 0u);
    EXPECT_EQ(Message::testFlag(copies[0]->getHeader(), Message::kFlagReplyCopied), 1u);
    EXPECT_EQ(+copies[0]->getHeader()->replyToId, 0u);
  }

  // The callback form, and a request nobody answers: the bus reports the time-out.
  std::atomic<std::uint32_t> callbackStatus{99};
  ASSERT_EQ(requester->request(Message::create(L"E2E.ASK", L"requester", L"cb"),
                               [&](std::shared_ptr<Reply> r) { callbackStatus = r->getStatus(); }, 5000),
            0u);
  ASSERT_TRUE(Eventually([&] { return callbackStatus == Reply::kReceived; }));
  std::shared_ptr<Reply> unanswered;
  {
    ETWLogging::testing::ScopedRecordingLogger log;
    ASSERT_EQ(requester->request(Message::create(L"E2E.NOBODY", L"requester", L""), unanswered, 50), 0u);
    EXPECT_EQ(unanswered->wait(), Reply::kTimedOut);
    // Reported by the bus, not by the handle's own deadline (time-out + 1000 ms), which logs this line.
    EXPECT_FALSE(log->Has(4, L"Reply future did not get fulfilled on time."));
  }

  // A module's bus face over a client reaches the same bus.
  PlainModule module;
  ASSERT_EQ(module.baseInitialize(L"mod", L"", {},
                                  std::make_shared<internal::ModuleManagerShim>(
                                      nullptr, [](void*, std::uintptr_t, std::uintptr_t, std::uintptr_t) -> std::uint32_t {
                                        return 0x80000001;
                                      }),
                                  std::shared_ptr<MessageBus>(MessageBusClient::getInstance())),
            0u);
  std::shared_ptr<Reply> viaModule;
  ASSERT_EQ(module.request(Message::create(L"E2E.ASK", L"mod", L"m"), viaModule, 5000), 0u);
  EXPECT_EQ(viaModule->wait(), Reply::kReceived);
  EXPECT_EQ(viaModule->getMessage()->getPayload(), L"m!");
}

TEST(MessageBusEndToEnd, ConcurrentTrafficLosesNothingAndAnswersEveryRequestOnce) {
  // Declared before the clients: their handlers may run until the clients are gone.
  std::atomic<std::uint64_t> delivered{0}, published{0}, asked{0}, requested{0};
  std::mutex mutex;
  std::map<std::wstring, int> answers;  // request tag -> number of answers
  auto listener = MessageBusClient::getInstance();
  auto responder = MessageBusClient::getInstance();
  auto churn = MessageBusClient::getInstance();
  ASSERT_TRUE(listener && responder && churn);

  std::atomic<bool> markerSeen{false};
  ASSERT_EQ(listener->subscribeFilterSession(L"STRESS\\.EVENT\\.[0-9]+", L"listen", [&](std::shared_ptr<Message> m) -> std::uint32_t {
    if (m->getPayload() == L"marker") markerSeen = true;
    else ++delivered;
    return 0;
  }),
            0u);
  MessageBus* responderBus = responder.get();
  ASSERT_EQ(responder->subscribe(L"STRESS.ASK", L"answer", [&, responderBus](std::shared_ptr<Message> m) -> std::uint32_t {
    // Every other request goes unanswered and times out.
    if (++asked % 2 == 0) return 0;
    return responderBus->publish(m->createReply(L"STRESS.ASK_REPLY", L"r", m->getPayload()));
  }),
            0u);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Callbacks still open when a client goes are cancelled, never run: wait for them before it goes.
      std::atomic<int> open{0};
      auto own = MessageBusClient::getInstance();
      ASSERT_TRUE(own);
      for (int i = 0; !stop; ++i) {
        const std::wstring tag = std::to_wstring(t) + L"/" + std::to_wstring(i);
        if (own->publish(Message::create(L"STRESS.EVENT." + std::to_wstring(t), L"p", tag)) == 0) ++published;
        const std::uint64_t timeout = i % 4;  // 0 to 3 ms: replies and time-outs race
        if (i % 2 == 0) {
          ++open;
          if (own->request(Message::create(L"STRESS.ASK", L"q", tag),
                           [&, tag](std::shared_ptr<Reply> r) {
                             EXPECT_TRUE(r->getStatus() == Reply::kReceived || r->getStatus() == Reply::kTimedOut);
                             {
                               std::lock_guard<std::mutex> lock(mutex);
                               ++answers[tag];
                             }
                             --open;
                           },
                           timeout) == 0) {
            ++requested;
          } else {
            --open;
          }
        } else {
          std::shared_ptr<Reply> reply;
          if (own->request(Message::create(L"STRESS.ASK", L"q", tag), reply, timeout) == 0) {
            ++requested;
            const auto status = reply->wait();
            EXPECT_TRUE(status == Reply::kReceived || status == Reply::kTimedOut) << status;
            if (status == Reply::kReceived) {
              EXPECT_EQ(reply->getMessage()->getPayload(), tag);
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++answers[tag];
          }
        }
        // Subscriptions come and go on a client shared by all threads while traffic flows.
        const std::wstring alias = L"churn" + std::to_wstring(t);
        churn->subscribeFilter(L"STRESS\\..*", alias, [](std::shared_ptr<Message>) -> std::uint32_t { return 0; });
        churn->unsubscribe(alias);
      }
      EXPECT_TRUE(Eventually([&] { return open == 0; }));
    });
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : threads) t.join();

  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size() == requested && delivered == published;
  })) << "answered " << answers.size() << " of " << requested << ", delivered " << delivered << " of " << published;
  // A duplicate would have been queued before this marker, published once every publisher is gone.
  ASSERT_EQ(responder->publish(Message::create(L"STRESS.EVENT.0", L"p", L"marker")), 0u);
  ASSERT_TRUE(Eventually([&] { return markerSeen.load(); }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GT(requested, 0u);
  for (const auto& [tag, count] : answers) ASSERT_EQ(count, 1) << "request " << std::string(tag.begin(), tag.end());
  EXPECT_EQ(delivered, published);
}
