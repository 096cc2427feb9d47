// The render side's promise and subscription tables: answers settle promises once, deliveries reach the
// subscription callbacks, a released context takes only its own entries with it.
#include <gmock/gmock.h>

#include "DelegateFixture.h"

namespace delegate_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test starts with a page open in browser_, the render process running, and context_ holding
// that page's V8 context, so tests can call natives in it and answer them from the browser side.
class TablesTest : public DelegateFixture {
 protected:
  // The base fixture's SetUp runs first. The page is opened and the render process started before
  // Context(browser_) is read.
  void SetUp() override {
    DelegateFixture::SetUp();
    browser_ = OpenPage();
    StartRenderProcess();
    context_ = Context(browser_);
  }
  CefRefPtr<cef_fake::FakeBrowser> browser_;
  CefRefPtr<CefV8Context> context_;
};

// One row of the receiver filter table: the process a message comes from, its name, what its
// argument list holds, and whether OnProcessMessageReceived must report it handled.
struct FilterCase {
  CefProcessId source;
  const char* name;
  int items;  // -1: first item a string
  bool handled;
};

// Only the first row is handled: the name exactly "isism", sent from PID_BROWSER, with an integer
// first item. Each other row changes one of these: source, letter case, name, a trailing space, an
// empty list, or a string first item.
TEST_F(TablesTest, ReceiverFilterTable) {
  const FilterCase cases[] = {
      {PID_BROWSER, "isism", 1, true},    {PID_RENDERER, "isism", 1, false}, {PID_BROWSER, "ISISM", 1, false},
      {PID_BROWSER, "isisd", 1, false},   {PID_BROWSER, "isism ", 1, false}, {PID_BROWSER, "isism", 0, false},
      {PID_BROWSER, "isism", -1, false},
  };
  for (const auto& c : cases) {
    // Several rows share a name, so the trace also shows the item count.
    SCOPED_TRACE(std::string(c.name) + " items " + std::to_string(c.items));
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(c.name);
    // Items 0 leaves the argument list empty. Items -1 puts a string where an integer is expected.
    if (c.items == -1) message->GetArgumentList()->SetString(0, "2");
    if (c.items == 1) message->GetArgumentList()->SetInt(0, 4);  // an unused type: dropped, still handled
    // The message goes to the fake browser's render side, which is the browser the render process
    // sees.
    EXPECT_EQ(app_->OnProcessMessageReceived(browser_->render_side().get(), c.source, message), c.handled);
  }
}

// The counter hands out 1 first. From 0x7FFFFFFE the next ID is 0x80000000 (-2147483648), so
// 0x7FFFFFFF (2147483647) is never returned. That is also the promise ID the release test expects
// on unsubscribes sent without a promise.
TEST_F(TablesTest, PromiseIdsSkipNoPromiseIdAndWrap) {
  EXPECT_EQ(app_->NextPromiseID(), 1);
  // The counter holds the last ID handed out: after 0x7FFFFFFD the next is 0x7FFFFFFE.
  app_->SetPromiseCounterForTesting(0x7FFFFFFD);
  EXPECT_EQ(app_->NextPromiseID(), 0x7FFFFFFE);
  EXPECT_EQ(app_->NextPromiseID(), static_cast<std::int32_t>(0x80000000u));
  EXPECT_EQ(app_->NextPromiseID(), static_cast<std::int32_t>(0x80000001u));
  // From -1 the next ID is 0, so zero is handed out like any other ID.
  app_->SetPromiseCounterForTesting(-1);
  EXPECT_EQ(app_->NextPromiseID(), 0);
  EXPECT_EQ(app_->NextPromiseID(), 1);
}

// The two requests get 0x7FFFFFFE and the wrapped -2147483648, and the sent messages carry them as
// signed ints. They are answered in reverse order, yet each answer reaches its own callback, so
// answers are matched by signed ID, not by order.
TEST_F(TablesTest, WrappedIdsAreAnsweredAsSigned) {
  app_->SetPromiseCounterForTesting(0x7FFFFFFD);
  auto first = Fn(), second = Fn();
  Call(context_, "makeGetWindowIDRequest", {first, Fn()});
  Call(context_, "makeGetWindowIDRequest", {second, Fn()});
  EXPECT_THAT(Sent(), ElementsAre("isisd(i:9,i:2147483646)", "isisd(i:9,i:-2147483648)"));
  Answer(browser_, 9, true, static_cast<int>(0x80000000u), "W2");
  Answer(browser_, 9, true, 0x7FFFFFFE, "W1");
  EXPECT_THAT(CallArgs(first), ElementsAre("W1"));
  EXPECT_THAT(CallArgs(second), ElementsAre("W2"));
}

