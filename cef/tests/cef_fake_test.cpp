// The fake back-end: start-up and loop, tasks, browser life span, loads and resources, the message router,
// the render side's natives, callbacks and contexts, and the failure switches.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cef/cef_app.h"
#include "cef/cef_client.h"
#include "cef/fake/fake_engine.h"
#include "cef/internal/cef_extension_script.h"
#include "cef/wrapper/cef_closure_task.h"
#include "cef/wrapper/cef_stream_resource_handler.h"

namespace {

using cef_fake::FakeBrowser;
using cef_fake::FakeFrame;
using cef_fake::FakeV8Value;
using cef_fake::ScopedFakeEngine;

// Makes a fake window handle from a number, so parents can be compared without a real window.
CefWindowHandle Window(std::uintptr_t n) { return reinterpret_cast<CefWindowHandle>(n); }

// A browser-side client that records every callback as one line, serves "https://resources/" from a map
// and answers "ping" messages with "pong".
class RecordingClient final : public CefClient,
                              public CefDisplayHandler,
                              public CefLifeSpanHandler,
                              public CefLoadHandler,
                              public CefContextMenuHandler,
                              public CefRequestHandler {
 public:
  // Every handler getter returns this, so this one object receives the callbacks of all five
  // handlers.
  CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override { return this; }
  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

  // Every message is recorded and kept. A "ping" is answered with a "pong" whose arguments are
  // derived from it. For example, ping (1, true, "hi", [e1, e2]) gives pong (2, false, "hi!", [e1,
  // e2]).
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source,
                                CefRefPtr<CefProcessMessage> message) override {
    Record("message " + message->GetName().ToString() + (source == PID_RENDERER ? " from renderer" : " from ?"));
    received.push_back(message);
    if (message->GetName() == CefString("ping")) {
      CefRefPtr<CefProcessMessage> reply = CefProcessMessage::Create("pong");
      CefRefPtr<CefListValue> in = message->GetArgumentList();
      CefRefPtr<CefListValue> out = reply->GetArgumentList();
      out->SetInt(0, in->GetInt(0) + 1);
      out->SetBool(1, !in->GetBool(1));
      out->SetString(2, in->GetString(2).ToString() + "!");
      // SetList stores a copy, so the reply does not share its list with the incoming message.
      out->SetList(3, in->GetList(3));
      browser->SendProcessMessage(PID_RENDERER, reply);
    }
    return true;
  }

  void OnTitleChange(CefRefPtr<CefBrowser>, const CefString& title) override { Record("title " + title.ToString()); }
  bool OnConsoleMessage(CefRefPtr<CefBrowser>, const CefString& message, const CefString&, int) override {
    Record("console " + message.ToString());
    return true;
  }
  bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url, const CefString&,
                     WindowOpenDisposition, bool) override {
    Record("popup " + url.ToString());
    // Returning true cancels the popup. cancel_popups starts true, so a popup only opens after a
    // test clears it.
    return cancel_popups;
  }
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override {
    Record("created " + std::to_string(browser->GetIdentifier()) + (browser->IsPopup() ? " popup" : ""));
  }
  bool DoClose(CefRefPtr<CefBrowser> browser) override {
    Record("doclose " + std::to_string(browser->GetIdentifier()));
    // With true the close is held and the browser stays open, as CloseRunsDoCloseThenOnBeforeClose
    // expects.
    return hold_close;
  }
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override {
    Record("beforeclose " + std::to_string(browser->GetIdentifier()));
    // Lets a test that runs the message loop end it when the browser closes.
    if (quit_on_close) CefQuitMessageLoop();
  }
  void OnLoadingStateChange(CefRefPtr<CefBrowser>, bool loading, bool, bool) override {
    Record(loading ? "loading" : "loaded");
  }
  void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame) override {
    Record("start " + FrameName(frame) + " " + frame->GetURL().ToString());
  }
  void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int status) override {
    Record("end " + FrameName(frame) + " " + std::to_string(status));
  }
  void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, ErrorCode code, const CefString&,
                   const CefString& url) override {
    Record("error " + FrameName(frame) + " " + std::to_string(code) + " " + url.ToString());
  }
  void OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                           CefRefPtr<CefMenuModel> model) override {
    // Replaces whatever items the menu had with a single entry, command id 0.
    model->Clear();
    model->AddItem(0, "&Show Development Tools");
  }
  bool OnContextMenuCommand(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams> params,
                            int command_id, int) override {
    Record("command " + std::to_string(command_id) + " at " + std::to_string(params->GetXCoord()));
    return true;
  }
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    // Notes whether the request was asked for on the IO thread and not on the UI thread. The first
    // test checks this.
    io_thread_seen = CefCurrentlyOn(TID_IO) && !CefCurrentlyOn(TID_UI);
    const std::string url = request->GetURL().ToString();
    // Only URLs under the resources prefix are served here; the others get null and stay unhandled
    // by this client.
    if (url.rfind("https://resources/", 0) != 0) return nullptr;
    auto it = entries.find(url.substr(18));
    if (it == entries.end()) {
      // Static, so the bytes stay alive however long the reader uses them. sizeof - 1 leaves out
      // the terminating NUL.
      static const char kPage[] = "missing";
      return new CefStreamResourceHandler(404, "Not Found", "text/html", {},
                                          CefStreamReader::CreateForData(kPage, sizeof kPage - 1));
    }
    return new CefStreamResourceHandler("text/html",
                                        CefStreamReader::CreateForData(it->second.data(), it->second.size()));
  }
  bool OnResourceResponse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                          CefRefPtr<CefResponse> response) override {
    Record("response " + FrameName(frame) + " " + request->GetURL().ToString() + " " +
           std::to_string(response->GetStatus()) + " " + std::to_string(response->GetError()));
    return false;
  }
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, TerminationStatus status) override {
    Record("terminated " + std::to_string(browser->GetIdentifier()) + " " + std::to_string(status));
  }

  // Returns a copy taken under the lock, so a reader never sees the vector while another thread
  // appends to it.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

  std::map<std::string, std::string> entries;
  std::vector<CefRefPtr<CefProcessMessage>> received;
  bool cancel_popups = true;
  bool hold_close = false;
  bool quit_on_close = false;
  // Atomic because GetResourceHandler writes it while the test thread reads it.
  std::atomic<bool> io_thread_seen{false};

 private:
  // The main frame shows as "main" whatever its name; sub-frames show by name.
  static std::string FrameName(CefRefPtr<CefFrame> frame) { return frame->IsMain() ? "main" : frame->GetName().ToString(); }
  void Record(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(line));
  }
  // Guards events_ only.
  std::mutex mutex_;
  std::vector<std::string> events_;
  IMPLEMENT_REFCOUNTING(RecordingClient);
};

