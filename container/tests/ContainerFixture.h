// The container on the fake engine and the fake window layer, for the container's tests: a host bus that
// records what the container publishes, a browser client with just what the container relies on, a
// container with seams for its browser client and own bus client, and fixtures that start one and send it
// requests over the real in-process bus.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "../src/ContainerWindow.h"
#include "../src/LumerisInternal.h"
#include "cef/fake/fake_engine.h"
#include "cef/wrapper/cef_closure_task.h"
#include "container/LumerisImpl.h"
#include "logging/testing/RecordingLogger.h"
#include "modulesdk/MessageBusClient.h"
#include "pamwriter/PAMWriter.h"
#include "platform/testing/Eventually.h"
#include "platform/testing/TempRegistryRoot.h"
#include "platform/window/FakeWindowSystem.h"

namespace Orvex {

// Sets and reads the window's state as requests and the window's thread would.
struct LumerisImplTestAccess {
  // Changes the state on the window's thread (or here before the window exists).
  static void set(LumerisImpl& c, const std::function<void(Internal::WindowState&)>& change) {
    if (c.window().update(change)) return;
    change(c.window().state());
    c.window().publishState();
  }
  static Internal::WindowState state(LumerisImpl& c) { return c.window().snapshot(); }
  static void blockClose(LumerisImpl& c, bool on) { c.window().setBlockClose(on); }
  static void dragRegion(LumerisImpl& c, std::uint32_t w, std::uint32_t h) {
    set(c, [&](Internal::WindowState& s) {
      s.dragRegionWidth = w;
      s.dragRegionHeight = h;
    });
  }
  static void zoom(LumerisImpl& c, double zoom) {
    set(c, [&](Internal::WindowState& s) { s.zoomScale = zoom; });
  }
  static void dpi(LumerisImpl& c, double dpi) {
    set(c, [&](Internal::WindowState& s) { s.dpiScale = dpi; });
  }
  static void size(LumerisImpl& c, std::uint32_t w, std::uint32_t h) {
    set(c, [&](Internal::WindowState& s) {
      s.width = w;
      s.height = h;
    });
  }
  static void pendingTop(LumerisImpl& c, bool on) {
    set(c, [&](Internal::WindowState& s) { s.pendingBringToTop = on; });
  }
  static bool pendingTop(LumerisImpl& c) { return state(c).pendingBringToTop; }
  static bool pendingFocus(LumerisImpl& c) { return state(c).pendingFocus; }
  static int started(LumerisImpl& c) { return c.started_.load(); }
  // Waits for the destroy request's thread, which replies last.
  static void joinDestroy(LumerisImpl& c) {
    plat::MutexLock lock(c.destroyMutex_);
    if (c.destroyThread_.joinable()) c.destroyThread_.join();
  }
  // As in a process where no window has had a taskbar button yet.
  static void forgetTaskbar() {
    Internal::Taskbar& bar = Internal::taskbar();
    plat::MutexLock lock(bar.mutex);
    bar.object.reset();
    bar.ready = false;
  }
};

namespace containertest {

using Access = LumerisImplTestAccess;
using namespace std::chrono_literals;
using plat::testing::Eventually;
using Orvex::Internal::kFailed;

class RecordingBus : public MessageBus {
 public:
  void forwardTo(std::shared_ptr<MessageBus> bus) {
    std::lock_guard<std::mutex> lock(mutex_);
    forward_ = std::move(bus);
  }
  std::uint32_t publish(const std::shared_ptr<Message>& message) override {
    std::shared_ptr<MessageBus> forward;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
      forward = forward_;
    }
    return forward ? forward->publish(message) : 0;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  std::vector<std::shared_ptr<Message>> named(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Message>> out;
    for (auto& m : messages_)
      if (m->getName() == name) out.push_back(m);
    return out;
  }
  std::uint32_t publishSecondary(const std::shared_ptr<Message>& m) override { return publish(m); }
  std::uint32_t request(const std::shared_ptr<Message>&, ReplyHandler, const std::uint64_t&) override { return 0; }
  std::uint32_t request(const std::shared_ptr<Message>&, std::shared_ptr<Reply>&, const std::uint64_t&) override {
    return 0;
  }
  std::uint32_t requestSecondary(const std::shared_ptr<Message>&, ReplyHandler, const std::uint64_t&) override {
    return 0;
  }
  std::uint32_t requestSecondary(const std::shared_ptr<Message>&, std::shared_ptr<Reply>&,
                                 const std::uint64_t&) override {
    return 0;
  }
  std::uint32_t subscribe(const std::wstring&, const std::wstring&, MessageHandler) override { return 0; }
  std::uint32_t subscribe(const std::wstring&, MessageHandler) override { return 0; }
  std::uint32_t subscribeSession(const std::wstring&, const std::wstring&, MessageHandler) override { return 0; }
  std::uint32_t subscribeSession(const std::wstring&, MessageHandler) override { return 0; }
  std::uint32_t subscribeFilter(const std::wstring&, const std::wstring&, MessageHandler) override { return 0; }
  std::uint32_t subscribeFilter(const std::wstring&, MessageHandler) override { return 0; }
  std::uint32_t subscribeFilterSession(const std::wstring&, const std::wstring&, MessageHandler) override {
    return 0;
  }
  std::uint32_t subscribeFilterSession(const std::wstring&, MessageHandler) override { return 0; }
  std::uint32_t unsubscribe(const std::wstring&) override { return 0; }

