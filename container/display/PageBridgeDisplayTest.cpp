// The page bridge in a whole container on the real engine, in a window on a private Xvfb: the delegate module
// runs in WebKit's web process, the container's browser client carries the page's calls onto the bus, and the
// test's own bus client plays a product.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AnalyticsAPI/Catalogue.h"
#include "AnalyticsAPI/testing/EventRecorder.h"
#include "DisplayFixture.h"
#include "TlsTestServer.h"
#include "WebKitTesting.h"
#include "cef/cef_task.h"
#include "cef/wrapper/cef_closure_task.h"
#include "container/LumerisHandler.h"
#include "platform/window/WindowSystem.h"

namespace {

using namespace std::chrono_literals;

// Subscribes, then publishes, asks, looks up and reports; every result goes into the title as sorted
// key=value pairs. A message on Test.Exit ends the window through criticalErrorExit.
const char kPackagePage[] = R"(<html><head><title>start</title></head><body><script>
var results = {}, news = 0;
function put(key, value) {
  results[key] = value;
  document.title = Object.keys(results).sort().map(function(k) { return k + '=' + results[k]; }).join('|');
}
UiContainer.subscribe('Test.Exit', function(text) {
  put('exit', UiContainer.criticalErrorExit(text, 'Product'));
}, function() {}, function(s) { put('exitfailed', s); });
UiContainer.subscribe('Test.News', function(text) { put('news' + (++news), text); }, function(id) {
  put('subscribed', typeof id);
  UiContainer.publish('Test.Hello', '{"from":"page"}', function() { put('published', 'yes'); },
                      function(s) { put('published', 'failed ' + s); });
  UiContainer.request('Test.Ask', 'question', 5000, function(reply) { put('reply', reply); },
                      function(s) { put('reply', 'failed ' + s); });
  makeResourceManagerGetStringRequest('greeting', function(v) { put('string', v); },
                                      function() { put('string', 'missing'); });
  UiContainer.getWindowId(function(id) { put('window', id); }, function(s) { put('window', 'failed ' + s); });
}, function(s) { put('subscribed', 'failed ' + s); });
</script></body></html>)";

// A remote page the allow-list lets the window show: it may not use the bridge.
const char kRemotePage[] = R"(<html><head><title>remote</title></head><body><script>
var outcome;
try {
  outcome = String(UiContainer.publish('Test.Steal', 'secret', function() {}, function() {}));
} catch (e) {
  outcome = 'threw';
}
document.title = 'remote:' + outcome;
</script></body></html>)";

// The container's browser client with the page title recorded and the critical-error box replaced by a recorder
// that notes whether the window was still visible.
class RecordingHandler : public Orvex::Internal::LumerisHandler {
 public:
  RecordingHandler(Orvex::LumerisImpl* owner, HWND window)
      : LumerisHandler(owner, owner->resourceManager(), window, owner->zoomScale(), owner->developerTools()),
        owner_(owner) {}

  void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override {
    LumerisHandler::OnTitleChange(browser, title);
    std::lock_guard<std::mutex> lock(mutex_);
    title_ = title.ToString();
    changed_.notify_all();
  }

  // Waits until the title satisfies pred; the last title either way.
  std::string WaitForTitle(const std::function<bool(const std::string&)>& pred, std::chrono::seconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return pred(title_); });
    return title_;
  }

  struct Box {
    std::wstring text, caption;
    bool windowVisible = true;
  };
  std::vector<Box> Boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }

 protected:
  void ShowCriticalErrorBox(const std::wstring& text, const std::wstring& caption) override {
    const HWND window = owner_->windowHandle();
    const bool visible = window && Orvex::Internal::containerWindows()->IsWindowVisible(window);
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.push_back(Box{text, caption, visible});
  }

 private:
  Orvex::LumerisImpl* const owner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string title_;
  std::vector<Box> boxes_;
};

class BridgeContainer : public Orvex::LumerisImpl {
 public:
  BridgeContainer() : LumerisImpl(nullptr, nullptr) {}
  CefRefPtr<RecordingHandler> handler;

 protected:
  CefRefPtr<Orvex::Internal::ContainerClient> createHandler(HWND window) override {
    handler = new RecordingHandler(this, window);
    return handler;
  }
};

// Messages a product's bus client received, by name.
class Inbox {
 public:
  Orvex::MessageHandler Handler() {
    return [this](std::shared_ptr<Orvex::Message> m) -> std::uint32_t {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({m->getName(), m->getSender(), m->getPayload()});
      arrived_.notify_all();
      return 0;
    };
  }
  bool WaitFor(const std::wstring& name, int count = 1, std::chrono::seconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return CountLocked(name) >= count; });
  }
  int Count(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(name);
  }
  std::vector<std::wstring> Of(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::wstring> out;
    for (const auto& m : received_)
      if (m.name == name) out.push_back(m.sender + L":" + m.payload);
    return out;
  }

 private:
  struct Received {
    std::wstring name, sender, payload;
  };
  int CountLocked(const std::wstring& name) {
    int n = 0;
    for (const auto& m : received_) n += m.name == name;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Received> received_;
};

// Runs fn on the engine's UI thread and waits for it.
void OnUiThread(const std::function<void()>& fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  ASSERT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([fn, done] {
    fn();
    done->set_value();
  })));
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
}

class PageBridgeDisplay : public containertest::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The build's engine folder (engine library, extension, resources.pam) and the delegate module's folder.
    SetInstallFolders(CEF_ENGINE_DIR, std::filesystem::path(DELEGATE_MODULE).parent_path().string());
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    container_.reset();
    if (!previousDir_.empty()) std::filesystem::current_path(previousDir_);
    DisplayTest::TearDown();
  }

  std::filesystem::path previousDir_;
};

