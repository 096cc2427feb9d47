// The browser client on the real engine, in a window on a private Xvfb: a package page is served from the
// packages, an https page of a built-in allowed domain is loaded from its site, and a remote https page outside
// the allow-list gets the 404 page.
#include <gtest/gtest.h>

#include <string>

#include "AnalyticsAPI/testing/EventRecorder.h"
#include "DisplayFixture.h"
#include "TlsTestServer.h"
#include "WebKitTesting.h"
#include "container/LumerisHandler.h"

namespace {

// The container's client, visiting the addresses one after the other.
class VisitingHandler : public Orvex::Internal::LumerisHandler {
 public:
  using LumerisHandler::LumerisHandler;

  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int status) override {
    LumerisHandler::OnLoadEnd(browser, frame, status);
    // Only the main frame's load of the address being visited counts; subframe loads and loads of
    // any other address are ignored, so a visit that never ends on its own address leaves the run
    // stuck and fails the visit count below.
    if (frame->GetParent() || frame->GetURL().ToString() != pages.current.url) return;
    pages.current.status = status;
    pages.Next(browser);
  }
  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, ErrorCode code, const CefString& text,
                   const CefString& url) override {
    // A load error is only recorded here; moving on to the next address is left to OnLoadEnd.
    LumerisHandler::OnLoadError(browser, frame, code, text, url);
    if (!frame->GetParent() && url.ToString() == pages.current.url)
      pages.current.error = std::to_string(code) + " " + text.ToString();
  }

  cef_webkit::PageVisits pages;
};

using LumerisHandlerDisplay = containertest::DisplayTest;

TEST_F(LumerisHandlerDisplay, PackagePagesServedAllowedSitesLoadedOthersRefusedWith404) {
  auto owner = std::make_shared<Orvex::LumerisImpl>(nullptr, nullptr);
  const std::string package = root_ + "/page.pam";
  ASSERT_NO_FATAL_FAILURE(
      WritePackage(package, {{L"index.html", "<html><head><title>package</title></head><body></body></html>"}}));
  std::wstring path = plat::Utf8ToWideLossy(package);
  int overlay = 0;
  ASSERT_TRUE(owner->resourceManager()->AttachOverlay(path, &overlay));
  const std::string allowed = plat::WideToUtf8Lossy(Orvex::Internal::WhiteList::builtInDomains()[0]);
  lumeris::proxy::testing::TlsTestServer site(allowed, [](const std::string&) {
    return std::string("<html><head><title>site</title></head><body></body></html>");
  });
  Orvex::Analytics::testing::ScopedEventRecorder events;

  CefRefPtr<VisitingHandler> handler(new VisitingHandler(owner.get(), owner->resourceManager(), nullptr, 1.0, false));
  // In order: a package page, the allowed domain over https, a domain outside the allow-list, and
  // the allowed domain over plain http.
  handler->pages = cef_webkit::PageVisits({"https://package/index.html", "https://" + allowed + "/page.html",
                                           "https://refused.example/page.html", "http://" + allowed + "/page.html"});
  const auto run = cef_webkit::RunBrowserInWindow(handler, "", 400, 300, [&](CefRefPtr<CefBrowser> browser) {
    // Sends the allowed domain to the local TLS server, whose certificate the browser is told to
    // accept; the first visit starts only after both are in place.
    cef_webkit::MapTunnelForTesting(allowed, "127.0.0.1", site.port());
    ASSERT_TRUE(cef_webkit::AllowCertificateForTesting(browser, allowed, site.certificatePem()));
    handler->pages.Next(browser);
  });
  ASSERT_TRUE(run.initialized);
  ASSERT_TRUE(run.created);
  const auto& visits = handler->pages.visits;
  ASSERT_EQ(visits.size(), 4u) << "stuck at " << handler->pages.current.url;

  // The two refused addresses end as a 404 page with no load error rather than a failed load.
  const int expected[] = {200, 200, 404, 404};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(visits[i].url);
    EXPECT_EQ(visits[i].error, "");
    EXPECT_EQ(visits[i].status, expected[i]);
  }
  // Only the allowed https visit reached the local server; the refused and http addresses never
  // asked it.
  EXPECT_EQ(site.requestsServed(), 1);
  // The trigger is the refused page's origin, URL-encoded; the plain http address counts as one
  // blocked scheme.
  EXPECT_TRUE(events.WasSent(Orvex::Analytics::Events::BlockedUrlRemote,
                             {{L"Trigger", L"https%3A%2F%2Frefused.example%2F"}}));
  EXPECT_EQ(events.Count(Orvex::Analytics::Events::BlockedUrlScheme.name), 1u);
}

}  // namespace
