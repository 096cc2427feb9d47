// The browser client on the fake engine: package resources and the decision order, sub-frame events with
// hostile frame names, error pages, close sequencing with and without developer tools, render-process loss
// and the reload cap, pop-ups, context menu, and mouse input handed to the container window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AnalyticsAPI/testing/EventRecorder.h"
#include "PackageFixture.h"
#include "cef/cef_parser.h"
#include "cef/fake/fake_engine.h"
#include "cef/internal/cef_resource_runner.h"
#include "container/LumerisHandler.h"
#include "container/LumerisImpl.h"
#include "logging/testing/RecordingLogger.h"
#include "platform/Shell.h"
#include "platform/window/FakeWindowSystem.h"

namespace {

using cef_fake::FakeBrowser;
using cef_fake::FakeFrame;
using cef_fake::FrameCall;
using cef_fake::ScopedFakeEngine;
using ETWLogging::testing::ScopedRecordingLogger;
using Orvex::Analytics::testing::ScopedEventRecorder;
using Orvex::Internal::LumerisHandler;
namespace Events = Orvex::Analytics::Events;

// A handler whose reload clock the test sets.
class TestHandler : public LumerisHandler {
 public:
  using LumerisHandler::LumerisHandler;
  // Starts one hour past the steady clock's epoch and moves only when a test adds to it, so the
  // reload cap sees exactly the seconds the test adds between losses.
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};

 protected:
  // The handler reads time through this override, which lets the reload-cap test step past the
  // one-minute window without waiting in real time.
  std::chrono::steady_clock::time_point now() const override { return clock; }
};

// Installs a fake window system for the containers of the test.
class ScopedFakeWindows {
 public:
  // Installs a fresh fake as the containers' window layer and keeps the system that was installed
  // before, so the destructor can put it back and nested scopes unwind in reverse order.
  ScopedFakeWindows() : windows(plat::FakeWindowSystem::Create()) {
    previous_ = Orvex::Internal::installContainerWindows(windows);
  }
  ~ScopedFakeWindows() { Orvex::Internal::installContainerWindows(previous_); }
  std::shared_ptr<plat::FakeWindowSystem> windows;

 private:
  std::shared_ptr<plat::WindowSystem> previous_;
};

// Keeps the frame's calls of one kind in the order the frame received them, so a test can index
// the n-th script or the n-th load.
std::vector<FrameCall> CallsOf(CefRefPtr<FakeFrame> frame, FrameCall::Kind kind) {
  std::vector<FrameCall> out;
  for (const auto& call : frame->calls())
    if (call.kind == kind) out.push_back(call);
  return out;
}

// ----- resources

struct ParseCase {
  const wchar_t* url;
  const wchar_t* entry;
  std::string mime;  // empty: the engine's type of the extension after the last "."
};

