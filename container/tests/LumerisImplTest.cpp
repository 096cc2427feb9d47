// The container on the fake engine and the fake window layer: start-up and its failures, the settings given
// to the engine, instance ids, the window procedure (drag region, system menu, close, high contrast, display
// change), the window operations (fitting, placements, show states, pending flags, z-order) and the window
// requests and property setters over the real in-process bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "../src/LumerisInternal.h"
#include "AnalyticsAPI/Catalogue.h"
#include "AnalyticsAPI/testing/EventRecorder.h"
#include "cef/fake/fake_engine.h"
#include "cef/wrapper/cef_closure_task.h"
#include "container/LumerisImpl.h"
#include "logging/testing/RecordingLogger.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/MessageBusLib.h"
#include "modulesdk/MessageBusShim.h"
#include "modulesdk/wrappers/ProcessAPI.h"
#include "pamwriter/PAMWriter.h"
#include "platform/testing/TempRegistryRoot.h"
#include "platform/window/FakeWindowSystem.h"
#include "platform/testing/Eventually.h"

using namespace std::chrono_literals;

namespace Orvex {

// Reaches the members a request or property setter would change.
struct LumerisImplTestAccess {
  // These set fields directly, skipping the setters' resizing, moving and publishing, so a test
  // can arrange one state and then watch a single operation.
  static void blockClose(LumerisImpl& c, bool on) { c.blockClose_ = on; }
  static void dragRegion(LumerisImpl& c, std::uint32_t w, std::uint32_t h) {
    c.dragRegionWidth_ = w;
    c.dragRegionHeight_ = h;
  }
  static void zoom(LumerisImpl& c, double zoom) { c.zoomScale_ = zoom; }
  static void dpi(LumerisImpl& c, double dpi) { c.dpiScale_ = dpi; }
  static void size(LumerisImpl& c, std::uint32_t w, std::uint32_t h) {
    c.width_ = w;
    c.height_ = h;
  }
  static void placement(LumerisImpl& c, std::int32_t id) {
    std::lock_guard<std::mutex> lock(c.positionMutex_);
    c.placementId_ = id;
  }
  static void pendingTop(LumerisImpl& c, bool on) { c.pendingBringToTop_ = on; }
  static bool pendingTop(LumerisImpl& c) { return c.pendingBringToTop_.load(); }
  static bool pendingFocus(LumerisImpl& c) { return c.pendingFocus_.load(); }
  static void showRequested(LumerisImpl& c, bool on) { c.showRequested_ = on; }
  static int started(LumerisImpl& c) { return c.started_.load(); }
  // Runs applyPlacement(id) inside placed() and returns what it returned.
  static bool placedOn(LumerisImpl& c, std::int32_t id) {
    return c.placed([&] { return c.applyPlacement(id); });
  }
  // As in a process where no window has had a taskbar button yet.
  static void forgetTaskbar() {
    // Resets the process-wide taskbar object and its ready flag under the taskbar mutex, so the
    // next window that gets a taskbar button has to create the object again.
    Internal::Taskbar& bar = Internal::taskbar();
    std::lock_guard<std::mutex> lock(bar.mutex);
    bar.object.reset();
    bar.ready = false;
  }
};

namespace {

using Access = LumerisImplTestAccess;
// The code initialize returns when start-up fails; success returns 0.
constexpr std::uint32_t kFailed = 0x80000002;

using plat::testing::Eventually;

// The host bus: records what the container publishes on it and passes it on to the real bus, where replies
// reach their requesters.
class RecordingBus : public MessageBus {
 public:
  // Set once the real bus exists and cleared in TearDown; with no target, publishes are still
  // recorded but return 0.
  void forwardTo(std::shared_ptr<MessageBus> bus) {
    std::lock_guard<std::mutex> lock(mutex_);
    forward_ = std::move(bus);
  }
  // Records the message and copies the target under the lock, then publishes after the lock is
  // released, so a slow delivery on the real bus never holds up recording on other threads.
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
  // Requests and subscriptions on the host bus are accepted and dropped, each returning 0.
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
  // True once DoClose has let a close proceed.
  bool isClosing() override { return closing_.load(); }
  bool isPageLoading() override { return loading.load(); }
  void DoZoomLevelAdjustment(CefRefPtr<CefBrowser>) override { ++zoomAdjustments; }
  void setZoomScale(double scale) override { zoomScale = scale; }
  void setZoomLevel(double level) override { zoomLevel = level; }
  // Posts the close to the UI thread and forces it. The closure holds a reference that keeps the
  // client alive until the task runs; if no browser is left, the task does nothing.
  void CloseBrowsers() override {
    CefPostTask(TID_UI, CefCreateClosureTask([self = CefRefPtr<TestClient>(this)] {
                  if (self->browser_) self->browser_->GetHost()->CloseBrowser(true);
                }));
  }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override { browser_ = browser; }
  // Under the engine's life-span rules, returning true means the client handles the close, so the
  // browser stays open; false lets the close go on after marking the client as closing.
  bool DoClose(CefRefPtr<CefBrowser>) override {
    if (holdClose.load()) return true;
    closing_ = true;
    return false;
  }
  // Quitting the loop here ends the container window's loop together with its browser.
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
  // Unless the container's own client was asked for, this makes a TestClient and stores it in
  // client, where tests can reach it.
  CefRefPtr<Internal::ContainerClient> createHandler(HWND window) override {
    if (ownBrowserClient) return LumerisImpl::createHandler(window);
    client = new TestClient();
    return client;
  }
  // Returns the bus client the test set, as the session test does; otherwise the container's
  // default.
  std::unique_ptr<MessageBus> createBusClient() override {
    return busClient ? busClient() : LumerisImpl::createBusClient();
  }
};

// One window system per process, as in a program: the window class is registered once.
std::shared_ptr<plat::FakeWindowSystem> Windows() {
  // Made on the first call and never removed, this window layer serves every later test in the
  // process.
  static std::shared_ptr<plat::FakeWindowSystem> windows = [] {
    auto made = plat::FakeWindowSystem::Create();
    Internal::installContainerWindows(made);
    return made;
  }();
  return windows;
}

pamwriter::Bytes Text(const std::string& text) { return pamwriter::Bytes(text.begin(), text.end()); }

class ContainerTest : public TempRegistryRoot {
 protected:
  // Each test gets a temporary registry root and needs the signing key to write packages; without
  // the key it is skipped. The window system is shared by every test, so its screen is reset each
  // time: 96 DPI, a 1920×1040 work area on a 1920×1080 screen, high contrast off and readable, and
  // no system-menu choice.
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
    // Registers the engine and container folders under the install keys; only the engine's package
    // is written, so the container's stays absent unless a test writes it.
    cefDir_ = root_ + "/cef";
    lumerisDir_ = root_ + "/lumeris";
    std::filesystem::create_directories(cefDir_);
    std::filesystem::create_directories(lumerisDir_);
    SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", Wide(cefDir_));
    SetString(L"SOFTWARE\\Tavrix\\Lumeris", L"Install Dir", Wide(lumerisDir_));
    WritePackage(cefDir_ + "/resources.pam", {{L"engine.txt", "engine"}});
    // The temporary root becomes the working directory, where tests write developer_tools.pam;
    // TearDown restores the previous one.
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);

    // Pumps the fake windows' messages whenever the engine's UI thread is idle, so window
    // procedures run on that thread.
    engine_->SetUiIdle([windows = windows_] { windows->PumpMessages(); });
    // A message posted to the container's windows wakes the engine's UI thread, so the pump runs.
    windows_->SetOwnerWake([engine = &*engine_] { engine->WakeUi(); });
    // When the engine closes a browser, the parent window gets WM_CLOSE; if that ends the window,
    // the engine is told its parent is gone.
    engine_->SetWindowCloser([windows = windows_, engine = &*engine_](CefWindowHandle parent) {
      windows->SendMessageW(parent, WM_CLOSE, 0, 0);
      if (!windows->IsWindow(parent)) engine->ParentWindowDestroyed(parent);
    });
    // A real bus client, used for the test's own requests and to watch the container's
    // notifications.
    watcher_ = MessageBusClient::getInstance();
    ASSERT_TRUE(watcher_);
    // Whatever the container publishes on the host bus goes on to the real bus, where the
    // watcher's requests receive their replies.
    hostBus_->forwardTo(MessageBusClient::getInstance());
    for (const wchar_t* name : {L"UiContainer.Destroyed", L"UiContainer.CloseRequest"}) {
      // Deliveries come in on bus threads, so names are recorded under watchMutex_.
      watcher_->subscribe(name, name, [this](std::shared_ptr<Message> m) -> std::uint32_t {
        std::lock_guard<std::mutex> lock(watchMutex_);
        watched_.push_back(m->getName());
        return 0;
      });
    }
  }

  // A held close is released first, so the browser can close and the window's loop can end when
  // the container is dropped. The container goes before the window wake and the forwarding it may
  // still use are removed.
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

  // Sets up a container for "TestModule" on the recording host bus, using the fixture's current
  // client choices. It runs only base initialisation; initialize, which starts the engine and the
  // window, is left to the caller.
  std::shared_ptr<TestContainer> Make(const ModuleProperties& properties = {}) {
    auto container = std::make_shared<TestContainer>();
    container->ownBrowserClient = ownBrowserClient_;
    container->busClient = busClient_;
    EXPECT_EQ(container->baseInitialize(L"TestModule", L"", properties,
                                        std::make_shared<internal::ModuleManagerShim>(nullptr, nullptr), hostBus_),
              0u);
    return container;
  }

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
  std::shared_ptr<TestContainer> container_;
  HWND window_ = nullptr;
  // What the next Make gives its container.
  bool ownBrowserClient_ = false;
  std::function<std::unique_ptr<MessageBus>()> busClient_;
};

// ---------------------------------------------------------------- start-up