// Promises 1 and 2 come from two publish-request calls. The second passes 4294967295 as a plain
// number and is still sent.
TEST_F(TablesTest, RequestReplySettlesOnceAndFailuresAreUnsigned) {
  auto ok = Fn(), error = Fn(), ok2 = Fn(), error2 = Fn();
  Call(context_, "makePublishRequestRequest", {Str("Q"), Str("D"), Int(100), ok, error});
  Call(context_, "makePublishRequestRequest", {Str("Q"), Str("D"), Num(4294967295.0), ok2, error2});
  Answer(browser_, 8, true, 1, "reply text");
  // A second answer for promise 1 finds the ID already removed. It calls nothing and logs at level
  // 4.
  Answer(browser_, 8, true, 1, "again");
  EXPECT_THAT(CallArgs(ok), ElementsAre("reply text"));
  EXPECT_TRUE(log_->Has(4, L"Failed to fulfill promise because the ID was not found. Promise ID: 1"));
  // The failure reason is sent as the int -2147483646. It reaches the page and the log as
  // 2147483650, so the reason is read as unsigned.
  Answer(browser_, 8, false, 2, static_cast<int>(0x80000002u));
  EXPECT_THAT(CallArgs(error2), ElementsAre("u2147483650"));
  EXPECT_THAT(CallArgs(ok2), IsEmpty());
  EXPECT_THAT(CallArgs(error), IsEmpty());
  EXPECT_TRUE(log_->Has(1, L"Delegate received response message failure for Promise ID: 2 with reason: 2147483650"));
  // Both promises are gone: a promise is removed once it is fulfilled or rejected.
  EXPECT_EQ(app_->PromiseCountForTesting(), 0u);
}

// Each answer type and what reaches the page.
TEST_F(TablesTest, AnswerTable) {
  // Promise IDs follow call order, as the trailing numbers show. Each request gets its own success
  // and error pair so that a wrong branch shows up.
  auto subOk = Fn(), subErr = Fn(), pubOk = Fn(), pubErr = Fn(), strOk = Fn(), strErr = Fn(), winOk = Fn(),
       winErr = Fn(), str2Ok = Fn(), str2Err = Fn(), linkOk = Fn(), linkErr = Fn(), link2Ok = Fn(), link2Err = Fn();
  Call(context_, "makeSubscribeRequest", {Str("S"), Fn(), Bool(false), subOk, subErr});                     // 1
  Call(context_, "makePublishMessageRequest", {Str("P"), Str("D"), pubOk, pubErr});                          // 2
  Call(context_, "makeResourceManagerGetStringRequest", {Str("k"), strOk, strErr});                          // 3
  Call(context_, "makeGetWindowIDRequest", {winOk, winErr});                                                 // 4
  Call(context_, "makeResourceManagerGetStringRequest", {Str("missing"), str2Ok, str2Err});                  // 5
  Call(context_, "makeResourceManagerGetLinkRequest", {Str("l"), linkOk, linkErr});                          // 6
  Call(context_, "makeResourceManagerGetLinkRequest", {Str("none"), link2Ok, link2Err});                     // 7
  // A rejected subscribe (promise 1) passes its reason, read as unsigned, to subErr.
  Answer(browser_, 0, false, 1, static_cast<int>(0x80000002u));
  // A type 2 success with no value calls pubOk, which CallArgs shows as "()".
  Answer(browser_, 2, true, 2);
  Answer(browser_, 6, true, 3, "value");
  Answer(browser_, 9, true, 4, "{window-id}");
  // A type 6 failure with an empty string calls str2Err, which also shows as "()".
  Answer(browser_, 6, false, 5, "");
  {
    // The type 7 success is built by hand: promise 6, a name with an embedded quote, an empty
    // item, and an event list. The page gets a JSON object with the quote escaped and the events
    // as an array; the empty item does not appear in it.
    CefRefPtr<CefProcessMessage> link = CefProcessMessage::Create("isism");
    auto args = link->GetArgumentList();
    args->SetInt(0, 7);
    args->SetBool(1, true);
    args->SetInt(2, 6);
    args->SetString(3, "na\"me");
    args->SetString(4, "");
    CefRefPtr<CefListValue> events = CefListValue::Create();
    events->SetString(0, "click");
    events->SetString(1, "load");
    args->SetList(5, events);
    ASSERT_TRUE(browser_->SendProcessMessage(PID_RENDERER, link));
    // The message must be delivered before the next answer is sent, which keeps the answers in
    // order.
    engine_->RunUntilIdle();
  }
  // A type 7 failure with no reason calls link2Err, shown as "()".
  Answer(browser_, 7, false, 7);
  EXPECT_THAT(CallArgs(subErr), ElementsAre("u2147483650"));
  EXPECT_THAT(CallArgs(pubOk), ElementsAre("()"));
  EXPECT_THAT(CallArgs(strOk), ElementsAre("value"));
  EXPECT_THAT(CallArgs(winOk), ElementsAre("{window-id}"));
  EXPECT_THAT(CallArgs(str2Err), ElementsAre("()"));
  EXPECT_THAT(CallArgs(linkOk), ElementsAre("{\"name\":\"na\\\"me\",\"events\":[\"click\",\"load\"]}"));
  EXPECT_THAT(CallArgs(link2Err), ElementsAre("()"));
  // None of the seven callbacks on the other side of each pair ran.
  for (const auto& fn : {subOk, pubErr, strErr, winErr, str2Ok, linkErr, link2Ok}) EXPECT_THAT(fn->calls(), IsEmpty());
  // A failed subscribe leaves its callback entry until the context goes.
  EXPECT_EQ(app_->CallbackCountForTesting(), 1u);
  // All seven promises were settled and removed.
  EXPECT_EQ(app_->PromiseCountForTesting(), 0u);
}