// The entry is the path after the host with slashes turned into backslashes, query and fragment
// dropped and dot segments resolved, while percent escapes stay as written. The host may be
// "resources" or "package". In this table .json and .map are served as application/javascript,
// .ttf as application/font-ttf, and a name without an extension as application/octet-stream.
TEST(ParseResourceURLTest, EntryNameAndMimeType) {
  const ParseCase cases[] = {
      {L"https://resources/js/app.js", L"js\\app.js", ""},
      {L"http://resources/a/b.js?v=2#top", L"a\\b.js", ""},
      {L"https://package/data.json", L"data.json", "application/javascript"},
      {L"https://package/app.js.map", L"app.js.map", "application/javascript"},
      {L"https://package/fonts/x.ttf", L"fonts\\x.ttf", "application/font-ttf"},
      {L"https://resources/img/logo.png", L"img\\logo.png", ""},
      {L"https://resources/f.woff", L"f.woff", ""},
      {L"https://resources/a%20b.css", L"a%20b.css", ""},
      {L"https://resources/x/../index.html", L"index.html", ""},
      {L"https://resources/LICENSE", L"LICENSE", "application/octet-stream"},
      {L"https://resources/v1.2/LICENSE", L"v1.2\\LICENSE", "application/octet-stream"},
      {L"https://resources/", L"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.url));
    std::wstring entry;
    std::string mime;
    ASSERT_TRUE(LumerisHandler::ParseResourceURL(c.url, entry, mime));
    EXPECT_EQ(entry, c.entry);
    std::wstring name = c.entry;
    // With no expected type, the engine's own table is asked for the text after the last dot of
    // the entry, e.g. "js\app.js" gives "js"; every such case has a dot.
    const std::string expected =
        c.mime.empty() ? CefGetMimeType(name.substr(name.rfind(L'.') + 1)).ToString() : c.mime;
    // Without this, a missing engine type would let an empty expectation match an empty result.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(mime, expected);
  }
  ScopedRecordingLogger log;
  std::wstring entry = L"untouched";
  std::string mime = "untouched";
  // The only dot is in a directory name, so the file has no extension; the parse still succeeds,
  // and the fallback to the default type is logged at level 1 with the entry path.
  EXPECT_TRUE(LumerisHandler::ParseResourceURL(L"https://resources/dir.d/README", entry, mime));
  EXPECT_TRUE(log->Has(1, L"Empty MIME type, using default. File Path: dir.d\\README, Extension: ."));
  entry = L"untouched";
  mime = "untouched";
  // An address that cannot be parsed returns false and leaves both "untouched" markers as they
  // were.
  EXPECT_FALSE(LumerisHandler::ParseResourceURL(L"https://[bad/", entry, mime));
  EXPECT_EQ(entry, L"untouched");
  EXPECT_EQ(mime, "untouched");
}

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PackageFolder needs a signing key to build packages, so without one the fixture skips the
    // test instead of failing it.
    if (!folder_.ok()) GTEST_SKIP() << "this build has no private signing key";
    owner_ = std::make_shared<Orvex::LumerisImpl>(nullptr, nullptr);
    // This overlay id is the one ServedBytesOutliveTheirPackage removes.
    packageId_ = folder_.Attach(*owner_->resourceManager(),
                                {{L"index.html", "<p>home</p>"}, {L"js\\app.js", "var a;"}, {L"data.json", "{}"}});
  }
  // handled stays false when the handler returned no resource handler and left the address to the
  // engine; the other fields are filled only when the runner produced a response.
  struct Answer {
    bool handled = false;
    int status = 0;
    std::string statusText, mime, body;
  };
  // Uses a new handler for each request, with zoom 1.0 and the given developer-tools flag, and
  // runs the returned resource handler to completion on this thread.
  Answer Get(const std::wstring& url, bool devTools = false) {
    CefRefPtr<LumerisHandler> handler(
        new LumerisHandler(owner_.get(), owner_->resourceManager(), nullptr, 1.0, devTools));
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    CefRefPtr<CefResourceHandler> resource = handler->GetResourceHandler(nullptr, nullptr, request);
    Answer out;
    if (!resource) return out;
    out.handled = true;
    cef_internal::ResourceAnswer answer = cef_internal::RunResourceHandler(resource, request);
    EXPECT_TRUE(answer.completed);
    if (!answer.response) return out;
    out.status = answer.response->GetStatus();
    out.statusText = answer.response->GetStatusText().ToString();
    out.mime = answer.response->GetMimeType().ToString();
    out.body = answer.body;
    return out;
  }

  ScopedFakeWindows windows_;
  containertest::PackageFolder folder_;
  std::shared_ptr<Orvex::LumerisImpl> owner_;
  int packageId_ = 0;
};

TEST_F(ResourceTest, PackageAddressesAreServedFromTheNewestPackage) {
  ScopedRecordingLogger log;
  ScopedEventRecorder events;
  Answer page = Get(L"HTTP://Resources/Index.HTML");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.statusText, "OK");
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_EQ(page.body, "<p>home</p>");
  EXPECT_TRUE(log->Has(1, L"Requested URL : HTTP://Resources/Index.HTML"));
  EXPECT_EQ(Get(L"https://package/js/app.js?v=2#x").body, "var a;");
  EXPECT_EQ(Get(L"https://package/data.json").mime, "application/javascript");

  // The same entry attached again in a newer package shadows the older one.
  folder_.Attach(*owner_->resourceManager(), {{L"index.html", "<p>newer</p>"}});
  EXPECT_EQ(Get(L"https://resources/index.html").body, "<p>newer</p>");
  EXPECT_EQ(events.Count(), 0u);
}

