// The WebKitGTK engine in a real window on a private Xvfb: pages of the virtual hosts over http and https served
// from memory through the proxy, what the page sees of its own address, the 404 page, and what is painted.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cef/cef_app.h"
#include "cef/cef_client.h"
#include "cef/wrapper/cef_closure_task.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/testing/XServer.h"
#include "WebKitTesting.h"

namespace {

const std::string kPage =
    "<html><head><script>document.title = location.href;</script>"
    "<style>html,body{margin:0;height:100%;background:#00ff00}</style></head><body></body></html>";

struct Load {
  std::string url;
  int status;
  std::string title;
  std::uint32_t pixel;  // 0xRRGGBB in the middle of the window, after the page painted
};

class Client : public cef_webkit::PageClient {
 public:

  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    const std::string url = request->GetURL().ToString();
    {
      std::lock_guard<std::mutex> lock(mutex);
      requested.push_back(url);
    }
    const bool ours = url.rfind("http://resources/", 0) == 0 || url.rfind("https://resources/", 0) == 0 ||
                      url.rfind("http://package/", 0) == 0 || url.rfind("https://package/", 0) == 0;
    if (ours && url.find("/index.html") != std::string::npos) return cef_webkit::ServeForTesting("text/html", kPage);
    return cef_webkit::NotFoundForTesting();
  }

  void OnTitleChange(CefRefPtr<CefBrowser>, const CefString& t) override { pages.current.title = t.ToString(); }

  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int status) override {
    const std::string url = frame->GetURL().ToString();
    // Give the page a moment to paint, then sample the screen and go on.
    using Ctx = std::tuple<Client*, CefRefPtr<CefBrowser>, std::string, int>;
    g_timeout_add(400, [](gpointer data) -> gboolean {
      auto* c = static_cast<Ctx*>(data);
      std::get<0>(*c)->Loaded(std::get<1>(*c), std::get<2>(*c), std::get<3>(*c));
      delete c;
      return G_SOURCE_REMOVE;
    }, new Ctx(this, browser, url, status));
  }

  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, ErrorCode code, const CefString& text,
                   const CefString& url) override {
    errors.push_back(url.ToString() + " " + std::to_string(code) + " " + text.ToString());
    pages.Next(browser);
  }

  void Loaded(CefRefPtr<CefBrowser> browser, const std::string& url, int status) {
    loads.push_back({url, status, pages.current.title, cef_webkit::ScreenPixelForTesting(200, 150)});
    pages.Next(browser);
  }

  cef_webkit::PageVisits pages;
  std::vector<Load> loads;
  std::vector<std::string> errors;
  std::mutex mutex;
  std::vector<std::string> requested;
  IMPLEMENT_REFCOUNTING(Client);
};

TEST(WebKitEngine, VirtualHostsOverHttpAndHttpsInARealWindow) {
  std::string error;
  auto xvfb = plat::testing::XvfbServer::Start({}, &error);
  ASSERT_TRUE(xvfb) << error;
  xvfb->ExportToProcess();

  CefRefPtr<Client> client = new Client();
  client->pages = cef_webkit::PageVisits(
      {"https://resources/index.html", "http://resources/missing.html", "http://elsewhere.example/page.html"});
  bool secondInitialized = true;
  const auto run = cef_webkit::RunBrowserInWindow(client, "http://resources/index.html", 400, 300,
                                                  [&](CefRefPtr<CefBrowser>) {
    // One engine per process: a second start, from another thread, is refused while this one runs.
    std::thread([&] { secondInitialized = CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr); }).join();
  });
  // Nor after the engine was shut down: GTK cannot be started again in this process.
  bool restarted = true;
  std::thread([&] { restarted = CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr); }).join();
  EXPECT_FALSE(restarted);
  ASSERT_TRUE(run.initialized);
  ASSERT_TRUE(run.created);
  EXPECT_FALSE(secondInitialized);
  for (const auto& e : client->errors) ADD_FAILURE() << "load error: " << e;
  ASSERT_EQ(client->loads.size(), 4u);
  EXPECT_EQ(client->loads[0].url, "http://resources/index.html");
  EXPECT_EQ(client->loads[0].status, 200);
  EXPECT_EQ(client->loads[0].title, "http://resources/index.html") << "the page sees its own address";
  EXPECT_EQ(client->loads[0].pixel, 0x00FF00u) << "the page is painted in the window";
  EXPECT_EQ(client->loads[1].url, "https://resources/index.html");
  EXPECT_EQ(client->loads[1].status, 200);
  EXPECT_EQ(client->loads[1].title, "https://resources/index.html");
  EXPECT_EQ(client->loads[2].status, 404);
  EXPECT_EQ(client->loads[3].status, 404) << "any other http address gets the 404 page";
}

