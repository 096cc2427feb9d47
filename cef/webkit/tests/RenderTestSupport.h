// What the render-side display tests share: a client that records the delegate module's messages and lets a
// test hook each event, the engine run on a private Xvfb with the test delegate module, and local servers.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cef/cef_app.h"
#include "cef/cef_client.h"
#include "cef/cef_task.h"
#include "platform/window/testing/XServer.h"
#include "WebKitTesting.h"

namespace render_testing {

// The script probes three strings and reports each result's type and value. It passes describe a
// spread of values: integers at both signs and 4294967295, a fraction, a string, a boolean, a
// function, null and undefined. Finally it stores a callback that reports the indices it got once
// it has been called three times.
inline const std::string kFirstPage =
    "<html><body><script>"
    "var r = [TestApi.probe('true'), TestApi.probe('false'), TestApi.probe('undefined')];"
    "TestApi.report('probe:' + r.map(function(v) { return typeof v + ':' + v; }).join(','));"
    "TestApi.report('describe:' + TestApi.describe(1, -1, 4294967295, 1.5, 'a', true, function() {}, null,"
    " undefined));"
    "var fired = [];"
    "TestApi.store(function(i) { fired.push(i); if (fired.length == 3) TestApi.report('fired:' + fired.join(',')); });"
    "</script></body></html>";
inline const std::string kSecondPage = "<html><body>second</body></html>";
// The iframe is named sub1, so the frame loaded from frame.html passes Eligible, and its script
// probes once.
inline const std::string kFramesPage = "<html><body><iframe name='sub1' src='frame.html'></iframe></body></html>";
inline const std::string kFramePage = "<html><body><script>TestApi.probe('true');</script></body></html>";

// A message as the browser received it, flattened to text: name and items.
inline std::string Flatten(CefRefPtr<CefListValue> list) {
  // Integers and booleans are written bare, strings in single quotes without escaping, and nested
  // lists recursively. Any other type becomes null. For example, (1, true, "a", (2)) gives
  // [1,true,'a',[2]].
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

class Client : public CefClient, public CefRequestHandler, public CefLoadHandler, public CefContextMenuHandler {
 public:
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override { return this; }

  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    // Order matters. A passThrough prefix returns null, so the engine loads that address itself.
    // Otherwise built-in pages are matched first, then the pages map, which overrides a built-in
    // page at the same URL because it is checked last. Any other address, on any host, gets the
    // 404 page.
    const std::string url = request->GetURL().ToString();
    for (const auto& prefix : passThrough) {
      if (url.rfind(prefix, 0) == 0) return nullptr;
    }
    const std::string* page = nullptr;
    if (url == "http://resources/index.html") page = &kFirstPage;
    if (url == "http://resources/second.html") page = &kSecondPage;
    if (url == "http://resources/frames.html") page = &kFramesPage;
    if (url == "http://resources/frame.html") page = &kFramePage;
    if (auto it = pages.find(url); it != pages.end()) page = &it->second;
    if (page) return cef_webkit::ServeForTesting("text/html", *page);
    return cef_webkit::NotFoundForTesting();
  }

  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source,
                                CefRefPtr<CefProcessMessage> message) override {
    // Messages from any other process are left unhandled.
    if (source != PID_RENDERER) return false;
    const std::string name = message->GetName().ToString();
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    // For a "created" message, its third argument is stored in pid.
    if (name == "created") pid = args->GetInt(2);
    // Each renderer message is recorded as its name followed by its flattened arguments, before
    // the hook runs, so the hook already sees it in events.
    events.push_back(name + Flatten(args));
    if (onMessage) onMessage(browser, name, args);
    return true;
  }

  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, TerminationStatus status) override {
    // The termination status is recorded as its number.
    events.push_back("terminated " + std::to_string(status));
    if (onTerminated) onTerminated(browser);
  }

  // Load, response and menu events go to the hooks a test sets.
  void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) override {
    if (onLoad) onLoad(browser, frame, "start", 0, "");
  }
  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int status) override {
    if (onLoad) onLoad(browser, frame, "end", status, "");
  }
  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, ErrorCode code, const CefString& text,
                   const CefString& url) override {
    // For an error, the event text carries the failed URL and error text, and the error code goes
    // in the status argument.
    if (onLoad) onLoad(browser, frame, "error " + url.ToString() + " " + text.ToString(), code, "");
  }
  bool OnResourceResponse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                          CefRefPtr<CefResponse> response) override {
    if (onResponse) onResponse(browser, frame, request, response);
    // Returning false leaves the response as it is.
    return false;
  }
  void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) override {
    if (onMenu) onMenu(browser, frame, params, model);
  }
  bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                            int command_id, int) override {
    if (onCommand) onCommand(browser, command_id);
    // Every command is reported as handled, whether or not a hook is set.
    return true;
  }

  std::map<std::string, std::string> pages;  // more entries of http://resources
  std::vector<std::string> passThrough;      // addresses left to the engine (allowed hosts)
  // Entries are in the order messages and terminations arrived.
  std::vector<std::string> events;
  // Stays 0 until a "created" message arrives.
  int pid = 0;
  std::function<void(CefRefPtr<CefBrowser>, const std::string&, CefRefPtr<CefListValue>)> onMessage;
  std::function<void(CefRefPtr<CefBrowser>)> onTerminated;
  std::function<void(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const std::string&, int, const std::string&)> onLoad;
  std::function<void(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>, CefRefPtr<CefResponse>)>
      onResponse;
  std::function<void(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                     CefRefPtr<CefMenuModel>)>
      onMenu;
  std::function<void(CefRefPtr<CefBrowser>, int)> onCommand;
  IMPLEMENT_REFCOUNTING(Client);
};