// A small render side: an extension with two natives, "send" (stores its callback and sends "ping") and
// "add" (returns the sum of two ints), a callback table keyed by context, and the "pong" answer calling the
// stored callback in its own context.
class RenderApp final : public CefApp, public CefRenderProcessHandler, public CefV8Handler {
 public:
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }

  // Registers the extension with this object as its handler. The script has a commented-out
  // declaration, irregular spacing and a declaration inside a string literal, and the tests expect
  // only "send" and "add" to become natives.
  void OnWebKitInitialized() override {
    registered = CefRegisterExtension("v8/test",
                                      "// native function commented();\n"
                                      "native function send();\n"
                                      "native  function add( );\n"
                                      "var s = 'native function inString();';\n",
                                      this);
  }
  void OnBrowserCreated(CefRefPtr<CefBrowser> browser) override {
    // Only the first browser is kept, so later popups never change where "send" sends.
    if (!browser_) browser_ = browser;
  }
  void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context>) override {
    created.push_back(frame->IsMain() ? "main" : frame->GetName().ToString());
  }
  void OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context) override {
    released.push_back(frame->IsMain() ? "main" : frame->GetName().ToString());
    // Drops every callback stored with the released context, so a later pong for it finds nothing
    // to call.
    for (auto it = callbacks.begin(); it != callbacks.end();) {
      // erase returns the next iterator, which keeps the loop valid while it removes entries.
      it = it->second.first->IsSame(context) ? callbacks.erase(it) : std::next(it);
    }
  }
  void OnUncaughtException(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>,
                           CefRefPtr<CefV8Exception> exception, CefRefPtr<CefV8StackTrace> trace) override {
    uncaught = exception->GetMessage().ToString() + " frames " + std::to_string(trace->GetFrameCount());
  }
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId source,
                                CefRefPtr<CefProcessMessage> message) override {
    // Returning false leaves every message other than a "pong" from the browser unhandled here.
    if (source != PID_BROWSER || message->GetName() != CefString("pong")) return false;
    pong = message;
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    // The pong's int is the ping id plus one, so subtracting one recovers the key. For example, id
    // 1 goes out as ping 1, comes back as pong 2, and maps to key 1.
    auto it = callbacks.find(args->GetInt(0) - 1);
    if (it == callbacks.end()) return true;
    // Copies both references out of the map, so they stay alive through the call even if the entry
    // is erased meanwhile.
    auto [context, callback] = it->second;
    // Runs the callback in the context it was stored with, not in whatever context is current. Its
    // only argument is the pong's string.
    callback->ExecuteFunctionWithContext(context, nullptr, {CefV8Value::CreateString(args->GetString(2))});
    return true;
  }

  bool Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>& retval, CefString& exception) override {
    // Records the call before any check, so unhandled and failing calls are listed too.
    executed.push_back(name.ToString());
    if (name == CefString("add")) {
      // A bad call sets exception and returns true. The tests then expect CallNative to give null
      // and report this text.
      if (arguments.size() != 2 || !arguments[0]->IsInt() || !arguments[1]->IsInt()) {
        exception = "add needs two ints";
        return true;
      }
      retval = CefV8Value::CreateInt(arguments[0]->GetIntValue() + arguments[1]->GetIntValue());
      return true;
    }
    if (name == CefString("send")) {
      // Wrong arguments return false, which the tests see as an undefined result.
      if (arguments.size() != 2 || !arguments[0]->IsString() || !arguments[1]->IsFunction()) return false;
      // Ids start at 1 and only increase, so each stored callback gets its own key.
      const int id = next_id++;
      // Stores the current context with the function, so the pong can run it where it was
      // registered.
      callbacks[id] = {CefV8Context::GetCurrentContext(), arguments[1]};
      CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("ping");
      CefRefPtr<CefListValue> args = message->GetArgumentList();
      args->SetInt(0, id);
      args->SetBool(1, true);
      args->SetString(2, arguments[0]->GetStringValue());
      // A nested list, so the tests can check that lists travel inside messages in both
      // directions.
      CefRefPtr<CefListValue> events = CefListValue::Create();
      events->SetString(0, "e1");
      events->SetString(1, "e2");
      args->SetList(3, events);
      // False when no browser has been seen or the send fails.
      retval = CefV8Value::CreateBool(browser_ && browser_->SendProcessMessage(PID_BROWSER, message));
      return true;
    }
    return false;
  }

  bool registered = false;
  std::vector<std::string> executed;
  std::vector<std::string> created;
  std::vector<std::string> released;
  std::string uncaught;
  // Maps id to the context the callback was registered in, paired with the function itself.
  std::map<int, std::pair<CefRefPtr<CefV8Context>, CefRefPtr<CefV8Value>>> callbacks;
  CefRefPtr<CefProcessMessage> pong;
  int next_id = 1;

 private:
  CefRefPtr<CefBrowser> browser_;
  IMPLEMENT_REFCOUNTING(RenderApp);
};