TEST(Semaphore, ReleaseWakesAcquireAndRespectsTheMaximum) {
  Semaphore bounded(0, 2);
  // Releasing 5 leaves a count of 2: two acquires pass and a third blocks.
  bounded.release(5);  // capped at 2
  bounded.acquire();
  bounded.acquire();
  std::atomic<bool> third{false};
  std::thread waiter([&] {
    bounded.acquire();
    third = true;
  });
  // Gives the waiter time to block before checking that it has not passed.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(third.load());
  bounded.release(0);  // nothing
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(third.load());
  bounded.release(1);
  waiter.join();
  EXPECT_TRUE(third.load());
}

// The window starts hidden with an empty rectangle, and the browser is its child with
// script-opened windows, WebGL and local storage disabled. EnableMenuItem returns the item's
// previous state: asking for gray on maximise and getting MF_GRAYED back shows it was already
// gray, and move was already enabled.
TEST_F(ContainerTest, StartsAHiddenFramelessWindowWithItsBrowser) {
  TestContainer& c = Start();
  plat::WindowState state = State();
  EXPECT_EQ(state.className, L"LumerisImpl");
  EXPECT_EQ(state.style & 0xFFFF0000u, 0x86CA0000u);
  EXPECT_FALSE(state.visible);
  EXPECT_EQ(state.rect, (RECT{0, 0, 0, 0}));
  EXPECT_EQ(Access::started(c), 1);
  ASSERT_EQ(engine_->browsers().size(), 1u);
  auto browser = engine_->browsers()[0];
  EXPECT_EQ(browser->parent_window(), window_);
  EXPECT_EQ(browser->settings().javascript_open_windows, STATE_DISABLED);
  EXPECT_EQ(browser->settings().webgl, STATE_DISABLED);
  EXPECT_EQ(browser->settings().local_storage, STATE_DISABLED);
  HMENU menu = windows_->GetSystemMenu(window_, FALSE);
  EXPECT_EQ(windows_->EnableMenuItem(menu, SC_MAXIMIZE, MF_BYCOMMAND | MF_GRAYED), static_cast<int>(MF_GRAYED));
  EXPECT_EQ(windows_->EnableMenuItem(menu, SC_MOVE, MF_BYCOMMAND | MF_ENABLED), static_cast<int>(MF_ENABLED));
}

// Without the engine package, initialize fails before the engine or a window starts and sends one
// FailedCefResourcesLoad event.
TEST_F(ContainerTest, MissingEnginePackageFailsBeforeAnythingStarts) {
  std::filesystem::remove(cefDir_ + "/resources.pam");
  Analytics::testing::ScopedEventRecorder events;
  auto c = Make();
  EXPECT_EQ(c->initialize(), kFailed);
  EXPECT_EQ(events.Count(Analytics::Events::FailedCefResourcesLoad.name), 1u);
  EXPECT_TRUE(events.WasSent(Analytics::Events::FailedCefResourcesLoad));
  EXPECT_EQ(engine_->initialize_count(), 0);
  EXPECT_EQ(c->windowHandle(), nullptr);
}

TEST_F(ContainerTest, MissingContainerPackageDoesNotStopTheStart) {
  EXPECT_FALSE(std::filesystem::exists(lumerisDir_ + "/lumeris.pam"));
  Start();
  EXPECT_TRUE(windows_->IsWindow(window_));
}

// When the engine fails to start, initialize returns kFailed, sends an event and resets started to
// 0; nothing is shut down because nothing started.
TEST_F(ContainerTest, EngineThatCannotStartFailsTheStartAndClearsStarted) {
  engine_->FailInitialize(true);
  Analytics::testing::ScopedEventRecorder events;
  auto c = Make();
  EXPECT_EQ(c->initialize(), kFailed);
  EXPECT_TRUE(events.WasSent(Analytics::Events::FailedCefInitialize));
  EXPECT_EQ(Access::started(*c), 0);
  EXPECT_EQ(engine_->shutdown_count(), 0);  // the engine is not shut down
  EXPECT_FALSE(c->running());
}

// The window already existed when browser creation failed, so Destroyed is still published and the
// engine is shut down once.
TEST_F(ContainerTest, BrowserThatCannotBeCreatedFailsTheStartButDestroyedGoesOut) {
  engine_->FailBrowserCreation(true);
  auto c = Make();
  EXPECT_EQ(c->initialize(), kFailed);
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.Destroyed") == 1; }));
  EXPECT_EQ(engine_->shutdown_count(), 1);
  EXPECT_EQ(Access::started(*c), 0);
}

// A second initialize fails and shuts the running container down: the window goes, Destroyed is
// published once and the engine shuts down.
TEST_F(ContainerTest, SecondInitializeShutsTheRunningContainerDown) {
  TestContainer& c = Start();
  EXPECT_EQ(c.initialize(), kFailed);
  EXPECT_EQ(Access::started(c), 0);
  EXPECT_FALSE(windows_->IsWindow(window_));
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.Destroyed") == 1; }));
  EXPECT_EQ(engine_->shutdown_count(), 1);
}

// Without the container's install key no sub-process path can be built, so initialize fails before
// the engine starts.
TEST_F(ContainerTest, UnreadableContainerFolderFailsInsteadOfARelativeSubProcessPath) {
  ASSERT_EQ(plat::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Lumeris", 0, 0), 0);
  auto c = Make();
  EXPECT_EQ(c->initialize(), kFailed);
  EXPECT_EQ(engine_->initialize_count(), 0);
}

// Each case starts a container on its own fake engine and checks the settings that engine
// received. Persistent cookies need exactly "true"; "True" is not enough. An empty cookiesPath
// selects the default folder. Developer tools need a developer_tools.pam containing
// "devtools.enabled"; with them on, command-line arguments are enabled and developerTools()
// returns true.
TEST_F(ContainerTest, SettingsGivenToTheEngine) {
  struct Case {
    const char* what;
    ModuleProperties properties;
    bool devtoolsPackage;
    bool devtoolsEntry;
    int persist;
    std::wstring cachePath;  // empty: none; "programdata": the default folder
    int argsDisabled;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, false, false, 0, L"", 1},
      {"cookies in other letter case", {{L"persistentCookies", L"True"}}, false, false, 0, L"", 1},
      {"cookies in the default folder", {{L"persistentCookies", L"true"}, {L"cookiesPath", L""}}, false, false, 1,
       L"programdata", 1},
      {"cookies in a given folder", {{L"persistentCookies", L"true"}, {L"cookiesPath", L"/tmp/cookies"}}, false,
       false, 1, L"/tmp/cookies", 1},
      {"developer tools package without its switch", {}, true, false, 0, L"", 1},
      {"developer tools on", {}, true, true, 0, L"", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh engine per case, so settings() reflects only this start-up; its idle hook pumps the
    // shared windows the way the fixture's hook does.
    cef_fake::ScopedFakeEngine engine;
    engine->SetUiIdle([windows = windows_] { windows->PumpMessages(); });
    std::filesystem::remove(root_ + "/developer_tools.pam");
    if (k.devtoolsPackage) {
      std::vector<std::pair<std::wstring, std::string>> files = {{L"other.txt", "x"}};
      if (k.devtoolsEntry) files.push_back({L"devtools.enabled", ""});
      WritePackage(root_ + "/developer_tools.pam", files);
    }
    auto c = Make(k.properties);
    ASSERT_EQ(c->initialize(), 0u);
    auto settings = engine->settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->persist_session_cookies, k.persist);
    // "programdata" stands for the default folder, which here lies under the temporary root.
    std::wstring expected = k.cachePath == L"programdata" ? Wide(root_) + L"/programdata/Tavrix/Lumeris" : k.cachePath;
    EXPECT_EQ(settings->cache_path.ToWString(), expected);
    EXPECT_EQ(settings->command_line_args_disabled, k.argsDisabled);
    EXPECT_EQ(c->developerTools(), k.argsDisabled == 0);
    EXPECT_EQ(settings->browser_subprocess_path.ToWString(), Wide(lumerisDir_) + L"/Delegate.exe");
    EXPECT_EQ(settings->resources_dir_path.ToWString(), Wide(cefDir_) + L"/");
    EXPECT_EQ(settings->no_sandbox, 1);
    EXPECT_EQ(settings->pack_loading_disabled, 1);
    EXPECT_EQ(settings->background_color, 0xFFFFFFFFu);
    EXPECT_EQ(settings->log_severity, LOGSEVERITY_DISABLE);
    EXPECT_TRUE(engine->highdpi_enabled());
    c.reset();
  }
}

// Ids read "<name>.<process id>.<n>", where n counts the containers made in the process, so the
// second container's n is one more than the first's.
TEST_F(ContainerTest, InstanceIdsCountContainersOfTheProcess) {
  auto first = Make();
  auto second = Make();
  std::wstring a;
  std::wstring b;
  first->makeInstanceId(L"A", a);
  second->makeInstanceId(L"A", b);
  const std::wstring prefix = L"A." + std::to_wstring(getpid()) + L".";
  ASSERT_EQ(a.rfind(prefix, 0), 0u);
  ASSERT_EQ(b.rfind(prefix, 0), 0u);
  EXPECT_EQ(std::stoi(b.substr(prefix.size())), std::stoi(a.substr(prefix.size())) + 1);
}

// ---------------------------------------------------------------- window procedure

