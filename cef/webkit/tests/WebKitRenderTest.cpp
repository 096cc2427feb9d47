// The render side of the WebKitGTK engine in a real window on a private Xvfb, with the test delegate module
// loaded into the web process: natives called synchronously, a stored callback called from the browser side,
// process messages both ways, contexts released on navigation, a killed web process, and a clean shutdown.
#include <gtest/gtest.h>

#include <dirent.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cef/cef_app.h"
#include "cef/cef_client.h"
#include "cef/wrapper/cef_stream_resource_handler.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/testing/XServer.h"

namespace {

const std::string kFirstPage =
    "<html><body><script>"
    "var r = [TestApi.probe('true'), TestApi.probe('false'), TestApi.probe('undefined')];"
    "TestApi.report('probe:' + r.map(function(v) { return typeof v + ':' + v; }).join(','));"
    "TestApi.report('describe:' + TestApi.describe(1, -1, 4294967295, 1.5, 'a', true, function() {}, null,"
    " undefined));"
    "var fired = [];"
    "TestApi.store(function(i) { fired.push(i); if (fired.length == 3) TestApi.report('fired:' + fired.join(',')); });"
    "</script></body></html>";
const std::string kSecondPage = "<html><body>second</body></html>";
const std::string kFramesPage = "<html><body><iframe name='sub1' src='frame.html'></iframe></body></html>";
const std::string kFramePage = "<html><body><script>TestApi.probe('true');</script></body></html>";

// A message as the browser received it, flattened to text: name and items.
std::string Flatten(CefRefPtr<CefListValue> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list->GetSize(); ++i) {
    if (i) out += ",";
    switch (list->GetType(i)) {
      case VTYPE_INT: out += std::to_string(list->GetInt(i)); break;
      case VTYPE_BOOL: out += list->GetBool(i) ? "true" : "false"; break;
      case VTYPE_STRING: out += "'" + list->GetString(i).ToString() + "'"; break;
      case VTYPE_LIST: out += Flatten(list->GetList(i)); break;
      default: out += "null"; break;
    }
  }
  return out + "]";
}

class Client : public CefClient, public CefRequestHandler, public CefLoadHandler {
 public:
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }

  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    const std::string url = request->GetURL().ToString();
    const std::string* page = nullptr;
    if (url == "http://resources/index.html") page = &kFirstPage;
    if (url == "http://resources/second.html") page = &kSecondPage;
    if (url == "http://resources/frames.html") page = &kFramesPage;
    if (url == "http://resources/frame.html") page = &kFramePage;
    if (page) return new CefStreamResourceHandler("text/html", CefStreamReader::CreateForData(page->data(), page->size()));
    static const std::string kNotFound = "<html><body>Not Found</body></html>";
    return new CefStreamResourceHandler(404, "Not Found", "text/html", {},
                                        CefStreamReader::CreateForData(kNotFound.data(), kNotFound.size()));
  }

  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source,
                                CefRefPtr<CefProcessMessage> message) override {
    if (source != PID_RENDERER) return false;
    const std::string name = message->GetName().ToString();
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    if (name == "created") pid = args->GetInt(2);
    events.push_back(name + Flatten(args));
    if (onMessage) onMessage(browser, name, args);
    return true;
  }

  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, TerminationStatus status) override {
    events.push_back("terminated " + std::to_string(status));
    if (onTerminated) onTerminated(browser);
  }

  std::vector<std::string> events;
  int pid = 0;
  std::function<void(CefRefPtr<CefBrowser>, const std::string&, CefRefPtr<CefListValue>)> onMessage;
  std::function<void(CefRefPtr<CefBrowser>)> onTerminated;
  IMPLEMENT_REFCOUNTING(Client);
};

void Later(int ms, std::function<void()> fn) {
  g_timeout_add(ms, [](gpointer data) -> gboolean {
    auto* f = static_cast<std::function<void()>*>(data);
    (*f)();
    delete f;
    return G_SOURCE_REMOVE;
  }, new std::function<void()>(std::move(fn)));
}

// The processes whose parent is this one and that still run, other than the X server.
std::vector<std::string> LiveChildren() {
  std::vector<std::string> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && state != 'Z' && comm != "Xvfb") out.push_back(comm);
  }
  closedir(proc);
  return out;
}