// The 404 page shows the address with <, >, ' and & escaped; the log shows the host in lower case.
// A package-host address never reaches the allow-list, so no event is sent even with developer
// tools on.
TEST_F(ResourceTest, MissingEntryGetsTheEscapedFailurePageWithoutTheAllowList) {
  ScopedRecordingLogger log;
  ScopedEventRecorder events;
  Answer missing = Get(L"https://Package/<script>alert('x')</script>&.js", true);
  EXPECT_TRUE(missing.handled);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.statusText, "Not Found");
  EXPECT_EQ(missing.mime, "text/html");
  EXPECT_EQ(missing.body,
            "<html><body bgcolor=\"white\"><h1>Failed to load URL https://Package/&lt;script&gt;alert(&#39;x&#39;)"
            "&lt;/script&gt;&amp;.js</h1></body></html>");
  EXPECT_TRUE(log->Has(1, L"Blocked remote URL request: https://package/<script>alert('x')</script>&.js"));
  EXPECT_EQ(events.Count(), 0u);  // the allow-list was not asked
}

// For other hosts the developer-tools scheme passes only when developer tools are on, then the
// allow-list decides. A refusal answers 404 and sends an event whose Trigger is the URL-encoded
// address: a listed domain over plain http counts as a scheme block, an unknown https host as a
// remote block.
TEST_F(ResourceTest, OtherAddressesGoToDevToolsThenTheAllowList) {
  ScopedEventRecorder events;
  EXPECT_FALSE(Get(L"chrome-devtools://devtools/inspector.html", true).handled);
  EXPECT_EQ(events.Count(), 0u);
  Answer refused = Get(L"chrome-devtools://devtools/inspector.html", false);
  EXPECT_EQ(refused.status, 404);
  EXPECT_TRUE(events.WasSent(Events::BlockedUrlRemote,
                             {{L"Trigger", CefURIEncode("chrome-devtools://devtools/inspector.html", false)}}));
  events.Clear();

  const std::wstring allowed = L"https://" + Orvex::Internal::WhiteList::builtInDomains()[0] + L"/page";
  EXPECT_FALSE(Get(allowed).handled);
  std::wstring plain = allowed;
  plain.erase(4, 1);  // http://
  EXPECT_EQ(Get(plain).status, 404);
  EXPECT_EQ(Get(L"https://evil.example/").status, 404);
  EXPECT_EQ(events.Count(Events::BlockedUrlScheme.name), 1u);
  EXPECT_EQ(events.Count(Events::BlockedUrlRemote.name), 1u);
}

// The resource handler is taken while the package is attached and run only after its overlay has
// been removed. The body still arrives, so the package need not stay attached between
// GetResourceHandler and the read.
TEST_F(ResourceTest, ServedBytesOutliveTheirPackage) {
  CefRefPtr<LumerisHandler> handler(new LumerisHandler(owner_.get(), owner_->resourceManager(), nullptr, 1.0, false));
  CefRefPtr<CefRequest> request = CefRequest::Create();
  request->SetURL("https://resources/index.html");
  CefRefPtr<CefResourceHandler> resource = handler->GetResourceHandler(nullptr, nullptr, request);
  ASSERT_TRUE(resource);
  ASSERT_TRUE(owner_->resourceManager()->removeOverlay(packageId_));
  EXPECT_EQ(cef_internal::RunResourceHandler(resource, request).body, "<p>home</p>");
}

// ----- the browser on the fake engine

