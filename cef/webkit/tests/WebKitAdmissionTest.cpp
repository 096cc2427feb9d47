// How the engine's network process is admitted to the resource proxy, in a real window on a private Xvfb: a
// navigation made while the start page's admission is held loads the new page; a refusal of the proxy never
// becomes the page (loaded once more, then the load's error); a network process killed mid-session is admitted
// again and accepts the virtual hosts' certificate, so the next page shows.
// A navigation given from another thread before the UI loop first runs is not lost either.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cef/cef_task.h"
#include "platform/window/testing/XServer.h"
#include "WebKitTesting.h"

namespace {

// Pages that name themselves in their title.
class Client : public cef_webkit::PageClient {
 public:
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    const std::string url = request->GetURL().ToString();
    const std::size_t slash = url.rfind('/');
    const std::string name = url.substr(slash + 1);
    if (name.empty()) return cef_webkit::NotFoundForTesting();
    return cef_webkit::ServeForTesting("text/html",
                                       "<html><head><title>" + name + "</title></head><body></body></html>");
  }
  // The titles of the pages shown (a new document has none until it is parsed).
  void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& t) override {
    const std::string title = t.ToString();
    if (title.empty()) return;
    titles.push_back(title);
    if (onTitle) onTitle(browser, title);
  }
  // A load replaced by another (aborted) is no error of its own.
  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, ErrorCode code, const CefString&,
                   const CefString& url) override {
    if (code == ERR_ABORTED) return;
    errors.push_back(url.ToString() + " " + std::to_string(code));
    if (onError) onError(browser);
  }

  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, TerminationStatus) override {
    if (onTerminated) onTerminated(browser);
  }

  std::function<void(CefRefPtr<CefBrowser>, const std::string&)> onTitle;
  std::function<void(CefRefPtr<CefBrowser>)> onError;
  std::function<void(CefRefPtr<CefBrowser>)> onTerminated;
  std::vector<std::string> titles;
  std::vector<std::string> errors;
  IMPLEMENT_REFCOUNTING(Client);
};

class Task : public CefTask {
 public:
  explicit Task(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Execute() override { fn_(); }

 private:
  std::function<void()> fn_;
  IMPLEMENT_REFCOUNTING(Task);
};

class WebKitAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    xvfb = plat::testing::XvfbServer::Start({}, &error);
    ASSERT_TRUE(xvfb) << error;
    xvfb->ExportToProcess();
  }
  void TearDown() override { cef_webkit::SetAdmissionHookForTesting(nullptr); }

  std::unique_ptr<plat::testing::XvfbServer> xvfb;
};