 private:
  std::shared_ptr<MessageBus> forward_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Message>> messages_;
};

// A browser client with just what the container relies on: it ends the loop when its browser has closed.
class TestClient : public Internal::ContainerClient, public CefLifeSpanHandler {
 public:
  bool isClosing() override { return closing_.load(); }
  bool isPageLoading() override { return loading.load(); }
  void DoZoomLevelAdjustment(CefRefPtr<CefBrowser>) override { ++zoomAdjustments; }
  void setZoomScale(double scale) override { zoomScale = scale; }
  void setZoomLevel(double level) override { zoomLevel = level; }
  void CloseBrowsers() override {
    CefPostTask(TID_UI, CefCreateClosureTask([self = CefRefPtr<TestClient>(this)] {
                  if (self->browser_) self->browser_->GetHost()->CloseBrowser(true);
                }));
  }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override { browser_ = browser; }
  bool DoClose(CefRefPtr<CefBrowser>) override {
    if (holdClose.load()) return true;
    closing_ = true;
    return false;
  }
  void OnBeforeClose(CefRefPtr<CefBrowser>) override {
    browser_ = nullptr;
    CefQuitMessageLoop();
  }

  std::atomic<bool> loading{false};
  std::atomic<bool> holdClose{false};  // the browser refuses to close: the window's loop goes on
  std::atomic<int> zoomAdjustments{0};
  std::atomic<double> zoomScale{0};
  std::atomic<double> zoomLevel{0};

 private:
  std::atomic<bool> closing_{false};
  CefRefPtr<CefBrowser> browser_;
  IMPLEMENT_REFCOUNTING(TestClient);
};

class TestContainer : public LumerisImpl {
 public:
  TestContainer() : LumerisImpl(nullptr, nullptr) {}
  CefRefPtr<TestClient> client;                            // null with the container's own browser client
  bool ownBrowserClient = false;                           // set before initialize
  std::function<std::unique_ptr<MessageBus>()> busClient;  // the own bus client; empty: the default one

 protected:
  CefRefPtr<Internal::ContainerClient> createHandler(HWND window) override {
    if (ownBrowserClient) return LumerisImpl::createHandler(window);
    client = new TestClient();
    return client;
  }
  std::unique_ptr<MessageBus> createBusClient() override {
    return busClient ? busClient() : LumerisImpl::createBusClient();
  }
};

// One window system per process, as in a program: the window class is registered once.
inline std::shared_ptr<plat::FakeWindowSystem> Windows() {
  static std::shared_ptr<plat::FakeWindowSystem> windows = [] {
    auto made = plat::FakeWindowSystem::Create();
    Internal::installContainerWindows(made);
    return made;
  }();
  return windows;
}

inline pamwriter::Bytes Text(const std::string& text) { return pamwriter::Bytes(text.begin(), text.end()); }

class ContainerTest : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    signer_ = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
    if (!signer_) GTEST_SKIP() << "this build has no private signing key";
    windows_ = Windows();
    windows_->SetDpi(96);
    windows_->SetWorkArea(RECT{0, 0, 1920, 1040});
    windows_->SetScreenSize(1920, 1080);
    windows_->SetHighContrastQueryFails(false);
    windows_->SetHighContrast(false);
    windows_->SetMenuChoice(0);
    cefDir_ = root_ + "/cef";
    lumerisDir_ = root_ + "/lumeris";
    std::filesystem::create_directories(cefDir_);
    std::filesystem::create_directories(lumerisDir_);
    SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", Wide(cefDir_));
    SetString(L"SOFTWARE\\Tavrix\\Lumeris", L"Install Dir", Wide(lumerisDir_));
    WritePackage(cefDir_ + "/resources.pam", {{L"engine.txt", "engine"}});
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);