// Two subscriptions to "News" get callback IDs 1 and 2, each with a matching promise ID. Each sent
// message holds the topic, the callback ID, the promise ID and the bool argument. Deliveries are
// routed by callback ID only, not by topic.
TEST_F(TablesTest, SubscribeDeliverUnsubscribeWithTwoAliases) {
  auto first = Fn("first"), second = Fn("second"), unsubscribed = Fn();
  Call(context_, "makeSubscribeRequest", {Str("News"), first, Bool(false), Fn(), Fn()});
  Call(context_, "makeSubscribeRequest", {Str("News"), second, Bool(true), Fn(), Fn()});
  EXPECT_THAT(Sent(), ElementsAre("isisd(i:0,s:News,i:1,i:1,b:0)", "isisd(i:0,s:News,i:2,i:2,b:1)"));
  // A type 0 answer with promise 1 and value 1 confirms the first subscription.
  Answer(browser_, 0, true, 1, 1);
  Answer(browser_, 0, true, 2, 2);
  // Type 3 answers carry a callback ID and the text to deliver.
  Answer(browser_, 3, 1, "one");
  Answer(browser_, 3, 1, "two");
  Answer(browser_, 3, 2, "three");
  EXPECT_THAT(CallArgs(first), ElementsAre("one", "two"));
  EXPECT_THAT(CallArgs(second), ElementsAre("three"));
  // Unsubscribing callback 1 sends its callback ID with the next promise, 3.
  Call(context_, "makeUnsubscribeRequest", {Int(1), unsubscribed, Fn()});
  EXPECT_THAT(Sent(), ElementsAre("isisd(i:1,i:1,i:3)"));
  // Answering promise 3 calls unsubscribed and removes callback 1.
  Answer(browser_, 1, true, 3, 1);
  EXPECT_THAT(CallArgs(unsubscribed), ElementsAre("()"));
  // The late delivery to callback 1 finds nothing and is logged at level 4, while callback 2 still
  // receives "four".
  Answer(browser_, 3, 1, "late");
  Answer(browser_, 3, 2, "four");
  EXPECT_THAT(CallArgs(first), ElementsAre("one", "two"));
  EXPECT_THAT(CallArgs(second), ElementsAre("three", "four"));
  EXPECT_TRUE(log_->Has(4, L"Failed to execute callback. Callback ID not found: 1"));
}

// The subscribe creates callback 1. A type 1 answer carrying NoPromiseID removes that entry
// without a promise lookup, so no "Failed to fulfill" line is logged.
TEST_F(TablesTest, UnsubscribeAnswerWithNoPromiseIdOnlyRemovesTheEntry) {
  Call(context_, "makeSubscribeRequest", {Str("A"), Fn(), Bool(false), Fn(), Fn()});
  // Clearing the log first keeps earlier lines from affecting the negative check below.
  log_->Clear();
  Answer(browser_, 1, true, Orvex::Internal::DelegateApp::NoPromiseID, 1);
  EXPECT_EQ(app_->CallbackCountForTesting(), 0u);
  EXPECT_FALSE(log_->Has(4, L"Failed to fulfill promise"));
}

