// Test and benchmark support for the WebKitGTK engine. Only tests and benchmarks link it: nothing here is part
// of the engine's behaviour in a product.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cef/cef_app.h"
#include "cef/cef_client.h"

typedef struct _WebKitWebView WebKitWebView;

namespace cef_webkit {

// Tunnels to host connect to toHost:toPort instead (a local server standing in for an allowed site).
// Defined by the engine.
void MapTunnelForTesting(const std::string& host, const std::string& toHost, int toPort);

// Asked on the proxy's thread before a child process of the engine (its network process) is admitted; false
// refuses it, as the proxy refuses any other client. Null: none. Defined by the engine.
void SetAdmissionHookForTesting(std::function<bool(int pid)> hook);

// The web view showing the browser; UI thread only.
WebKitWebView* WebViewForTesting(CefRefPtr<CefBrowser> browser);

// Makes the engine accept certificatePem (PEM) for host, as it does for the virtual hosts: a test's local TLS
// server then passes the engine's certificate check. UI thread only; false when the certificate does not parse.
bool AllowCertificateForTesting(CefRefPtr<CefBrowser> browser, const std::string& host,
                                const std::string& certificatePem);

// A page client whose request, load and display handlers are itself; tests and benchmarks override what they use.
class PageClient : public CefClient, public CefRequestHandler, public CefLoadHandler, public CefDisplayHandler {
 public:
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
};

// A resource handler answering 200 with (a copy of) body as mimeType.
CefRefPtr<CefResourceHandler> ServeForTesting(const std::string& mimeType, const std::string& body);

// A resource handler answering 404 "Not Found" with body as text/html.
CefRefPtr<CefResourceHandler> NotFoundForTesting(const std::string& body = "<html><body>Not Found</body></html>");

// What a client saw of one address loaded in the main frame.
struct Visit {
  std::string url;
  int status = 0;     // of the load's end
  std::string title;  // the page's last title
  std::string error;  // of a failed load
};

// Addresses loaded one after the other in a browser's main frame; the client fills in the current visit from
// its handlers and calls Next when that visit is over. UI thread only.
class PageVisits {
 public:
  explicit PageVisits(std::vector<std::string> urls = {}) : toVisit_(std::move(urls)) {}
  void Add(const std::string& url) { toVisit_.push_back(url); }

  // Keeps the current visit (when one runs) and loads the next address; when none is left, quits the engine's
  // message loop and returns false.
  bool Next(CefRefPtr<CefBrowser> browser);

  Visit current;              // url empty before the first Next
  std::vector<Visit> visits;  // those that are over, in order

 private:
  std::vector<std::string> toVisit_;
  std::size_t next_ = 0;
};

struct WindowRun {
  bool initialized = false;
  bool created = false;
};

// On a new thread (the UI thread): initialises the engine with settings, opens a width x height top-level window at 0,0 with
// a browser for client showing url, calls onCreated on the UI thread, runs the loop until CefQuitMessageLoop
// (or timeoutSeconds), then closes the browser and shuts the engine down. Waits for all of it.
WindowRun RunBrowserInWindow(CefRefPtr<CefClient> client, const std::string& url, int width, int height,
                             const std::function<void(CefRefPtr<CefBrowser>)>& onCreated, int timeoutSeconds = 150,
                             const CefSettings& settings = CefSettings());

// The 0xRRGGBB colour of the screen pixel at x,y; UI thread only.
unsigned ScreenPixelForTesting(int x, int y);

// A page that fills its window with one colour: its first paint shows as that colour on the screen.
inline constexpr unsigned kPaintColourForTesting = 0x3366CCu;
inline constexpr char kPaintPageForTesting[] =
    "<html><head><style>html,body{margin:0;height:100%;background:#3366cc}</style></head><body></body></html>";

// The live processes of the tree under root (root included; 0: this process): process id -> command name.
std::map<int, std::string> ProcessTreeForTesting(int root = 0);

// Memory of that tree (the engine's processes), Xvfb (the display) left out: PSS from /proc/*/smaps_rollup.
struct ProcessMemory {
  std::vector<std::pair<std::string, long>> processes;  // "name (pid)", PSS kB
  long total = 0;                                       // kB
};
ProcessMemory ProcessTreeMemoryForTesting(int root = 0);

}  // namespace cef_webkit