// The engine's UI thread of the test: the engine starts there, the browser is made there, and its message
// loop runs there until the handler ends it.
class BrowserTest : public ::testing::Test {
 protected:
  // The test thread waits until the browser exists and the fake's loop runs, then finds the fake
  // browser by identifier and drains the tasks its creation queued, so every test starts from a
  // settled page.
  void Start(bool devTools) {
    owner_ = std::make_shared<Orvex::LumerisImpl>(nullptr, nullptr);
    handler_ = new TestHandler(owner_.get(), owner_->resourceManager(), nullptr, 1.5, devTools);
    std::atomic<bool> created{false};
    ui_ = std::thread([this, &created] {
      ASSERT_TRUE(CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
      CefWindowInfo info;
      browser_ = CefBrowserHost::CreateBrowserSync(info, handler_, "https://resources/index.html",
                                                   CefBrowserSettings(), nullptr);
      created = true;
      // Returns only when the handler or TearDown quits the loop; loopEnded_ then shows
      // WaitForLoopEnd that the handler's close sequence ended it.
      CefRunMessageLoop();
      loopEnded_ = true;
    });
    while (!created || !engine_->message_loop_running()) std::this_thread::yield();
    ASSERT_TRUE(browser_);
    fake_ = engine_->browser(browser_->GetIdentifier());
    engine_->RunUntilIdle();
  }
  // A thread that is still joinable means the handler did not end the loop; quitting and joining
  // it here matters because destroying a joinable std::thread terminates the process.
  void TearDown() override {
    if (ui_.joinable()) {
      CefQuitMessageLoop();
      ui_.join();
    }
  }
  // True while the message loop still serves tasks.
  bool LoopRunning() { return engine_->RunOnUi([] {}); }
  // Polls for up to 500 × 10 ms = 5 s and joins only after the loop has ended, so TearDown never
  // joins twice.
  bool WaitForLoopEnd() {
    for (int i = 0; i < 500 && !loopEnded_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (loopEnded_) ui_.join();
    return loopEnded_;
  }

  // Installed before any engine thread logs or sends, removed after they ended.
  ScopedRecordingLogger log_;
  ScopedEventRecorder events_;
  ScopedFakeWindows windows_;
  // Members are destroyed in reverse order, so the engine ends before the window layer, the
  // recorder and the logger are removed.
  ScopedFakeEngine engine_;
  std::shared_ptr<Orvex::LumerisImpl> owner_;
  CefRefPtr<TestHandler> handler_;
  CefRefPtr<CefBrowser> browser_;
  CefRefPtr<FakeBrowser> fake_;
  std::thread ui_;
  std::atomic<bool> loopEnded_{false};
};

TEST_F(BrowserTest, SubFrameEventsNameTheFrameAsAJsonLiteral) {
  Start(false);
  CefRefPtr<FakeFrame> main = fake_->main_frame();
  CefRefPtr<FakeFrame> hostile = fake_->AddFrame("a'b\"c</script><x>", "https://resources/f.html?q='1'");
  CefRefPtr<FakeFrame> plain = fake_->AddFrame("news", "https://resources/news.html");
  CefRefPtr<FakeFrame> unnamed = fake_->AddFrame("", "https://resources/u.html");
  CefRefPtr<FakeFrame> blank = fake_->AddFrame("blank", "about:blank");
  engine_->RunUntilIdle();
  // The initial load may already have run scripts; only the ones that follow belong to these
  // events.
  const std::size_t before = CallsOf(main, FrameCall::kExecuteJavaScript).size();

  engine_->RunOnUi([&] {
    fake_->FireLoadStart(hostile);
    fake_->FireLoadEnd(plain, 404);
    fake_->FireLoadError(plain, ERR_CONNECTION_REFUSED, "refused \"now\"", "https://x.example/'");
    fake_->FireLoadStart(unnamed);
    fake_->FireLoadStart(blank);
    fake_->FireLoadEnd(main, 200);
  });
  fake_->FireResourceResponse(plain, "https://resources/missing.png", 404, "Not Found");
  fake_->FireResourceResponse(plain, "https://resources/ok.png", 200, "OK");
  fake_->FireResourceResponse(plain, "https://x.example/a", 0, "", ERR_NAME_NOT_RESOLVED);

  std::vector<FrameCall> scripts = CallsOf(main, FrameCall::kExecuteJavaScript);
  scripts.erase(scripts.begin(), scripts.begin() + static_cast<std::ptrdiff_t>(before));
  const std::string tail =
      "; var frames = document.getElementsByTagName('iframe'); for (var i = 0; i < frames.length; ++i) { "
      "if (frames[i].name === name) { frames[i].dispatchEvent(custom_event); break; } } })();";
  // Builds the exact script for one event: event name, data fields and frame name literal, then
  // the shared tail that dispatches on the first iframe whose name matches.
  auto script = [&](const std::string& event, const std::string& data, const std::string& name) {
    return "(function() { var custom_event = document.createEvent('UIEvent'); custom_event.initEvent('" + event +
           "', true, true); custom_event.data = { " + data + " }; var name = " + name + tail;
  };
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_EQ(scripts[0].text, script("iframe-nav-started", "url:\"https://resources/f.html?q='1'\"",
                                    "\"a'b\\\"c\\u003c/script\\u003e\\u003cx\\u003e\""));
  EXPECT_EQ(scripts[1].text, script("iframe-nav-complete",
                                    "url:\"https://resources/news.html\",isSuccess:false,http_code:404", "\"news\""));
  // A failed load gives the network error (-102 for a refused connection), http_code 0 and the
  // failed address rather than the frame's, with the quotes in its text escaped.
  EXPECT_EQ(scripts[2].text, script("iframe-nav-error",
                                    "url:\"https://x.example/'\",error_code:-102, http_code:0,"
                                    "error_text:\"refused \\\"now\\\"\"",
                                    "\"news\""));
  // A resource answered with an HTTP error has error_code 0 and the status text; one that got no
  // answer (309) has http_code 0, the network error and an empty text.
  EXPECT_EQ(scripts[3].text, script("iframe-res-error",
                                    "url:\"https://resources/missing.png\",error_code:0, http_code:404,"
                                    "error_text:\"Not Found\"",
                                    "\"news\""));
  EXPECT_EQ(scripts[4].text, script("iframe-res-error",
                                    "url:\"https://x.example/a\",error_code:-105, http_code:0,error_text:\"\"",
                                    "\"news\""));
  for (const auto& s : scripts) {
    EXPECT_EQ(s.url, "");
    EXPECT_EQ(s.start_line, 0);
  }
  EXPECT_TRUE(log_->Has(3, L"JS code : (function() {"));
}

// A main-frame error replaces the page through LoadString, with address and error text escaped and
// the code in parentheses, while the page is registered under the raw failing address. ERR_ABORTED
// produces no page, so the two errors give one page.
TEST_F(BrowserTest, MainFrameErrorsShowTheEscapedErrorPageUnlessAborted) {
  Start(false);
  CefRefPtr<FakeFrame> main = fake_->main_frame();
  engine_->RunOnUi([&] {
    fake_->FireLoadError(main, ERR_ABORTED, "aborted", "https://resources/next.html");
    fake_->FireLoadError(main, ERR_NAME_NOT_RESOLVED, "<b>no name</b>", "https://x.example/?a=<i>&b");
  });
  std::vector<FrameCall> pages = CallsOf(main, FrameCall::kLoadString);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].text,
            "<html><body bgcolor=\"white\"><h1>Failed to load URL https://x.example/?a=&lt;i&gt;&amp;b with error "
            "&lt;b&gt;no name&lt;/b&gt; (-105).</h1></body></html>");
  EXPECT_EQ(pages[0].url, "https://x.example/?a=<i>&b");
  EXPECT_TRUE(log_->Has(2, L"Failed to load URL: https://x.example/?a=<i>&b"));
}

