// The render side of the WebKitGTK engine in a real window on a private Xvfb, with the test delegate module
// loaded into the web process: natives called synchronously, a stored callback called from the browser side,
// process messages both ways, contexts released on navigation, a killed web process, and a clean shutdown.
#include <gtest/gtest.h>

#include <dirent.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cef/cef_app.h"
#include "cef/cef_client.h"
#include "cef/cef_task.h"
#include "cef/wrapper/cef_stream_resource_handler.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/testing/XServer.h"
#include "RenderTestSupport.h"
#include "WebKitTesting.h"

namespace cef_webkit {
// Declared here for the last test, which checks which folder the extension module is taken from.
std::string ExtensionDirectory();
}

namespace {

using namespace render_testing;

// The processes whose parent is this one and that still run, other than the X server.
std::vector<std::string> LiveChildren() {
  std::vector<std::string> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    // The command name sits between the first '(' and the last ')', and it may itself hold spaces
    // or parentheses, so the fields after it are read from the last ')' on.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    // After the name come the state letter and the parent's process id. Entries without a readable
    // stat, such as . and .., were already skipped above.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // Zombies ('Z') have exited and only wait to be reaped, so they do not count as running.
    if (ppid == getpid() && state != 'Z' && comm != "Xvfb") out.push_back(comm);
  }
  closedir(proc);
  return out;
}

