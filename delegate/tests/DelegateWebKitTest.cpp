// The delegate module in WebKit's web process on a private Xvfb: a package page uses UiContainer, and the test's
// client plays the browser side of the bridge (it answers every "isisd" as the container would).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cef/cef_app.h"
#include "cef/cef_client.h"
#include "platform/testing/TempRegistryRoot.h"
#include "platform/window/testing/XServer.h"
#include "WebKitTesting.h"

namespace {

// console.error is replaced so that each refused call adds only the text between " refused: " and
// the next ";" to the "console:" entry. The calls before getWindowId run at once, so their entries
// come first in the log. done() publishes the joined log on Test.Results.
const char kPage[] = R"(<html><body><script>
var log = [], consoleLines = [];
console.error = function(text) { consoleLines.push(text.split(' refused: ')[1].split(';')[0]); };
function done() { UiContainer.publish('Test.Results', log.join('|'), function() {}, function() {}); }
log.push('types:' + typeof UiContainer.publish + ',' + typeof makeResourceManagerGetStringRequest);
log.push('bad:' + UiContainer.request('Q', 'D', -1, function() {}, function() {}));
log.push('nocallbacks:' + UiContainer.publish('Q', 'D'));
log.push('console:' + consoleLines.join(','));
UiContainer.getWindowId(function(id) {
  log.push('id:' + id);
  makeResourceManagerGetStringRequest('Greeting', function(v) { log.push('string:' + v); }, function() {});
  UiContainer.request('Test.Ask', '{"n":1}', 4294967295, function(r) { log.push('reply:' + r); },
                      function(s) { log.push('failed:' + s); });
  UiContainer.subscribe('Test.News', function(text) {
    log.push('news:' + text);
    if (text == 'second') done();
  }, function(sid) { log.push('sub:' + sid); }, function(s) { log.push('subfailed:' + s); });
}, function(s) { log.push('noid:' + s); });
</script></body></html>)";

// The browser side: answers as the container does and records the calls.
class BridgeClient : public cef_webkit::PageClient {
 public:
  // Only the bridge page is served; every other URL gets a not-found response.
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    if (request->GetURL().ToString() == "https://package/bridge.html")
      return cef_webkit::ServeForTesting("text/html", kPage);
    return cef_webkit::NotFoundForTesting();
  }

  // The client only takes "isisd" from the renderer. It records the first item, then replies with
  // "isism" messages whose items are given in order.
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source,
                                CefRefPtr<CefProcessMessage> message) override {
    if (source != PID_RENDERER || message->GetName().ToString() != "isisd") return false;
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    const int type = args->GetInt(0);
    calls.push_back(type);
    // The comma fold runs left to right, so i numbers the items 0, 1, 2… and Put picks the
    // overload by each item's type.
    auto answer = [&](auto... items) {
      CefRefPtr<CefProcessMessage> reply = CefProcessMessage::Create("isism");
      std::size_t i = 0;
      (Put(reply->GetArgumentList(), i++, items), ...);
      browser->SendProcessMessage(PID_RENDERER, reply);
    };
    switch (type) {
      // Type 9 has its promise ID at index 1; the answer is a fixed window ID.
      case 9: answer(9, true, args->GetInt(1), std::string("Page.4242.1")); break;
      // Type 6 has its key at index 1 and its promise ID at index 2.
      case 6: answer(6, true, args->GetInt(2), std::string("Hello ") + args->GetString(1).ToString()); break;
      case 8:
        // The timeout read as an int is kept as unsigned, so the check below sees 4294967295
        // rather than -1.
        timeout = static_cast<unsigned>(args->GetInt(3));
        answer(8, true, args->GetInt(4), std::string("answer to ") + args->GetString(2).ToString());
        break;
      case 0:
        // Type 0 has its callback ID at index 2 and its promise ID at index 3. The reply confirms
        // the subscription, then delivers "first" and "second"; the page calls done() on "second".
        answer(0, true, args->GetInt(3), args->GetInt(2));
        answer(3, args->GetInt(2), std::string("first"));
        answer(3, args->GetInt(2), std::string("second"));
        break;
      case 2:
        // Only a publish on Test.Results carries the page's log. Quitting the message loop ends
        // RunBrowserInWindow.
        if (args->GetString(1).ToString() == "Test.Results") {
          results = args->GetString(2).ToString();
          CefQuitMessageLoop();
        }
        break;
      default: break;
    }
    // Every "isisd" counts as handled, even types that get no answer.
    return true;
  }

  static void Put(const CefRefPtr<CefListValue>& list, std::size_t i, int v) { list->SetInt(i, v); }
  static void Put(const CefRefPtr<CefListValue>& list, std::size_t i, bool v) { list->SetBool(i, v); }
  static void Put(const CefRefPtr<CefListValue>& list, std::size_t i, const std::string& v) { list->SetString(i, v); }

  std::vector<int> calls;
  std::string results;
  unsigned timeout = 0;
  IMPLEMENT_REFCOUNTING(BridgeClient);
};

class DelegateWebKit : public TempRegistryRoot {};

TEST_F(DelegateWebKit, PackagePageUsesTheBridgeThroughTheModule) {
  // The empty wide literal joins CEF_ENGINE_DIR into a wide string.
  SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", L"" CEF_ENGINE_DIR);
  std::string error;
  auto xvfb = plat::testing::XvfbServer::Start({}, &error);
  ASSERT_TRUE(xvfb) << error;
  xvfb->ExportToProcess();
  CefRefPtr<BridgeClient> client = new BridgeClient();
  CefSettings settings;
  // The render process runs the delegate module, so the page's natives come from it.
  settings.browser_subprocess_path = DELEGATE_MODULE;
  const auto run = cef_webkit::RunBrowserInWindow(client, "https://package/bridge.html", 400, 300, nullptr, 60,
                                                  settings);
  ASSERT_TRUE(run.initialized);
  ASSERT_TRUE(run.created);
  // The first four entries come from calls made at once. The rest follow the answer chain: window
  // ID, string, reply, subscription, then the two deliveries.
  EXPECT_EQ(client->results,
            "types:function,function|bad:undefined|nocallbacks:undefined|console:timeoutMs must be a whole number "
            "from 0 to 4294967295, got -1,successCallback must be a function, got undefined|id:Page.4242.1|"
            "string:Hello Greeting|reply:answer to {\"n\":1}"
            "|sub:1|news:first|news:second");
  // The unsigned maximum crossed the bridge unchanged.
  EXPECT_EQ(client->timeout, 4294967295u);
}

}  // namespace