TEST_F(WebKitAdmission, NavigationWhileTheStartPagesAdmissionIsHeldLoadsTheNewPage) {
  CefRefPtr<Client> client = new Client();
  std::atomic<bool> held{false};
  std::promise<void> navigated;
  std::future<void> navigatedFuture = navigated.get_future();
  CefRefPtr<CefBrowser> shown;
  // The first admission waits until the UI thread has replaced the start page by another.
  cef_webkit::SetAdmissionHookForTesting([&](int) {
    if (held.exchange(true)) return true;
    CefPostTask(TID_UI, new Task([&] {
      shown->GetMainFrame()->LoadURL("http://resources/second.html");
      navigated.set_value();
    }));
    EXPECT_EQ(navigatedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return true;
  });
  client->onTitle = [](CefRefPtr<CefBrowser>, const std::string& title) {
    if (title == "second.html") CefQuitMessageLoop();
  };
  client->onError = [](CefRefPtr<CefBrowser>) { CefQuitMessageLoop(); };
  const auto run = cef_webkit::RunBrowserInWindow(
      client, "http://resources/first.html", 400, 300, [&](CefRefPtr<CefBrowser> browser) { shown = browser; }, 90);
  ASSERT_TRUE(run.created);
  EXPECT_TRUE(held);
  EXPECT_TRUE(client->errors.empty()) << client->errors.front();
  ASSERT_FALSE(client->titles.empty());
  EXPECT_EQ(client->titles.back(), "second.html");
}

// A product opens its page from another thread as soon as the browser exists, while the UI thread is still on its
// way into the loop: the page is loaded once the loop runs, not dropped.
TEST_F(WebKitAdmission, NavigationFromAnotherThreadBeforeTheLoopRunsLoadsThePage) {
  CefRefPtr<Client> client = new Client();
  client->onTitle = [](CefRefPtr<CefBrowser>, const std::string& title) {
    if (title == "second.html") CefQuitMessageLoop();
  };
  client->onError = [](CefRefPtr<CefBrowser>) { CefQuitMessageLoop(); };
  std::thread other;
  const auto run = cef_webkit::RunBrowserInWindow(client, "about:blank", 400, 300, [&](CefRefPtr<CefBrowser> browser) {
    // Called on the UI thread before it runs the loop; the navigation is given from another thread meanwhile.
    other = std::thread([browser] { browser->GetMainFrame()->LoadURL("http://resources/second.html"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }, 90);
  if (other.joinable()) other.join();
  ASSERT_TRUE(run.created);
  EXPECT_TRUE(client->errors.empty()) << client->errors.front();
  EXPECT_EQ(client->titles, (std::vector<std::string>{"second.html"}));
}

// What the engine wrote to its log (GLib's default handler), while the test runs.
class EngineLogCapture {
 public:
  EngineLogCapture() { old_ = g_log_set_default_handler(&EngineLogCapture::Take, this); }
  ~EngineLogCapture() { g_log_set_default_handler(old_, nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  static void Take(const gchar*, GLogLevelFlags level, const gchar* message, gpointer self) {
    auto* c = static_cast<EngineLogCapture*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->lines_.push_back(std::string(level & G_LOG_LEVEL_CRITICAL ? "error: " : "other: ") + message);
  }
  GLogFunc old_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The engine's log severity, and whether a fault of the engine is written to its log as an error.
struct RefusalCase {
  cef_log_severity_t severity;
  bool logged;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << "severity " << c.severity; }

class WebKitRefusal : public WebKitAdmission, public ::testing::WithParamInterface<RefusalCase> {};

// Refused for good, the start page is the load's error after one more try; then refused once, a page is loaded
// again and shows. Each fault is an error in the engine's log, unless the settings turned that log off.
TEST_P(WebKitRefusal, ARefusalOfTheProxyIsLoadedOnceMoreThenItIsTheLoadsError) {
  EngineLogCapture log;
  std::atomic<int> refusals{1000000};
  std::atomic<int> refused{0};
  cef_webkit::SetAdmissionHookForTesting([&](int) {
    if (refusals.fetch_sub(1) <= 0) return true;
    ++refused;
    return false;
  });
  CefRefPtr<Client> client = new Client();
  std::vector<int> refusedAtError;
  client->onError = [&](CefRefPtr<CefBrowser> browser) {
    refusedAtError.push_back(refused.load());
    if (refusedAtError.size() > 1) {
      CefQuitMessageLoop();
      return;
    }
    refusals = 1;
    browser->GetMainFrame()->LoadURL("http://resources/second.html");
  };
  client->onTitle = [](CefRefPtr<CefBrowser>, const std::string& title) {
    if (title == "second.html") CefQuitMessageLoop();
  };
  CefSettings settings;
  settings.log_severity = GetParam().severity;
  const auto run = cef_webkit::RunBrowserInWindow(client, "http://resources/first.html", 400, 300,
                                                  [](CefRefPtr<CefBrowser>) {}, 90, settings);
  ASSERT_TRUE(run.created);
  EXPECT_EQ(client->errors, (std::vector<std::string>{"http://resources/first.html -130"}));
  ASSERT_EQ(refusedAtError.size(), 1u);
  EXPECT_GE(refusedAtError[0], 2);  // the page and its one reload
  EXPECT_EQ(client->titles, (std::vector<std::string>{"second.html"}));

  std::vector<std::string> faults;
  for (const std::string& line : log.Lines()) {
    if (line.find("while loading http://resources/") != std::string::npos) faults.push_back(line);
  }
  if (!GetParam().logged) {
    EXPECT_TRUE(faults.empty()) << faults.front();
    return;
  }
  // first.html: refused, loaded again, refused again; second.html: refused once, loaded again.
  ASSERT_EQ(faults.size(), 3u);
  const std::string again = "while loading http://resources/first.html; loading it again";
  EXPECT_EQ(faults[0].rfind("error: ", 0), 0u) << faults[0];
  EXPECT_NE(faults[0].find(again), std::string::npos) << faults[0];
  EXPECT_NE(faults[1].find("while loading http://resources/first.html again"), std::string::npos) << faults[1];
  EXPECT_NE(faults[2].find("while loading http://resources/second.html; loading it again"), std::string::npos)
      << faults[2];
}

INSTANTIATE_TEST_SUITE_P(Severities, WebKitRefusal,
                         ::testing::Values(RefusalCase{LOGSEVERITY_DEFAULT, true}, RefusalCase{LOGSEVERITY_ERROR, true},
                                           RefusalCase{LOGSEVERITY_DISABLE, false}),
                         [](const ::testing::TestParamInfo<RefusalCase>& row) {
                           return row.param.severity == LOGSEVERITY_DISABLE ? std::string("LogOff")
                                  : row.param.severity == LOGSEVERITY_ERROR ? std::string("Errors")
                                                                             : std::string("Default");
                         });

// When the next page is opened: once the engine has seen the killed network process end (it is reaped), or at
// once, before WebKit knows of it. Opened at once, the new network process starts for the new page; WebKit then
// lets it end the web process that still shows the old one, and reloads the old page by itself.
enum class OpenNext { kOnceReaped, kAtOnce };
void PrintTo(OpenNext when, std::ostream* os) { *os << (when == OpenNext::kAtOnce ? "at once" : "once reaped"); }

class WebKitNetworkProcessKilled : public WebKitAdmission, public ::testing::WithParamInterface<OpenNext> {};

// Each page shown ends the engine's network process and opens the next one, which needs a new network process:
// every page asked for shows, none is lost.
TEST_P(WebKitNetworkProcessKilled, MidSessionThenAPackagePageShows) {
  CefRefPtr<Client> client = new Client();
  std::vector<int> killed;
  std::vector<std::string> next = {"https://package/after-https.html", "http://package/after-http.html"};
  std::string showing = "start.html";
  client->onTitle = [&](CefRefPtr<CefBrowser> browser, const std::string& title) {
    if (title != showing) return;  // the old page's title, told again while the next one loads
    if (next.empty()) {
      CefQuitMessageLoop();
      return;
    }
    int pid = 0;
    for (const auto& [child, name] : cef_webkit::ProcessTreeForTesting()) {
      if (name.rfind("WebKitNetwork", 0) == 0 && ::kill(child, SIGKILL) == 0) pid = child;
    }
    if (pid == 0) return CefQuitMessageLoop();
    killed.push_back(pid);
    const std::string url = next.front();
    next.erase(next.begin());
    showing = url.substr(url.rfind('/') + 1);
    if (GetParam() == OpenNext::kAtOnce) {
      browser->GetMainFrame()->LoadURL(url);
      return;
    }
    auto* open = new std::function<bool()>([browser, url, pid] {
      if (::kill(pid, 0) == 0) return true;
      browser->GetMainFrame()->LoadURL(url);
      return false;
    });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20, [](gpointer f) -> gboolean { return (*static_cast<std::function<bool()>*>(f))(); },
        open, [](gpointer f) { delete static_cast<std::function<bool()>*>(f); });
  };
  client->onError = [](CefRefPtr<CefBrowser>) { CefQuitMessageLoop(); };
  const auto run = cef_webkit::RunBrowserInWindow(client, "https://resources/start.html", 400, 300,
                                                  [](CefRefPtr<CefBrowser>) {}, 90);
  ASSERT_TRUE(run.created);
  EXPECT_TRUE(client->errors.empty()) << client->errors.front();
  EXPECT_EQ(client->titles.back(), "after-http.html");
  EXPECT_EQ(killed.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(OpenNext, WebKitNetworkProcessKilled,
                         ::testing::Values(OpenNext::kOnceReaped, OpenNext::kAtOnce),
                         [](const ::testing::TestParamInfo<OpenNext>& row) {
                           return row.param == OpenNext::kAtOnce ? std::string("AtOnce") : std::string("OnceReaped");
                         });

// The web process that shows a page ends right after the next page was asked for, before that page's load began:
// a client that loads its main frame's address again when told of the loss (as the container does) gets the page
// asked for, not the old one.
TEST_F(WebKitAdmission, WebProcessEndsRightAfterTheNextPageIsAskedForThenThatPageShows) {
  CefRefPtr<Client> client = new Client();
  bool asked = false;
  std::vector<std::string> reloaded;
  client->onTitle = [&](CefRefPtr<CefBrowser> browser, const std::string& title) {
    if (title == "next.html") return CefQuitMessageLoop();
    if (title != "start.html" || std::exchange(asked, true)) return;
    browser->GetMainFrame()->LoadURL("http://resources/next.html");
    for (const auto& [child, name] : cef_webkit::ProcessTreeForTesting()) {
      if (name.rfind("WebKitWebProces", 0) == 0) ::kill(child, SIGKILL);
    }
  };
  client->onTerminated = [&](CefRefPtr<CefBrowser> browser) {
    const std::string url = browser->GetMainFrame()->GetURL().ToString();
    reloaded.push_back(url);
    browser->GetMainFrame()->LoadURL(url);
  };
  client->onError = [](CefRefPtr<CefBrowser>) { CefQuitMessageLoop(); };
  const auto run = cef_webkit::RunBrowserInWindow(client, "http://resources/start.html", 400, 300,
                                                  [](CefRefPtr<CefBrowser>) {}, 90);
  ASSERT_TRUE(run.created);
  EXPECT_TRUE(client->errors.empty()) << client->errors.front();
  EXPECT_EQ(reloaded, (std::vector<std::string>{"http://resources/next.html"}));
  ASSERT_FALSE(client->titles.empty());
  EXPECT_EQ(client->titles.back(), "next.html");
}

}  // namespace