// The page runs its own native calls. The browser then calls the page's stored callback three
// times and finishes with a ping whose arguments cover each value type, and the renderer's pong
// ends the run.
TEST(WebKitRender, NativesCallbacksAndMessageRoundTrip) {
  CefRefPtr<Client> client = new Client();
  client->onMessage = [&](CefRefPtr<CefBrowser> browser, const std::string& name, CefRefPtr<CefListValue> args) {
    if (name == "stored") {
      // The first from the UI thread, the others from a thread of the program's own (through the UI loop).
      auto fire = [browser](int i) {
        // Builds a "fire" message carrying the index and returns whether the send was accepted.
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("fire");
        message->GetArgumentList()->SetInt(0, i);
        return browser->SendProcessMessage(PID_RENDERER, message);
      };
      EXPECT_TRUE(fire(0));
      bool sentFromThread = false;
      // join waits for both sends to finish, so sentFromThread holds their result by the time it
      // is checked.
      std::thread([&] { sentFromThread = fire(1) && fire(2); }).join();
      EXPECT_TRUE(sentFromThread);
    } else if (name == "report" && args->GetString(0).ToString().rfind("fired:", 0) == 0) {
      CefRefPtr<CefProcessMessage> ping = CefProcessMessage::Create("ping");
      CefRefPtr<CefListValue> nested = CefListValue::Create();
      nested->SetInt(0, -5);
      nested->SetString(1, "y\xC3\xA9");
      // The ping carries the largest int, a bool, an empty string, a nested list and a null, and
      // the pong must echo each one unchanged.
      ping->GetArgumentList()->SetInt(0, 2147483647);
      ping->GetArgumentList()->SetBool(1, true);
      ping->GetArgumentList()->SetString(2, "");
      ping->GetArgumentList()->SetList(3, nested);
      ping->GetArgumentList()->SetNull(4);
      EXPECT_TRUE(browser->SendProcessMessage(PID_RENDERER, ping));
      // Sending to PID_BROWSER from the browser side returns false, so the ping is sent only once,
      // to the renderer.
      EXPECT_FALSE(browser->SendProcessMessage(PID_BROWSER, ping)) << "a browser sends only to the renderer";
    } else if (name == "pong") {
      CefQuitMessageLoop();
    }
  };
  RunEngine(client, "http://resources/index.html");

  // The Client records events in arrival order as the name, the argument list, whether the frame
  // is the main one and a process id. Only created carries a real process id, which equals
  // client->pid.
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

// Navigates away once the stored message arrives, kills the web process once second.html's context
// exists, and reloads after the crash report. The third context creation ends the run, and
// afterwards no child process may be left.
TEST(WebKitRender, ContextReleasedOnNavigationKilledProcessReloadsAndNoChildIsLeft) {
  CefRefPtr<Client> client = new Client();
  int created = 0;
  client->onMessage = [&](CefRefPtr<CefBrowser> browser, const std::string& name, CefRefPtr<CefListValue>) {
    // The stored message arrives after index.html's context exists. Leaving the page must release
    // that context before second.html's context is created.
    if (name == "stored") browser->GetMainFrame()->LoadURL("http://resources/second.html");
    if (name != "created") return;
    ++created;
    // The second creation is second.html's context. Its process is killed 200 ms later, with the
    // pid captured by value at this point.
    if (created == 2) {
      const int pid = client->pid;
      Later(200, [pid] { kill(pid, SIGKILL); });
    } else if (created == 3) {
      CefQuitMessageLoop();
    }
  };
  client->onTerminated = [](CefRefPtr<CefBrowser> browser) {
    // After the crash the same address is loaded again 100 ms later, which must start a new web
    // process and a third context.
    Later(100, [browser] { browser->GetMainFrame()->LoadURL("http://resources/second.html"); });
  };
  RunEngine(client, "http://resources/index.html");

  std::vector<std::string> relevant;
  for (const auto& e : client->events) {
    if (e.rfind("created", 0) == 0 || e.rfind("released", 0) == 0 || e.rfind("terminated", 0) == 0) {
      // The process id is cut off because it differs between the killed process and the one
      // started after it.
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
  // Children may take time to exit after shutdown, so the check is retried for up to about ten
  // seconds (100 tries of 100 ms).
  for (int i = 0; i < 100 && !children.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    children = LiveChildren();
  }
  // gtest streams the message only on failure, when children is not empty, so front() is only
  // reached then.
  EXPECT_TRUE(children.empty()) << "left running: " << children.front();
}

// The iframe's probe makes the main page remove the iframe. The iframe context's release ends the
// run, and no other event may come in between.
TEST(WebKitRender, IframeNativesSeeTheirFrameAndRemovalReleasesTheContext) {
  CefRefPtr<Client> client = new Client();
  client->onMessage = [&](CefRefPtr<CefBrowser> browser, const std::string& name, CefRefPtr<CefListValue> args) {
    const std::string text = args->GetString(0).ToString();
    if (name == "probe" && text.find("frame.html") != std::string::npos) {
      // The code is passed with an empty script address and a start line of 1.
      browser->GetMainFrame()->ExecuteJavaScript("document.querySelector('iframe').remove();", "", 1);
    } else if (name == "released" && text == "http://resources/frame.html") {
      CefQuitMessageLoop();
    }
  };
  RunEngine(client, "http://resources/frames.html");

  std::vector<std::string> relevant;
  for (const auto& e : client->events) {
    // Stored events are dropped and the process id is cut from the rest.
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

// The page listens in the capture phase for four custom events and reports each one with the
// target iframe's name and the event data as JSON. Sub-frame load callbacks and failed responses
// are turned into these events. The good frame also listens for the event of its own inner frame.
TEST(WebKitRender, SubFrameLoadEventsAndResponsesCarryTheFrameAndReachTheParentPage) {
  CefRefPtr<Client> client = new Client();
  client->pages["http://resources/subframes.html"] =
      "<html><head><script>"
      "['iframe-nav-started', 'iframe-nav-complete', 'iframe-nav-error', 'iframe-res-error'].forEach(function(t) {"
      "  document.addEventListener(t, function(e) {"
      "    TestApi.report(e.target.name + ' ' + t + ' ' + JSON.stringify(e.data)); }, true); });"
      "</script></head><body>"
      "<iframe name='good' src='good.html'></iframe>"
      "<iframe name='missing' src='missing.html'></iframe>"
      "<iframe src='plain.html'></iframe>"
      "<iframe name='down' src='https://down.test/page.html'></iframe>"
      "<iframe name='reset' src='https://reset.test/page.html'></iframe>"
      "</body></html>";
  // An allowed host whose server closes the connection: the frame's load fails (it never gets a document, so
  // no frame id either).
  ClosingServer closing;
  // reset.test is tunnelled to a server that closes the connection, which ends in
  // ERR_SSL_PROTOCOL_ERROR.
  client->passThrough.push_back("https://reset.test/");
  cef_webkit::MapTunnelForTesting("reset.test", "127.0.0.1", closing.port());
  // An allowed host where nothing listens: the frame's load fails with the refused connection.
  client->passThrough.push_back("https://down.test/");
  // down.test is tunnelled to a port nothing listens on.
  cef_webkit::MapTunnelForTesting("down.test", "127.0.0.1", ClosedPort());
  // A frame of its own: events of its iframe are dispatched into it.
  client->pages["http://resources/good.html"] =
      "<html><head><script>document.addEventListener('iframe-nav-complete', function(e) {"
      "  TestApi.report('in good: ' + e.target.name + ' ' + JSON.stringify(e.data)); }, true);</script></head>"
      "<body>good<script src='gone.js'></script><iframe name='inner' src='inner.html'></iframe></body></html>";
  client->pages["http://resources/inner.html"] = "<html><body>inner</body></html>";
  client->pages["http://resources/plain.html"] = "<html><body>plain</body></html>";

  std::mutex mutex;
  std::vector<std::string> seen;     // what the handler saw of each sub-frame
  std::vector<std::string> reports;  // what the page saw
  client->onLoad = [&](CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, const std::string& what, int status,
                       const std::string&) {
    if (frame->IsMain()) return;
    const std::string name = frame->GetName().ToString();
    const std::string url = frame->GetURL().ToString();
    CefRefPtr<CefFrame> parent = frame->GetParent();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A frame without a name reports one starting with '<' and is printed as <unnamed>. A frame
      // with identifier 0, or one that is no longer valid, gets " no-id". The failed frames also
      // have an empty URL, hence the two spaces before their error code in the expected list.
      seen.push_back(what + " " + (name.rfind("<", 0) == 0 ? "<unnamed>" : name) + " " + url + " " +
                     std::to_string(status) + " parent=" +
                     (!parent ? "none" : parent->IsMain() ? "main" : parent->GetName().ToString()) +
                     (frame->GetIdentifier() != 0 && frame->IsValid() ? "" : " no-id"));
    }
    if (!Eligible(frame)) return;
    if (what == "start") Dispatch(frame, "iframe-nav-started", "{ url:'" + url + "' }");
    if (what.rfind("error ", 0) == 0) {
      const std::string failed = what.substr(6, what.find(' ', 6) - 6);
      Dispatch(frame, "iframe-nav-error",
               "{ url:'" + failed + "',error_code:" + std::to_string(status) + ", http_code:0,error_text:'" +
                   what.substr(what.find(' ', 6) + 1) + "' }");
    }
    if (what == "end") {
      Dispatch(frame, "iframe-nav-complete",
               "{ url:'" + url + "',isSuccess:" + (status > 399 ? "false" : "true") +
                   ",http_code:" + std::to_string(status) + " }");
    }
  };
  client->onResponse = [&](CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                           CefRefPtr<CefResponse> response) {
    // Responses are reported on the IO thread, which is why seen is locked in both handlers.
    EXPECT_TRUE(CefCurrentlyOn(TID_IO));
    const int status = response->GetStatus();
    // Main-frame responses, which have no parent, are skipped, and so are successful ones. What is
    // kept is network failures, with status 0, and statuses from 400 up, such as gone.js's 404
    // inside good.
    if (!frame->GetParent() || (response->GetError() == ERR_NONE && status != 0 && status <= 399)) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back("response " + frame->GetName().ToString() + " " + request->GetURL().ToString() + " " +
                     std::to_string(status));
    }
    if (!Eligible(frame)) return;
    Dispatch(frame, "iframe-res-error",
             "{ url:'" + request->GetURL().ToString() + "',error_code:" + std::to_string(response->GetError()) +
                 ", http_code:" + std::to_string(status) + ",error_text:'" + response->GetStatusText().ToString() +
                 "' }");
  };
  client->onMessage = [&](CefRefPtr<CefBrowser>, const std::string& name, CefRefPtr<CefListValue> args) {
    if (name != "report") return;
    reports.push_back(args->GetString(0).ToString());
    // Then long enough for anything that would follow (a late load end waits up to a second).
    if (reports.size() == 11) Later(1500, [] { CefQuitMessageLoop(); });
  };
  RunEngine(client, "http://resources/subframes.html");

  // Frames load concurrently, so both lists are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  const std::vector<std::string> expectedSeen = {
      "end <unnamed> http://resources/plain.html 200 parent=main",
      "end good http://resources/good.html 200 parent=main",
      "end inner http://resources/inner.html 200 parent=good",
      "end missing http://resources/missing.html 404 parent=main",
      "error https://down.test/page.html net::ERR_CONNECTION_REFUSED down  -102 parent=main no-id",
      "error https://reset.test/page.html net::ERR_SSL_PROTOCOL_ERROR reset  -107 parent=main no-id",
      "response down https://down.test/page.html 0",
      "response good http://resources/gone.js 404",
      "response missing http://resources/missing.html 404",
      "response reset https://reset.test/page.html 0",
      "start <unnamed> http://resources/plain.html 0 parent=main",
      "start good http://resources/good.html 0 parent=main",
      "start inner http://resources/inner.html 0 parent=good",
      "start missing http://resources/missing.html 0 parent=main",
  };
  EXPECT_EQ(seen, expectedSeen);
  std::sort(reports.begin(), reports.end());
  const std::vector<std::string> expectedReports = {
      R"(down iframe-nav-error {"url":"https://down.test/page.html","error_code":-102,"http_code":0,"error_text":"net::ERR_CONNECTION_REFUSED"})",
      R"(down iframe-res-error {"url":"https://down.test/page.html","error_code":-102,"http_code":0,"error_text":"net::ERR_CONNECTION_REFUSED"})",
      R"(good iframe-nav-complete {"url":"http://resources/good.html","isSuccess":true,"http_code":200})",
      R"(good iframe-nav-started {"url":"http://resources/good.html"})",
      R"(good iframe-res-error {"url":"http://resources/gone.js","error_code":0,"http_code":404,"error_text":"Not Found"})",
      R"(in good: inner {"url":"http://resources/inner.html","isSuccess":true,"http_code":200})",
      R"(missing iframe-nav-complete {"url":"http://resources/missing.html","isSuccess":false,"http_code":404})",
      R"(missing iframe-nav-started {"url":"http://resources/missing.html"})",
      R"(missing iframe-res-error {"url":"http://resources/missing.html","error_code":0,"http_code":404,"error_text":"Not Found"})",
      R"(reset iframe-nav-error {"url":"https://reset.test/page.html","error_code":-107,"http_code":0,"error_text":"net::ERR_SSL_PROTOCOL_ERROR"})",
      R"(reset iframe-res-error {"url":"https://reset.test/page.html","error_code":-107,"http_code":0,"error_text":"net::ERR_SSL_PROTOCOL_ERROR"})",
  };
  EXPECT_EQ(reports, expectedReports);
}

// The first throw is caught inside the script. The second, through outer, is uncaught and still
// reaches the handler, even though window.onerror returns true.
TEST(WebKitRender, UncaughtExceptionReachesTheRenderHandlerWithItsStack) {
  CefRefPtr<Client> client = new Client();
  client->pages["http://resources/exception.html"] =
      "<html><body><script>\n"
      "function inner() { throw new Error('boom'); }\n"
      "function outer() { inner(); }\n"
      "try { inner(); } catch (e) { TestApi.report('caught'); } window.onerror = function() { return true; };\n"
      "outer();\n"
      "</script></body></html>";
  client->onMessage = [&](CefRefPtr<CefBrowser>, const std::string& name, CefRefPtr<CefListValue>) {
    // Quits 300 ms after an uncaught report, so that a duplicate would still be recorded.
    if (name == "uncaught") Later(300, [] { CefQuitMessageLoop(); });
  };
  RunEngine(client, "http://resources/exception.html");

  std::vector<std::string> relevant;
  for (const auto& e : client->events) {
    if (e.rfind("uncaught", 0) == 0 || e.rfind("report", 0) == 0) relevant.push_back(e);
  }
  const std::string page = "http://resources/exception.html";
  const std::vector<std::string> expected = {
      "report['caught',false,0]",
      "uncaught['Uncaught Error: boom','" + page + "',true,'" + page + ":2 inner|" + page + ":3 outer|" + page +
          ":5 ','" + page + ":2']",
  };
  EXPECT_EQ(relevant, expected);
}

// The context menu on screen, if one is.
GtkMenu* ShownMenu() {
  GtkMenu* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    // A popup menu sits inside its own toplevel window, and only a mapped one counts as on screen;
    // the last one found is returned.
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_MENU(child);
  }
  // Only the list is freed; the windows themselves stay with GTK.
  g_list_free(tops);
  return found;
}

// Calls fn every 100 ms until it answers true or `tries` have passed; then done(whether it answered true).
void Poll(int tries, std::function<bool()> fn, std::function<void(bool)> done) {
  // fn is tried at once, so tries n means up to n+1 checks over about n times 100 ms; Poll(30,
  // ...) waits about three seconds.
  if (fn()) return done(true);
  if (tries <= 0) return done(false);
  // Each retry is a new delayed task, so the UI loop keeps running between checks.
  Later(100, [tries, fn, done] { Poll(tries - 1, fn, done); });
}

// A click of `button` (1 left, 3 right) at x,y of the screen, as the X server's input (the window lies at 0,0).
void Click(unsigned button, int x, int y) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // Screen -1 is the current screen and a delay of 0 sends each event at once. XFlush pushes them
  // to the server without waiting for the event loop.
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XTestFakeButtonEvent(display, button, True, 0);
  XTestFakeButtonEvent(display, button, False, 0);
  XFlush(display);
}
void RightClick(int x, int y) { Click(3, x, y); }

