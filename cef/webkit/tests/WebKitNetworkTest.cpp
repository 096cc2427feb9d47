// What pages reach beyond the virtual hosts, in a real window on a private Xvfb: an allowed https host tunnelled
// to its own server (the engine checks that server's certificate: an allowed host with a certificate the engine
// does not trust fails), a refused https host answered with the 404 page, and fetch, XHR and relative addresses
// from a page of the virtual host.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "cef/proxy/ResourceProxy.h"
#include "TlsTestServer.h"
#include "platform/window/testing/XServer.h"
#include "WebKitTesting.h"

namespace {

const bool kIgnorePipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A TLS server standing in for an allowed remote site: each answer's title names the request line.
lumeris::proxy::testing::TlsTestServer::Respond NamingTheRequest() {
  return [](const std::string& head) {
    return "<html><head><title>upstream " + head.substr(0, head.find(" HTTP/")) +
           "</title></head><body style='background:#ff0000'></body></html>";
  };
}

// The page checks what it sees of its own address and what its script reaches, and shows the results as its title.
const std::map<std::string, std::pair<std::string, std::string>> kEntries = {
    {"http://resources/index.html",
     {"text/html", "<html><head><script src='js/app.js'></script></head><body></body></html>"}},
    {"http://resources/js/app.js",
     {"application/javascript",
      "(async () => {\n"
      "  const r = ['href=' + location.href];\n"
      "  const f = await fetch('../data.txt');\n"
      "  r.push('fetch=' + f.status + ' ' + (await f.text()));\n"
      "  const m = await fetch('/missing.txt');\n"
      "  r.push('missing=' + m.status);\n"
      "  const x = new XMLHttpRequest();\n"
      "  x.open('GET', 'http://resources/data.txt');\n"
      "  await new Promise((done) => { x.onloadend = done; x.send(); });\n"
      "  r.push('xhr=' + x.status + ' ' + x.responseText);\n"
      "  const s = new XMLHttpRequest();\n"
      "  s.open('GET', 'data.txt?sync', false);\n"
      "  s.send();\n"
      "  r.push('syncxhr=' + s.status + ' ' + s.responseText);\n"
      "  document.title = r.join('|');\n"
      "})().catch((e) => { document.title = 'error ' + e; });\n"}},
    {"http://resources/data.txt", {"text/plain", "hello"}},
    {"http://resources/data.txt?sync", {"text/plain", "sync hello"}},
};

class Client : public cef_webkit::PageClient {
 public:

  // The allow-list of this client: allowed.test and untrusted.test may be loaded (no handler), anything else
  // unknown gets 404.
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    const std::string url = request->GetURL().ToString();
    if (url.rfind("https://allowed.test/", 0) == 0 || url.rfind("https://untrusted.test/", 0) == 0) return nullptr;
    auto it = kEntries.find(url);
    if (it != kEntries.end()) return cef_webkit::ServeForTesting(it->second.first, it->second.second);
    return cef_webkit::NotFoundForTesting("<html><head><title>Not Found</title></head><body>Not Found</body></html>");
  }

  void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& t) override {
    pages.current.title = t.ToString();
    MaybeNext(browser);
  }
  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int status) override {
    if (frame->GetURL().ToString() != pages.current.url) return;
    pages.current.status = status;
    MaybeNext(browser);
  }
  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, ErrorCode code, const CefString& text,
                   const CefString& url) override {
    pages.current.error = url.ToString() + " " + std::to_string(code) + " " + text.ToString();
    pages.Next(browser);
  }

  // A visit is over when its load ended and the page has set its title (script pages set it last).
  void MaybeNext(CefRefPtr<CefBrowser> browser) {
    if (pages.current.status != 0 && !pages.current.title.empty()) pages.Next(browser);
  }

  cef_webkit::PageVisits pages;
  IMPLEMENT_REFCOUNTING(Client);
};

TEST(WebKitNetwork, AllowedHostTunnelledRefusedHostGets404AndPageScriptReachesTheVirtualHost) {
  std::string error;
  auto xvfb = plat::testing::XvfbServer::Start({}, &error);
  ASSERT_TRUE(xvfb) << error;
  xvfb->ExportToProcess();

  lumeris::proxy::testing::TlsTestServer upstream("allowed.test", NamingTheRequest());
  lumeris::proxy::testing::TlsTestServer untrusted("untrusted.test", NamingTheRequest());  // its certificate is never given to the engine
  CefRefPtr<Client> client = new Client();
  client->pages = cef_webkit::PageVisits({"https://allowed.test/page.html", "https://refused.test/page.html",
                                          "http://resources/index.html", "https://untrusted.test/page.html"});
  const auto run = cef_webkit::RunBrowserInWindow(client, "", 400, 300, [&](CefRefPtr<CefBrowser> browser) {
    cef_webkit::MapTunnelForTesting("allowed.test", "127.0.0.1", upstream.port());
    cef_webkit::MapTunnelForTesting("untrusted.test", "127.0.0.1", untrusted.port());
    ASSERT_TRUE(cef_webkit::AllowCertificateForTesting(browser, "allowed.test", upstream.certificatePem()));
    client->pages.Next(browser);
  });
  ASSERT_TRUE(run.initialized);
  ASSERT_TRUE(run.created);
  const auto& visits = client->pages.visits;
  ASSERT_EQ(visits.size(), 4u) << "stuck at " << client->pages.current.url;

  struct Expected {
    int status;
    std::string title;
    bool fails;
  };
  const Expected expected[] = {
      {200, "upstream GET /page.html", false},  // from the upstream server through the tunnel
      {404, "Not Found", false},                // the proxy's answer from the client's 404 handler
      {200, "href=http://resources/index.html|fetch=200 hello|missing=404|xhr=200 hello|syncxhr=200 sync hello",
       false},
      {0, "", true},  // the tunnel carries TLS end to end: the engine refuses a certificate it does not trust
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(visits[i].url);
    EXPECT_EQ(!visits[i].error.empty(), expected[i].fails) << visits[i].error;
    EXPECT_EQ(visits[i].status, expected[i].status);
    EXPECT_EQ(visits[i].title, expected[i].title);
  }
  EXPECT_EQ(untrusted.requestsServed(), 0);
}

}  // namespace
