// The page bridge end to end on the fake engine: the delegate's render side in the loopback render process,
// the container's browser client, and the real in-process bus with a test client playing a product.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AnalyticsAPI/testing/EventRecorder.h"
#include "cef/cef_app.h"
#include "cef/fake/fake_engine.h"
#include "container/LumerisHandler.h"
#include "delegate/DelegateApp.h"
#include "logging/testing/RecordingLogger.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/testing/ScriptedBus.h"
#include "pamsdk/ResourceManager.h"
#include "pamwriter/PAMWriter.h"
#include "platform/Text.h"
#include "platform/window/FakeWindowSystem.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using cef_fake::FakeV8Value;
using Orvex::Internal::LumerisHandler;

// Waits, pumping the engine's queues, until pred holds (false after the limit).
bool PumpUntil(cef_fake::FakeEngine& engine, const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  // The deadline is fixed once. The predicate is checked after every pump, so a condition met on
  // the last round still counts. The 2ms sleep lets work arriving from other threads, such as bus
  // deliveries, land between rounds.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    engine.RunUntilIdle();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// The container side of the handler, recorded.
class TestHandler : public LumerisHandler {
 public:
  // bus: the bridge's bus client; null: a client of the real bus.
  TestHandler(const std::shared_ptr<Orvex::ResourceManager>& resources, bool developerTools,
              std::shared_ptr<Orvex::MessageBus> bus)
      : LumerisHandler(nullptr, resources, nullptr, 1.0, developerTools,
                       bus ? std::move(bus) : std::shared_ptr<Orvex::MessageBus>(Orvex::MessageBusClient::getInstance())) {}
  // Records the window hooks and error box in call order, for the critical-error test.
  std::vector<std::string> calls;

 protected:
  // A fixed id, so the page's window-id request has a known answer.
  std::wstring bridgeWindowId() override { return L"Test.4242.7"; }
  void bridgeHideWindow() override { calls.push_back("hide"); }
  void bridgeCloseWindow() override { calls.push_back("close"); }
  // Records caption and text as "box caption: text" instead of showing a dialog.
  void ShowCriticalErrorBox(const std::wstring& text, const std::wstring& caption) override {
    calls.push_back("box " + plat::WideToUtf8Lossy(caption) + ": " + plat::WideToUtf8Lossy(text));
  }
};

// Messages a product's bus client received.
class Inbox {
 public:
  Orvex::MessageHandler Handler() {
    // The handler may run on a thread other than the test's, hence the lock. It returns 0 for
    // every message.
    return [this](std::shared_ptr<Orvex::Message> m) -> std::uint32_t {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(m);
      return 0;
    };
  }
  // Returns a copy taken under the lock, so callers can read it without holding the mutex.
  std::vector<std::shared_ptr<Orvex::Message>> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Orvex::Message>> messages_;
};

// Reduces each recorded call to its first argument. No arguments gives "()", a string gives its
// text, a number gives "n" plus its integer part (2.0 gives "n2"), and anything else gives "?".
std::vector<std::string> Texts(const CefRefPtr<FakeV8Value>& fn) {
  std::vector<std::string> out;
  for (const auto& call : fn->calls()) {
    if (call.arguments.empty()) {
      out.push_back("()");
    } else if (call.arguments[0]->IsString()) {
      out.push_back(call.arguments[0]->GetStringValue().ToString());
    } else if (call.arguments[0]->IsDouble()) {
      // Script numbers: an id or a status code, as its integral value.
      out.push_back("n" + std::to_string(static_cast<long long>(call.arguments[0]->GetDoubleValue())));
    } else {
      out.push_back("?");
    }
  }
  return out;
}

CefRefPtr<CefV8Value> Str(const std::string& s) { return CefV8Value::CreateString(s); }
CefRefPtr<FakeV8Value> Fn() { return FakeV8Value::CreateRecordingFunction("fn"); }

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake window system must be installed before the engine starts. The previous one is kept
    // so TearDown can restore it.
    previousWindows_ = Orvex::Internal::installContainerWindows(plat::FakeWindowSystem::Create());
    ASSERT_TRUE(CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
    // The product's bus client is created before any test subscribes or publishes through it.
    product_ = Orvex::MessageBusClient::getInstance();
    ASSERT_TRUE(product_) << "the bus library is not beside the test";
    resources_ = std::make_shared<Orvex::ResourceManager>();
    AttachStrings({{L"greeting", L"Hello"}});
  }
  void TearDown() override {
    // Closes the browser only if Open ran, then pumps so the close callbacks run before the bus
    // client and the engine go away.
    if (handler_ && browser_) browser_->GetHost()->CloseBrowser(true);
    engine_->RunUntilIdle();
    product_.reset();
    // The handler is released only after shutdown, and the window system is restored last.
    CefShutdown();
    handler_ = nullptr;
    Orvex::Internal::installContainerWindows(previousWindows_);
  }

  void AttachStrings(const std::vector<std::pair<std::wstring, std::wstring>>& strings) {
    auto signer = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
    // Without a signing key the whole test is skipped, since no package can be built.
    if (!signer) GTEST_SKIP() << "no signing key in this build";
    pamwriter::Package package;
    for (const auto& [key, value] : strings) package.AddString(key, value);
    // The file name carries the process id so parallel test processes don't share a file. The file
    // is removed right after attaching.
    const auto path = std::filesystem::temp_directory_path() / ("bridge-" + std::to_string(::getpid()) + ".pam");
    ASSERT_TRUE(pamwriter::WriteFile(path.string(), pamwriter::Build(package.Lay(4, false), signer.get())));
    std::wstring wide = path.wstring();
    int id = 0;
    ASSERT_TRUE(resources_->AttachOverlay(wide, &id));
    std::filesystem::remove(path);
  }

  // A container browser showing url, with the delegate's render process attached.
  void Open(const std::string& url = "https://package/index.html", bool developerTools = false,
            std::shared_ptr<Orvex::MessageBus> bus = nullptr) {
    // A null bus makes the handler use its own client of the real bus. The browser starts blank,
    // and LoadString then sets the main-frame address the bridge judges pages by.
    handler_ = new TestHandler(resources_, developerTools, std::move(bus));
    CefRefPtr<CefBrowser> created =
        CefBrowserHost::CreateBrowserSync(CefWindowInfo(), handler_.get(), "about:blank", CefBrowserSettings(), nullptr);
    ASSERT_TRUE(created);
    browser_ = engine_->browser(created->GetIdentifier());
    browser_->GetMainFrame()->LoadString("<html></html>", url);
    engine_->RunUntilIdle();
    // The render side is attached only after the page has loaded.
    StartRenderProcess();
  }
  void StartRenderProcess() {
    // A new DelegateApp each time, so a render process started after a crash begins with fresh
    // state.
    app_ = new Orvex::Internal::DelegateApp(resources_, nullptr);
    engine_->AttachRenderProcess(app_.get());
    engine_->RunUntilIdle();
  }
  CefRefPtr<CefV8Context> Page() { return browser_->main_frame()->context().get(); }
  CefRefPtr<CefV8Value> Call(const std::string& name, const CefV8ValueList& args) {
    // Pumps once after the native call. Bus replies arrive later and need Eventually.
    auto result = engine_->CallNative(Page(), name, args);
    engine_->RunUntilIdle();
    return result;
  }
  bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    return PumpUntil(*engine_, pred, limit);
  }

  std::shared_ptr<plat::WindowSystem> previousWindows_;
  // These recorders capture log lines and analytics events for the whole test, including SetUp and
  // TearDown.
  ETWLogging::testing::ScopedRecordingLogger log_;
  Orvex::Analytics::testing::ScopedEventRecorder events_;
  cef_fake::ScopedFakeEngine engine_;
  std::unique_ptr<Orvex::MessageBus> product_;
  std::shared_ptr<Orvex::ResourceManager> resources_;
  CefRefPtr<TestHandler> handler_;
  CefRefPtr<cef_fake::FakeBrowser> browser_;
  CefRefPtr<Orvex::Internal::DelegateApp> app_;
};