// A right click opens the engine's menu through the handler, which replaces it with one command.
// Activating that command opens the inspector in its own window. After the inspector closes, a
// second right click, whose menu the handler empties, must show nothing.
TEST(WebKitRender, ContextMenuGoesThroughTheHandlerAndItsCommandOpensTheInspector) {
  CefRefPtr<Client> client = new Client();
  client->pages["http://resources/menu.html"] = "<html><body style='background:#fff'>menu</body></html>";
  int menus = 0;
  std::vector<std::string> steps;
  client->onMenu = [&](CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefContextMenuParams> params,
                       CefRefPtr<CefMenuModel> model) {
    ++menus;
    // The engine's own menu arrives, with labels and ids.
    steps.push_back("menu " + std::to_string(menus) + (model->GetCount() > 0 ? " engine items" : " empty") +
                    (frame->IsMain() ? " main" : "") + " at " + std::to_string(params->GetXCoord()) + "," +
                    std::to_string(params->GetYCoord()) + " " + params->GetPageUrl().ToString());
    // Every menu is cleared, so the second one is left empty and is never shown.
    model->Clear();
    // '&' marks the mnemonic, which GTK shows as '_', as in the expected "shown _Show Development
    // Tools".
    if (menus == 1) model->AddItem(0, "&Show Development Tools");
  };
  CefRefPtr<CefBrowser> shown;
  auto secondClick = [&] {
    // Clicks at 60,40 rather than 50,30, so the second menu's coordinates tell the two menus
    // apart.
    RightClick(60, 40);
    // Nothing may appear.
    Later(1000, [&] {
      steps.push_back(ShownMenu() ? "second menu shown" : "second menu not shown");
      CefQuitMessageLoop();
    });
  };
  client->onCommand = [&](CefRefPtr<CefBrowser> browser, int id) {
    steps.push_back("command " + std::to_string(id));
    CefWindowInfo info;
    info.x = info.y = CW_USEDEFAULT_POSITION;
    info.width = 900;
    info.height = 600;
    info.window_name = "Development Tools";
    // Asks for a 900x600 window titled Development Tools. The later step checks that title and
    // size, and that the inspector does not share the page's toplevel window.
    browser->GetHost()->ShowDevTools(info, client, CefBrowserSettings(), CefPoint());
    WebKitWebView* view = cef_webkit::WebViewForTesting(browser);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    auto inspectorWindow = [inspector]() -> GtkWindow* {
      WebKitWebViewBase* inspectorView = webkit_web_inspector_get_web_view(inspector);
      GtkWidget* top = inspectorView ? gtk_widget_get_toplevel(GTK_WIDGET(inspectorView)) : nullptr;
      return top && GTK_IS_WINDOW(top) && gtk_widget_get_mapped(top) ? GTK_WINDOW(top) : nullptr;
    };
    // Waits up to about 30 s for the inspector's view to have a mapped toplevel window.
    Poll(300, [inspectorWindow] { return inspectorWindow() != nullptr; },
         [&, inspector, inspectorWindow, view](bool open) {
           GtkWindow* window = inspectorWindow();
           int width = 0;
           int height = 0;
           if (window) gtk_window_get_size(window, &width, &height);
           // " attached" would mean the inspector shares the page's toplevel window; the expected
           // step has no such suffix.
           steps.push_back(!open || !window ? "inspector not open"
                           : "inspector open in '" + std::string(gtk_window_get_title(window)) + "' " +
                                 std::to_string(width) + "x" + std::to_string(height) +
                                 (GTK_WIDGET(window) == gtk_widget_get_toplevel(GTK_WIDGET(view)) ? " attached" : ""));
           webkit_web_inspector_close(inspector);
           Later(300, secondClick);
         });
  };
  client->onLoad = [&](CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const std::string& what, int,
                       const std::string&) {
    if (!frame->IsMain() || what != "end") return;
    shown = browser;
    // Waits 300 ms after the load ends before clicking, then polls about three seconds for a menu.
    Later(300, [&] {
      RightClick(50, 30);
      Poll(30, [] { return ShownMenu() != nullptr; }, [&](bool found) {
        GtkMenu* menu = ShownMenu();
        if (!found || !menu) {
          steps.push_back("no menu shown");
          CefQuitMessageLoop();
          return;
        }
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        std::string labels;
        for (GList* l = items; l; l = l->next) {
          // Anything that is not a visible menu item is left out of the labels.
          if (!GTK_IS_MENU_ITEM(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
          const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
          labels += std::string(labels.empty() ? "" : "|") + (label ? label : "");
        }
        steps.push_back("shown " + labels);
        // The first child is taken before the list is freed; freeing the list leaves the widgets
        // to the menu.
        GtkWidget* first = items ? GTK_WIDGET(items->data) : nullptr;
        g_list_free(items);
        // Activating with forced deactivation closes the menu and runs the command, which arrives
        // in onCommand with id 0.
        if (first) gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), first, TRUE);
      });
    });
  };
  RunEngine(client, "http://resources/menu.html");

  const std::vector<std::string> expected = {
      "menu 1 engine items main at 50,30 http://resources/menu.html",
      "shown _Show Development Tools",
      "command 0",
      "inspector open in 'Development Tools' 900x600",
      "menu 2 engine items main at 60,40 http://resources/menu.html",
      "second menu not shown",
  };
  EXPECT_EQ(steps, expected);
}