// The first callback throws, but the second answer still reaches its own callback.
TEST_F(TablesTest, ThrowingCallbackDoesNotStopTheNext) {
  auto throws = Fn(), after = Fn();
  throws->SetThrows("boom");
  Call(context_, "makeGetWindowIDRequest", {throws, Fn()});
  Call(context_, "makeGetWindowIDRequest", {after, Fn()});
  Answer(browser_, 9, true, 1, "W");
  Answer(browser_, 9, true, 2, "W");
  EXPECT_EQ(throws->calls().size(), 1u);
  EXPECT_EQ(after->calls().size(), 1u);
  // Promise 1 was removed even though its callback threw, so running it again returns false.
  EXPECT_EQ(app_->ExecutePromise(1, true), false);
}

// A subscription callback calls a native while a delivery is running. The inner subscribe gets
// callback and promise ID 2, returns true, and is sent.
TEST_F(TablesTest, CallbackMayCallANativeAgain) {
  CefRefPtr<CefV8Value> inner;
  auto context = context_;
  auto* engine = engine_.get().get();
  // inner is captured by reference so the test can read the native's result after the delivery.
  auto again = FakeV8Value::CreateCallable("again", [&inner, context, engine](const CefV8ValueList&) {
    inner = engine->CallNative(context, "makeSubscribeRequest", {Str("Inner"), Fn(), Bool(false), Fn(), Fn()});
    return nullptr;
  });
  Call(context_, "makeSubscribeRequest", {Str("Outer"), again, Bool(false), Fn(), Fn()});
  Answer(browser_, 3, 1, "go");
  ASSERT_TRUE(inner);
  EXPECT_EQ(Outcome(inner), "true");
  EXPECT_THAT(Sent(), ElementsAre("isisd(i:0,s:Outer,i:1,i:1,b:0)", "isisd(i:0,s:Inner,i:2,i:2,b:0)"));
}

// Two pages, each with its own context, hold interleaved entries, numbered in the trailing
// comments.
TEST_F(TablesTest, ReleasedContextTakesOnlyItsOwnEntries) {
  auto other = OpenPage("https://resources/other.html");
  auto otherContext = Context(other);
  auto kept = Fn("kept");
  Call(context_, "makeSubscribeRequest", {Str("A"), Fn(), Bool(false), Fn(), Fn()});       // sub 1, promise 1
  Call(otherContext, "makeSubscribeRequest", {Str("A"), kept, Bool(false), Fn(), Fn()});   // sub 2, promise 2
  Call(context_, "makeSubscribeRequest", {Str("B"), Fn(), Bool(false), Fn(), Fn()});       // sub 3, promise 3
  Call(context_, "makeGetWindowIDRequest", {Fn(), Fn()});                                  // promise 4
  Call(otherContext, "makeGetWindowIDRequest", {Fn(), Fn()});                              // promise 5
  // Draining the sent list here leaves only the messages caused by the release.
  Sent();
  // The first page navigates: its context is released.
  browser_->GetMainFrame()->LoadString("<html></html>", "https://package/next.html");
  engine_->RunUntilIdle();
  // For each subscription of the released context (1 and 3), an unsubscribe is sent with promise
  // 2147483647.
  EXPECT_THAT(Sent(), ElementsAre("isisd(i:1,i:1,i:2147483647)", "isisd(i:1,i:3,i:2147483647)"));
  EXPECT_TRUE(log_->Has(1, L"JavaScript context released. Flushing callback and promise table."));
  // Only the other page's entries remain: callback 2, plus promises 2 and 5.
  EXPECT_EQ(app_->CallbackCountForTesting(), 1u);
  EXPECT_EQ(app_->PromiseCountForTesting(), 2u);
  Answer(other, 3, 2, "still here");
  EXPECT_THAT(CallArgs(kept), ElementsAre("still here"));
}

// Navigation releases the context before the answer arrives. The answer then finds no promise,
// calls nothing and logs at level 4.
TEST_F(TablesTest, AnswersAfterTheirContextWasReleasedCallNothing) {
  auto ok = Fn();
  Call(context_, "makeGetWindowIDRequest", {ok, Fn()});
  browser_->GetMainFrame()->LoadString("<html></html>", "https://package/next.html");
  engine_->RunUntilIdle();
  Answer(browser_, 9, true, 1, "W");
  EXPECT_THAT(ok->calls(), IsEmpty());
  EXPECT_TRUE(log_->Has(4, L"Failed to fulfill promise because the ID was not found. Promise ID: 1"));
}

}  // namespace
}  // namespace delegate_test