TEST_F(ContainerTest, DragRegionFollowsTheZoomScale) {
  struct Case {
    double zoom;
    int x, y;
    bool drags;
  };
  // The drag region is 100×30 scaled by the zoom, edges included. At 1.0, x up to 100 and y up to
  // 30 drag. At 1.5 the limits are 150 and 45, so (150, 45) and (5, 40) drag while (151, 5) and
  // (5, 46) do not.
  const Case cases[] = {
      {1.0, 5, 5, true},    {1.0, 100, 30, true}, {1.0, 101, 5, false}, {1.0, 5, 40, false},
      {1.5, 150, 45, true}, {1.5, 5, 40, true},   {1.5, 151, 5, false}, {1.5, 5, 46, false},
  };
  TestContainer& c = Start();
  ShowAt(200, 100, 800, 600);
  Access::dragRegion(c, 100, 30);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "zoom " << k.zoom << " at " << k.x << "," << k.y);
    Access::zoom(c, k.zoom);
    // Puts the window back at (200, 100), since the previous case's drag moved it.
    ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, 200, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    windows_->MouseInput(window_, WM_LBUTTONDOWN, POINT{200 + k.x, 100 + k.y});
    // A press inside the region turns off the browser's cursor changes for the drag.
    EXPECT_EQ(engine_->browsers()[0]->IsMouseCursorChangeDisabled(), k.drags);
    // Moving by (50, 20) and releasing puts the window at (250, 120) if the press started a drag;
    // the release always turns cursor changes back on.
    windows_->MouseInput(window_, WM_MOUSEMOVE, POINT{200 + k.x + 50, 100 + k.y + 20});
    windows_->MouseInput(window_, WM_LBUTTONUP, POINT{200 + k.x + 50, 100 + k.y + 20});
    EXPECT_FALSE(engine_->browsers()[0]->IsMouseCursorChangeDisabled());
    RECT rect = State().rect;
    EXPECT_EQ(rect.left, k.drags ? 250 : 200);
    EXPECT_EQ(rect.top, k.drags ? 120 : 100);
  }
}

// A right press in the drag region opens the system menu and carries out the fake's choice,
// minimise; outside the region no menu opens.
TEST_F(ContainerTest, RightClickInTheDragRegionRunsTheSystemMenu) {
  TestContainer& c = Start();
  ShowAt(0, 0, 800, 600);
  Access::dragRegion(c, 100, 30);
  windows_->SetMenuChoice(SC_MINIMIZE);
  windows_->MouseInput(window_, WM_RBUTTONDOWN, POINT{5, 40});
  EXPECT_EQ(windows_->MenusShown(), 0);
  EXPECT_FALSE(State().minimized);
  windows_->MouseInput(window_, WM_RBUTTONDOWN, POINT{5, 5});
  EXPECT_EQ(windows_->MenusShown(), 1);
  EXPECT_TRUE(State().minimized);
}

// With blockClose set, closeWindow returns true but only publishes CloseRequest: the window stays
// and the browser is never asked. Destroying the container still ends the window and publishes
// Destroyed once.
TEST_F(ContainerTest, CloseWithBlockCloseOnlyAsksTheHost) {
  TestContainer& c = Start();
  Access::blockClose(c, true);
  EXPECT_TRUE(c.closeWindow());
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.CloseRequest") == 1; }));
  EXPECT_TRUE(windows_->IsWindow(window_));
  EXPECT_TRUE(engine_->browsers()[0]->close_requests().empty());
  EXPECT_EQ(Watched(L"UiContainer.Destroyed"), 0);
  // Dropping the container still ends its window.
  container_.reset();
  EXPECT_FALSE(windows_->IsWindow(window_));
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.Destroyed") == 1; }));
}

// A normal close asks the browser once, without force. The window, the engine and running() end
// with it, and Destroyed is published but CloseRequest is not.
TEST_F(ContainerTest, CloseAsksTheBrowserAndTheWindowEndsWithIt) {
  TestContainer& c = Start();
  EXPECT_TRUE(c.running());
  auto browser = engine_->browsers()[0];
  EXPECT_TRUE(c.closeWindow());
  EXPECT_EQ(browser->close_requests(), std::vector<bool>{false});
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.Destroyed") == 1; }));
  EXPECT_FALSE(windows_->IsWindow(window_));
  EXPECT_TRUE(Eventually([&] { return engine_->shutdown_count() == 1; }));
  EXPECT_FALSE(c.running());
  EXPECT_NE(c.windowHandle(), nullptr);  // the handle alone does not say the window still runs
  EXPECT_EQ(Watched(L"UiContainer.CloseRequest"), 0);
  EXPECT_FALSE(c.showWindow());  // operations on the ended window fail without side effects
}

// The high contrast state is published only when it differs from the state last published.
TEST_F(ContainerTest, HighContrastChangePublishesOnce) {
  Start();
  windows_->SetHighContrast(true);
  EXPECT_TRUE(Eventually([&] { return hostBus_->named(L"UiContainer.HighContrastMode.Status").size() == 1; }));
  auto status = hostBus_->named(L"UiContainer.HighContrastMode.Status")[0];
  LumerisImpl::Record record;
  ASSERT_TRUE(record.parse(status->getPayload()));
  bool enabled = false;
  EXPECT_TRUE(record.getBool(WindowPropertyKeys::kHighContrastEnabled, enabled));
  EXPECT_TRUE(enabled);
  // The same state again, seen through another setting change: nothing new.
  windows_->SendMessageW(window_, WM_SETTINGCHANGE, 0, 0);
  windows_->SetHighContrast(true);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hostBus_->named(L"UiContainer.HighContrastMode.Status").size(), 1u);
}

// When the work area shrinks to 800×560, the 900×600 window no longer fits. It is refitted at zoom
// 0.8 to 720×480 pixels, the page is reloaded by loading about:blank, and the window is moved back
// onto the screen.
TEST_F(ContainerTest, DisplayChangeRefitsAndReloadsThePage) {
  TestContainer& c = Start();
  Access::size(c, 900, 600);
  ShowAt(100, 100, 900, 600);
  windows_->SetWorkArea(RECT{0, 0, 800, 560});
  windows_->SetScreenSize(800, 600);
  EXPECT_TRUE(Eventually([&] {
    RECT client;
    return windows_->GetClientRect(window_, &client) && client.right == 720 && client.bottom == 480;
  }));
  EXPECT_DOUBLE_EQ(c.zoomScale(), 0.8);
  auto calls = engine_->browsers()[0]->main_frame()->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().kind, cef_fake::FrameCall::kLoadURL);
  EXPECT_EQ(calls.back().text, "about:blank");
  // The window was moved back onto the smaller screen.
  RECT rect = State().rect;
  EXPECT_LE(rect.left + 900, 800 + 900);
  // min(100, 800 − 900) = −100: the window moves left until its right edge, −100 + 900 = 800,
  // meets the screen's edge.
  EXPECT_EQ(rect.left, std::min(100, 800 - 900));
}

// ---------------------------------------------------------------- operations

TEST_F(ContainerTest, FittingToTheWorkArea) {
  // When the window fits, the zoom scale equals the DPI; a smaller work area lowers it. The client
  // receives the zoom scale, and the zoom level is log base 1.2 of e, computed below. Trace at DPI
  // 1.5: 900×600 fits 1900×1040 as 1350×900 at zoom 1.5, level 0; in 1280×984 it becomes 1125×750
  // at zoom 1.25, level log(1.25/1.5)/log(1.2) = −1.
  struct Case {
    double dpi;
    RECT area;
    std::uint32_t width, height;
    int pixelsW, pixelsH;
    double zoom;
  };
  const Case cases[] = {
      {1.0, {0, 0, 1024, 728}, 900, 600, 900, 600, 1.0},
      {1.0, {0, 0, 800, 560}, 900, 600, 720, 480, 0.8},
      {1.5, {0, 0, 1900, 1040}, 900, 600, 1350, 900, 1.5},
      {1.5, {0, 0, 1280, 984}, 900, 600, 1125, 750, 1.25},
  };
  TestContainer& c = Start();
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.width << "x" << k.height << " at " << k.dpi);
    Access::dpi(c, k.dpi);
    windows_->SetWorkArea(k.area);
    ASSERT_TRUE(c.setWindowSize(k.width, k.height));
    RECT client;
    ASSERT_TRUE(windows_->GetClientRect(window_, &client));
    EXPECT_EQ(client.right, k.pixelsW);
    EXPECT_EQ(client.bottom, k.pixelsH);
    EXPECT_DOUBLE_EQ(c.zoomScale(), k.zoom);
    EXPECT_DOUBLE_EQ(c.client->zoomScale.load(), k.zoom);
    // e is the zoom up to DPI 1.25 and zoom / DPI above it; at zoom 0.8 and DPI 1.0 the level is
    // log 0.8 / log 1.2 ≈ −1.22.
    const double e = k.dpi <= 1.25 ? k.zoom : k.zoom / k.dpi;
    EXPECT_NEAR(c.client->zoomLevel.load(), std::log(e) / std::log(1.2), 1e-9);
  }
}

TEST_F(ContainerTest, PlacementsInTheWorkArea) {
  struct Case {
    std::int32_t id;
    bool ok;
    int x, y;
  };
  // For a 900×600 window in the 1920×1040 work area: 0 leaves it at (33, 44); 1 centres it at
  // ((1920−900)/2, (1040−600)/2) = (510, 220); 2 to 5 are the top-left, bottom-left, top-right and
  // bottom-right corners, e.g. x = 1920−900 = 1020; 7 and −1 are refused and leave the window in
  // place.
  const Case cases[] = {{0, true, 33, 44},    {1, true, 510, 220},  {2, true, 0, 0},      {3, true, 0, 440},
                        {4, true, 1020, 0},   {5, true, 1020, 440}, {7, false, 33, 44},   {-1, false, 33, 44}};
  TestContainer& c = Start();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, 33, 44, 900, 600, SWP_NOZORDER));
    EXPECT_EQ(Access::placedOn(c, k.id), k.ok);
    RECT rect = State().rect;
    EXPECT_EQ(rect.left, k.x);
    EXPECT_EQ(rect.top, k.y);
  }
}