// An engine initialised on this thread (the UI thread, pumped by the test) with one browser.
class FakeEngineTest : public ::testing::Test {
 protected:
  // The engine member exists before SetUp runs; here it is initialised on the test thread, which
  // becomes the UI thread. A failure aborts the test.
  void SetUp() override {
    client_ = new RecordingClient();
    client_->entries["index.html"] = "<html>index</html>";
    ASSERT_TRUE(CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
  }
  CefRefPtr<FakeBrowser> Open(const std::string& url = "https://resources/index.html") {
    CefWindowInfo info;
    info.SetAsChild(Window(0x42), CefRect{0, 0, 800, 600});
    // Creates a child of the fake window 0x42, sized 800x600. RunUntilIdle then drains queued
    // work, so the first load has finished before any test looks at events.
    CefRefPtr<CefBrowser> browser = CefBrowserHost::CreateBrowserSync(info, client_.get(), url, CefBrowserSettings(), nullptr);
    // Null when creation fails, for example under FailBrowserCreation or off the UI thread.
    if (!browser) return nullptr;
    engine_->RunUntilIdle();
    // Looks the browser up by id to reach the fake's test accessors.
    return engine_->browser(browser->GetIdentifier());
  }

  ScopedFakeEngine engine_;
  CefRefPtr<RecordingClient> client_;
};

TEST_F(FakeEngineTest, BrowserLoadsItsFirstPageThroughTheResourceHandler) {
  CefRefPtr<FakeBrowser> browser = Open();
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->parent_window(), Window(0x42));
  // The first browser gets id 1. The response event comes before load start, and the body is the
  // map entry set in SetUp.
  EXPECT_EQ(client_->Events(),
            (std::vector<std::string>{"created 1", "loading",
                                      "response main https://resources/index.html 200 0",
                                      "start main https://resources/index.html", "end main 200", "loaded"}));
  // Shows that the resource handler was asked for on the IO thread.
  EXPECT_TRUE(client_->io_thread_seen);
  EXPECT_EQ(browser->main_frame()->document(), "<html>index</html>");
  EXPECT_EQ(browser->GetMainFrame()->GetURL(), CefString("https://resources/index.html"));
}

TEST_F(FakeEngineTest, LoadsRecordAndReportErrors) {
  CefRefPtr<FakeBrowser> browser = Open();
  client_->ClearEvents();
  CefRefPtr<CefFrame> main = browser->GetMainFrame();
  // No network answer is set for this URL. The expected events carry -105 in both the response and
  // the error events, and no load start.
  main->LoadURL("https://unknown.example/");
  // The script is only recorded as a frame call and fires no event.
  main->ExecuteJavaScript("x()", "", 0);
  engine_->RunUntilIdle();
  // Loads the markup under the given URL. This load fires start and end with status 200.
  main->LoadString("<h1>error</h1>", "https://unknown.example/");
  engine_->RunUntilIdle();
  EXPECT_EQ(client_->Events(),
            (std::vector<std::string>{"loading", "response main https://unknown.example/ 0 -105",
                                      "error main -105 https://unknown.example/", "loaded", "loading",
                                      "start main https://unknown.example/", "end main 200", "loaded"}));
  // The frame keeps every load and script call in order.
  const auto calls = browser->main_frame()->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, cef_fake::FrameCall::kLoadURL);
  EXPECT_EQ(calls[1].kind, cef_fake::FrameCall::kExecuteJavaScript);
  EXPECT_EQ(calls[1].text, "x()");
  EXPECT_EQ(calls[2].kind, cef_fake::FrameCall::kLoadString);
  EXPECT_EQ(browser->main_frame()->document(), "<h1>error</h1>");

  // A missing entry is answered by the handler's 404; the network answers what the test set.
  EXPECT_EQ(browser->RequestResource("https://resources/nope.js").status, 404);
  // handled is false because the URL lies outside the resources prefix. The body comes from the
  // network answer set on the line above.
  engine_->SetNetworkResponse("https://allowed.example/", 200, "text/html", "remote");
  const FakeBrowser::Resource remote = browser->RequestResource("https://allowed.example/");
  EXPECT_FALSE(remote.handled);
  EXPECT_EQ(remote.body, "remote");
}

