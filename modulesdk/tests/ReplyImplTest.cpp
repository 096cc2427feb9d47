// Reply handles: how each way a request can end maps to a status, waiting up to the deadline, saturation.
#include "modulesdk/message/ReplyImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include "logging/testing/RecordingLogger.h"
#include "modulesdk/ModuleStatus.h"

using Orvex::Message;
using Orvex::Reply;
using Orvex::ReplyImpl;
using MessagePromise = std::promise<std::shared_ptr<Message>>;

namespace {
// Long enough that no case below reaches its deadline, so each status comes from how the promise
// is settled.
constexpr std::uint64_t kLong = 60000;
}

TEST(ReplyImpl, EachOutcomeSettlesToItsStatus) {
  struct Case {
    const char* what;
    std::function<void(MessagePromise&)> settle;
    std::uint32_t status;
    bool hasMessage;
  };
  // Only a delivered message counts as received. A bus time-out gives kTimedOut, while a null
  // message, any other bus failure, a foreign exception and a promise destroyed without a value
  // all give kInvalid.
  const Case cases[] = {
      {"reply", [](MessagePromise& p) { p.set_value(Message::create(L"R", L"s", L"")); }, Reply::kReceived, true},
      {"completed without a message", [](MessagePromise& p) { p.set_value(nullptr); }, Reply::kInvalid, false},
      {"bus time-out", [](MessagePromise& p) { p.set_exception(Orvex::makeReplyFailure(Orvex::MODULE_STATUS_TIMEOUT)); },
       Reply::kTimedOut, false},
      {"other bus failure",
       [](MessagePromise& p) { p.set_exception(Orvex::makeReplyFailure(Orvex::MODULE_STATUS_NOT_SUPPORTED)); },
       Reply::kInvalid, false},
      {"unrelated exception", [](MessagePromise& p) { p.set_exception(std::make_exception_ptr(std::runtime_error("x"))); },
       Reply::kInvalid, false},
      {"client gone (broken promise)", [](MessagePromise& p) { MessagePromise dropped = std::move(p); }, Reply::kInvalid,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessagePromise promise;
    // Until settled, the handle reports pending and has no message.
    ReplyImpl reply(promise.get_future(), kLong);
    EXPECT_EQ(reply.getStatus(), Reply::kPending);
    EXPECT_EQ(reply.getMessage(), nullptr);
    c.settle(promise);
    EXPECT_EQ(reply.wait(), c.status);
    EXPECT_EQ(reply.getStatus(), c.status);
    EXPECT_EQ(reply.getMessage() != nullptr, c.hasMessage);
    // A settled handle answers again at once, from the cache.
    EXPECT_EQ(reply.wait(), c.status);
    EXPECT_EQ(reply.waitFor(0), c.status);
  }
}

TEST(ReplyImpl, HandleWithoutFutureIsInvalidAndSaysSo) {
  ETWLogging::testing::ScopedRecordingLogger log;
  // A default-constructed future is not valid; wait and waitFor both return kInvalid, and the
  // status stays kInvalid afterwards.
  ReplyImpl byWait(std::shared_future<std::shared_ptr<Message>>(), kLong);
  EXPECT_EQ(byWait.wait(), Reply::kInvalid);
  EXPECT_TRUE(log->Has(4, L"Reply future is in an invalid state. Returning."));
  ReplyImpl byWaitFor(std::shared_future<std::shared_ptr<Message>>(), kLong);
  EXPECT_EQ(byWaitFor.waitFor(10), Reply::kInvalid);
  EXPECT_EQ(byWaitFor.getStatus(), Reply::kInvalid);
}

TEST(ReplyImpl, WaitForRunsOutThenSeesTheLateReply) {
  ETWLogging::testing::ScopedRecordingLogger log;
  MessagePromise promise;
  ReplyImpl reply(promise.get_future(), kLong);
  // When waitFor's own limit runs out, the handle stays pending, not timed out, so a later waitFor
  // still picks up the reply.
  EXPECT_EQ(reply.waitFor(10), Reply::kPending);
  EXPECT_TRUE(log->Has(2, L"Reply waitFor timed out. Returning."));
  auto message = Message::create(L"R", L"s", L"x");
  promise.set_value(message);
  EXPECT_EQ(reply.waitFor(10), Reply::kReceived);
  EXPECT_EQ(reply.getMessage(), message);
}

TEST(ReplyImpl, UnansweredRequestTimesOutOneSecondAfterItsTimeout) {
  ETWLogging::testing::ScopedRecordingLogger log;
  MessagePromise promise;
  const auto start = std::chrono::steady_clock::now();
  ReplyImpl reply(promise.get_future(), 100);
  // With a 100 ms timeout, wait gives kTimedOut only after at least 1100 ms: the timeout plus one
  // second.
  EXPECT_EQ(reply.wait(), Reply::kTimedOut);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1100));
  EXPECT_TRUE(log->Has(4, L"Reply future did not get fulfilled on time. Returning."));
  // Timed out stays timed out, even when the reply comes after all: the late reply is not taken.
  promise.set_value(Message::create(L"R", L"s", L""));
  EXPECT_EQ(reply.wait(), Reply::kTimedOut);
  EXPECT_EQ(reply.getMessage(), nullptr);
}

TEST(ReplyImpl, HugeTimeoutsSaturateInsteadOfWrapping) {
  constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
  MessagePromise promise;
  ReplyImpl reply(promise.get_future(), kForever);
  // The deadline saturates at the largest value instead of wrapping past it.
  EXPECT_EQ(reply.deadline(), kForever);
  // Deadline close to the top of the range: a wrapped sum would lie in the past.
  ReplyImpl nearTop(std::shared_future<std::shared_ptr<Message>>(), kForever - 500);
  // Empty future, since only the computed deadline is checked here.
  EXPECT_EQ(nearTop.deadline(), kForever);

  auto message = Message::create(L"R", L"s", L"");
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    promise.set_value(message);
  });
  EXPECT_EQ(reply.wait(), Reply::kReceived);
  late.join();
  EXPECT_EQ(reply.getMessage(), message);

  MessagePromise second;
  ReplyImpl other(second.get_future(), 0);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second.set_value(message);
  });
  // The largest waitFor value must not overflow; the reply set after about 50 ms is received.
  EXPECT_EQ(other.waitFor(kForever), Reply::kReceived);
  later.join();
}