// Runs fn once on the default GLib main context after ms milliseconds. The function is moved to
// the heap, deleted after its one call, and G_SOURCE_REMOVE stops the timer from repeating.
inline void Later(int ms, std::function<void()> fn) {
  g_timeout_add(ms, [](gpointer data) -> gboolean {
    auto* f = static_cast<std::function<void()>*>(data);
    (*f)();
    delete f;
    return G_SOURCE_REMOVE;
  }, new std::function<void()>(std::move(fn)));
}

// On a private Xvfb, runs the engine with the test delegate module and a window showing `url` until the client
// quits the loop (or a minute passes). onCreated runs on the UI thread once the browser exists.
inline void RunEngine(CefRefPtr<Client> client, const std::string& url,
               std::function<void(CefRefPtr<CefBrowser>)> onCreated = nullptr) {
  std::string error;
  // The private display is started and exported to this process before the engine initialises.
  auto xvfb = plat::testing::XvfbServer::Start({}, &error);
  // On failure, ASSERT_TRUE returns from this void function, so the engine is never started
  // without the display.
  ASSERT_TRUE(xvfb) << error;
  xvfb->ExportToProcess();
  CefSettings settings;
  settings.browser_subprocess_path = TEST_DELEGATE_MODULE;
  // The window is 400x300, and the guard timeout is 150 seconds. The call returns only after the
  // engine has shut down.
  const auto run = cef_webkit::RunBrowserInWindow(client, url, 400, 300, onCreated, 150, settings);
  ASSERT_TRUE(run.initialized);
  ASSERT_TRUE(run.created);
}

// A local port where nothing listens.
inline int ClosedPort() {
  // Binding loopback to port 0 makes the kernel choose a free port, which getsockname reads back.
  // The socket is then closed without listening, so at that moment nothing listens on that port.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A local server that closes every connection at once, until it is destroyed.
class ClosingServer {
 public:
  // Same port-0 binding as ClosedPort, here with listen and a backlog of 8. The port is read back
  // once the socket is bound.
  ClosingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // Each accepted connection is closed at once. The loop ends as soon as accept fails.
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        close(c);
      }
    });
  }
  ~ClosingServer() {
    // Shutting down the listening socket makes the blocked accept fail, so the thread leaves its
    // loop and the join can finish. Closing before that would leave the accept waiting.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// What the container does with a sub-frame's events: a script in the parent frame dispatches an event on the
// iframe element, for named frames only.
inline bool Eligible(CefRefPtr<CefFrame> frame) {
  const std::string name = frame->GetName().ToString();
  // A frame qualifies only when it has a parent and a non-empty name that does not start with '<'.
  // For example, sub1 qualifies, but the main frame, having no parent, does not, and neither does
  // an unnamed sub-frame.
  return frame->GetParent() && !name.empty() && name[0] != '<';
}

inline void Dispatch(CefRefPtr<CefFrame> frame, const std::string& type, const std::string& data) {
  // The script runs in the parent frame. It builds a UIEvent of the given type that bubbles and
  // can be cancelled, and puts data in as JavaScript source, so a string must arrive already
  // quoted. It then dispatches the event on the iframe element selected by the frame's name.
  frame->GetParent()->ExecuteJavaScript("var custom_event = document.createEvent('UIEvent'); custom_event.initEvent('" +
                                            type + "', true, true); custom_event.data = " + data +
                                            "; document.querySelector('iframe[name=" + frame->GetName().ToString() +
                                            "]').dispatchEvent(custom_event);",
                                        "", 0);
}

}  // namespace render_testing
