// Benchmark of the WebKitGTK engine on a private Xvfb; prints its figures:
//  - per-request latency of a small entry fetched by a page through the loopback proxy (http and https) against
//    the same entry through a custom URI scheme of the same web context (timed in the page, N sequential fetches);
//  - the proxy's own share: the same entry fetched straight from a proxy by a plain keep-alive client;
//  - time from engine start to the first paint of a page (the page's colour read back from the screen);
//  - memory: PSS of this process and its engine processes (Xvfb not counted), from /proc/*/smaps_rollup.
// --help says how to run it.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cef/proxy/ResourceProxy.h"
#include "platform/window/testing/BenchProgram.h"
#include "WebKitTesting.h"

namespace {

using Clock = std::chrono::steady_clock;
using plat::testing::Median;

// Custom scheme registered on the page's web context; the third benchmark target uses it, so its
// requests never reach the proxy.
constexpr const char* kScheme = "lumbench";
// Colour the paint page shows; the first-paint watch compares the screen pixel with it.
constexpr unsigned kPaintColour = cef_webkit::kPaintColourForTesting;

// Read by BenchPage when the page text is built, so main must set it from argv before filling
// Entries.
int g_fetches = 300;

constexpr char kUsage[] = "usage: cef_webkit_bench [FETCHES [RUNS]]\n       cef_webkit_bench --help\n";

constexpr char kHelp[] =
    "Measures the WebKitGTK engine in a window on a private Xvfb server that it starts:\n"
    "  - per-request latency of a 1-byte entry fetched FETCHES times in a row (default 300) by a page through the\n"
    "    loopback resource proxy, over http and https, beside the same entry through a custom URI scheme;\n"
    "    RUNS rounds (default 3), the median is printed;\n"
    "  - the proxy's own share: the same fetches by a plain keep-alive client straight to a proxy;\n"
    "  - the time from engine start to the first paint of a page;\n"
    "  - the memory (PSS) of this process and the engine's processes, read from /proc.\n"
    "The engine keeps no website data (an ephemeral store); nothing is written to files. Exit code 0, 1 when\n"
    "Xvfb or the engine does not start, 2 on bad arguments.\n";

// A whole positive decimal number of at most six digits, else 0.
int Count(const char* text) {
  // Empty text gives 0, which main treats as a bad argument just like any non-digit.
  int value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // The position check rejects a seventh digit, so the value stays at most 999999 and cannot
    // overflow: "1234567" gives 0 at its seventh character, "12a" gives 0 at "a".
    if (*c < '0' || *c > '9' || c - text >= 6) return 0;
    value = value * 10 + (*c - '0');
  }
  return value;
}

// The page makes 20 untimed warm-up fetches, then times n more with the cache off and checks each
// body. It hands the result to OnTitleChange through document.title: "ms=" followed by
// milliseconds per fetch, or "error ..." when anything threw.
std::string BenchPage() {
  return "<html><head><script>\n"
         "(async () => {\n"
         "  const n = " + std::to_string(g_fetches) + ";\n"
         "  for (let i = 0; i < 20; ++i) await (await fetch('small.txt', {cache: 'no-store'})).text();\n"
         "  const t0 = performance.now();\n"
         "  for (let i = 0; i < n; ++i) {\n"
         "    const r = await fetch('small.txt', {cache: 'no-store'});\n"
         "    if ((await r.text()) !== 'x') throw new Error('bad body');\n"
         "  }\n"
         "  document.title = 'ms=' + ((performance.now() - t0) / n);\n"
         "})().catch((e) => { document.title = 'error ' + e; });\n"
         "</script></head><body></body></html>";
}

// path -> (mime, body), the same entries for the proxy and the scheme.
std::map<std::string, std::pair<std::string, std::string>>& Entries() {
  // One map serves both the proxied http and https targets (GetResourceHandler) and the custom
  // scheme (ServeScheme). main fills it before the engine starts and never changes it afterwards.
  static std::map<std::string, std::pair<std::string, std::string>> entries;
  return entries;
}

std::string PathOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

class Client : public cef_webkit::PageClient {
 public:

  // The host is ignored, so the http and https targets find the same entries.
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    auto it = Entries().find(PathOf(request->GetURL().ToString()));
    if (it == Entries().end()) return cef_webkit::NotFoundForTesting();
    return cef_webkit::ServeForTesting(it->second.first, it->second.second);
  }

  void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& t) override {
    const std::string title = t.ToString();
    // Titles are ignored until a page is current and while the title is empty.
    if (pages.current.url.empty() || title.empty()) return;
    if (title.rfind("ms=", 0) == 0) {
      // The figure after "ms=" is stored under the current target URL, one value per run; any
      // other title is printed as a failure. Either way the next page is started.
      results[pages.current.url].push_back(std::atof(title.c_str() + 3));
    } else {
      std::fprintf(stderr, "%s: %s\n", pages.current.url.c_str(), title.c_str());
    }
    Next(browser);
  }

  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, ErrorCode code, const CefString& text,
                   const CefString& url) override {
    std::fprintf(stderr, "load error %s: %d %s\n", url.ToString().c_str(), code, text.ToString().c_str());
    // A load error also moves on, so one failed page does not stall the remaining runs.
    if (!pages.current.url.empty()) Next(browser);
  }

  // When pages.Next reports false the process tree's memory is sampled here, before main tears the
  // engine down.
  void Next(CefRefPtr<CefBrowser> browser) {
    // Measured while the engine's processes still run.
    if (!pages.Next(browser)) memory = cef_webkit::ProcessTreeMemoryForTesting();
  }

  // Taken in main just before the engine starts; first paint is measured from it.
  Clock::time_point start;
  // Stays -1 if the paint colour never appears.
  double firstPaintMs = -1;
  cef_webkit::PageVisits pages;
  // Target URL to per-run milliseconds; a run that failed adds nothing, so a target can have fewer
  // than RUNS values.
  std::map<std::string, std::vector<double>> results;
  cef_webkit::ProcessMemory memory;
  IMPLEMENT_REFCOUNTING(Client);
};

// Missing paths finish with a not-found error. The stream is built over the body's bytes without a
// copy or destroy notify, so it relies on the body string in Entries staying unchanged while the
// engine reads it.
void ServeScheme(WebKitURISchemeRequest* request, gpointer) {
  auto it = Entries().find(webkit_uri_scheme_request_get_path(request));
  if (it == Entries().end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string& body = it->second.second;
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), it->second.first.c_str());
  g_object_unref(stream);
}