// What a WH_MOUSE hook of the UI thread saw.
struct HookSeen {
  // msg is the mouse message passed in wParam, and pt and hwnd come from the hook's
  // MOUSEHOOKSTRUCT.
  UINT msg;
  POINT pt;
  HWND hwnd;
};
// Global because the hook procedure receives nothing but code, wParam and lParam.
std::vector<HookSeen> g_hookSeen;

LRESULT PageMouseHook(int code, WPARAM wParam, LPARAM lParam) {
  const auto* info = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lParam);
  // Only HC_ACTION calls carry a message to record, but every call is passed on to the next hook.
  if (code == HC_ACTION) g_hookSeen.push_back(HookSeen{static_cast<UINT>(wParam), info->pt, info->hwnd});
  return plat::GetGtkWindowSystem()->CallNextHookEx(nullptr, code, wParam, lParam);
}

// Moves the pointer with no button event, so the page sees it enter or leave without a click.
void PointerTo(int x, int y) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XFlush(display);
}

void LeftClick(int x, int y) { Click(1, x, y); }

// Checks the browser window's child view and installs a WH_MOUSE hook for the UI thread. It then
// clicks the page's green square, moves the pointer off and back on while cursor changes are
// disabled, and finally resizes the browser window.
TEST(WebKitRender, ClicksOnThePagePassTheUiThreadsMouseHookAndTheCursorCanBeHeld) {
  // The vector is global and outlives a test, so entries from an earlier run must not remain.
  g_hookSeen.clear();
  CefRefPtr<Client> client = new Client();
  client->pages["http://resources/mouse.html"] =
      "<html><body style='margin:0'><div onclick=\"document.title='clicked'\" style='position:absolute;left:0;"
      "top:0;width:120px;height:120px;cursor:pointer;background:#0f0'></div></body></html>";
  std::vector<std::string> steps;
  HWND host = nullptr;
  HWND viewWindow = nullptr;
  HHOOK hook = nullptr;
  CefRefPtr<CefBrowser> shown;
  GdkCursor* overPage = nullptr;
  GdkCursor* offPage = nullptr;
  auto cursor = [&]() -> GdkCursor* {
    // Reads the cursor set on the view's GDK window; the comparisons below are by pointer
    // identity.
    return gdk_window_get_cursor(gtk_widget_get_window(GTK_WIDGET(cef_webkit::WebViewForTesting(shown))));
  };
  auto finish = [&] {
    auto windows = plat::GetGtkWindowSystem();
    // The view's window follows the browser window's size.
    windows->SetWindowPos(host, nullptr, 0, 0, 300, 200, SWP_NOZORDER | SWP_NOMOVE);
    RECT rc{};
    windows->GetWindowRect(viewWindow, &rc);
    steps.push_back("view window " + std::to_string(rc.right - rc.left) + "x" + std::to_string(rc.bottom - rc.top));
    steps.push_back(windows->UnhookWindowsHookEx(hook) ? "unhooked" : "not unhooked");
    CefQuitMessageLoop();
  };
  auto cursorSteps = [&] {
    // The cursor over the page's pointer area changes when the mouse leaves it...
    overPage = cursor();
    // 250,250 lies outside the 120x120 square.
    PointerTo(250, 250);
    Poll(30, [&] { return cursor() != overPage; }, [&](bool changed) {
      steps.push_back(changed ? "cursor follows the page" : "cursor does not follow the page");
      offPage = cursor();
      // ...but not while changes are disabled; enabled again, it shows what the page asked for meanwhile.
      shown->GetHost()->SetMouseCursorChangeDisabled(true);
      // 60,60 is back inside the square; with changes disabled, the cursor must stay offPage.
      PointerTo(60, 60);
      Later(800, [&] {
        steps.push_back(cursor() == offPage ? "cursor held" : "cursor changed while held");
        shown->GetHost()->SetMouseCursorChangeDisabled(false);
        // Once changes are enabled, the cursor must be the same object as overPage, without
        // another mouse move.
        steps.push_back(cursor() == overPage ? "cursor catches up" : "cursor stale");
        finish();
      });
    });
  };
  client->onLoad = [&](CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const std::string& what, int,
                       const std::string&) {
    // shown makes later loads return here instead of starting the sequence again.
    if (!frame->IsMain() || what != "end" || shown) return;
    shown = browser;
    auto windows = plat::GetGtkWindowSystem();
    host = reinterpret_cast<HWND>(browser->GetHost()->GetWindowHandle());
    // The view window is the browser window's first child and must cover the same rectangle.
    viewWindow = windows->GetWindow(host, GW_CHILD);
    RECT hostRect{}, viewRect{};
    windows->GetWindowRect(host, &hostRect);
    windows->GetWindowRect(viewWindow, &viewRect);
    steps.push_back(viewWindow && hostRect == viewRect ? "view window fills the browser window"
                                                       : "no view window filling the browser window");
    const DWORD thread = windows->GetWindowThreadProcessId(viewWindow, nullptr);
    steps.push_back(thread == plat::WindowSystem::GetCurrentThreadId() ? "owned by the UI thread" : "other owner");
    // Revoking twice: DRAGDROP_E_NOTREGISTERED, expected from the second call at least, counts as
    // success, and anything else is recorded.
    for (int i = 0; i < 2; ++i) {
      const HRESULT hr = windows->RevokeDragDrop(viewWindow);
      if (hr != S_OK && hr != DRAGDROP_E_NOTREGISTERED) steps.push_back("revoke failed");
    }
    // The hook is limited to the thread that owns the view window, which was just found to be the
    // UI thread.
    hook = windows->SetWindowsHookExW(WH_MOUSE, PageMouseHook, nullptr, thread);
    steps.push_back(hook ? "hooked" : "not hooked");
    Later(300, [&] {
      // 50,40 falls inside the square at 0,0, whose onclick sets the title to clicked.
      LeftClick(50, 40);
      WebKitWebView* view = cef_webkit::WebViewForTesting(shown);
      // Polls up to about five seconds for the title.
      Poll(50, [view] {
        const char* title = webkit_web_view_get_title(view);
        return title && std::string(title) == "clicked";
      }, [&](bool clicked) {
        steps.push_back(clicked ? "page clicked" : "page not clicked");
        for (const auto& seen : g_hookSeen) {
          if (seen.msg != WM_LBUTTONDOWN && seen.msg != WM_LBUTTONUP) continue;
          bool inside = false;
          // Walks up from the window the hook reported. A click counts as in the browser window
          // only if that window is a descendant of host, not host itself.
          for (HWND h = seen.hwnd; h && !inside; h = plat::GetGtkWindowSystem()->GetParent(h)) inside = h == host;
          steps.push_back(std::string(seen.msg == WM_LBUTTONDOWN ? "down" : "up") + " at " +
                          std::to_string(seen.pt.x) + "," + std::to_string(seen.pt.y) +
                          (inside && seen.hwnd != host ? " in the browser window" : " elsewhere"));
        }
        cursorSteps();
      });
    });
  };
  RunEngine(client, "http://resources/mouse.html");

  const std::vector<std::string> expected = {
      "view window fills the browser window",
      "owned by the UI thread",
      "hooked",
      "page clicked",
      "down at 50,40 in the browser window",
      "up at 50,40 in the browser window",
      "cursor follows the page",
      "cursor held",
      "cursor catches up",
      "view window 300x200",
      "unhooked",
  };
  EXPECT_EQ(steps, expected);
}