// Return values differ by operation. minimizeWindow returns 0 on success. Maximizing a hidden
// window shows it maximised yet returns false. Hiding a hidden window returns false; showing a
// visible one returns true with no event. Each change to visible publishes Shown with the window
// id, and the module is the sender.
TEST_F(ContainerTest, ShowStatesAndTheirEvents) {
  TestContainer& c = Start();
  auto shown = [&] { return hostBus_->named(L"UiContainer.Window.Shown").size(); };
  auto hidden = [&] { return hostBus_->named(L"UiContainer.Window.Hidden").size(); };

  EXPECT_FALSE(c.hideWindow());  // not visible: nothing
  EXPECT_EQ(c.minimizeWindow(), 0u);
  EXPECT_TRUE(State().minimized);
  EXPECT_TRUE(c.restoreWindow());  // from hidden: true
  EXPECT_FALSE(State().minimized);
  EXPECT_EQ(shown(), 1u);
  EXPECT_TRUE(c.hideWindow());
  EXPECT_EQ(hidden(), 1u);
  EXPECT_FALSE(c.maximizeWindow());  // from hidden: shown maximised, but false
  EXPECT_TRUE(State().visible);
  EXPECT_TRUE(State().maximized);
  EXPECT_EQ(shown(), 2u);
  EXPECT_TRUE(c.restoreWindow());
  EXPECT_EQ(shown(), 3u);
  EXPECT_TRUE(c.hideWindow());
  EXPECT_TRUE(c.showWindow());
  EXPECT_EQ(shown(), 4u);
  EXPECT_TRUE(c.showWindow());  // already visible: no event
  EXPECT_EQ(shown(), 4u);
  // Four shows, yet the zoom was adjusted only once.
  EXPECT_EQ(c.client->zoomAdjustments.load(), 1);
  auto event = hostBus_->named(L"UiContainer.Window.Shown").back();
  LumerisImpl::Record record;
  ASSERT_TRUE(record.parse(event->getPayload()));
  std::wstring id;
  EXPECT_TRUE(record.getWindowID(id));
  EXPECT_EQ(id, c.instanceId());
  EXPECT_EQ(event->getSender(), L"TestModule");
}

// While the page loads, showWindow returns true but leaves the window hidden. A raise requested
// while hidden returns true and stays pending; the next show puts the window above the foreign one
// and clears the flag.
TEST_F(ContainerTest, ShowWaitsForThePageAndPendingRaiseWaitsForTheShow) {
  TestContainer& c = Start();
  c.client->loading = true;
  EXPECT_TRUE(c.showWindow());
  EXPECT_FALSE(State().visible);
  c.client->loading = false;

  HWND foreign = windows_->AddForeignWindow(RECT{0, 0, 50, 50}, true);
  Access::pendingTop(c, true);
  EXPECT_TRUE(c.bringWindowToTop());  // hidden: stays pending
  EXPECT_TRUE(Access::pendingTop(c));
  EXPECT_NE(windows_->TopLevelZOrder().front(), window_);
  EXPECT_TRUE(c.showWindow());
  EXPECT_FALSE(Access::pendingTop(c));
  EXPECT_EQ(windows_->TopLevelZOrder().front(), window_);
  windows_->RemoveForeignWindow(foreign);
}

TEST_F(ContainerTest, ZOrderTestAgainstForeignWindows) {
  struct Case {
    const char* what;
    RECT rect;
    bool visible;
    bool onTop;  // the foreign window goes above ours
    bool expected;
  };
  // The window is on top unless a visible foreign window above it overlaps it; a foreign window
  // beside it, hidden, or below does not count.
  const Case cases[] = {
      {"overlapping above", {150, 150, 400, 400}, true, true, false},
      {"beside above", {1200, 0, 1400, 200}, true, true, true},
      {"hidden above", {150, 150, 400, 400}, false, true, true},
      {"overlapping below", {150, 150, 400, 400}, true, false, true},
  };
  TestContainer& c = Start();
  ShowAt(100, 100, 900, 600);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(windows_->BringWindowToTop(window_));
    HWND foreign = windows_->AddForeignWindow(k.rect, k.visible, k.onTop);
    // Starts opposite to the expected answer, so the check proves isWindowOnTop wrote it.
    bool onTop = !k.expected;
    EXPECT_EQ(c.isWindowOnTop(onTop), 0u);
    EXPECT_EQ(onTop, k.expected);
    windows_->RemoveForeignWindow(foreign);
  }
}

}  // namespace
}  // namespace Orvex

namespace Orvex {
namespace {

// ---------------------------------------------------------------- requests

class RequestTest : public ContainerTest {
 protected:
  // Sends a request on the bus and waits for its reply: null when none came within the time.
  std::shared_ptr<Message> Ask(const std::wstring& name, const std::wstring& payload,
                               std::chrono::milliseconds limit = 5000ms) {
    // The timeout is in milliseconds; no reply, or a timed-out wait, gives null.
    std::shared_ptr<Reply> reply;
    EXPECT_EQ(watcher_->request(Message::create(name, L"tester", payload), reply,
                                static_cast<std::uint64_t>(limit.count())),
              0u);
    if (!reply || reply->wait() != Reply::kReceived) return nullptr;
    return reply->getMessage();
  }
  // Sends every request at once; the reply of each, null for those that timed out.
  std::vector<std::shared_ptr<Message>> AskAll(const std::vector<std::pair<std::wstring, std::wstring>>& requests,
                                               std::chrono::milliseconds limit) {
    // Every request goes out before any reply is awaited, so they are handled concurrently and
    // their timeouts overlap instead of adding up.
    std::vector<std::shared_ptr<Reply>> replies(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(watcher_->request(Message::create(requests[i].first, L"tester", requests[i].second), replies[i],
                                  static_cast<std::uint64_t>(limit.count())),
                0u);
    std::vector<std::shared_ptr<Message>> out;
    for (auto& reply : replies)
      out.push_back(reply && reply->wait() == Reply::kReceived ? reply->getMessage() : nullptr);
    return out;
  }
  std::wstring Id() { return container_->instanceId(); }
  // e.g. Target(L"\"width\":900") gives {"windowID":"<id>","width":900}.
  std::wstring Target(const std::wstring& extra = {}) {
    return L"{\"windowID\":\"" + Id() + L"\"" + (extra.empty() ? L"" : L"," + extra) + L"}";
  }
  static LumerisImpl::Record Parse(const std::shared_ptr<Message>& m) {
    LumerisImpl::Record record;
    EXPECT_TRUE(m && record.parse(m->getPayload()));
    return record;
  }
  // False when the reply is missing, unreadable or has no true status.
  static bool Status(const std::shared_ptr<Message>& m) {
    bool status = false;
    return Parse(m).getStatus(status) && status;
  }
};

// The window id is matched regardless of letter case, and the reply gives it as the container
// stores it. A request for another id, or without one, gets no reply, so the requester times out.
TEST_F(RequestTest, TargetingByWindowIdInAnyLetterCase) {
  Start();
  std::wstring upper = Id();
  for (auto& c : upper) c = towupper(c);
  auto reply = Ask(L"UI_CONTAINER.MINIMIZE_WINDOW", L"{\"windowID\":\"" + upper + L"\"}");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(Status(reply));
  EXPECT_TRUE(State().minimized);
  EXPECT_EQ(reply->getPayload(), L"{\"status\":true,\"windowID\":\"" + Id() + L"\"}");
  EXPECT_FALSE(Ask(L"UI_CONTAINER.RESTORE_WINDOW", L"{\"windowID\":\"other\"}", 300ms));
  EXPECT_FALSE(Ask(L"UI_CONTAINER.RESTORE_WINDOW", L"{}", 300ms));
}

TEST_F(RequestTest, PropertySettersInOrder) {
  TestContainer& c = Start();
  auto set = [&](const std::wstring& keys) { return Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(keys))); };
  auto get = [&] {
    return Parse(Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", Target()));
  };
  // A width without a height is stored but resizes nothing, so the client area stays 0 wide.
  EXPECT_TRUE(set(L"\"width\":900"));  // no height yet: stored, nothing resized
  RECT client;
  ASSERT_TRUE(windows_->GetClientRect(window_, &client));
  EXPECT_EQ(client.right, 0);
  // Limits in the same payload apply before the width. 300 is below the minimum 400 and is
  // refused, so the stored 900 is used with the new height.
  EXPECT_TRUE(set(L"\"minimumWidth\":400,\"maximumWidth\":1200,\"width\":300,\"height\":600"));
  ASSERT_TRUE(windows_->GetClientRect(window_, &client));
  EXPECT_EQ(client.right, 900);  // 300 is outside the limits
  EXPECT_EQ(client.bottom, 600);
  // The window already sits centred, left (1920 − 900) / 2 = 510, and the false flag does not move
  // it.
  EXPECT_TRUE(set(L"\"isCentered\":false"));
  EXPECT_EQ(State().rect.left, (1920 - 900) / 2);
  // There is no placement 9: the reply is still true, and the placement stays 1, centred.
  EXPECT_TRUE(set(L"\"windowLocation\":9"));  // refused: the placement stays centred
  std::int32_t location = 0;
  EXPECT_TRUE(get().getInt(WindowPropertyKeys::kWindowLocation, location));
  EXPECT_EQ(location, 1);
  // A move needs both coordinates; one alone moves nothing.
  EXPECT_TRUE(set(L"\"positionX\":10"));  // without positionY: nothing moves
  EXPECT_EQ(State().rect.left, (1920 - 900) / 2);
  EXPECT_TRUE(set(L"\"blockClose\":true,\"title\":\"Hello\",\"dragRegionWidth\":100,\"isShown\":true"));
  EXPECT_TRUE(State().visible);
  EXPECT_EQ(State().title, L"Hello");
  EXPECT_TRUE(c.showRequested());

  // At zoom 1.5 a 1350×900 window reports 900×600, its pixels divided by the zoom.
  Access::zoom(c, 1.5);
  ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, 0, 0, 1350, 900, SWP_NOMOVE | SWP_NOZORDER));
  LumerisImpl::Record properties = get();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool block = false;
  std::wstring title;
  EXPECT_TRUE(properties.getWidth(width));
  EXPECT_TRUE(properties.getHeight(height));
  EXPECT_EQ(width, 900u);
  EXPECT_EQ(height, 600u);
  EXPECT_TRUE(properties.getBool(WindowPropertyKeys::kBlockClose, block));
  EXPECT_TRUE(block);
  EXPECT_TRUE(properties.getTitle(title));
  EXPECT_EQ(title, L"Hello");
}