TEST_F(FakeEngineTest, SubFrameEventsCarryTheFrameName) {
  CefRefPtr<FakeBrowser> browser = Open();
  CefRefPtr<FakeFrame> frame = browser->AddFrame("sub1", "https://resources/frame.html");
  // An unnamed frame gets a generated name that starts with "<".
  CefRefPtr<FakeFrame> unnamed = browser->AddFrame("", "about:blank");
  EXPECT_EQ(browser->frame("sub1"), frame);
  EXPECT_EQ(frame->GetParent()->GetIdentifier(), browser->GetMainFrame()->GetIdentifier());
  EXPECT_EQ(unnamed->GetName().ToString().substr(0, 1), "<");
  client_->ClearEvents();
  // Fire* calls reach the client directly. Every expected event is tagged "sub1", and
  // ERR_CONNECTION_REFUSED appears as -102.
  browser->FireLoadStart(frame);
  browser->FireLoadEnd(frame, 404);
  browser->FireLoadError(frame, ERR_CONNECTION_REFUSED, "refused", "https://x.example/");
  // The response event records status 404 with error 0.
  browser->FireResourceResponse(frame, "https://resources/missing.png", 404, "Not Found");
  EXPECT_EQ(client_->Events(),
            (std::vector<std::string>{"start sub1 https://resources/frame.html", "end sub1 404",
                                      "error sub1 -102 https://x.example/",
                                      "response sub1 https://resources/missing.png 404 0"}));
}

TEST_F(FakeEngineTest, CloseRunsDoCloseThenOnBeforeClose) {
  CefRefPtr<FakeBrowser> browser = Open();
  client_->ClearEvents();
  client_->hold_close = true;
  // DoClose returns true, so this non-forced close is held and the browser stays open.
  browser->GetHost()->CloseBrowser(false);
  engine_->RunUntilIdle();
  EXPECT_FALSE(browser->IsClosed());
  client_->hold_close = false;
  // A forced close still calls DoClose. With false returned, OnBeforeClose follows.
  browser->GetHost()->CloseBrowser(true);
  engine_->RunUntilIdle();
  EXPECT_TRUE(browser->IsClosed());
  EXPECT_EQ(client_->Events(), (std::vector<std::string>{"doclose 1", "doclose 1", "beforeclose 1"}));
  // close_requests records the force flag of each call.
  EXPECT_EQ(browser->close_requests(), (std::vector<bool>{false, true}));
  // A closed browser leaves the engine's list, and sending from it fails.
  EXPECT_TRUE(engine_->browsers().empty());
  EXPECT_FALSE(browser->SendProcessMessage(PID_BROWSER, CefProcessMessage::Create("late")));
}

TEST_F(FakeEngineTest, CloseGoesThroughTheParentWindowWhenACloserIsSet) {
  std::vector<CefWindowHandle> asked;
  // With a closer set, closing asks the parent window to close instead of closing the browser at
  // once.
  engine_->SetWindowCloser([&](CefWindowHandle parent) { asked.push_back(parent); });
  CefRefPtr<FakeBrowser> browser = Open();
  browser->GetHost()->CloseBrowser(false);
  engine_->RunUntilIdle();
  ASSERT_EQ(asked, (std::vector<CefWindowHandle>{Window(0x42)}));
  EXPECT_FALSE(browser->IsClosed());  // the window layer has not destroyed the window yet
  // The browser closes only once the window layer reports its parent destroyed.
  engine_->ParentWindowDestroyed(Window(0x42));
  EXPECT_TRUE(browser->IsClosed());
}