TEST_F(PageBridgeDisplay, PackagePageUsesTheBusRemotePageIsRefusedCriticalErrorEndsTheWindow) {
  Orvex::Analytics::testing::ScopedEventRecorder events;
  ASSERT_NO_FATAL_FAILURE(ConnectProduct());
  Inbox inbox;
  for (const wchar_t* name : {L"Test.Hello", L"Test.Steal", L"UiContainer.Destroyed"})
    ASSERT_EQ(product_->subscribe(name, name, inbox.Handler()), 0u);
  Orvex::MessageBus* product = product_.get();
  ASSERT_EQ(product_->subscribe(L"Test.Ask", L"responder",
                                [product](std::shared_ptr<Orvex::Message> m) -> std::uint32_t {
                                  return product->publish(
                                      m->createReply(L"Test.Ask.Reply", L"product", L"answer to " + m->getPayload()));
                                }),
            0u);

  const std::string allowed = plat::WideToUtf8Lossy(Orvex::Internal::WhiteList::builtInDomains()[0]);
  lumeris::proxy::testing::TlsTestServer site(allowed, [](const std::string&) { return std::string(kRemotePage); });

  auto container = std::make_shared<BridgeContainer>();
  ASSERT_NO_FATAL_FAILURE(StartContainer(container, L"BridgeDisplay"));
  ASSERT_TRUE(container->handler);
  RecordingHandler& handler = *container->handler;
  const std::string package = root_ + "/product.pam";
  ASSERT_NO_FATAL_FAILURE(WritePackage(package, {{L"bridge.html", kPackagePage}},
                                       {{L"greeting", L"Hello from the package"}}));
  ASSERT_TRUE(container_->attachResourceBundle(plat::Utf8ToWideLossy(package)));
  ASSERT_TRUE(container_->setWindowSize(400, 300));
  cef_webkit::MapTunnelForTesting(allowed, "127.0.0.1", site.port());
  OnUiThread([&] { EXPECT_TRUE(cef_webkit::AllowCertificateForTesting(container_->browser(), allowed,
                                                                      site.certificatePem())); });

  // A remote page: the script object is there, the bridge refuses it, nothing reaches the bus.
  ASSERT_TRUE(container_->openURL(plat::Utf8ToWideLossy("https://" + allowed + "/remote.html")));
  const std::string remote = handler.WaitForTitle([](const std::string& t) { return t.starts_with("remote:"); });
  EXPECT_EQ(remote, "remote:undefined");
  EXPECT_EQ(site.requestsServed(), 1);

  // The package page: its publish reaches the bus as the container's, the product answers its request and
  // delivers two messages to its subscription.
  ASSERT_TRUE(container_->openURL(L"https://package/bridge.html"));
  ASSERT_TRUE(inbox.WaitFor(L"Test.Hello"));
  for (const wchar_t* text : {L"first", L"second"})
    ASSERT_EQ(product_->publish(Orvex::Message::create(L"Test.News", L"product", text)), 0u);
  const std::string results =
      handler.WaitForTitle([](const std::string& t) { return t.find("window=") != std::string::npos &&
                                                             t.find("news2=") != std::string::npos &&
                                                             t.find("reply=") != std::string::npos &&
                                                             t.find("string=") != std::string::npos; });
  EXPECT_EQ(results, "news1=first|news2=second|published=yes|reply=answer to question|string=Hello from the "
                     "package|subscribed=number|window=" + plat::WideToUtf8Lossy(container_->instanceId()));
  EXPECT_EQ(inbox.Of(L"Test.Hello"), std::vector<std::wstring>{L"Lumeris:{\"from\":\"page\"}"});
  EXPECT_EQ(inbox.Count(L"Test.Steal"), 0);

  // Away to the remote site and back: the page that left keeps no subscription, so the new page's
  // subscriptions (ids counted afresh in a new web process) get each message once.
  ASSERT_TRUE(container_->openURL(plat::Utf8ToWideLossy("https://" + allowed + "/remote.html")));
  handler.WaitForTitle([](const std::string& t) { return t.starts_with("remote:"); });
  ASSERT_TRUE(container_->openURL(L"https://package/bridge.html?again"));
  ASSERT_TRUE(inbox.WaitFor(L"Test.Hello", 2));
  // The second publish is the marker: a second delivery of the first would reach the page before it.
  for (const wchar_t* text : {L"third", L"fourth"})
    ASSERT_EQ(product_->publish(Orvex::Message::create(L"Test.News", L"product", text)), 0u);
  EXPECT_EQ(handler.WaitForTitle([](const std::string& t) {
              for (const char* key : {"news2=", "published=", "reply=", "string=", "window="})
                if (t.find(key) == std::string::npos) return false;
              return true;
            }),
            "news1=third|news2=fourth|published=yes|reply=answer to question|string=Hello from the package|"
            "subscribed=number|window=" + plat::WideToUtf8Lossy(container_->instanceId()));

  // criticalErrorExit: the window is hidden before the box shows, then closed.
  ASSERT_TRUE(container_->showWindow());
  const HWND window = container_->windowHandle();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(Orvex::Internal::containerWindows()->IsWindowVisible(window));
  ASSERT_EQ(product_->publish(Orvex::Message::create(L"Test.Exit", L"product", L"Disk full")), 0u);
  ASSERT_TRUE(inbox.WaitFor(L"UiContainer.Destroyed"));
  const auto boxes = handler.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"Disk full");
  EXPECT_EQ(boxes[0].caption, L"Product");
  EXPECT_FALSE(boxes[0].windowVisible);
  EXPECT_TRUE(events.WasSent(Orvex::Analytics::Events::CriticalError, {{L"Hit.Result", L"Disk full"}}));
}

}  // namespace