// Creates and removes a webkit-extension folder beside the test executable to see both answers:
// the folder beside the program while it holds the module, the build's folder otherwise.
TEST(WebKitRender, ExtensionFolderBesideTheProgramComesFirst) {
  // Tests run from the build tree: the build's folder.
  const std::string built = cef_webkit::ExtensionDirectory();
  EXPECT_EQ(built, CEF_WEBKIT_EXTENSION_DIR_FOR_TESTING);
  // The installed layout: "webkit-extension" beside the program.
  char self[4096] = {};
  // readlink does not terminate the string. The buffer was zeroed and one byte held back, so self
  // is also usable as a C string below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // Keeps everything before the last '/', which is the executable's folder.
  const std::string dir = std::string(self, static_cast<std::size_t>(n)).substr(0, std::string(self).rfind('/'));
  const std::string beside = dir + "/webkit-extension";
  // Removing leftovers first lets mkdir succeed; both calls just fail when there is nothing to
  // remove.
  unlink((beside + "/libcef_webkit_extension.so").c_str());  // left by an interrupted run
  rmdir(beside.c_str());
  ASSERT_EQ(mkdir(beside.c_str(), 0755), 0);
  const std::string module = built + "/libcef_webkit_extension.so";
  // The folder holds only a symlink to the built module, which is enough for it to be chosen.
  ASSERT_EQ(symlink(module.c_str(), (beside + "/libcef_webkit_extension.so").c_str()), 0);
  EXPECT_EQ(cef_webkit::ExtensionDirectory(), beside);
  // Cleaning up must bring back the build folder's answer, which is checked last.
  unlink((beside + "/libcef_webkit_extension.so").c_str());
  rmdir(beside.c_str());
  EXPECT_EQ(cef_webkit::ExtensionDirectory(), built);
}

}  // namespace