TEST_F(FakeEngineTest, PopupsMenusTitlesAndDevTools) {
  CefRefPtr<FakeBrowser> browser = Open();
  client_->ClearEvents();
  // With cancel_popups true the request returns true (cancelled) and no browser is added.
  EXPECT_TRUE(browser->FirePopupRequest("https://elsewhere.example/"));
  EXPECT_EQ(engine_->browsers().size(), 1u);
  client_->cancel_popups = false;
  // Once popups are allowed, a popup browser with id 2 is created and recorded.
  EXPECT_FALSE(browser->FirePopupRequest("https://elsewhere.example/2"));
  ASSERT_EQ(engine_->browsers().size(), 2u);
  EXPECT_TRUE(engine_->browsers()[1]->IsPopup());

  // The menu is asked for at 7,9; the command event records the x coordinate, 7.
  CefRefPtr<CefMenuModel> menu = browser->FireContextMenu(7, 9);
  ASSERT_EQ(menu->GetCount(), 1u);
  EXPECT_EQ(menu->GetLabelAt(0), CefString("&Show Development Tools"));
  EXPECT_TRUE(browser->FireContextMenuCommand(0));
  browser->FireTitleChange("Page");
  EXPECT_TRUE(browser->FireConsoleMessage("hello", "app.js", 3));

  CefWindowInfo info;
  info.SetAsPopup(nullptr, "Development Tools");
  info.width = 900;
  // Opening dev tools records the request with its window name and adds a third browser, a popup
  // with id 3.
  browser->GetHost()->ShowDevTools(info, client_.get(), CefBrowserSettings(), CefPoint());
  ASSERT_EQ(browser->devtools_requests().size(), 1u);
  EXPECT_EQ(browser->devtools_requests()[0].window_name, CefString("Development Tools"));
  EXPECT_EQ(engine_->browsers().size(), 3u);

  browser->GetHost()->SetZoomLevel(1.5);
  // Zoom and the cursor flag read back what was set.
  EXPECT_EQ(browser->GetHost()->GetZoomLevel(), 1.5);
  browser->GetHost()->SetMouseCursorChangeDisabled(true);
  EXPECT_TRUE(browser->GetHost()->IsMouseCursorChangeDisabled());
  EXPECT_EQ(client_->Events(),
            (std::vector<std::string>{"popup https://elsewhere.example/", "popup https://elsewhere.example/2",
                                      "created 2 popup", "command 0 at 7", "title Page", "console hello",
                                      "created 3 popup"}));
}