// A client that says when it is destroyed (a browser releases its client when it goes).
class Watched : public cef_webkit::PageClient {
 public:
  explicit Watched(std::atomic<bool>* gone) : gone_(gone) {}
  ~Watched() override { *gone_ = true; }

 private:
  std::atomic<bool>* gone_;
  IMPLEMENT_REFCOUNTING(Watched);
};

// A call from another thread waits at most 5 s for the UI thread; what it queued runs later all the same, so it
// must keep its browser alive even when the browser is closed and released in between.
TEST(WebKitEngine, AQueuedCallKeepsItsBrowserAfterTheWaitGaveUp) {
  std::string error;
  auto xvfb = plat::testing::XvfbServer::Start({}, &error);
  ASSERT_TRUE(xvfb) << error;
  xvfb->ExportToProcess();

  std::atomic<bool> clientGone{false};
  bool initialized = false;
  bool created = false;
  bool clientAliveAfterRelease = false;
  std::thread ui([&] {
    initialized = CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr);
    if (!initialized) return;
    auto windows = plat::GetGtkWindowSystem();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpszClassName = L"QueuedCallTop";
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return plat::GetGtkWindowSystem()->DefWindowProcW(h, m, w, l);
    };
    windows->RegisterClassExW(&wc);
    HWND top = windows->CreateWindowExW(0, L"QueuedCallTop", L"test", WS_POPUP | WS_VISIBLE, 0, 0, 200, 200, nullptr,
                                        nullptr, nullptr, nullptr);
    CefWindowInfo info;
    info.SetAsChild(reinterpret_cast<CefWindowHandle>(top), CefRect{0, 0, 200, 200});
    CefRefPtr<CefBrowser> browser =
        CefBrowserHost::CreateBrowserSync(info, new Watched(&clientGone), "", CefBrowserSettings(), nullptr);
    created = browser != nullptr;
    if (!created) {
      CefShutdown();
      return;
    }
    // While the UI thread is busy, another thread's zoom change gives up waiting; then the browser is closed
    // and every reference but the queued call's is dropped.
    CefPostTask(TID_UI, CefCreateClosureTask([&] {
      CefRefPtr<CefBrowserHost> host = browser->GetHost();
      std::thread caller([host]() mutable {
        host->SetZoomLevel(1.0);
        host = nullptr;
      });
      caller.join();
      host = nullptr;
      browser->GetHost()->CloseBrowser(true);
      browser = nullptr;
      clientAliveAfterRelease = !clientGone;
      // Quit once the queued call has had its turn.
      g_idle_add_full(G_PRIORITY_LOW, [](gpointer) -> gboolean {
        CefQuitMessageLoop();
        return G_SOURCE_REMOVE;
      }, nullptr, nullptr);
    }));
    CefRunMessageLoop();
    windows->DestroyWindow(top);
    CefShutdown();
  });
  ui.join();
  ASSERT_TRUE(initialized);
  ASSERT_TRUE(created);
  EXPECT_TRUE(clientAliveAfterRelease) << "the queued call holds the browser (and so its client)";
  EXPECT_TRUE(clientGone) << "released once the call has run";
}

}  // namespace