// The payload goes in as UTF-8 and reaches the bus as wide text, with the sender "Lumeris". The
// success callback gets no arguments.
TEST_F(BridgeTest, PublishReachesTheBusAsLumeris) {
  Inbox inbox;
  ASSERT_EQ(product_->subscribe(L"Page.Hello", L"watch", inbox.Handler()), 0u);
  Open();
  auto ok = Fn(), error = Fn();
  EXPECT_TRUE(Call("makePublishMessageRequest", {Str("Page.Hello"), Str("{\"x\":\"\xc3\xa9\"}"), ok, error})
                  ->GetBoolValue());
  // Waits for both the delivery and the page's success callback, which arrive independently.
  ASSERT_TRUE(Eventually([&] { return !inbox.Messages().empty() && !ok->calls().empty(); }));
  EXPECT_EQ(inbox.Messages()[0]->getSender(), L"Lumeris");
  EXPECT_EQ(inbox.Messages()[0]->getPayload(), L"{\"x\":\"\u00e9\"}");
  EXPECT_THAT(Texts(ok), ElementsAre("()"));
  EXPECT_THAT(error->calls(), IsEmpty());
}

TEST_F(BridgeTest, SubscribeDeliverUnsubscribeWithTwoAliases) {
  Open();
  auto first = Fn(), second = Fn(), subscribed = Fn(), unsubscribed = Fn();
  // Two subscriptions to the same name get ids 1 and 2 in request order, and both receive the next
  // publish.
  Call("makeSubscribeRequest", {Str("News"), first, CefV8Value::CreateBool(false), subscribed, Fn()});
  Call("makeSubscribeRequest", {Str("News"), second, CefV8Value::CreateBool(true), subscribed, Fn()});
  ASSERT_TRUE(Eventually([&] { return subscribed->calls().size() == 2; }));
  EXPECT_THAT(Texts(subscribed), ElementsAre("n1", "n2"));
  product_->publish(Orvex::Message::create(L"News", L"product", L"one"));
  ASSERT_TRUE(Eventually([&] { return first->calls().size() == 1 && second->calls().size() == 1; }));
  // Unsubscribing id 1 removes only the first, so the second publish reaches only the second
  // function.
  Call("makeUnsubscribeRequest", {CefV8Value::CreateInt(1), unsubscribed, Fn()});
  ASSERT_TRUE(Eventually([&] { return unsubscribed->calls().size() == 1; }));
  product_->publish(Orvex::Message::create(L"News", L"product", L"two"));
  ASSERT_TRUE(Eventually([&] { return second->calls().size() == 2; }));
  EXPECT_THAT(Texts(first), ElementsAre("one"));
  EXPECT_THAT(Texts(second), ElementsAre("one", "two"));
}