// Runs the engine on its own thread with a window showing `url` until the client quits the loop (or a minute
// passes), then closes everything and shuts the engine down.
void RunEngine(CefRefPtr<Client> client, const std::string& url) {
  std::string error;
  auto xvfb = plat::testing::XvfbServer::Start({}, &error);
  ASSERT_TRUE(xvfb) << error;
  xvfb->ExportToProcess();
  bool initialized = false;
  bool created = false;
  std::thread ui([&] {
    CefSettings settings;
    settings.browser_subprocess_path = TEST_DELEGATE_MODULE;
    initialized = CefInitialize(CefMainArgs(), settings, nullptr, nullptr);
    if (!initialized) return;
    auto windows = plat::GetGtkWindowSystem();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpszClassName = L"RenderTestTop";
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return plat::GetGtkWindowSystem()->DefWindowProcW(h, m, w, l);
    };
    windows->RegisterClassExW(&wc);
    HWND top = windows->CreateWindowExW(0, L"RenderTestTop", L"test", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300,
                                        nullptr, nullptr, nullptr, nullptr);
    CefWindowInfo info;
    info.SetAsChild(reinterpret_cast<CefWindowHandle>(top), CefRect{0, 0, 400, 300});
    auto browser = CefBrowserHost::CreateBrowserSync(info, client, url, CefBrowserSettings(), nullptr);
    created = browser != nullptr;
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
  ASSERT_TRUE(initialized);
  ASSERT_TRUE(created);
}

TEST(WebKitRender, NativesCallbacksAndMessageRoundTrip) {
  CefRefPtr<Client> client = new Client();
  client->onMessage = [&](CefRefPtr<CefBrowser> browser, const std::string& name, CefRefPtr<CefListValue> args) {
    if (name == "stored") {
      // The first from the UI thread, the others from a thread of the program's own (through the UI loop).
      auto fire = [browser](int i) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("fire");
        message->GetArgumentList()->SetInt(0, i);
        return browser->SendProcessMessage(PID_RENDERER, message);
      };
      EXPECT_TRUE(fire(0));
      bool sentFromThread = false;
      std::thread([&] { sentFromThread = fire(1) && fire(2); }).join();
      EXPECT_TRUE(sentFromThread);
    } else if (name == "report" && args->GetString(0).ToString().rfind("fired:", 0) == 0) {
      CefRefPtr<CefProcessMessage> ping = CefProcessMessage::Create("ping");
      CefRefPtr<CefListValue> nested = CefListValue::Create();
      nested->SetInt(0, -5);
      nested->SetString(1, "y\xC3\xA9");
      ping->GetArgumentList()->SetInt(0, 2147483647);
      ping->GetArgumentList()->SetBool(1, true);
      ping->GetArgumentList()->SetString(2, "");
      ping->GetArgumentList()->SetList(3, nested);
      ping->GetArgumentList()->SetNull(4);
      EXPECT_TRUE(browser->SendProcessMessage(PID_RENDERER, ping));
      EXPECT_FALSE(browser->SendProcessMessage(PID_BROWSER, ping)) << "a browser sends only to the renderer";
    } else if (name == "pong") {
      CefQuitMessageLoop();
    }
  };
  RunEngine(client, "http://resources/index.html");

  const std::vector<std::string> expected = {
      "created['http://resources/index.html',true," + std::to_string(client->pid) + "]",
      "probe['true http://resources/index.html',true,0]",
      "probe['false http://resources/index.html',true,0]",
      "probe['undefined http://resources/index.html',true,0]",
      "report['probe:boolean:true,boolean:false,undefined:undefined',false,0]",
      "report['describe:iu,i,u,d,s:a,b:1,f,n,x',false,0]",
      "stored['http://resources/index.html',false,0]",
      "report['fired:0,1,2',false,0]",
      "pong[2147483647,true,'',[-5,'y\xC3\xA9'],null]",
  };
  EXPECT_EQ(client->events, expected);
  EXPECT_NE(client->pid, 0);
}

TEST(WebKitRender, ContextReleasedOnNavigationKilledProcessReloadsAndNoChildIsLeft) {
  CefRefPtr<Client> client = new Client();
  int created = 0;
  client->onMessage = [&](CefRefPtr<CefBrowser> browser, const std::string& name, CefRefPtr<CefListValue>) {
    if (name == "stored") browser->GetMainFrame()->LoadURL("http://resources/second.html");
    if (name != "created") return;
    ++created;
    if (created == 2) {
      const int pid = client->pid;
      Later(200, [pid] { kill(pid, SIGKILL); });
    } else if (created == 3) {
      CefQuitMessageLoop();
    }
  };
  client->onTerminated = [](CefRefPtr<CefBrowser> browser) {
    Later(100, [browser] { browser->GetMainFrame()->LoadURL("http://resources/second.html"); });
  };
  RunEngine(client, "http://resources/index.html");

  std::vector<std::string> relevant;
  for (const auto& e : client->events) {
    if (e.rfind("created", 0) == 0 || e.rfind("released", 0) == 0 || e.rfind("terminated", 0) == 0) {
      relevant.push_back(e.substr(0, e.rfind(',')));  // without the process id
    }
  }
  const std::vector<std::string> expected = {
      "created['http://resources/index.html',true",
      "released['http://resources/index.html',true",
      "created['http://resources/second.html',true",
      "terminated " + std::to_string(TS_PROCESS_CRASHED),
      "created['http://resources/second.html',true",
  };
  EXPECT_EQ(relevant, expected);

  std::vector<std::string> children = LiveChildren();
  for (int i = 0; i < 100 && !children.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    children = LiveChildren();
  }
  EXPECT_TRUE(children.empty()) << "left running: " << children.front();
}

TEST(WebKitRender, IframeNativesSeeTheirFrameAndRemovalReleasesTheContext) {
  CefRefPtr<Client> client = new Client();
  client->onMessage = [&](CefRefPtr<CefBrowser> browser, const std::string& name, CefRefPtr<CefListValue> args) {
    const std::string text = args->GetString(0).ToString();
    if (name == "probe" && text.find("frame.html") != std::string::npos) {
      browser->GetMainFrame()->ExecuteJavaScript("document.querySelector('iframe').remove();", "", 1);
    } else if (name == "released" && text == "http://resources/frame.html") {
      CefQuitMessageLoop();
    }
  };
  RunEngine(client, "http://resources/frames.html");

  std::vector<std::string> relevant;
  for (const auto& e : client->events) {
    if (e.rfind("stored", 0) != 0) relevant.push_back(e.substr(0, e.rfind(',')));
  }
  const std::vector<std::string> expected = {
      "created['http://resources/frames.html',true",
      "created['http://resources/frame.html',false",
      "probe['true http://resources/frame.html name=sub1',false",
      "released['http://resources/frame.html',false",
  };
  EXPECT_EQ(relevant, expected);
}

}  // namespace