// The module name is matched regardless of case. The payload's windowID renames the container even
// though the reply fails for lack of a title, and that failed reply carries no id. A request for
// another module gets no reply.
TEST_F(RequestTest, CreateWindowRenamesAndDressesTheWindow) {
  Start();
  auto reply = Ask(L"UI_CONTAINER.CREATE_WINDOW", L"{\"moduleName\":\"testmodule\",\"windowID\":\"Win-1\"}");
  EXPECT_FALSE(Status(reply));  // no title
  std::wstring id;
  EXPECT_FALSE(Parse(reply).getWindowID(id));
  EXPECT_EQ(Id(), L"Win-1");
  reply = Ask(L"UI_CONTAINER.CREATE_WINDOW",
              L"{\"moduleName\":\"TESTMODULE\",\"title\":\"T\",\"windowStyles\":{\"taskBarEntry\":false}}");
  EXPECT_TRUE(Status(reply));
  EXPECT_TRUE(State().exStyle & WS_EX_TOOLWINDOW);
  EXPECT_EQ(State().title, L"T");
  EXPECT_FALSE(Ask(L"UI_CONTAINER.CREATE_WINDOW", L"{\"moduleName\":\"Other\",\"title\":\"T\"}", 300ms));
}

TEST_F(RequestTest, SecondDestroyIsAnsweredInProgress) {
  TestContainer& c = Start();
  Access::blockClose(c, true);  // cleared by the request, else its close would only ask the host
  c.client->holdClose = true;   // the browser stays: the window's loop goes on after the first close
  auto first = Ask(L"UI_CONTAINER.DESTROY_WINDOW", Target());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getPayload(), L"{\"status\":true,\"windowID\":\"" + Id() + L"\"}");
  // The first destroy thread has ended, but until the loop ends every further destroy is in progress.
  auto second = Ask(L"UI_CONTAINER.DESTROY_WINDOW", Target());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->getPayload(), L"{\"status\":false,\"inprogress\":true,\"windowID\":\"" + Id() + L"\"}");
  EXPECT_TRUE(windows_->IsWindow(window_));

  // Lets the browser close. The destroy request cleared blockClose, so closeWindow closes at once
  // and no CloseRequest is published.
  c.client->holdClose = false;
  EXPECT_TRUE(c.closeWindow());
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.Destroyed") == 1; }));
  EXPECT_FALSE(windows_->IsWindow(window_));
  EXPECT_EQ(Watched(L"UiContainer.CloseRequest"), 0);
}

// A package attached by path receives a bundle id, which GET_RESOURCE_BUNDLE_ID finds by that same
// path; removal by that id succeeds once and fails afterwards.
TEST_F(RequestTest, ResourceBundlesAndTheirIds) {
  Start();
  const std::string extra = root_ + "/extra.pam";
  WritePackage(extra, {{L"page.html", "<p>"}});
  auto attached = Ask(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", Target(L"\"pamFile\":\"" + Wide(extra) + L"\""));
  EXPECT_TRUE(Status(attached));
  // Another window's attach request is answered all the same, with this window's id.
  auto foreign = Ask(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", L"{\"windowID\":\"other\",\"pamFile\":\"x\"}");
  EXPECT_TRUE(Status(foreign));
  auto id = Ask(L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID", Target(L"\"pamFile\":\"" + Wide(extra) + L"\""));
  std::uint64_t bundle = 0;
  ASSERT_TRUE(Parse(id).getBundleID(bundle));
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", Target(L"\"bundleID\":" + std::to_wstring(bundle)))));
  EXPECT_FALSE(Status(Ask(L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", Target(L"\"bundleID\":" + std::to_wstring(bundle)))));
}

}  // namespace
}  // namespace Orvex

namespace Orvex {
namespace {

// The package address is loaded in the main frame; the outside http address is refused and never
// reaches the frame.
TEST_F(RequestTest, OpenUrlOnlyForAllowedAddresses) {
  Start();
  auto browser = engine_->browsers()[0];
  auto refused = Ask(L"UI_CONTAINER.OPEN_URL", Target(L"\"url\":\"http://tavrix.example/\""));
  EXPECT_FALSE(Status(refused));
  auto opened = Ask(L"UI_CONTAINER.OPEN_URL", Target(L"\"url\":\"https://resources/index.html\""));
  EXPECT_TRUE(Status(opened));
  auto calls = browser->main_frame()->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().text, "https://resources/index.html");
  for (const auto& call : calls) EXPECT_NE(call.text, "http://tavrix.example/");
}

}  // namespace
}  // namespace Orvex