TEST(FakeEngine, FailureSwitches) {
  ScopedFakeEngine engine;
  // Initialisation fails while the switch is on, and with no engine running, posting a task fails
  // too.
  engine->FailInitialize(true);
  EXPECT_FALSE(CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
  EXPECT_FALSE(CefPostTask(TID_UI, CefCreateClosureTask([] {})));
  engine->FailInitialize(false);
  ASSERT_TRUE(CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
  // A second initialisation fails while one is active.
  EXPECT_FALSE(CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr));  // once at a time

  CefRefPtr<RecordingClient> client(new RecordingClient());
  engine->FailBrowserCreation(true);
  EXPECT_EQ(CefBrowserHost::CreateBrowserSync(CefWindowInfo(), client.get(), "about:blank", CefBrowserSettings(), nullptr),
            nullptr);
  engine->FailBrowserCreation(false);
  // Off the UI thread a browser cannot be made.
  CefRefPtr<CefBrowser> offThread;
  // Makes the call off the UI thread, where creation gives null.
  std::thread([&] {
    offThread = CefBrowserHost::CreateBrowserSync(CefWindowInfo(), client.get(), "about:blank", CefBrowserSettings(), nullptr);
  }).join();
  EXPECT_EQ(offThread, nullptr);
  CefRefPtr<CefBrowser> browser =
      CefBrowserHost::CreateBrowserSync(CefWindowInfo(), client.get(), "about:blank", CefBrowserSettings(), nullptr);
  ASSERT_TRUE(browser);
  // Sends to the browser fail under the switch. Sends to the renderer fail with no render process,
  // and so does a null message.
  engine->FailSendTo(PID_BROWSER, true);
  EXPECT_FALSE(browser->SendProcessMessage(PID_BROWSER, CefProcessMessage::Create("x")));
  EXPECT_FALSE(browser->SendProcessMessage(PID_RENDERER, CefProcessMessage::Create("x")));  // no render process
  EXPECT_FALSE(browser->SendProcessMessage(PID_RENDERER, nullptr));

  CefRefPtr<RenderApp> render(new RenderApp());
  engine->AttachRenderProcess(render.get());
  engine->RunUntilIdle();
  // Killing the render process clears it and reports status 1 to the client for browser 1.
  engine->TerminateRenderProcess(TS_PROCESS_WAS_KILLED);
  engine->RunUntilIdle();
  EXPECT_FALSE(engine->HasRenderProcess());
  EXPECT_EQ(client->Events().back(), "terminated 1 1");
  EXPECT_FALSE(browser->SendProcessMessage(PID_RENDERER, CefProcessMessage::Create("x")));

  CefShutdown();
  // After shutdown, RefuseReinitialize makes the next initialisation fail.
  engine->RefuseReinitialize(true);
  EXPECT_FALSE(CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
}

TEST(FakeEngine, LoopRunsPostedTasksAndRefusesWorkOnceItEnded) {
  ScopedFakeEngine engine;
  std::atomic<bool> onUi{false};
  std::thread::id uiThread;
  // The thread that initialises and runs the loop is the UI thread, so the test thread is not on
  // TID_UI.
  std::thread ui([&] {
    uiThread = std::this_thread::get_id();
    ASSERT_TRUE(CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
    CefRunMessageLoop();
  });
  while (!engine->message_loop_running()) std::this_thread::yield();
  EXPECT_FALSE(CefCurrentlyOn(TID_UI));
  ASSERT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([&] { onUi = CefCurrentlyOn(TID_UI) && !CefCurrentlyOn(TID_IO); })));
  std::atomic<bool> onIo{false};
  ASSERT_TRUE(CefPostTask(TID_IO, CefCreateClosureTask([&] { onIo = CefCurrentlyOn(TID_IO); })));
  // Tasks posted to IO run only when the test drives them here.
  engine->RunPendingTasks(TID_IO);
  // By the time this returns, the earlier UI task is expected to have run.
  EXPECT_TRUE(engine->RunOnUi([] {}));
  EXPECT_TRUE(onUi);
  EXPECT_TRUE(onIo);
  // Ends CefRunMessageLoop on the UI thread. Posting to UI then fails, and after shutdown posting
  // to IO fails too.
  CefQuitMessageLoop();
  ui.join();
  EXPECT_FALSE(CefPostTask(TID_UI, CefCreateClosureTask([] {})));
  CefShutdown();
  EXPECT_FALSE(CefPostTask(TID_IO, CefCreateClosureTask([] {})));
}

TEST(FakeEngine, InitializeRecordsSettingsAndCommandLine) {
  class App final : public CefApp {
   public:
    // Called once per process type: "" for the browser process and "gpu-process" for the
    // sub-process.
    void OnBeforeCommandLineProcessing(const CefString& type, CefRefPtr<CefCommandLine> line) override {
      types.push_back(type.ToString());
      // Switches go in with and without leading dashes. Lookup ignores dashes and case, so
      // "--LANG" finds "lang", but HasSwitch("disable") does not match "disable-gpu" as a prefix.
      line->AppendSwitch("--disable-gpu");
      line->AppendSwitch("--touch-events=enabled");
      line->AppendSwitchWithValue("lang", "en");
    }
    std::vector<std::string> types;
    IMPLEMENT_REFCOUNTING(App);
  };
  ScopedFakeEngine engine;
  CefRefPtr<App> app(new App());
  CefSettings settings;
  settings.cache_path = "/tmp/cache";
  settings.persist_session_cookies = 1;
  ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, app.get(), nullptr));
  CefEnableHighDPISupport();
  CefSetOSModalLoop(true);
  CefSetOSModalLoop(false);
  EXPECT_EQ(engine->settings()->cache_path, CefString("/tmp/cache"));
  EXPECT_TRUE(engine->highdpi_enabled());
  EXPECT_EQ(engine->modal_loop_calls(), (std::vector<bool>{true, false}));
  CefRefPtr<CefCommandLine> line = engine->browser_command_line();
  EXPECT_TRUE(line->HasSwitch("disable-gpu"));
  EXPECT_EQ(line->GetSwitchValue("touch-events"), CefString("enabled"));
  EXPECT_EQ(line->GetSwitchValue("--LANG"), CefString("en"));
  EXPECT_FALSE(line->HasSwitch("disable"));

  // A sub-process gets its type; the browser process gets -1 at once.
  const char* argv[] = {"prog", "--type=gpu-process"};
  // A --type argument marks a sub-process, whose run result, 13, CefExecuteProcess returns.
  // Without --type it returns -1.
  engine->SetSubprocessRun([](CefRefPtr<CefApp>) { return 13; });
  EXPECT_EQ(CefExecuteProcess(CefMainArgs(2, const_cast<char**>(argv)), app.get(), nullptr), 13);
  const char* browserArgv[] = {"prog"};
  EXPECT_EQ(CefExecuteProcess(CefMainArgs(1, const_cast<char**>(browserArgv)), app.get(), nullptr), -1);
  EXPECT_EQ(app->types, (std::vector<std::string>{"", "gpu-process"}));
}

class RenderSideTest : public FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    // The render side is attached before the browser opens, so it sees the browser's creation and
    // the main frame's first context.
    render_ = new RenderApp();
    engine_->AttachRenderProcess(render_.get());
    browser_ = Open();
    ASSERT_TRUE(browser_);
    context_ = browser_->main_frame()->context();
    ASSERT_TRUE(context_);
  }

  CefRefPtr<RenderApp> render_;
  CefRefPtr<FakeBrowser> browser_;
  CefRefPtr<cef_fake::FakeV8Context> context_;
};