// Without developer tools the context menu is emptied. CloseBrowsers, called off the UI thread,
// moves to it and closes the main browser with force true, and the loop ends with that browser.
TEST_F(BrowserTest, WithoutDevToolsTheLoopEndsWithTheMainBrowser) {
  Start(false);
  EXPECT_TRUE(fake_->FireContextMenu(5, 5)->GetCount() == 0);
  EXPECT_FALSE(handler_->isClosing());
  handler_->CloseBrowsers();  // from another thread: moves to the UI thread
  ASSERT_TRUE(WaitForLoopEnd());
  EXPECT_TRUE(handler_->isClosing());
  EXPECT_EQ(fake_->close_requests(), (std::vector<bool>{true}));
  EXPECT_FALSE(handler_->getMainBrowser());
}

// The single menu entry, command 0, opens developer tools in a second browser. A tools window that
// closes on its own leaves the loop running; CloseBrowsers closes both browsers with force true,
// and the loop ends only after both have closed.
TEST_F(BrowserTest, WithDevToolsTheLoopEndsWhenBothBrowsersClosed) {
  Start(true);
  CefRefPtr<CefMenuModel> menu;
  engine_->RunOnUi([&] { menu = fake_->FireContextMenu(5, 5); });
  ASSERT_EQ(menu->GetCount(), 1u);
  EXPECT_EQ(menu->GetLabelAt(0), CefString(L"&Show Development Tools"));
  EXPECT_EQ(menu->GetCommandIdAt(0), 0);
  engine_->RunOnUi([&] { fake_->FireContextMenuCommand(0); });
  engine_->RunUntilIdle();
  ASSERT_EQ(fake_->devtools_requests().size(), 1u);
  const CefWindowInfo info = fake_->devtools_requests()[0];
  EXPECT_EQ(info.style, 0x16CF0000u);
  EXPECT_EQ(info.x, CW_USEDEFAULT_POSITION);
  EXPECT_EQ(info.width, 1350);
  EXPECT_EQ(info.height, 900);
  EXPECT_EQ(info.window_name, CefString("Development Tools"));
  EXPECT_TRUE(log_->Has(1, L"Opening Developer Tools."));
  ASSERT_EQ(engine_->browsers().size(), 2u);
  CefRefPtr<FakeBrowser> devtools = engine_->browsers()[1];

  // The developer-tools window closes on its own: the loop goes on for the main browser.
  engine_->RunOnUi([&] { devtools->CloseBrowser(false); });
  engine_->RunOnUi([] {});  // the close ends in a task of its own
  EXPECT_TRUE(devtools->IsClosed());
  EXPECT_TRUE(LoopRunning());
  // A second one, then the main browser's close takes it along; the loop ends after both.
  engine_->RunOnUi([&] { fake_->FireContextMenuCommand(0); });
  engine_->RunUntilIdle();
  ASSERT_EQ(engine_->browsers().size(), 2u);
  devtools = engine_->browsers()[1];
  handler_->CloseBrowsers();
  ASSERT_TRUE(WaitForLoopEnd());
  EXPECT_TRUE(devtools->IsClosed());
  EXPECT_EQ(devtools->close_requests(), (std::vector<bool>{true}));
  EXPECT_EQ(fake_->close_requests(), (std::vector<bool>{true}));
}