namespace Orvex {
namespace {

using ETWLogging::testing::ScopedRecordingLogger;

struct RequestName {
  const wchar_t* request;
  const wchar_t* reply;
};
// Each request paired with its reply name. The properties reply ends in _RESPONSE, and the high
// contrast query is answered under the status notification's own name.
const RequestName kRequests[] = {
    {L"UI_CONTAINER.OPEN_URL", L"UI_CONTAINER.OPEN_URL_REPLY"},
    {L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE_REPLY"},
    {L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID", L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID_REPLY"},
    {L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE_REPLY"},
    {L"UI_CONTAINER.CREATE_WINDOW", L"UI_CONTAINER.CREATE_WINDOW_REPLY"},
    {L"UI_CONTAINER.DESTROY_WINDOW", L"UI_CONTAINER.DESTROY_WINDOW_REPLY"},
    {L"UI_CONTAINER.MINIMIZE_WINDOW", L"UI_CONTAINER.MINIMIZE_WINDOW_REPLY"},
    {L"UI_CONTAINER.MAXIMIZE_WINDOW", L"UI_CONTAINER.MAXIMIZE_WINDOW_REPLY"},
    {L"UI_CONTAINER.RESTORE_WINDOW", L"UI_CONTAINER.RESTORE_WINDOW_REPLY"},
    {L"UI_CONTAINER.BRING_WINDOW_TO_TOP", L"UI_CONTAINER.BRING_WINDOW_TO_TOP_REPLY"},
    {L"UI_CONTAINER.SEND_WINDOW_TO_BACK", L"UI_CONTAINER.SEND_WINDOW_TO_BACK_REPLY"},
    {L"UI_CONTAINER.SET_FOCUS_TO_WINDOW", L"UI_CONTAINER.SET_FOCUS_TO_WINDOW_REPLY"},
    {L"UI_CONTAINER.SET_WINDOW_PROPERTIES", L"UI_CONTAINER.SET_WINDOW_PROPERTIES_REPLY"},
    {L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"UI_CONTAINER.GET_WINDOW_PROPERTIES_RESPONSE"},
    {L"UiContainer.Get.HighContrastMode.Status", L"UiContainer.HighContrastMode.Status"},
    {L"UI_CONTAINER.GET_WINDOW_IS_TOP", L"UI_CONTAINER.GET_WINDOW_IS_TOP_REPLY"},
};

// Which requests are answered, over every request name at once: a served request's reply has its reply name,
// the module as sender and the window's id; the requester of an unanswered one times out.
TEST_F(RequestTest, TargetingAcrossEveryRequest) {
  // Every request name is tried with payloads for this window, for another one, with no usable id,
  // and unreadable, all sent at once. Only payloads for this window get answers, except that
  // attach is answered for any payload and create is matched by module name instead of id.
  ScopedRecordingLogger log;
  Start();
  std::wstring upper = Id();
  for (auto& ch : upper) ch = static_cast<wchar_t>(towupper(ch));
  const std::wstring id = L"\"windowID\":\"" + upper + L"\"";
  struct Case {
    std::wstring what;
    const RequestName* name;
    std::wstring payload;
    bool replied;
  };
  std::vector<Case> cases;
  for (const RequestName& r : kRequests) {
    const std::wstring name = r.request;
    const bool create = name == L"UI_CONTAINER.CREATE_WINDOW";
    const bool attach = name == L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE";
    // Create is matched by moduleName alone, so this window's own id without a module gets no
    // reply.
    if (create) {
      cases.push_back({L"module in other case", &r, L"{\"moduleName\":\"TESTMODULE\",\"title\":\"T\"}", true});
      cases.push_back({L"other module", &r, L"{\"moduleName\":\"Other\",\"title\":\"T\"}", false});
      cases.push_back({L"no module, own id", &r, L"{" + id + L",\"title\":\"T\"}", false});
    } else {
      // There is no served destroy case: a served destroy would end the window that the concurrent
      // requests still target.
      if (name != L"UI_CONTAINER.DESTROY_WINDOW") cases.push_back({L"id in other case", &r, L"{" + id + L"}", true});
      cases.push_back({L"other id", &r, L"{\"windowID\":\"other\"}", attach});
      cases.push_back({L"id of another kind", &r, L"{\"windowID\":7}", attach});
      cases.push_back({L"no id", &r, L"{}", attach});
    }
    cases.push_back({L"not JSON", &r, L"windowID", attach});
    cases.push_back({L"array", &r, L"[]", attach});
  }
  std::vector<std::pair<std::wstring, std::wstring>> requests;
  for (const Case& k : cases) requests.emplace_back(k.name->request, k.payload);
  // Each unanswered request waits the full 2 s, but because all are sent together the test waits
  // that long only about once.
  const auto replies = AskAll(requests, 2000ms);
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(testing::Message() << plat::WideToUtf8Lossy(std::wstring(k.name->request) + L": " + k.what));
    ASSERT_EQ(replies[i] != nullptr, k.replied);
    if (!replies[i]) continue;
    EXPECT_EQ(replies[i]->getName(), k.name->reply);
    EXPECT_EQ(replies[i]->getSender(), L"TestModule");
    std::wstring windowId;
    EXPECT_TRUE(Parse(replies[i]).getWindowID(windowId));
    EXPECT_EQ(windowId, Id());
  }
  // The attach request is answered by every container: false only when it cannot be read.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Among attach replies, a readable request for another window gets true. The unreadable
    // payloads get false, as does the one naming this window, which carries no pamFile.
    if (std::wstring(cases[i].name->request) != L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE" || !replies[i]) continue;
    SCOPED_TRACE(plat::WideToUtf8Lossy(cases[i].what));
    const bool unreadable = cases[i].what == L"not JSON" || cases[i].what == L"array";
    const bool foreign = cases[i].what != L"id in other case";
    EXPECT_EQ(Status(replies[i]), foreign && !unreadable);
  }
  EXPECT_TRUE(log->Has(1, L"failed to decode data"));
}

// A hundred threads spin on go so their destroy requests arrive together. Exactly one reply
// reports success, every requester gets one reply, and Destroyed is published once.
TEST_F(RequestTest, HundredConcurrentDestroysCloseTheWindowOnce) {
  TestContainer& c = Start();
  const std::wstring payload = Target();
  constexpr int kRequesters = 100;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequesters; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      c.destroyWindowHandler(Message::create(L"UI_CONTAINER.DESTROY_WINDOW", L"tester", payload));
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  auto replies = [&] { return hostBus_->named(L"UI_CONTAINER.DESTROY_WINDOW_REPLY"); };
  ASSERT_TRUE(Eventually([&] { return replies().size() == kRequesters; }));
  int closed = 0;
  for (const auto& reply : replies()) closed += Status(reply) ? 1 : 0;
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.Destroyed") == 1; }));
  // Gives a late extra reply time to show up before the final count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(replies().size(), static_cast<std::size_t>(kRequesters));  // one reply each, no more
}

// The query is answered under the status notification's name with this window's id, but is not
// stored as the last published state. Count: one publish when contrast turns on, one query reply,
// one publish when it turns off, three in all.
TEST_F(RequestTest, HighContrastStatusOnRequest) {
  ScopedRecordingLogger log;
  Start();
  windows_->SetHighContrast(true);
  ASSERT_TRUE(Eventually([&] { return hostBus_->named(L"UiContainer.HighContrastMode.Status").size() == 1; }));
  auto reply = Ask(L"UiContainer.Get.HighContrastMode.Status", Target());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getName(), L"UiContainer.HighContrastMode.Status");
  EXPECT_EQ(reply->getPayload(), L"{\"highContrastEnabled\":true,\"windowID\":\"" + Id() + L"\"}");

  // The query does not change the state last published: turning it off is still a change.
  windows_->SetHighContrast(false);
  ASSERT_TRUE(Eventually([&] { return hostBus_->named(L"UiContainer.HighContrastMode.Status").size() == 3; }));
  EXPECT_EQ(hostBus_->named(L"UiContainer.HighContrastMode.Status").back()->getPayload(),
            L"{\"highContrastEnabled\":false,\"windowID\":\"" + Id() + L"\"}");

  // A state that cannot be read: no reply, a log line.
  windows_->SetHighContrast(std::nullopt);
  windows_->SetHighContrastQueryFails(true);
  EXPECT_FALSE(Ask(L"UiContainer.Get.HighContrastMode.Status", Target(), 300ms));
  EXPECT_TRUE(log->Has(2, L"Win32 API call to determine HighContrastStatus failed."));
  // Reset because later tests share the window system.
  windows_->SetHighContrastQueryFails(false);
}

// While the window is hidden, raise and focus succeed but only set their pending flags, and
// send-to-back fails. The show carries out both, putting the window in front and in the
// foreground. After a send back, the overlapping foreign window above makes GET_WINDOW_IS_TOP
// false.
TEST_F(RequestTest, ZOrderRequestsAndTheirPendingFlags) {
  TestContainer& c = Start();
  ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, 100, 100, 900, 600, SWP_NOZORDER));
  HWND foreign = windows_->AddForeignWindow(RECT{150, 150, 400, 400}, true, true);
  auto isTop = [&] {
    auto reply = Ask(L"UI_CONTAINER.GET_WINDOW_IS_TOP", Target());
    bool top = false;
    EXPECT_TRUE(Status(reply));
    EXPECT_TRUE(Parse(reply).getBool(WindowPropertyKeys::kWindowIsTop, top));
    return top;
  };
  struct Step {
    const wchar_t* request;
    bool status;
    bool front;  // ours is the top-level window in front afterwards
    bool pendingTop, pendingFocus;
  };
  // Hidden: raise and focus wait for the show, sending back fails.
  const Step hidden[] = {
      {L"UI_CONTAINER.BRING_WINDOW_TO_TOP", true, false, true, false},
      {L"UI_CONTAINER.SET_FOCUS_TO_WINDOW", true, false, true, true},
      {L"UI_CONTAINER.SEND_WINDOW_TO_BACK", false, false, true, true},
  };
  for (const Step& k : hidden) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(k.request));
    EXPECT_EQ(Status(Ask(k.request, Target())), k.status);
    EXPECT_EQ(windows_->TopLevelZOrder().front() == window_, k.front);
    EXPECT_EQ(Access::pendingTop(c), k.pendingTop);
    EXPECT_EQ(Access::pendingFocus(c), k.pendingFocus);
  }
  EXPECT_FALSE(isTop());
  ASSERT_TRUE(c.showWindow());  // carries out both
  EXPECT_FALSE(Access::pendingTop(c));
  EXPECT_FALSE(Access::pendingFocus(c));
  EXPECT_EQ(windows_->TopLevelZOrder().front(), window_);
  EXPECT_EQ(windows_->GetForegroundWindow(), window_);
  EXPECT_TRUE(isTop());

  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SEND_WINDOW_TO_BACK", Target())));
  EXPECT_EQ(windows_->TopLevelZOrder().back(), window_);
  EXPECT_FALSE(isTop());  // the foreign window overlaps it from above
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.BRING_WINDOW_TO_TOP", Target())));
  EXPECT_EQ(windows_->TopLevelZOrder().front(), window_);
  auto reply = Ask(L"UI_CONTAINER.GET_WINDOW_IS_TOP", Target());
  ASSERT_TRUE(reply);
  // Reply keys come in this order: status, window id, answer.
  EXPECT_EQ(reply->getPayload(), L"{\"status\":true,\"windowID\":\"" + Id() + L"\",\"windowIsTop\":true}");
  windows_->RemoveForeignWindow(foreign);
}

// Placement requests from the bus while the window's thread drags the window by its caption.
TEST_F(RequestTest, PlacementRequestsRacingACaptionDrag) {
  TestContainer& c = Start();
  ShowAt(100, 100, 800, 600);
  // The region spans the window's width, so a press 10 pixels in from the corner always starts a
  // drag.
  Access::dragRegion(c, 800, 30);
  const std::wstring payloads[] = {
      Target(L"\"positionX\":40,\"positionY\":50"), Target(L"\"windowLocation\":4"), Target(L"\"isCentered\":true"),
      Target(L"\"width\":700,\"height\":500"),      Target(L"\"width\":800,\"height\":600,\"windowLocation\":0"),
  };
  std::atomic<bool> dragging{true};
  std::atomic<int> answered{0};
  std::thread requester([&] {
    for (std::size_t i = 0; dragging.load(); ++i) {
      if (Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", payloads[i % std::size(payloads)])) ++answered;
    }
  });
  // Drags for one second of real time; each drag is a press plus 20 moves of (3, 1).
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    RECT rect = State().rect;
    windows_->MouseInput(window_, WM_LBUTTONDOWN, POINT{rect.left + 10, rect.top + 10});
    for (int step = 1; step <= 20; ++step)
      windows_->MouseInput(window_, WM_MOUSEMOVE, POINT{rect.left + 10 + step * 3, rect.top + 10 + step});
    windows_->MouseInput(window_, WM_LBUTTONUP, POINT{rect.left + 70, rect.top + 30});
  }
  dragging = false;
  requester.join();
  EXPECT_GT(answered.load(), 0);
  // Both sides still work: a last placement request lands where it asks.
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(L"\"positionX\":33,\"positionY\":44"))));
  EXPECT_EQ(State().rect.left, 33);
  EXPECT_EQ(State().rect.top, 44);
}

// CREATE_WINDOW replaces the window's id on one bus thread while requests on others read it.
TEST_F(RequestTest, WindowIdReplacedWhileRequestsReadIt) {
  // One thread renames the window 200 times while another looks up properties by an id that
  // matches only part of the time. The last name is "Win-199", and a lower-case lookup finds it.
  TestContainer& c = Start();
  constexpr int kRounds = 200;
  std::thread renamer([&] {
    for (int i = 0; i < kRounds; ++i)
      c.createWindowHandler(Message::create(L"UI_CONTAINER.CREATE_WINDOW", L"tester",
                                            L"{\"moduleName\":\"TestModule\",\"windowID\":\"Win-" + std::to_wstring(i) +
                                                L"\",\"title\":\"T\"}"));
  });
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i)
      c.getWindowPropertiesHandler(
          Message::create(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"tester", L"{\"windowID\":\"Win-7\"}"));
  });
  renamer.join();
  reader.join();
  EXPECT_EQ(Id(), L"Win-" + std::to_wstring(kRounds - 1));
  EXPECT_TRUE(Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"{\"windowID\":\"win-199\"}"));
}

// ---------------------------------------------------------------- mended behaviour

