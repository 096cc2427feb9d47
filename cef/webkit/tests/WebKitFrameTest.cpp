// Frames and failed loads on the real engine, with the test delegate module: every kind of sub-frame knows it
// has a parent in the render process (the page bridge serves main frames only), and loads of addresses that
// cannot be reached end in load errors with the network's error code, for the main frame and for sub-frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RenderTestSupport.h"
#include "TlsTestServer.h"
#include "WebKitTesting.h"

namespace {

using namespace render_testing;

// Each frame's script calls TestApi.where with its name. The report text, built in the render
// process, carries the frame's name, its own address and its parent, as "parent=none",
// "parent=main" or the parent's address. The blank frame has no src and no script, so the main
// page calls where through its contentWindow. The late frame is only appended on the main page's
// load event.
TEST(WebKitFrames, EverySubFrameHasItsParentInTheRenderProcess) {
  CefRefPtr<Client> client = new Client();
  client->pages["http://resources/all-frames.html"] =
      "<html><body><script>TestApi.where('main');</script>"
      "<iframe name='same' src='same.html'></iframe>"
      "<iframe name='other' src='http://package/other.html'></iframe>"
      "<iframe name='srcdoc' srcdoc=\"<script>TestApi.where('srcdoc')</script>\"></iframe>"
      "<iframe name='blank'></iframe>"
      "<iframe name='data' src=\"data:text/html,<script>TestApi.where('data')</script>\"></iframe>"
      "<script>"
      "document.querySelector('iframe[name=blank]').contentWindow.TestApi.where('blank');"
      "addEventListener('load', function() {"
      "  var f = document.createElement('iframe'); f.name = 'late'; f.src = 'late.html';"
      "  document.body.appendChild(f); });"
      "</script></body></html>";
  client->pages["http://resources/same.html"] =
      "<html><body><script>TestApi.where('same');</script><iframe name='nested' src='nested.html'></iframe>"
      "</body></html>";
  client->pages["http://resources/nested.html"] = "<html><body><script>TestApi.where('nested');</script></body></html>";
  // A frame of the other virtual host holding a frame of the first: neither may reach its parent's script.
  client->pages["http://package/other.html"] =
      "<html><body><script>TestApi.where('other');</script>"
      "<iframe name='cross' src='http://resources/cross.html'></iframe></body></html>";
  client->pages["http://resources/cross.html"] = "<html><body><script>TestApi.where('cross');</script></body></html>";
  client->pages["http://resources/late.html"] = "<html><body><script>TestApi.where('late');</script></body></html>";

  std::vector<std::string> seen;
  // args holds the report text at 0 and, at 1, whether the calling frame is the main frame.
  client->onMessage = [&](CefRefPtr<CefBrowser>, const std::string& name, CefRefPtr<CefListValue> args) {
    if (name != "where") return;
    // Without the frame's own address: what matters is where the frame sits.
    std::string text = args->GetString(0).ToString();
    const std::size_t url = text.find(' ');
    const std::size_t parent = text.find(" parent=");
    text.erase(url, parent - url);
    seen.push_back(text + (args->GetBool(1) ? " (main frame)" : ""));
    // Nine frames report: main, same, nested, other, cross, srcdoc, blank, data and late. The
    // ninth report quits the engine's loop, which lets RunEngine return.
    if (seen.size() == 9) CefQuitMessageLoop();
  };
  RunEngine(client, "http://resources/all-frames.html");

  // Frames load in parallel, so the reports are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  // Children of the main frame name it "main". Deeper frames name their parent by its address, and
  // that includes cross, whose parent is on the other virtual host.
  const std::vector<std::string> expected = {
      "blank parent=main",
      "cross parent=http://package/other.html",
      "data parent=main",
      "late parent=main",
      "main parent=none (main frame)",
      "nested parent=http://resources/same.html",
      "other parent=main",
      "same parent=main",
      "srcdoc parent=main",
  };
  EXPECT_EQ(seen, expected);
}

// A TLS server whose certificate the engine was never told to trust.
lumeris::proxy::testing::TlsTestServer::Respond Page() {
  // The body is never sent: the engine rejects the certificate first, so requestsServed stays 0 in
  // both tests.
  return [](const std::string&) { return std::string("<html><body>should not show</body></html>"); };
}

// A local server that takes connections and never answers, until it is destroyed.
class SilentServer {
 public:
  // ListenLoopback writes the chosen port through its second argument. The socket is only held,
  // never accepted from or read, so a request sent to its port gets no answer.
  SilentServer() : fd_(lumeris::proxy::testing::ListenLoopback(8, &port_)) {}
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  // Declared before fd_ so that its initializer runs first; in the other order this 0 would
  // overwrite the port that ListenLoopback wrote.
  int port_ = 0;
  int fd_;
};

// Loads four unreachable addresses one after another in the main frame, and each load error other
// than ERR_ABORTED starts the next visit. The silent host's load never ends on its own, so a load
// of second.html 500 ms later aborts it, and that page's load end stops the loop.
TEST(WebKitFrames, MainFrameLoadsThatCannotReachTheirHostEndInTheNetworksError) {
  lumeris::proxy::testing::TlsTestServer untrusted("untrusted.test", Page());
  SilentServer silent;
  // The refused case uses the port from ClosedPort; the expected result for it is
  // ERR_CONNECTION_REFUSED.
  const std::string refused = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  CefRefPtr<Client> client = new Client();
  client->passThrough = {"https://nothing.invalid/", refused, "https://untrusted.test/", "https://silent.test/"};
  // untrusted.test and silent.test are tunnelled to the local servers' ports. nothing.invalid is
  // left unmapped, and the reserved .invalid name cannot resolve.
  cef_webkit::MapTunnelForTesting("untrusted.test", "127.0.0.1", untrusted.port());
  cef_webkit::MapTunnelForTesting("silent.test", "127.0.0.1", silent.port());
  const std::vector<std::string> urls = {"https://nothing.invalid/page.html", refused + "page.html",
                                         "https://untrusted.test/page.html", "https://silent.test/page.html"};
  std::size_t next = 0;
  std::vector<std::string> seen;
  // Called first through RunEngine and then after each load error; next counts the addresses
  // already started.
  auto visit = [&](CefRefPtr<CefBrowser> browser) {
    // Reached only if a visit is asked for after the last address; the loop then stops instead of
    // indexing past urls.
    if (next == urls.size()) return CefQuitMessageLoop();
    browser->GetMainFrame()->LoadURL(urls[next++]);
    // A navigation that never gets an answer is aborted by the next one.
    if (next == urls.size()) Later(500, [browser] { browser->GetMainFrame()->LoadURL("http://resources/second.html"); });
  };
  client->onLoad = [&](CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const std::string& what, int code,
                       const std::string&) {
    // Only main-frame errors and ends count, because starts would add an entry per load.
    if (!frame->IsMain() || what == "start") return;
    // For an error, what already holds "error", the address and the network's error text, and code
    // is the error number; for an end, code is the HTTP status.
    seen.push_back(what + " " + std::to_string(code));
    // The ERR_ABORTED comes from the silent load that second.html cancels. Calling visit there
    // would quit the loop before second.html's end is recorded.
    if (what.rfind("error ", 0) == 0 && code != ERR_ABORTED) visit(browser);
    if (what == "end") CefQuitMessageLoop();
  };
  RunEngine(client, "", visit);

  const std::vector<std::string> expected = {
      "error https://nothing.invalid/page.html net::ERR_NAME_NOT_RESOLVED -105",
      "error " + refused + "page.html net::ERR_CONNECTION_REFUSED -102",
      "error https://untrusted.test/page.html net::ERR_CERT_AUTHORITY_INVALID -202",
      "error https://silent.test/page.html net::ERR_ABORTED -3",
      "end 200",
  };
  EXPECT_EQ(seen, expected);
  // Zero requests shows the TLS handshake failed before any HTTP request reached the untrusted
  // server.
  EXPECT_EQ(untrusted.requestsServed(), 0);
}

// Three sub-frames of one page point at a name that cannot resolve, a refused port and a server
// with an untrusted certificate. Each must end in a load error whose frame still has the main
// frame as parent.
TEST(WebKitFrames, SubFrameLoadsThatCannotReachTheirHostEndInTheNetworksError) {
  lumeris::proxy::testing::TlsTestServer untrusted("untrusted.test", Page());
  const std::string refused = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  CefRefPtr<Client> client = new Client();
  client->passThrough = {"https://nothing.invalid/", refused, "https://untrusted.test/"};
  cef_webkit::MapTunnelForTesting("untrusted.test", "127.0.0.1", untrusted.port());
  client->pages["http://resources/unreachable.html"] =
      "<html><body><iframe name='dns' src='https://nothing.invalid/frame.html'></iframe>"
      "<iframe name='refused' src='" + refused + "frame.html'></iframe>"
      "<iframe name='tls' src='https://untrusted.test/frame.html'></iframe></body></html>";
  // The lock guards seen across handler calls.
  std::mutex mutex;
  std::vector<std::string> seen;
  client->onLoad = [&](CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, const std::string& what, int code,
                       const std::string&) {
    if (frame->IsMain()) return;
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(frame->GetName().ToString() + " " + what + " " + std::to_string(code) +
                   (frame->GetParent() && frame->GetParent()->IsMain() ? " in main" : " no parent"));
    // Only errors are expected, so the third entry means each frame has failed once.
    if (seen.size() == 3) CefQuitMessageLoop();
  };
  RunEngine(client, "http://resources/unreachable.html");

  std::sort(seen.begin(), seen.end());
  const std::vector<std::string> expected = {
      "dns error https://nothing.invalid/frame.html net::ERR_NAME_NOT_RESOLVED -105 in main",
      "refused error " + refused + "frame.html net::ERR_CONNECTION_REFUSED -102 in main",
      "tls error https://untrusted.test/frame.html net::ERR_CERT_AUTHORITY_INVALID -202 in main",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(untrusted.requestsServed(), 0);
}

}  // namespace