// After each render-process loss the main frame's URL is reloaded, at most three times within a
// minute of now(). Trace: reloads at 0, 20 and 40 s; at 59 s three reloads are still in the
// window, so the error page is shown instead; at 61 s the first has dropped out and a fourth
// reload is made.
TEST_F(BrowserTest, RenderProcessLossReloadsAtMostThreeTimesAMinute) {
  Start(false);
  events_.Clear();
  CefRefPtr<FakeFrame> main = fake_->main_frame();
  engine_->RunOnUi([] {});
  const std::string url = main->GetURL().ToString();
  ASSERT_EQ(url, "https://resources/index.html");
  // Kills the render process, then runs a UI task and drains the queue so the handler's reload or
  // error page has happened before anything is counted.
  auto lose = [&](cef_termination_status_t status) {
    engine_->TerminateRenderProcess(status);
    engine_->RunOnUi([] {});
    engine_->RunUntilIdle();
  };
  lose(TS_PROCESS_WAS_KILLED);
  handler_->clock += std::chrono::seconds(20);
  lose(TS_PROCESS_CRASHED);
  handler_->clock += std::chrono::seconds(20);
  lose(TS_ABNORMAL_TERMINATION);
  EXPECT_EQ(CallsOf(main, FrameCall::kLoadURL).size(), 3u);
  handler_->clock += std::chrono::seconds(19);  // the first reload is 59 s old
  lose(TS_PROCESS_OOM);
  EXPECT_EQ(CallsOf(main, FrameCall::kLoadURL).size(), 3u);
  std::vector<FrameCall> pages = CallsOf(main, FrameCall::kLoadString);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].text.find("Failed to load URL " + url), std::string::npos);
  handler_->clock += std::chrono::seconds(2);  // the first reload has left the window
  lose(TS_PROCESS_WAS_KILLED);
  ASSERT_EQ(CallsOf(main, FrameCall::kLoadURL).size(), 4u);
  EXPECT_EQ(CallsOf(main, FrameCall::kLoadURL)[0].text, url);

  const std::wstring trigger = CefURIEncode(url, false).ToWString();
  EXPECT_EQ(events_.Count(Events::DelegateKilled.name), 2u);
  EXPECT_TRUE(events_.WasSent(Events::DelegateKilled, {{L"Trigger", trigger}}));
  EXPECT_TRUE(events_.WasSent(Events::DelegateCrashed, {{L"Trigger", trigger}}));
  EXPECT_TRUE(events_.WasSent(Events::DelegateAbnormalTermination, {{L"Trigger", trigger}}));
  // Killed at 0 s and 61 s, crashed once, abnormal once; the out-of-memory loss sends nothing.
  EXPECT_EQ(events_.Count(), 4u);  // no event for the out-of-memory end
  EXPECT_TRUE(log_->Has(4, L"Delegate process was killed."));
  EXPECT_TRUE(log_->Has(4, L"Reloading url=" + plat::Utf8ToWideLossy(url) + L"."));
}