TEST_F(RenderSideTest, NativesDeclaredInTheScriptReachExecute) {
  ASSERT_TRUE(render_->registered);
  EXPECT_EQ(engine_->natives(), (std::vector<std::string>{"send", "add"}));
  // A declaration inside a comment is skipped, and a repeated name is listed once.
  EXPECT_EQ(cef_internal::ParseNativeDeclarations("native function a();/* native function b(); */native function a();"),
            (std::vector<std::string>{"a"}));

  // CallNative enters the context, calls Execute and hands back retval.
  CefRefPtr<CefV8Value> sum = engine_->CallNative(context_, "add", {CefV8Value::CreateInt(40), CefV8Value::CreateInt(2)});
  ASSERT_TRUE(sum);
  EXPECT_TRUE(sum->IsInt());
  EXPECT_EQ(sum->GetIntValue(), 42);
  std::string thrown;
  // A double argument makes "add" set an exception. CallNative then returns null and passes the
  // text out through thrown.
  EXPECT_EQ(engine_->CallNative(context_, "add", {CefV8Value::CreateDouble(1.5), CefV8Value::CreateInt(1)}, &thrown),
            nullptr);
  EXPECT_EQ(thrown, "add needs two ints");
  // Not handled: undefined. Not declared: a reference error.
  EXPECT_TRUE(engine_->CallNative(context_, "send", {})->IsUndefined());
  // "inString" appears only inside a string literal, so it is no native and never reaches Execute.
  EXPECT_EQ(engine_->CallNative(context_, "inString", {}, &thrown), nullptr);
  EXPECT_EQ(thrown, "ReferenceError: inString is not defined");
  EXPECT_EQ(render_->executed, (std::vector<std::string>{"add", "add", "send"}));
  EXPECT_EQ(CefV8Context::GetCurrentContext(), nullptr);  // every call left its context
}

TEST_F(RenderSideTest, MessageTravelsToTheBrowserAndBackIntoTheStoredCallback) {
  CefRefPtr<FakeV8Value> callback = FakeV8Value::CreateRecordingFunction("onPong");
  CefRefPtr<CefV8Value> sent = engine_->CallNative(context_, "send", {CefV8Value::CreateString("hi"), callback.get()});
  ASSERT_TRUE(sent && sent->IsBool());
  EXPECT_TRUE(sent->GetBoolValue());
  // The ping, the pong and the callback all wait for the queues to run.
  EXPECT_TRUE(callback->calls().empty());  // nothing arrives before the queues run
  engine_->RunUntilIdle();

  ASSERT_EQ(client_->received.size(), 1u);
  CefRefPtr<CefListValue> ping = client_->received[0]->GetArgumentList();
  // The received message is read-only, so its arguments cannot be changed after sending.
  EXPECT_TRUE(client_->received[0]->IsReadOnly());
  EXPECT_EQ(ping->GetInt(0), 1);
  EXPECT_TRUE(ping->GetBool(1));
  EXPECT_EQ(ping->GetString(2), CefString("hi"));
  EXPECT_EQ(ping->GetList(3)->GetString(1), CefString("e2"));

  ASSERT_TRUE(render_->pong);
  CefRefPtr<CefListValue> pong = render_->pong->GetArgumentList();
  // The values are the ones the client derived from the ping.
  EXPECT_EQ(pong->GetInt(0), 2);
  EXPECT_FALSE(pong->GetBool(1));
  EXPECT_EQ(pong->GetString(2), CefString("hi!"));
  EXPECT_EQ(pong->GetList(3)->GetSize(), 2u);

  const auto calls = callback->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The callback ran in the context that called "send".
  EXPECT_TRUE(calls[0].context->IsSame(context_.get()));
  ASSERT_EQ(calls[0].arguments.size(), 1u);
  EXPECT_EQ(calls[0].arguments[0]->GetStringValue(), CefString("hi!"));

  const auto sentMessages = engine_->sent_messages();
  // The engine logs the ping to the browser, then the pong to the renderer.
  ASSERT_EQ(sentMessages.size(), 2u);
  EXPECT_EQ(sentMessages[0].target, PID_BROWSER);
  EXPECT_EQ(sentMessages[1].target, PID_RENDERER);
  EXPECT_EQ(sentMessages[1].message->GetName(), CefString("pong"));
}

TEST_F(RenderSideTest, CallbackRunsInItsOwnContextEvenFromAnother) {
  CefRefPtr<FakeFrame> frame = browser_->AddFrame("child", "https://resources/child.html");
  engine_->RunUntilIdle();
  CefRefPtr<cef_fake::FakeV8Context> other = frame->context();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->IsSame(context_.get()));
  CefRefPtr<FakeV8Value> callback = FakeV8Value::CreateRecordingFunction("cb");
  ASSERT_TRUE(other->Enter());
  // Entering another context does not change where a call with an explicit context runs.
  EXPECT_TRUE(callback->ExecuteFunctionWithContext(context_.get(), nullptr, {}));
  EXPECT_TRUE(other->Exit());
  // Exit without a matching Enter fails.
  EXPECT_FALSE(other->Exit());  // nothing left to leave
  // Without an entered context a call cannot be made; a throwing callback gives no value.
  EXPECT_EQ(callback->ExecuteFunction(nullptr, {}), nullptr);
  EXPECT_TRUE(callback->HasException());
  // From now on calls throw this text, so the result is null and the exception carries "boom".
  callback->SetThrows("boom");
  EXPECT_EQ(callback->ExecuteFunctionWithContext(context_.get(), nullptr, {}), nullptr);
  EXPECT_EQ(callback->GetException()->GetMessage(), CefString("boom"));
  const auto calls = callback->calls();
  // Two calls are recorded: the first call with a context and the throwing one, but not the call
  // made without a context.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].context->IsSame(context_.get()));
  EXPECT_EQ(CefV8Context::GetCurrentContext(), nullptr);
}

