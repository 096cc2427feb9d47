// Test and benchmark support for the WebKitGTK engine: the window runner, page visits, canned answers.
#include "WebKitTesting.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cef/wrapper/cef_stream_resource_handler.h"
#include "platform/Files.h"
#include "platform/window/GtkWindowSystem.h"

namespace cef_webkit {

// Goes from the CEF host handle through the GTK window system to its first child window and that
// window's container. Returns the last child widget there that is a WebKitWebView. Returns null
// when the browser, child window or container is missing, or when no child is a web view.
WebKitWebView* WebViewForTesting(CefRefPtr<CefBrowser> browser) {
  if (!browser) return nullptr;
  // The view is in the browser window's first child.
  HWND host = reinterpret_cast<HWND>(browser->GetHost()->GetWindowHandle());
  HWND child = host ? plat::GetGtkWindowSystem()->GetWindow(host, GW_CHILD) : nullptr;
  GtkWidget* box = child ? plat::GetGtkContainer(child) : nullptr;
  if (!box || !GTK_IS_CONTAINER(box)) return nullptr;
  WebKitWebView* found = nullptr;
  // gtk_container_get_children returns a new list that the caller frees. The widgets stay owned by
  // the container, so only the list is freed after the loop.
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* l = children; l; l = l->next) {
    // There is no break, so if several children were web views the last one would be returned.
    if (WEBKIT_IS_WEB_VIEW(l->data)) found = WEBKIT_WEB_VIEW(l->data);
  }
  g_list_free(children);
  return found;
}

bool AllowCertificateForTesting(CefRefPtr<CefBrowser> browser, const std::string& host,
                                const std::string& certificatePem) {
  WebKitWebView* view = WebViewForTesting(browser);
  if (!view) return false;
  GError* error = nullptr;
  // A length of -1 makes GLib read the PEM text up to its terminating NUL. On a parse failure the
  // error is cleared and false is returned, and the view's context is never touched.
  GTlsCertificate* cert = g_tls_certificate_new_from_pem(certificatePem.c_str(), -1, &error);
  if (!cert) {
    g_clear_error(&error);
    return false;
  }
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, host.c_str());
  // Drops the reference this function got from g_tls_certificate_new_from_pem, once the
  // certificate has been handed to the view's web context.
  g_object_unref(cert);
  return true;
}

CefRefPtr<CefResourceHandler> ServeForTesting(const std::string& mimeType, const std::string& body) {
  // Wraps the bytes of body in a stream reader, which the handler sends as the response body with
  // mimeType.
  return new CefStreamResourceHandler(mimeType, CefStreamReader::CreateForData(body.data(), body.size()));
}

CefRefPtr<CefResourceHandler> NotFoundForTesting(const std::string& body) {
  // The empty braces are the header map, so the 404 answer carries only its status, status text,
  // text/html type and body.
  return new CefStreamResourceHandler(404, "Not Found", "text/html", {},
                                      CefStreamReader::CreateForData(body.data(), body.size()));
}

bool PageVisits::Next(CefRefPtr<CefBrowser> browser) {
  // An empty url means no visit has started yet, so nothing is archived on the first call.
  // Otherwise the finished visit is appended before current is reset.
  if (!current.url.empty()) visits.push_back(current);
  current = Visit{};
  // next_ counts addresses already loaded. With three urls, calls one to three load them, and the
  // fourth call archives the third visit, quits the loop and returns false. Addresses passed to
  // Add before that point are still loaded.
  if (next_ == toVisit_.size()) {
    CefQuitMessageLoop();
    return false;
  }
  current.url = toVisit_[next_++];
  browser->GetMainFrame()->LoadURL(current.url);
  return true;
}