// Every pop-up is cancelled (the fire returns true and no browser is made). Only http and https
// addresses go to the user's browser, with the host lowered and a space percent-encoded; other
// strings are dropped, and a failing opener changes nothing for the engine.
TEST_F(BrowserTest, PopupsOpenOnlyWebAddressesInTheUsersBrowser) {
  Start(false);
  std::vector<std::wstring> opened;
  bool openerWorks = true;
  // The recorder returns openerWorks in place of the process's opener; the previous opener goes
  // back after the requests.
  auto previous = plat::SetBrowserOpenerForTesting([&](const std::wstring& address) {
    opened.push_back(address);
    return openerWorks;
  });
  engine_->RunOnUi([&] {
    EXPECT_TRUE(fake_->FirePopupRequest("https://Example.org/a b"));
    EXPECT_TRUE(fake_->FirePopupRequest("http://example.org/"));
    EXPECT_TRUE(fake_->FirePopupRequest("file:///etc/passwd"));
    EXPECT_TRUE(fake_->FirePopupRequest("javascript:alert(1)"));
    EXPECT_TRUE(fake_->FirePopupRequest("-https://x"));
    openerWorks = false;
    EXPECT_TRUE(fake_->FirePopupRequest("https://example.org/late"));
  });
  plat::SetBrowserOpenerForTesting(previous);
  EXPECT_EQ(opened, (std::vector<std::wstring>{L"https://example.org/a%20b", L"http://example.org/",
                                               L"https://example.org/late"}));
  EXPECT_EQ(engine_->browsers().size(), 1u);  // no pop-up browser
}

// The zoom level set on the handler is applied to the browser when loading starts, and
// isPageLoading follows the loading state both ways.
TEST_F(BrowserTest, ZoomAndLoadingState) {
  Start(false);
  handler_->setZoomLevel(2.0);
  engine_->RunOnUi([&] { fake_->FireLoadingStateChange(true); });
  EXPECT_TRUE(handler_->isPageLoading());
  EXPECT_DOUBLE_EQ(fake_->GetZoomLevel(), 2.0);
  engine_->RunOnUi([&] { fake_->FireLoadingStateChange(false); });
  EXPECT_FALSE(handler_->isPageLoading());
}

// ----- mouse input

// A browser whose window is a window of the fake window system, for the mouse hook.
class WindowBrowser final : public CefBrowser, public CefBrowserHost {
 public:
  explicit WindowBrowser(HWND window) : window_(window) {}
  CefRefPtr<CefBrowserHost> GetHost() override { return this; }
  int GetIdentifier() override { return 7; }
  bool IsSame(CefRefPtr<CefBrowser> that) override { return that.get() == this; }
  bool IsPopup() override { return false; }
  CefRefPtr<CefFrame> GetMainFrame() override { return nullptr; }
  bool SendProcessMessage(CefProcessId, CefRefPtr<CefProcessMessage>) override { return false; }
  CefRefPtr<CefBrowser> GetBrowser() override { return this; }
  void CloseBrowser(bool) override {}
  CefWindowHandle GetWindowHandle() override { return window_; }
  void ShowDevTools(const CefWindowInfo&, CefRefPtr<CefClient>, const CefBrowserSettings&, const CefPoint&) override {}
  double GetZoomLevel() override { return 0; }
  void SetZoomLevel(double) override {}
  void SetMouseCursorChangeDisabled(bool) override {}
  bool IsMouseCursorChangeDisabled() override { return false; }

 private:
  HWND window_;
  IMPLEMENT_REFCOUNTING(WindowBrowser);
};

struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
// Set only around the input calls, so messages from creating or destroying windows are not
// recorded.
std::vector<Seen>* g_seen = nullptr;
// RecordingProc is registered as a plain function pointer, so it reaches the window system through
// this global.
std::shared_ptr<plat::WindowSystem>* g_windows = nullptr;
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_MOUSEMOVE to WM_MBUTTONDOWN covers moves, the left and right buttons and the middle press.
  if (message >= WM_MOUSEMOVE && message <= WM_MBUTTONDOWN && g_seen) g_seen->push_back({hwnd, message, wParam, lParam});
  return (*g_windows)->DefWindowProcW(hwnd, message, wParam, lParam);
}