// Milliseconds per request of n sequential GETs of a 1-byte entry over one kept-alive connection straight to a
// proxy of its own (no engine): the proxy's own share of a request. Negative when something failed.
double RawProxyMs(int n) {
  // Every request gets the same 200 reply with the 1-byte body "x", matching the small.txt entry
  // the page fetches.
  lumeris::proxy::ProxyCallbacks callbacks;
  callbacks.serve = [](const lumeris::proxy::ProxyRequest&) {
    lumeris::proxy::ProxyResponse r;
    r.status = 200;
    r.statusText = "OK";
    r.mimeType = "text/plain";
    r.body = "x";
    return r;
  };
  auto proxy = lumeris::proxy::ResourceProxy::Start({"resources"}, callbacks);
  if (!proxy) return -1;
  const std::string pair = proxy->username() + ":" + proxy->password();
  // Base64 needs 4 characters per started 3 bytes, plus 1 for the NUL that EVP_EncodeBlock writes;
  // the resize to its return value drops that NUL. A 20-byte pair reserves 4*7+1 = 29 and keeps
  // 28.
  std::string auth(4 * ((pair.size() + 2) / 3) + 1, '\0');
  auth.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(auth.data()),
                              reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size())));
  // An absolute-form request target with Basic proxy credentials, as a client talking to an HTTP
  // proxy sends it.
  const std::string request = "GET http://resources/small.txt HTTP/1.1\r\nHost: resources\r\n"
                              "Proxy-Authorization: Basic " + auth + "\r\nConnection: keep-alive\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(proxy->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // TCP_NODELAY keeps small request writes from being held back by Nagle's algorithm.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // One answer: headers, then the 1-byte body.
  auto exchange = [&]() -> bool {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string got;
    char buf[4096];
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      // An answer counts as complete once the header block has ended and at least one more byte
      // (the 1-byte body) has arrived. The status code is read at offset 9, right after "HTTP/1.1
      // ". Bytes read in one exchange are never carried into the next.
      if (end != std::string::npos && got.size() >= end + 5) return got.compare(9, 3, "200") == 0;
      const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the proxy closed the connection and a negative value a socket error; both fail
      // the measurement.
      if (k <= 0) return false;
      got.append(buf, static_cast<std::size_t>(k));
    }
  };
  // Twenty untimed warm-up exchanges, as in the page, before the timed loop.
  for (int i = 0; i < 20; ++i) {
    if (!exchange()) {
      ::close(fd);
      return -1;
    }
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!exchange()) {
      ::close(fd);
      return -1;
    }
  }
  // Averaged over n, so the figure is milliseconds per request, comparable with the page's figure.
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
  ::close(fd);
  proxy->Stop();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (plat::testing::PrintedHelp(argc, argv, kUsage, kHelp)) return 0;
  // Count returns 0 for anything that is not 1 to 999999 digits; the check below rejects it.
  if (argc > 1) g_fetches = Count(argv[1]);
  const int runs = argc > 2 ? Count(argv[2]) : 3;
  if (argc > 3 || g_fetches == 0 || runs == 0) {
    std::fprintf(stderr, "%sFETCHES and RUNS are whole numbers from 1 to 999999\n", kUsage);
    return 2;
  }
  // Filled before the engine starts; BenchPage already sees the g_fetches given on the command
  // line.
  Entries()["/bench.html"] = {"text/html", BenchPage()};
  Entries()["/paint.html"] = {"text/html", cef_webkit::kPaintPageForTesting};
  Entries()["/small.txt"] = {"text/plain", "x"};

  // No display means no engine, so this exits with 1, as --help states.
  auto xvfb = plat::testing::StartBenchDisplay(true);
  if (!xvfb) return 1;

  CefRefPtr<Client> client = new Client();
  // The three targets are queued RUNS times, interleaved http, https, scheme, and their results
  // are grouped by URL afterwards.
  const std::string targets[] = {"http://resources/bench.html", "https://resources/bench.html",
                                 std::string(kScheme) + "://resources/bench.html"};
  for (int r = 0; r < runs; ++r) {
    for (const auto& t : targets) client->pages.Add(t);
  }
  // Taken just before the engine starts, so firstPaintMs covers engine start through first paint.
  client->start = Clock::now();
  // The paint page loads first; the callback receives the created browser and sets up the scheme
  // and the paint watch.
  const auto run = cef_webkit::RunBrowserInWindow(
      client, "http://resources/paint.html", 400, 300,
      [&](CefRefPtr<CefBrowser> browser) {
        WebKitWebView* view = cef_webkit::WebViewForTesting(browser);
        WebKitWebContext* context = webkit_web_view_get_context(view);
        // The scheme is registered on the browser's own web context, so a page loaded in that
        // browser can reach it.
        webkit_web_context_register_uri_scheme(context, kScheme, ServeScheme, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        // Watch the screen until the page's colour shows, then run the fetch pages.
        struct Watch {
          Client* client;
          CefRefPtr<CefBrowser> browser;
        };
        // Polls every 2 ms the pixel at 200,150, the centre of the 400x300 window. The Watch is
        // heap-allocated and freed by the destroy notify once the source returns G_SOURCE_REMOVE.
        // Its raw Client pointer relies on main's CefRefPtr keeping the client alive.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 2,
            [](gpointer data) -> gboolean {
              auto* w = static_cast<Watch*>(data);
              if (cef_webkit::ScreenPixelForTesting(200, 150) != kPaintColour) return G_SOURCE_CONTINUE;
              w->client->firstPaintMs =
                  std::chrono::duration<double, std::milli>(Clock::now() - w->client->start).count();
              // Starts the first queued fetch page; OnTitleChange and OnLoadError chain the rest.
              w->client->Next(w->browser);
              return G_SOURCE_REMOVE;
            },
            new Watch{client.get(), browser}, [](gpointer data) { delete static_cast<Watch*>(data); });
      },
      300);
  if (!run.initialized || !run.created) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }

  std::printf("WebKitGTK engine benchmark (%d sequential fetches of a 1-byte entry per run, %d runs)\n", g_fetches,
              runs);
  std::printf("first paint after engine start: %.0f ms\n", client->firstPaintMs);
  std::map<std::string, double> median;
  for (const auto& t : targets) {
    std::string all;
    // Each run's value is cut to five characters, e.g. 0.123456 prints as "0.123".
    for (double v : client->results[t]) all += " " + std::to_string(v).substr(0, 5);
    median[t] = Median(client->results[t]);
    std::printf("%-34s median %.3f ms/request (runs:%s)\n", t.c_str(), median[t], all.c_str());
  }
  // The ratios are printed only when the scheme median is positive, which also avoids dividing by
  // zero.
  const double scheme = median[targets[2]];
  if (scheme > 0) {
    std::printf("proxy / scheme: http %.2fx, https %.2fx\n", median[targets[0]] / scheme, median[targets[1]] / scheme);
  }
  std::vector<double> raw;
  // Each run starts a proxy of its own once the engine has finished; a failed run contributes -1
  // to the median.
  for (int r = 0; r < runs; ++r) raw.push_back(RawProxyMs(g_fetches));
  std::printf("%-34s median %.3f ms/request (the proxy's own share, no engine)\n", "plain client -> proxy (http)",
              Median(raw));
  // Memory figures are in kB and divided by 1024 to print MB.
  std::printf("PSS of the process tree (Xvfb not counted): %.1f MB\n", client->memory.total / 1024.0);
  for (const auto& [name, kb] : client->memory.processes) std::printf("  %-32s %8.1f MB\n", name.c_str(), kb / 1024.0);
  return 0;
}