WindowRun RunBrowserInWindow(CefRefPtr<CefClient> client, const std::string& url, int width, int height,
                             const std::function<void(CefRefPtr<CefBrowser>)>& onCreated, int timeoutSeconds,
                             const CefSettings& settings) {
  WindowRun run;
  // Every engine call, from initialisation to shutdown, happens on this one thread. run is
  // captured by reference, and the join below waits for the thread before run is returned.
  std::thread ui([&] {
    run.initialized = CefInitialize(CefMainArgs(), settings, nullptr, nullptr);
    // If initialisation fails, nothing else runs: created stays false, and no window or browser is
    // made or torn down.
    if (!run.initialized) return;
    auto windows = plat::GetGtkWindowSystem();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpszClassName = L"WebKitTestingTop";
    // A lambda with no captures converts to the plain function pointer a window procedure needs.
    // It passes every message to the default procedure.
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return plat::GetGtkWindowSystem()->DefWindowProcW(h, m, w, l);
    };
    windows->RegisterClassExW(&wc);
    HWND top = windows->CreateWindowExW(0, L"WebKitTestingTop", L"test", WS_POPUP | WS_VISIBLE, 0, 0, width, height,
                                        nullptr, nullptr, nullptr, nullptr);
    CefWindowInfo info;
    // The browser is embedded as a child covering the whole top-level window, at 0,0 with the same
    // width and height.
    info.SetAsChild(reinterpret_cast<CefWindowHandle>(top), CefRect{0, 0, width, height});
    auto browser = CefBrowserHost::CreateBrowserSync(info, client, url, CefBrowserSettings(), nullptr);
    run.created = browser != nullptr;
    // Never wait for ever.
    GSource* guard = g_timeout_source_new_seconds(static_cast<guint>(timeoutSeconds));
    g_source_set_callback(guard, [](gpointer) -> gboolean {
      CefQuitMessageLoop();
      return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
    g_source_attach(guard, nullptr);
    // If creation failed, the loop is never run, but the guard, window and engine are still torn
    // down below.
    if (run.created) {
      if (onCreated) onCreated(browser);
      CefRunMessageLoop();
    }
    // Destroying the source stops it from firing later, for example during shutdown. The unref
    // then releases the reference returned by g_timeout_source_new_seconds.
    g_source_destroy(guard);
    g_source_unref(guard);
    // Teardown order: force-close the browser, destroy its parent window, then shut the engine
    // down last.
    if (browser) browser->GetHost()->CloseBrowser(true);
    windows->DestroyWindow(top);
    CefShutdown();
  });
  ui.join();
  return run;
}

unsigned ScreenPixelForTesting(int x, int y) {
  unsigned pixel = 0;
  // Captures a 1x1 region of the root window and packs its first three bytes as red, green and
  // blue. For example, bytes 0x33, 0x66, 0xCC give 0x3366CC. If the capture fails the result is 0,
  // the same as a black pixel.
  if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1)) {
    const guchar* p = gdk_pixbuf_get_pixels(pb);
    pixel = (static_cast<unsigned>(p[0]) << 16) | (static_cast<unsigned>(p[1]) << 8) | p[2];
    g_object_unref(pb);
  }
  return pixel;
}

namespace {
long PssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "Pss:   1234 kB" gives 1234: strtol skips the spaces and stops at " kB". A
    // missing file or missing Pss line yields 0.
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}
}  // namespace

std::map<int, std::string> ProcessTreeForTesting(int root) {
  if (root == 0) root = getpid();
  std::map<int, int> parent;
  std::map<int, std::string> name;
  // Takes one snapshot of /proc. Only directories with all-digit names are processes.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = e.path().filename();
    if (dir.empty() || !std::all_of(dir.begin(), dir.end(), ::isdigit)) continue;
    // An unreadable stat file, for instance of a process that has just exited, gives empty content
    // and is skipped by the parenthesis check.
    const std::string content = plat::ReadWholeFile(e.path() / "stat").value_or("");
    // The command name sits in parentheses and may itself contain ')', so the last ')' is used.
    // For example, "42 (a) b) S 7 ..." gives the name "a) b", state S and parent 7.
    const auto open = content.find('('), close = content.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(content.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    const int pid = std::atoi(dir.c_str());
    parent[pid] = ppid;
    name[pid] = content.substr(open + 1, close - open - 1);
  }
  std::map<int, std::string> tree;
  for (const auto& [pid, ppid] : parent) {
    // Climbs from pid through its parents until root is met. It stops without a match on reaching
    // 1, on reaching 0, or at a parent missing from the snapshot, which maps to 0. Root itself is
    // included, because the first p is pid.
    for (int p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        tree[pid] = name[pid];
        break;
      }
    }
  }
  return tree;
}

ProcessMemory ProcessTreeMemoryForTesting(int root) {
  ProcessMemory m;
  for (const auto& [pid, name] : ProcessTreeForTesting(root)) {
    // The display server is left out by its command name alone.
    if (name == "Xvfb") continue;
    const long kb = PssKb(pid);
    // Entries come in pid order, because the tree map is keyed by pid.
    m.processes.emplace_back(name + " (" + std::to_string(pid) + ")", kb);
    m.total += kb;
  }
  return m;
}

}  // namespace cef_webkit