    engine_->SetUiIdle([windows = windows_] { windows->PumpMessages(); });
    windows_->SetOwnerWake([engine = &*engine_] { engine->WakeUi(); });
    engine_->SetWindowCloser([windows = windows_, engine = &*engine_](CefWindowHandle parent) {
      windows->SendMessageW(parent, WM_CLOSE, 0, 0);
      if (!windows->IsWindow(parent)) engine->ParentWindowDestroyed(parent);
    });
    watcher_ = MessageBusClient::getInstance();
    ASSERT_TRUE(watcher_);
    hostBus_->forwardTo(MessageBusClient::getInstance());
    for (const wchar_t* name : {L"UiContainer.Destroyed", L"UiContainer.CloseRequest"}) {
      watcher_->subscribe(name, name, [this](std::shared_ptr<Message> m) -> std::uint32_t {
        std::lock_guard<std::mutex> lock(watchMutex_);
        watched_.push_back(m->getName());
        return 0;
      });
    }
  }

  void TearDown() override {
    if (container_ && container_->client) container_->client->holdClose = false;
    container_.reset();
    if (windows_) windows_->SetOwnerWake(nullptr);
    hostBus_->forwardTo(nullptr);
    watcher_.reset();
    if (!previousDir_.empty()) std::filesystem::current_path(previousDir_);
    TempRegistryRoot::TearDown();
  }

  static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  void WritePackage(const std::string& path, const std::vector<std::pair<std::wstring, std::string>>& files) {
    pamwriter::Package package;
    for (const auto& [name, content] : files) package.AddFile(name, Text(content));
    ASSERT_TRUE(pamwriter::WriteFile(path, pamwriter::Build(package.Lay(4, false), signer_.get())));
  }

  std::shared_ptr<TestContainer> Make(const ModuleProperties& properties = {}) {
    auto container = std::make_shared<TestContainer>();
    container->ownBrowserClient = ownBrowserClient_;
    container->busClient = busClient_;
    EXPECT_EQ(container->baseInitialize(L"TestModule", L"", properties,
                                        std::make_shared<internal::ModuleManagerShim>(nullptr, nullptr), hostBus_),
              0u);
    return container;
  }

  // Records the log until the container is gone: a bus thread can still log for a request after its reply.
  ETWLogging::testing::ScopedRecordingLogger& RecordLog() { return log_.emplace(); }

  // A started container whose window exists.
  TestContainer& Start(const ModuleProperties& properties = {}) {
    container_ = Make(properties);
    EXPECT_EQ(container_->initialize(), 0u);
    window_ = container_->windowHandle();
    EXPECT_NE(window_, nullptr);
    return *container_;
  }

  int Watched(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(watchMutex_);
    return static_cast<int>(std::count(watched_.begin(), watched_.end(), name));
  }

  plat::WindowState State() { return windows_->Inspect(window_); }

  // A window shown at a known place and size (placement none).
  void ShowAt(int x, int y, int width, int height) {
    ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, x, y, width, height, SWP_NOZORDER));
    ASSERT_TRUE(container_->showWindow());
  }

  std::unique_ptr<pamwriter::Signer> signer_;
  std::shared_ptr<plat::FakeWindowSystem> windows_;
  cef_fake::ScopedFakeEngine engine_;
  std::shared_ptr<RecordingBus> hostBus_ = std::make_shared<RecordingBus>();
  std::string cefDir_;
  std::string lumerisDir_;
  std::filesystem::path previousDir_;
  std::unique_ptr<MessageBus> watcher_;
  std::mutex watchMutex_;
  std::vector<std::wstring> watched_;
  std::optional<ETWLogging::testing::ScopedRecordingLogger> log_;  // outlives container_
  std::shared_ptr<TestContainer> container_;
  HWND window_ = nullptr;
  // What the next Make gives its container.
  bool ownBrowserClient_ = false;
  std::function<std::unique_ptr<MessageBus>()> busClient_;
};

class RequestTest : public ContainerTest {
 protected:
  // Sends a request on the bus and waits for its reply: null when none came within the time.
  std::shared_ptr<Message> Ask(const std::wstring& name, const std::wstring& payload,
                               std::chrono::milliseconds limit = 5000ms) {
    std::shared_ptr<Reply> reply;
    EXPECT_EQ(watcher_->request(Message::create(name, L"tester", payload), reply,
                                static_cast<std::uint64_t>(limit.count())),
              0u);
    if (!reply || reply->wait() != Reply::kReceived) return nullptr;
    return reply->getMessage();
  }
  // Sends every request at once, then one the container answers (the marker). The reply of each, null for
  // those still unanswered once the marker's reply has come: the container takes requests one at a time, in
  // order, so a reply it gives comes before the marker's.
  std::vector<std::shared_ptr<Message>> AskAll(const std::vector<std::pair<std::wstring, std::wstring>>& requests) {
    std::vector<std::shared_ptr<Reply>> replies(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(watcher_->request(Message::create(requests[i].first, L"tester", requests[i].second), replies[i],
                                  60000),
                0u);
    EXPECT_TRUE(Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", Target())) << "the marker got no reply";
    std::vector<std::shared_ptr<Message>> out;
    for (auto& reply : replies)
      out.push_back(reply && reply->waitFor(0) == Reply::kReceived ? reply->getMessage() : nullptr);
    return out;
  }
  // Whether the container leaves the request unanswered (as AskAll sees it).
  bool Unanswered(const std::wstring& name, const std::wstring& payload) { return !AskAll({{name, payload}})[0]; }
  std::wstring Id() { return container_->instanceId(); }
  std::wstring Target(const std::wstring& extra = {}) {
    return L"{\"windowID\":\"" + Id() + L"\"" + (extra.empty() ? L"" : L"," + extra) + L"}";
  }
  static LumerisImpl::Record Parse(const std::shared_ptr<Message>& m) {
    LumerisImpl::Record record;
    EXPECT_TRUE(m && record.parse(m->getPayload()));
    return record;
  }
  static bool Status(const std::shared_ptr<Message>& m) {
    bool status = false;
    return Parse(m).getStatus(status) && status;
  }
};


}  // namespace containertest
}  // namespace Orvex