TEST_F(RequestTest, RemoveRefusesStartUpPackagesAndIdsBeyondTheOverlayRange) {
  // The engine's, the container's and the developer tools' packages take bundle ids 1 to 3, so the
  // extra package gets 4.
  WritePackage(lumerisDir_ + "/lumeris.pam", {{L"lumeris.txt", "container"}});
  WritePackage(root_ + "/developer_tools.pam", {{L"devtools.txt", "tools"}});
  TestContainer& c = Start();
  const std::string extra = root_ + "/extra.pam";
  WritePackage(extra, {{L"extra.txt", "extra"}});
  ASSERT_TRUE(Status(Ask(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", Target(L"\"pamFile\":\"" + Wide(extra) + L"\""))));
  std::uint64_t extraId = 0;
  ASSERT_TRUE(Parse(Ask(L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID", Target(L"\"pamFile\":\"" + Wide(extra) + L"\"")))
                  .getBundleID(extraId));
  ASSERT_EQ(extraId, 4u);  // after the engine's, the container's and the developer tools' packages
  struct Case {
    std::wstring bundle;
    bool removed;
  };
  // Only the extra package's id removes anything, and only once. Start-up ids, 2^32 + 4 =
  // 4294967300, 4294967295 and negative ids are all refused.
  const Case cases[] = {
      {L"1", false},                                     // the engine's
      {L"2", false},                                     // the container's
      {L"3", false},                                     // developer tools
      {std::to_wstring((1ull << 32) + extraId), false},  // would be the extra package if narrowed
      {L"4294967295", false},
      {L"-4", false},
      {L"4", true},
      {L"4", false},  // gone
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(k.bundle));
    EXPECT_EQ(Status(Ask(L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", Target(L"\"bundleID\":" + k.bundle))), k.removed);
  }
  const void* data = nullptr;
  DWORD size = 0;
  // Entries of the start-up packages stay readable after every refused removal; only the extra
  // entry is gone.
  for (const wchar_t* entry : {L"engine.txt", L"lumeris.txt", L"devtools.txt"}) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(entry));
    EXPECT_TRUE(c.resourceManager()->getFile(entry, &data, &size));
  }
  EXPECT_FALSE(c.resourceManager()->getFile(L"extra.txt", &data, &size));
}

// Size limits where 0 is "no limit", and sizes that no window can have.
TEST_F(RequestTest, SizeLimitsAndOutOfRangeSizes) {
  struct Dimension {
    const wchar_t* size;
    const wchar_t* minimum;
    const wchar_t* maximum;
    // The RECT member this dimension sets: right for width, bottom for height.
    LONG RECT::*edge;
  };
  const Dimension dimensions[] = {{L"width", L"minimumWidth", L"maximumWidth", &RECT::right},
                                  {L"height", L"minimumHeight", L"maximumHeight", &RECT::bottom}};
  struct Case {
    const char* what;
    std::wstring limits;  // minimum, maximum (empty: not sent)
    std::wstring value;
    int expected;         // pixels afterwards; the size before is 500
  };
  const std::vector<Case> cases = {
      {"no limits", L"", L"640", 640},
      {"minimum only, above it", L"400,", L"800", 800},
      {"minimum only, below it", L"400,", L"300", 500},
      {"maximum only, below it", L",700", L"600", 600},
      {"maximum only, above it", L",700", L"800", 500},
      {"both, inside", L"400,700", L"700", 700},
      {"both, below", L"400,700", L"399", 500},
      {"both, above", L"400,700", L"701", 500},
      {"beyond 32 bits", L"", L"4294967296", 500},
      {"negative", L"", L"-600", 500},
      {"a fraction", L"", L"600.0", 500},
      {"no window is that large", L"", L"3000000000", 500},
  };
  TestContainer& c = Start();
  for (const Dimension& d : dimensions) {
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << plat::WideToUtf8Lossy(d.size) << ": " << k.what);
      const std::wstring key = std::wstring(L"\"") + d.size + L"\":";
      // Each case starts from 500×500 with every limit at 0, meaning no limit.
      ASSERT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
                             Target(L"\"minimumWidth\":0,\"maximumWidth\":0,\"minimumHeight\":0,\"maximumHeight\":0,"
                                    L"\"width\":500,\"height\":500"))));
      std::wstring limits;
      // "400," sends only the minimum; ",700" sends only the maximum.
      if (!k.limits.empty()) {
        const std::size_t comma = k.limits.find(L',');
        const std::wstring low = k.limits.substr(0, comma);
        const std::wstring high = k.limits.substr(comma + 1);
        if (!low.empty()) limits += std::wstring(L"\"") + d.minimum + L"\":" + low + L",";
        if (!high.empty()) limits += std::wstring(L"\"") + d.maximum + L"\":" + high + L",";
      }
      // The reply is true even when the value is refused; only the size shows whether it was
      // taken, e.g. minimum 400 with 300 leaves 500.
      EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(limits + key + k.value))));
      RECT client;
      ASSERT_TRUE(windows_->GetClientRect(window_, &client));
      EXPECT_EQ(client.*(d.edge), k.expected);
    }
  }
  auto set = [&](const std::wstring& keys) { return Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(keys))); };
  auto client = [&] {
    RECT rect{};
    EXPECT_TRUE(windows_->GetClientRect(window_, &rect));
    return std::make_pair(rect.right, rect.bottom);
  };
  // A refused size is not kept: the next resize uses the one before it.
  EXPECT_TRUE(set(L"\"width\":500,\"height\":500"));
  // 3000000000 fits in 32 bits but is refused as a window size and not stored, so the height-only
  // resize that follows keeps width 500.
  EXPECT_TRUE(set(L"\"width\":3000000000"));
  EXPECT_TRUE(set(L"\"height\":400"));
  EXPECT_EQ(client(), std::make_pair(LONG{500}, LONG{400}));
  // A size that fits in the record but not in pixels at this screen's scale leaves the window as it is.
  Access::dpi(c, 2.0);
  // 1500000000 × 2.0 = 3000000000 pixels, too large for a window, so nothing changes.
  EXPECT_TRUE(set(L"\"width\":1500000000"));
  EXPECT_EQ(client(), std::make_pair(LONG{500}, LONG{400}));
}

// The properties response gives the size that was asked for, also where the zoom scale does not divide the
// pixels exactly.
TEST_F(RequestTest, PropertiesResponseRoundsThePixelsBack) {
  // 990 / 1.1 and 550 / 1.1 are exactly 900 and 500, but floating point can land just below; the
  // response rounds rather than truncating to 899 and 499.
  TestContainer& c = Start();
  Access::zoom(c, 1.1);
  ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, 0, 0, 990, 550, SWP_NOMOVE | SWP_NOZORDER));
  auto reply = Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", Target());
  ASSERT_TRUE(reply);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  EXPECT_TRUE(Parse(reply).getWidth(width));
  EXPECT_TRUE(Parse(reply).getHeight(height));
  EXPECT_EQ(width, 900u);
  EXPECT_EQ(height, 500u);
}

}  // namespace
}  // namespace Orvex

namespace Orvex {
namespace {

// ---------------------------------------------------------------- setter order, progress, loading, sessions

// Records what the container window's procedure is told of changes made through the window layer (title,
// move, size, visibility), then passes every message on to the container's procedure.
class ProcedureLog {
 public:
  // Swaps the window's procedure for Logged and keeps the old one. current_ is static because
  // Logged is a plain function, so only one log can be active at a time.
  ProcedureLog(plat::WindowSystem& windows, HWND window) : windows_(windows), window_(window) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      original_ = reinterpret_cast<WNDPROC>(windows_.GetWindowLongPtrW(window_, GWLP_WNDPROC));
      current_ = this;
    }
    windows_.SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Logged));
  }
  // The old procedure goes back before current_ is cleared, so Logged stops being called before it
  // loses its target.
  ~ProcedureLog() {
    windows_.SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = nullptr;
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  // Records under the lock, then calls the saved procedure after releasing it. The container's
  // procedure may send more messages to this window that come back through Logged, and a
  // std::mutex cannot be locked twice by one thread.
  static LRESULT Logged(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC next = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (current_ == nullptr) return 0;
      next = current_->original_;
      // The cast to short keeps the sign of negative move coordinates.
      const int low = static_cast<short>(LOWORD(lParam));
      const int high = static_cast<short>(HIWORD(lParam));
      switch (message) {
        case WM_SETTEXT:
          current_->entries_.push_back("title " + plat::WideToUtf8Lossy(reinterpret_cast<LPCWSTR>(lParam)));
          break;
        case WM_MOVE:
          current_->entries_.push_back("move " + std::to_string(low) + "," + std::to_string(high));
          break;
        case WM_SIZE:
          current_->entries_.push_back("size " + std::to_string(low) + "x" + std::to_string(high));
          break;
        case WM_SHOWWINDOW:
          current_->entries_.push_back(wParam ? "show" : "hide");
          break;
        default:
          break;
      }
    }
    return next(window, message, wParam, lParam);
  }

  static inline std::mutex mutex_;
  static inline ProcedureLog* current_ = nullptr;
  plat::WindowSystem& windows_;
  HWND window_;
  WNDPROC original_ = nullptr;
  std::vector<std::string> entries_;
};

// One payload with a key for every setter is applied in the setters' order, not in the order of its keys: the
// title; the limits (so the width the old maximum refused is taken); the width, resizing with the old height;
// the height; the move; the placement; the centring; and the show last, after a resize that changes nothing.
TEST_F(RequestTest, OnePayloadIsAppliedInTheSettersOrder) {
  Start();
  auto set = [&](const std::wstring& keys) { return Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(keys))); };
  // Before logging starts: a 600 maximum width with 500×400, placed at (50, 60), still hidden.
  ASSERT_TRUE(set(L"\"maximumWidth\":600,\"width\":500,\"height\":400"));
  ASSERT_TRUE(set(L"\"positionX\":50,\"positionY\":60"));
  ASSERT_FALSE(State().visible);

  // Installed only now, so only the combined payload's messages are recorded.
  ProcedureLog log(*windows_, window_);
  EXPECT_TRUE(
      set(L"\"isShown\":true,\"isCentered\":true,\"windowLocation\":2,\"positionY\":20,\"positionX\":10,"
          L"\"height\":600,\"width\":900,\"maximumWidth\":1200,\"title\":\"Ordered\",\"blockClose\":true"));
  // Location 2 is the top left of the work area; the centring comes after it.
  const std::vector<std::string> expected = {
      "title Ordered", "size 900x400",
      "size 900x600",  "move 10,20",
      "move 0,0",      "move " + std::to_string((1920 - 900) / 2) + "," + std::to_string((1040 - 600) / 2),
      "show",
  };
  // Trace: the title first. The new 1200 maximum lets width 900 through, resizing with the old
  // height to 900×400, then 900×600. Next come the move to (10, 20), placement 2 at (0, 0),
  // centring at ((1920−900)/2, (1040−600)/2) = (510, 220), and the show last. blockClose sends no
  // message.
  EXPECT_EQ(log.entries(), expected);
  EXPECT_TRUE(State().visible);
}