// The container window "top" at (100, 50) holds the browser window at (10, 20), which holds the
// view at (3, 4). The handler gets "top" as its container window and hooks the browser's windows
// when the browser is created.
TEST(MouseHookTest, MouseInputOfTheBrowsersWindowsReachesTheContainerWindow) {
  ScopedFakeWindows fake;
  ScopedFakeEngine engine;
  std::shared_ptr<plat::WindowSystem> windows = fake.windows;
  std::vector<Seen> seen;
  g_windows = &windows;
  WNDCLASSEXW wc{};
  wc.lpszClassName = L"HookTestWindow";
  wc.lpfnWndProc = RecordingProc;
  ASSERT_NE(windows->RegisterClassExW(&wc), 0);
  HWND top = windows->CreateWindowExW(0, L"HookTestWindow", L"", WS_POPUP | WS_VISIBLE, 100, 50, 400, 300, nullptr,
                                      nullptr, nullptr, nullptr);
  HWND browserWindow = windows->CreateWindowExW(0, L"HookTestWindow", L"", WS_CHILD | WS_VISIBLE, 10, 20, 380, 270,
                                                top, nullptr, nullptr, nullptr);
  HWND viewWindow = windows->CreateWindowExW(0, L"HookTestWindow", L"", WS_CHILD | WS_VISIBLE, 3, 4, 370, 260,
                                             browserWindow, nullptr, nullptr, nullptr);
  ASSERT_TRUE(top && browserWindow && viewWindow);

  CefRefPtr<LumerisHandler> handler(new LumerisHandler(nullptr, nullptr, top, 1.0, false));
  CefRefPtr<WindowBrowser> browser(new WindowBrowser(browserWindow));
  handler->OnAfterCreated(browser);
  windows->SetWindowTextW(browserWindow, L"before");
  // After the page title changes, the browser window's title is empty: neither the page title nor
  // the earlier text.
  handler->OnTitleChange(browser, "Page title");
  EXPECT_EQ(windows->Inspect(browserWindow).title, L"");

  g_seen = &seen;
  // Screen (115, 75) is (2, 1) in the view, whose origin is (113, 74), and (5, 5) in the browser
  // window, whose origin is (110, 70).
  EXPECT_TRUE(fake.windows->MouseInput(viewWindow, WM_LBUTTONDOWN, POINT{115, 75}, MK_LBUTTON));
  EXPECT_TRUE(fake.windows->MouseInput(viewWindow, WM_MBUTTONDOWN, POINT{116, 76}));
  EXPECT_TRUE(fake.windows->MouseInput(top, WM_RBUTTONDOWN, POINT{101, 51}));
  g_seen = nullptr;
  // The view keeps its press; the container window gets it too, in the browser window's coordinates and
  // without key state. The middle button and the container's own input are not forwarded.
  auto describe = [&](const std::vector<Seen>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) {
      const std::string who = v.hwnd == top ? "top" : v.hwnd == viewWindow ? "view" : "browser";
      out.push_back(who + " " + std::to_string(v.message) + " " + std::to_string(v.wParam) + " " +
                    std::to_string(GET_X_LPARAM(v.lParam)) + "," + std::to_string(GET_Y_LPARAM(v.lParam)));
    }
    return out;
  };
  // The container receives the left press first, as 513 at browser-window (5, 5) with wParam 0,
  // then the view gets it at (2, 1) with MK_LBUTTON. The middle press (519) reaches only the view,
  // at (3, 2). The right press (516) on the container itself, at (1, 1), is not sent a second
  // time.
  EXPECT_EQ(describe(seen), (std::vector<std::string>{"top 513 0 5,5", "view 513 1 2,1", "view 519 0 3,2",
                                                      "top 516 0 1,1"}));

  // Once the main browser closes, the hook is gone.
  handler->OnBeforeClose(browser);
  seen.clear();
  g_seen = &seen;
  EXPECT_TRUE(fake.windows->MouseInput(viewWindow, WM_LBUTTONDOWN, POINT{115, 75}));
  g_seen = nullptr;
  EXPECT_EQ(describe(seen), (std::vector<std::string>{"view 513 0 2,1"}));
  windows->DestroyWindow(top);
  g_windows = nullptr;
}

}  // namespace