TEST_F(BridgeTest, RequestWithReplyTimeOutAndHugeTimeOut) {
  Orvex::MessageBus* product = product_.get();
  // The responder answers each request with a reply built from it, prefixed "re:". It returns the
  // status of that publish.
  ASSERT_EQ(product_->subscribe(L"Ask", L"responder", [product](std::shared_ptr<Orvex::Message> m) -> std::uint32_t {
    return product->publish(m->createReply(L"Ask.Reply", L"product", L"re:" + m->getPayload()));
  }),
            0u);
  Open();
  auto ok = Fn(), error = Fn(), late = Fn(), lateError = Fn(), huge = Fn(), hugeError = Fn();
  // Three requests are sent: one answered within 5000ms, one to a name with no responder and a
  // 50ms limit, and one with the largest unsigned time-out.
  Call("makePublishRequestRequest", {Str("Ask"), Str("q"), CefV8Value::CreateInt(5000), ok, error});
  Call("makePublishRequestRequest", {Str("Nobody"), Str("q"), CefV8Value::CreateInt(50), late, lateError});
  Call("makePublishRequestRequest",
       {Str("Ask"), Str("big"), CefV8Value::CreateUInt(0xFFFFFFFFu), huge, hugeError});
  // Each of the three requests settles through exactly one of these callbacks, so the sum reaching
  // 3 means all have settled.
  ASSERT_TRUE(Eventually([&] { return ok->calls().size() + lateError->calls().size() + huge->calls().size() == 3; }));
  EXPECT_THAT(Texts(ok), ElementsAre("re:q"));
  // The unanswered request ends in its error callback with the number 2.
  EXPECT_THAT(Texts(lateError), ElementsAre("n2"));
  EXPECT_THAT(Texts(huge), ElementsAre("re:big"));
  EXPECT_THAT(error->calls(), IsEmpty());
  EXPECT_THAT(hugeError->calls(), IsEmpty());
}