// Taskbar progress goes through the process's taskbar object, which exists once a window's taskbar button
// does: before that a value is dropped (not even remembered as the shown percentage); after it, the object is
// called only when the percentage changes. Values are clamped to 0-1, and an integer is not a progress value.
TEST_F(RequestTest, TaskbarProgressThroughTheTaskbarObject) {
  // No window has a taskbar object yet, whatever earlier tests did.
  Access::forgetTaskbar();
  Start();
  auto calls = [&] {
    std::vector<std::string> out;
    for (const plat::TaskbarCall& call : windows_->TaskbarCalls()) {
      if (call.hwnd != window_) continue;
      if (call.kind == plat::TaskbarCall::Value)
        out.push_back("value " + std::to_string(call.completed) + "/" + std::to_string(call.total));
      else
        out.push_back("state " + std::to_string(call.state));
    }
    return out;
  };
  auto stored = [&] {
    // Starts at −1 so a missing value cannot pass for 0.
    double value = -1;
    EXPECT_TRUE(Parse(Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", Target())).getProgressValue(value));
    return value;
  };
  const std::string none = "state " + std::to_string(TBPF_NOPROGRESS);

  // No taskbar button yet: the value is not applied and not kept.
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(L"\"progressValue\":0.5"))));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(stored(), 0.0);

  // The first show makes the button; the taskbar object starts it without progress.
  ShowAt(100, 100, 800, 600);
  ASSERT_TRUE(Eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{none});

  struct Step {
    const char* what;
    std::wstring value;  // as written in the payload
    std::string call;    // the one call expected, empty for none
    double stored;
  };
  // Trace: 0.5 gives 50/100, and repeating it gives no call. 0.0 shows no progress instead of
  // 0/100. The integer 1 is ignored and 0 is kept. 0.29 × 100 is slightly below 29 in floating
  // point, so rounding, not truncation, gives 29/100. 1.7 is clamped to 100/100, and 1.0 is then
  // the same percentage. −0.3 is clamped to no progress.
  const Step steps[] = {
      {"half", L"0.5", "value 50/100", 0.5},
      {"half again", L"0.5", "", 0.5},
      {"zero", L"0.0", none, 0.0},
      {"the integer 1", L"1", "", 0.0},
      {"rounded up by its last half hundredth", L"0.29", "value 29/100", 0.29},
      {"above 1", L"1.7", "value 100/100", 1.0},
      {"1 as a double, the same percentage", L"1.0", "", 1.0},
      {"below 0", L"-0.3", none, 0.0},
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.what);
    const std::size_t before = calls().size();
    EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(L"\"progressValue\":" + k.value))));
    const std::vector<std::string> made = calls();
    const std::vector<std::string> added(made.begin() + static_cast<std::ptrdiff_t>(before), made.end());
    EXPECT_EQ(added, k.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.call});
    EXPECT_DOUBLE_EQ(stored(), k.stored);
  }
  EXPECT_EQ(State().taskbar.state, TBPF_NOPROGRESS);
}

// "isShown" while the page loads: the show is asked for at once but happens when the load ends; a hide asked
// for before then withdraws it.
TEST_F(RequestTest, ShowAskedForWhileThePageLoads) {
  // The container's own browser client is used, because its tracking of the loading state is what
  // holds the show back.
  ownBrowserClient_ = true;
  TestContainer& c = Start();
  auto browser = engine_->browsers()[0];
  auto loading = [&](bool on) { ASSERT_TRUE(engine_->RunOnUi([&] { browser->FireLoadingStateChange(on); })); };
  auto set = [&](const std::wstring& keys) { return Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(keys))); };
  auto isShown = [&] {
    bool shown = false;
    EXPECT_TRUE(
        Parse(Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", Target())).getBool(WindowPropertyKeys::kIsShown, shown));
    return shown;
  };
  auto shownEvents = [&] { return hostBus_->named(L"UiContainer.Window.Shown").size(); };

  loading(true);
  EXPECT_TRUE(set(L"\"width\":800,\"height\":600,\"isShown\":true"));
  // isShown reports the request, not whether the window is visible.
  EXPECT_TRUE(isShown());
  EXPECT_TRUE(c.showRequested());
  EXPECT_FALSE(State().visible);
  EXPECT_EQ(shownEvents(), 0u);
  // A hide before the load ends withdraws the pending show.
  EXPECT_TRUE(set(L"\"isShown\":false"));
  loading(false);
  EXPECT_FALSE(State().visible);
  EXPECT_EQ(shownEvents(), 0u);

  loading(true);
  EXPECT_TRUE(set(L"\"isShown\":true"));
  EXPECT_FALSE(State().visible);
  // With the request standing, the end of the load shows the window at the requested size and
  // publishes one Shown event.
  loading(false);
  EXPECT_TRUE(State().visible);
  EXPECT_EQ(shownEvents(), 1u);
  RECT client;
  ASSERT_TRUE(windows_->GetClientRect(window_, &client));
  EXPECT_EQ(client.right, 800);
  EXPECT_EQ(client.bottom, 600);
}

// What the bus library stamps as the sender's login session, played where this client's deliveries arrive:
// every message it receives says it was sent from session `sender` (0: no session).
class SessionStampingShim : public MessageBusShim {
 public:
  SessionStampingShim(std::shared_ptr<MessageBusShim> bus, std::shared_ptr<const std::atomic<std::uint32_t>> sender)
      : bus_(std::move(bus)), sender_(std::move(sender)) {}
  std::uint32_t publish(const std::shared_ptr<Message>& message, bool secondary) override {
    return bus_->publish(message, secondary);
  }
  std::uint32_t request(const std::shared_ptr<Message>& message, std::uint64_t index, void* context,
                        std::uint64_t timeout, bool secondary) override {
    return bus_->request(message, index, context, timeout, secondary);
  }
  std::uint32_t cancelRequests() override { return bus_->cancelRequests(); }
  std::uint32_t subscribe(const std::wstring& name, void* context) override {
    return bus_->subscribe(name, stamping(context));
  }
  std::uint32_t subscribeFilter(const std::wstring& pattern, void* context) override {
    return bus_->subscribeFilter(pattern, stamping(context));
  }
  std::uint32_t unsubscribe(std::uint32_t subscriptionId) override { return bus_->unsubscribe(subscriptionId); }

 private:
  // Kept until the shim goes, after the client has unsubscribed them all.
  void* stamping(void* context) {
    auto* handler = static_cast<MessageHandler*>(context);
    std::lock_guard<std::mutex> lock(mutex_);
    // Each wrapper is owned here until the shim goes. unique_ptr keeps its address fixed as the
    // vector grows, so the context pointer handed to the bus stays valid.
    handlers_.push_back(std::make_unique<MessageHandler>([this, handler](std::shared_ptr<Message> message) {
      if (message) message->getHeader()->sessionId = sender_->load();
      return (*handler)(std::move(message));
    }));
    return handlers_.back().get();
  }

  std::shared_ptr<MessageBusShim> bus_;
  std::shared_ptr<const std::atomic<std::uint32_t>> sender_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<MessageHandler>> handlers_;
};

// Reports the same session for every process id, so the container's bus client takes kOwn as its
// own.
class SessionProcess : public ProcessAPI {
 public:
  explicit SessionProcess(std::uint32_t session) : session_(session) {}
  bool processIdToSessionId(std::uint32_t, std::uint32_t& sessionId) override {
    sessionId = session_;
    return true;
  }

 private:
  std::uint32_t session_;
};

// The container's requests are subscribed for its own login session: one from another session never reaches
// it, so even the attach request that every container answers is not answered and the requester times out.
TEST_F(RequestTest, RequestsFromAnotherSessionAreNotAnswered) {
  constexpr std::uint32_t kOwn = 7;
  auto sender = std::make_shared<std::atomic<std::uint32_t>>(0);
  // The container's bus client runs a real library behind the stamping shim, with its own session
  // fixed at kOwn.
  busClient_ = [sender]() -> std::unique_ptr<MessageBus> {
    return std::make_unique<MessageBusClient>(
        std::make_shared<SessionStampingShim>(std::make_shared<MessageBusLib>(nullptr, nullptr), sender),
        std::make_shared<SessionProcess>(std::uint32_t{kOwn}));
  };
  Start();
  struct Case {
    const char* what;
    std::uint32_t session;
    const wchar_t* request;
    std::wstring payload;
    bool replied;
  };
  // Session 0, a sender outside any session, is answered like the own session. Another session
  // gets no reply, even for attach, which otherwise is answered for any window.
  const Case cases[] = {
      {"same session", kOwn, L"UI_CONTAINER.MINIMIZE_WINDOW", Target(), true},
      {"sender outside any session", 0, L"UI_CONTAINER.MINIMIZE_WINDOW", Target(), true},
      {"another session", kOwn + 1, L"UI_CONTAINER.MINIMIZE_WINDOW", Target(), false},
      {"another session, for another window", kOwn + 1, L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE",
       L"{\"windowID\":\"other\",\"pamFile\":\"x\"}", false},
      {"same session, for another window", kOwn, L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE",
       L"{\"windowID\":\"other\",\"pamFile\":\"x\"}", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    *sender = k.session;
    EXPECT_EQ(Ask(k.request, k.payload, k.replied ? 5000ms : 300ms) != nullptr, k.replied);
  }
}

}  // namespace
}  // namespace Orvex