TEST_F(RenderSideTest, ReleasingAContextClearsWhatWasRegisteredInIt) {
  CefRefPtr<FakeFrame> frame = browser_->AddFrame("child", "https://resources/child.html");
  engine_->RunUntilIdle();
  CefRefPtr<cef_fake::FakeV8Context> childContext = frame->context();
  CefRefPtr<FakeV8Value> mainCallback = FakeV8Value::CreateRecordingFunction("a");
  CefRefPtr<FakeV8Value> childCallback = FakeV8Value::CreateRecordingFunction("b");
  // Each send stores a callback under its own context: id 1 in main, id 2 in the child.
  engine_->CallNative(context_, "send", {CefV8Value::CreateString("1"), mainCallback.get()});
  engine_->CallNative(childContext, "send", {CefV8Value::CreateString("2"), childCallback.get()});
  ASSERT_EQ(render_->callbacks.size(), 2u);

  // Removing the frame invalidates its context and releases it, which drops id 2, so the pong for
  // id 2 finds nothing to call.
  browser_->RemoveFrame(frame);
  engine_->RunUntilIdle();
  EXPECT_FALSE(childContext->IsValid());
  EXPECT_EQ(render_->released, (std::vector<std::string>{"child"}));
  EXPECT_EQ(render_->callbacks.size(), 1u);
  EXPECT_TRUE(childCallback->calls().empty());  // its answer found nothing to call

  // Navigating the main frame releases its context and makes a new one.
  browser_->GetMainFrame()->LoadURL("https://resources/index.html");
  engine_->RunUntilIdle();
  EXPECT_EQ(render_->released, (std::vector<std::string>{"child", "main"}));
  EXPECT_TRUE(render_->callbacks.empty());
  EXPECT_FALSE(context_->IsValid());
  ASSERT_TRUE(browser_->main_frame()->context());
  EXPECT_TRUE(browser_->main_frame()->context()->IsValid());
}

TEST_F(RenderSideTest, UncaughtExceptionsAndRenderDeath) {
  // Two stack frames are given; the handler records the message and the frame count.
  engine_->FireUncaughtException(context_.get(), "TypeError: x", {{"app.js", "f", 3, 1}, {"app.js", "g", 9, 2}});
  EXPECT_EQ(render_->uncaught, "TypeError: x frames 2");
  // A crash invalidates contexts without calling OnContextReleased. The client sees status 2 for
  // browser 1.
  engine_->TerminateRenderProcess(TS_PROCESS_CRASHED);
  engine_->RunUntilIdle();
  EXPECT_FALSE(context_->IsValid());
  EXPECT_TRUE(render_->released.empty());  // a dead process reports nothing
  EXPECT_EQ(client_->Events().back(), "terminated 1 2");
}

TEST(FakeV8Value, NumbersFollowScriptRules) {
  ScopedFakeEngine engine;
  // A whole double counts as int within the signed 32-bit range and as uint within the unsigned
  // one. For example, 2147483648 is uint but not int, and 4294967296 is neither.
  struct {
    double value;
    bool isInt;
    bool isUInt;
  } cases[] = {
      {5, true, true},           {-1, true, false},         {1.5, false, false},
      {4294967295.0, false, true}, {2147483648.0, false, true}, {-2147483648.0, true, false},
      {4294967296.0, false, false},
  };
  for (const auto& c : cases) {
    CefRefPtr<CefV8Value> v = CefV8Value::CreateDouble(c.value);
    EXPECT_EQ(v->IsInt(), c.isInt) << c.value;
    EXPECT_EQ(v->IsUInt(), c.isUInt) << c.value;
    EXPECT_TRUE(v->IsDouble());
  }
  // The int and uint getters reinterpret the same 32 bits, so 4294967295 reads as -1 and -1 reads
  // back as 4294967295.
  EXPECT_EQ(CefV8Value::CreateUInt(4294967295u)->GetIntValue(), -1);
  EXPECT_EQ(CefV8Value::CreateInt(-1)->GetUIntValue(), 4294967295u);
  // A string holding digits is not an int.
  EXPECT_FALSE(CefV8Value::CreateString("5")->IsInt());
  EXPECT_TRUE(CefV8Value::CreateBool(true)->GetBoolValue());
  EXPECT_TRUE(CefV8Value::CreateUndefined()->IsUndefined());
}

}  // namespace
