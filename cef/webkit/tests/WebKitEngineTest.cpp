// The WebKitGTK engine in a real window on a private Xvfb: pages of the virtual hosts over http and https served
// from memory through the proxy, what the page sees of its own address, the 404 page, and what is painted.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cef/cef_app.h"
#include "cef/cef_client.h"
#include "cef/wrapper/cef_stream_resource_handler.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/testing/XServer.h"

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

class Client : public CefClient, public CefRequestHandler, public CefLoadHandler, public CefDisplayHandler {
 public:
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }

  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    const std::string url = request->GetURL().ToString();
    {
      std::lock_guard<std::mutex> lock(mutex);
      requested.push_back(url);
    }
    const bool ours = url.rfind("http://resources/", 0) == 0 || url.rfind("https://resources/", 0) == 0 ||
                      url.rfind("http://package/", 0) == 0 || url.rfind("https://package/", 0) == 0;
    if (ours && url.find("/index.html") != std::string::npos) {
      return new CefStreamResourceHandler("text/html", CefStreamReader::CreateForData(kPage.data(), kPage.size()));
    }
    static const std::string kNotFound = "<html><body>Not Found</body></html>";
    return new CefStreamResourceHandler(404, "Not Found", "text/html", {},
                                        CefStreamReader::CreateForData(kNotFound.data(), kNotFound.size()));
  }

  void OnTitleChange(CefRefPtr<CefBrowser>, const CefString& t) override { title = t.ToString(); }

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
    Next(browser);
  }

  void Loaded(CefRefPtr<CefBrowser> browser, const std::string& url, int status) {
    std::uint32_t pixel = 0;
    if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 200, 150, 1, 1)) {
      const guchar* p = gdk_pixbuf_get_pixels(pb);
      pixel = (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
      g_object_unref(pb);
    }
    loads.push_back({url, status, title, pixel});
    Next(browser);
  }

  void Next(CefRefPtr<CefBrowser> browser) {
    if (next < toVisit.size()) {
      title.clear();
      browser->GetMainFrame()->LoadURL(toVisit[next++]);
    } else {
      CefQuitMessageLoop();
    }
  }

  std::vector<std::string> toVisit;
  std::size_t next = 0;
  std::vector<Load> loads;
  std::vector<std::string> errors;
  std::string title;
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
  client->toVisit = {"https://resources/index.html", "http://resources/missing.html",
                     "http://elsewhere.example/page.html"};
  bool initialized = false;
  bool created = false;
  bool secondInitialized = true;
  std::thread ui([&] {
    CefSettings settings;
    initialized = CefInitialize(CefMainArgs(), settings, nullptr, nullptr);
    if (!initialized) return;
    auto windows = plat::GetGtkWindowSystem();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpszClassName = L"TestTop";
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return plat::GetGtkWindowSystem()->DefWindowProcW(h, m, w, l);
    };
    windows->RegisterClassExW(&wc);
    HWND top = windows->CreateWindowExW(0, L"TestTop", L"test", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                                        nullptr, nullptr, nullptr);
    CefWindowInfo info;
    info.SetAsChild(reinterpret_cast<CefWindowHandle>(top), CefRect{0, 0, 400, 300});
    auto browser = CefBrowserHost::CreateBrowserSync(info, client, "http://resources/index.html", CefBrowserSettings(),
                                                     nullptr);
    created = browser != nullptr;
    // One engine per process: a second start, from another thread, is refused while this one runs.
    std::thread([&] { secondInitialized = CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr); }).join();
    // Never wait for ever.
    g_timeout_add_seconds(60, [](gpointer) -> gboolean {
      CefQuitMessageLoop();
      return G_SOURCE_REMOVE;
    }, nullptr);
    if (created) CefRunMessageLoop();
    if (browser) browser->GetHost()->CloseBrowser(true);
    windows->DestroyWindow(top);
    CefShutdown();
  });
  ui.join();
  // Nor after the engine was shut down: GTK cannot be started again in this process.
  bool restarted = true;
  std::thread([&] { restarted = CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr); }).join();
  EXPECT_FALSE(restarted);
  ASSERT_TRUE(initialized);
  ASSERT_TRUE(created);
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

}  // namespace