// The bridge's bus client, recording the time-out of every request it is asked to send (and refusing it).
class TimeoutBus : public Orvex::testing::ScriptedBus {
 public:
  using ScriptedBus::request;
  // Records the time-out and then fails the request at once. Each page request therefore ends in
  // its error callback without waiting.
  std::uint32_t request(const std::shared_ptr<Orvex::Message>&, Orvex::ReplyHandler,
                        const std::uint64_t& timeout) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timeouts_.push_back(timeout);
    return Orvex::MODULE_STATUS_UNSUCCESSFUL;
  }
  std::vector<std::uint64_t> Timeouts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeouts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> timeouts_;
};

// Page time-outs above the signed 32-bit maximum reach the bus unchanged. For example, 0x80000000
// arrives as 2147483648, not as a negative value.
TEST_F(BridgeTest, RequestTimeOutReachesTheBusAsUnsigned32Bit) {
  auto bus = std::make_shared<TimeoutBus>();
  Open("https://package/index.html", false, bus);
  const std::uint32_t pageTimeouts[] = {50u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  auto error = Fn();
  for (const std::uint32_t timeout : pageTimeouts)
    Call("makePublishRequestRequest", {Str("Ask"), Str("q"), CefV8Value::CreateUInt(timeout), Fn(), error});
  // One error call per refused request; after four, every time-out has been recorded.
  ASSERT_TRUE(Eventually([&] { return error->calls().size() == 4; }));
  EXPECT_THAT(bus->Timeouts(), ElementsAre(50u, 2147483647u, 2147483648u, 4294967295u));
}

TEST_F(BridgeTest, PackageStringWindowIdAndLinks) {
  Open();
  auto found = Fn(), missing = Fn(), missingError = Fn(), id = Fn(), linkError = Fn();
  // "GREETING" finds the key attached as "greeting".
  Call("makeResourceManagerGetStringRequest", {Str("GREETING"), found, Fn()});
  Call("makeResourceManagerGetStringRequest", {Str("absent"), missing, missingError});
  Call("makeGetWindowIDRequest", {id, Fn()});
  Call("makeResourceManagerGetLinkRequest", {Str("any"), Fn(), linkError});
  // The wait covers the last two requests; the results of the earlier ones are then checked
  // directly.
  ASSERT_TRUE(Eventually([&] { return !id->calls().empty() && !linkError->calls().empty(); }));
  EXPECT_THAT(Texts(found), ElementsAre("Hello"));
  EXPECT_THAT(Texts(missingError), ElementsAre("()"));
  EXPECT_THAT(Texts(id), ElementsAre("Test.4242.7"));
  // Every promise the render side created for these requests has been settled.
  EXPECT_EQ(app_->PromiseCountForTesting(), 0u);
}

struct LogCase {
  const char* level;
  // The logger level the line is expected at.
  DWORD written;  // 0: nothing
};

TEST_F(BridgeTest, PageLogLinesByLevelName) {
  Open();
  // LOGDEBUG writes nothing. A lowercase or empty level name is still written, at level 1.
  const LogCase cases[] = {{"LOGCRITICAL", 5}, {"LOGERROR", 4},  {"LOGWARNING", 2}, {"LOGINFORMATION", 3},
                           {"LOGALWAYS", 6},   {"LOGDEBUG", 0},  {"logerror", 1},   {"", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    log_->Clear();
    const std::string text = std::string("line at ") + c.level;
    EXPECT_TRUE(Call("etwLog", {Str(c.level), Str(text)})->GetBoolValue());
    bool written = false;
    // The result reflects the last entry carrying this text.
    for (const auto& e : log_->Entries())
      if (e.text == plat::Utf8ToWideLossy(text)) written = e.level == c.written;
    EXPECT_EQ(written, c.written != 0);
  }
  // No level name makes the browser side report an unprocessable message.
  EXPECT_FALSE(log_->Has(2, L"Unable to process message"));
}

TEST_F(BridgeTest, CriticalErrorExitHidesShowsTheBoxAndCloses) {
  Open();
  EXPECT_TRUE(Call("criticalErrorExit", {Str("Disk full"), Str("Product")})->GetBoolValue());
  // Hide comes before the box and close after it. The box runs inside a modal loop, entered (true)
  // and left (false).
  EXPECT_THAT(handler_->calls, ElementsAre("hide", "box Product: Disk full", "close"));
  EXPECT_THAT(engine_->modal_loop_calls(), ElementsAre(true, false));
  // The message text is sent as the event's Hit.Result.
  EXPECT_TRUE(events_.WasSent(Orvex::Analytics::Events::CriticalError, {{L"Hit.Result", L"Disk full"}}));
  EXPECT_TRUE(log_->Has(1, L"Processing Critical Error Exit from JavaScript. Title(Product) Message(Disk full)"));
}

struct FilterCase {
  CefProcessId source;
  const char* name;
  // Other values are the integer put in argument 0.
  int type;  // -1: no items, -2: a string first
  // Whether OnProcessMessageReceived returns true.
  bool handled;
  // Whether the "Unable to process message with type N" line is written at level 2.
  bool unableLine;
};

TEST_F(BridgeTest, ReceiverFilterTable) {
  Open();
  // Only a message named exactly "isisd" from the renderer, with an integer first argument, is
  // handled. Types 3, 4, 5 and 42 with these arguments are handled yet logged as unprocessable,
  // while 9 is handled without that line.
  const FilterCase cases[] = {
      {PID_RENDERER, "isisd", 9, true, false},  {PID_BROWSER, "isisd", 9, false, false},
      {PID_RENDERER, "ISISD", 9, false, false}, {PID_RENDERER, "isism", 9, false, false},
      {PID_RENDERER, "isisd", -1, false, false}, {PID_RENDERER, "isisd", -2, false, false},
      {PID_RENDERER, "isisd", 4, true, true},   {PID_RENDERER, "isisd", 5, true, true},
      {PID_RENDERER, "isisd", 3, true, true},   {PID_RENDERER, "isisd", 42, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
    log_->Clear();
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(c.name);
    if (c.type >= 0) {
      // Argument 0 is the type and argument 1 is 77.
      message->GetArgumentList()->SetInt(0, c.type);
      message->GetArgumentList()->SetInt(1, 77);
    }
    // A string "9" in argument 0 is not treated as type 9.
    if (c.type == -2) message->GetArgumentList()->SetString(0, "9");
    EXPECT_EQ(handler_->OnProcessMessageReceived(browser_.get(), c.source, message), c.handled);
    EXPECT_EQ(log_->Has(2, L"Unable to process message with type " + std::to_wstring(c.type)), c.unableLine);
  }
}

// Which main-frame addresses may use the bridge: package and resource pages, localhost only with developer tools.
TEST_F(BridgeTest, BridgePagesByAddress) {
  struct Case {
    const char* url;
    bool developerTools;
    bool allowed;
  };
  const Case cases[] = {
      {"https://package/index.html", false, true},     {"http://resources/a.html", false, true},
      {"https://packagex/index.html", false, false},   {"https://package.evil.example/", false, false},
      {"https://package", false, false},               {"ftp://package/index.html", false, false},
      {"https://evil.example/package/", false, false}, {"https://localhost/x.html", false, false},
      {"https://localhost/x.html", true, true},        {"http://127.0.0.1/x.html", true, true},
      {"http://127.0.0.1.evil.example/", true, false}, {"https://package/index.html", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + (c.developerTools ? " with developer tools" : ""));
    // Each case needs a browser opened at its own address, so the previous one is closed first.
    if (browser_) browser_->GetHost()->CloseBrowser(true);
    Open(c.url, c.developerTools);
    log_->Clear();
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("isisd");
    // Type 9 is the window-id request, as the log line checked below shows.
    message->GetArgumentList()->SetInt(0, 9);
    message->GetArgumentList()->SetInt(1, 5);
    // The message counts as handled even when the page is refused.
    EXPECT_TRUE(handler_->OnProcessMessageReceived(browser_.get(), PID_RENDERER, message));
    // Refused silently: the request is not carried out.
    EXPECT_EQ(log_->Has(1, L"Processing Get Window ID request from JavaScript."), c.allowed);
    // A refusal writes nothing at level 2 or above.
    for (const auto& e : log_->Entries()) EXPECT_LT(e.level, 2u) << plat::WideToUtf8Lossy(e.text);
  }
}

TEST_F(BridgeTest, RemotePageCannotUseTheBridge) {
  Inbox inbox;
  ASSERT_EQ(product_->subscribe(L"Steal", L"watch", inbox.Handler()), 0u);
  // The bridge and the test share this client. Its in-order delivery makes the later marker
  // publish a fence for any earlier publish.
  std::shared_ptr<Orvex::MessageBus> bridgeBus(Orvex::MessageBusClient::getInstance());
  ASSERT_TRUE(bridgeBus);
  Open("https://evil.example/index.html", false, bridgeBus);
  // The render side refuses too; here a render process under the remote page's control sends anyway.
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("isisd");
  // Type 2 with a name, a payload and 1: the shape of a publish request, with "Steal" as the
  // target name.
  message->GetArgumentList()->SetInt(0, 2);
  message->GetArgumentList()->SetString(1, "Steal");
  message->GetArgumentList()->SetString(2, "x");
  message->GetArgumentList()->SetInt(3, 1);
  // Sent straight from the render side, past the page's own check.
  ASSERT_TRUE(browser_->render_side()->SendProcessMessage(PID_BROWSER, message));
  engine_->RunUntilIdle();
  // A publish the bridge carried out would reach the product before this later one of the same client.
  ASSERT_EQ(bridgeBus->publish(Orvex::Message::create(L"Steal", L"marker", L"marker")), 0u);
  ASSERT_TRUE(Eventually([&] { return !inbox.Messages().empty(); }));
  // Only the marker arrived, so the forged publish was never carried out.
  ASSERT_EQ(inbox.Messages().size(), 1u);
  EXPECT_EQ(inbox.Messages()[0]->getSender(), L"marker");
}

TEST_F(BridgeTest, LostRenderProcessLeavesNoStaleDelivery) {
  Open();
  auto old = Fn();
  Call("makeSubscribeRequest", {Str("Old.News"), old, CefV8Value::CreateBool(false), Fn(), Fn()});
  // The subscription must be settled before the crash, or there would be nothing stale to leave
  // behind.
  ASSERT_TRUE(Eventually([&] { return app_->PromiseCountForTesting() == 0; }));
  engine_->TerminateRenderProcess(TS_PROCESS_CRASHED);
  engine_->RunUntilIdle();
  // A new render process and page: its first subscription takes id 1 again, for another name.
  browser_->GetMainFrame()->LoadString("<html></html>", "https://package/again.html");
  engine_->RunUntilIdle();
  StartRenderProcess();
  auto fresh = Fn(), subscribed = Fn();
  // This new subscription reuses id 1, the id the lost page had for "Old.News".
  Call("makeSubscribeRequest", {Str("New.News"), fresh, CefV8Value::CreateBool(false), subscribed, Fn()});
  ASSERT_TRUE(Eventually([&] { return !subscribed->calls().empty(); }));
  product_->publish(Orvex::Message::create(L"Old.News", L"product", L"stale"));
  product_->publish(Orvex::Message::create(L"New.News", L"product", L"fresh"));
  // The marker: a stale or second delivery would reach the page before it.
  product_->publish(Orvex::Message::create(L"New.News", L"product", L"marker"));
  // Waiting for the marker makes sure any stale or duplicate delivery has had its chance to reach
  // the page.
  ASSERT_TRUE(Eventually([&] { return fresh->calls().size() >= 2; }));
  EXPECT_THAT(Texts(fresh), ElementsAre("fresh", "marker"));
  EXPECT_THAT(old->calls(), IsEmpty());
}

// The bus keeps no subscription of a page that navigated away or whose render process was lost.
TEST_F(BridgeTest, PageSubscriptionsEndWithTheirPageAndTheirRenderProcess) {
  // The scripted bus keeps a list of live subscriptions with their aliases.
  auto bus = std::make_shared<Orvex::testing::ScriptedBus>();
  Open("https://package/index.html", false, bus);
  auto aliases = [&] {
    std::vector<std::wstring> out;
    for (const auto& subscription : bus->Subscriptions()) out.push_back(subscription.alias);
    return out;
  };
  auto subscribed = Fn();
  auto subscribeTwo = [&] {
    for (const char* name : {"A", "B"})
      Call("makeSubscribeRequest", {Str(name), Fn(), CefV8Value::CreateBool(false), subscribed, Fn()});
  };
  subscribeTwo();
  ASSERT_TRUE(Eventually([&] { return bus->Subscriptions().size() == 2; }));

  browser_->GetMainFrame()->LoadString("<html></html>", "https://package/next.html");
  // Dropping subscriptions on navigation is asynchronous, so the test waits for it.
  EXPECT_TRUE(Eventually([&] { return aliases().empty(); })) << aliases().size() << " left";

  subscribeTwo();
  ASSERT_TRUE(Eventually([&] { return bus->Subscriptions().size() == 2; }));
  engine_->TerminateRenderProcess(TS_PROCESS_CRASHED);
  engine_->RunUntilIdle();
  // After a lost render process, the subscriptions are already gone once the engine is idle.
  EXPECT_THAT(aliases(), IsEmpty());
}

TEST_F(BridgeTest, NothingIsDeliveredAfterTheMainBrowserClosed) {
  std::mutex mutex;
  bool marked = false;
  // The test holds the bridge's client too, so its page subscription outlives the close and a delivery does
  // reach the closed bridge.
  std::shared_ptr<Orvex::MessageBus> bridgeBus(Orvex::MessageBusClient::getInstance());
  ASSERT_TRUE(bridgeBus);
  Open("https://package/index.html", false, bridgeBus);
  auto news = Fn();
  Call("makeSubscribeRequest", {Str("News"), news, CefV8Value::CreateBool(false), Fn(), Fn()});
  ASSERT_TRUE(Eventually([&] { return app_->PromiseCountForTesting() == 0; }));
  // Subscribed on the same client as the bridge, so the marker is delivered after the earlier
  // news.
  ASSERT_EQ(bridgeBus->subscribe(L"Marker", L"marker", [&](std::shared_ptr<Orvex::Message>) -> std::uint32_t {
    std::lock_guard<std::mutex> lock(mutex);
    marked = true;
    return 0;
  }), 0u);
  browser_->GetHost()->CloseBrowser(true);
  engine_->RunUntilIdle();
  product_->publish(Orvex::Message::create(L"News", L"product", L"after"));
  // The client delivers in order: once the marker arrived, the bridge has had the news.
  product_->publish(Orvex::Message::create(L"Marker", L"product", L""));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return marked;
  }));
  // Pumps so any page call queued by a late delivery would run before the check.
  engine_->RunUntilIdle();
  EXPECT_THAT(news->calls(), IsEmpty());
  // A delivery to a closed bridge must not be reported as a client error.
  EXPECT_TRUE(events_.NotSent(Orvex::Analytics::Events::SendClientError));
  // Cleared so TearDown does not close an already closed browser.
  browser_ = nullptr;
}

}  // namespace
