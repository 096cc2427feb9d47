// The container's start-up and its failures, the settings given to the engine and instance ids.
#include <gtest/gtest.h>

#include "AnalyticsAPI/Catalogue.h"
#include "AnalyticsAPI/testing/EventRecorder.h"
#include "ContainerFixture.h"

namespace Orvex::containertest {
namespace {

// release(5) on a semaphore whose maximum is 2 leaves only two permits, so the two acquires pass
// and the third blocks until release(1); release(0) adds none.
TEST(Semaphore, ReleaseWakesAcquireAndRespectsTheMaximum) {
  Semaphore bounded(0, 2);
  bounded.release(5);  // capped at 2
  bounded.acquire();
  bounded.acquire();
  std::atomic<bool> third{false};
  std::thread waiter([&] {
    bounded.acquire();
    third = true;
  });
  // The pause lets the waiter reach its acquire; had the release not been capped at 2, third would
  // already be true here.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(third.load());
  bounded.release(0);  // nothing
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(third.load());
  bounded.release(1);
  waiter.join();
  EXPECT_TRUE(third.load());
}

TEST_F(ContainerTest, StartsAHiddenFramelessWindowWithItsBrowser) {
  TestContainer& c = Start();
  plat::WindowState state = State();
  EXPECT_EQ(state.className, L"LumerisImpl");
  // Only the high 16 bits of the style are compared; the low word is left out of the check.
  EXPECT_EQ(state.style & 0xFFFF0000u, 0x86CA0000u);
  EXPECT_FALSE(state.visible);
  // An all-zero rectangle means the window starts with no size and no position.
  EXPECT_EQ(state.rect, (RECT{0, 0, 0, 0}));
  EXPECT_EQ(Access::started(c), 1);
  ASSERT_EQ(engine_->browsers().size(), 1u);
  auto browser = engine_->browsers()[0];
  EXPECT_EQ(browser->parent_window(), window_);
  EXPECT_EQ(browser->settings().javascript_open_windows, STATE_DISABLED);
  EXPECT_EQ(browser->settings().webgl, STATE_DISABLED);
  EXPECT_EQ(browser->settings().local_storage, STATE_DISABLED);
  // EnableMenuItem returns the item's previous state, so each call reports that maximize was
  // already greyed and move already enabled.
  HMENU menu = windows_->GetSystemMenu(window_, FALSE);
  EXPECT_EQ(windows_->EnableMenuItem(menu, SC_MAXIMIZE, MF_BYCOMMAND | MF_GRAYED), static_cast<int>(MF_GRAYED));
  EXPECT_EQ(windows_->EnableMenuItem(menu, SC_MOVE, MF_BYCOMMAND | MF_ENABLED), static_cast<int>(MF_ENABLED));
}

// Without the engine's package, initialize fails before the engine is started or a window exists,
// and the failure event is sent exactly once.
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

// The container's own package is optional: its absence is checked first, and the window is still
// made.
TEST_F(ContainerTest, MissingContainerPackageDoesNotStopTheStart) {
  EXPECT_FALSE(std::filesystem::exists(lumerisDir_ + "/lumeris.pam"));
  Start();
  EXPECT_TRUE(windows_->IsWindow(window_));
}

// The engine failing to start sets started back to 0, and shutdown is not called on an engine that
// never ran.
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

// Here the engine did start, so it is shut down once; the Destroyed event is awaited with
// Eventually because it may arrive after initialize returns.
TEST_F(ContainerTest, BrowserThatCannotBeCreatedFailsTheStartButDestroyedGoesOut) {
  engine_->FailBrowserCreation(true);
  auto c = Make();
  EXPECT_EQ(c->initialize(), kFailed);
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.Destroyed") == 1; }));
  EXPECT_EQ(engine_->shutdown_count(), 1);
  EXPECT_EQ(Access::started(*c), 0);
}

// A second initialize on a running container returns failure and tears the first start down: the
// window is destroyed and the engine shut down once.
TEST_F(ContainerTest, SecondInitializeShutsTheRunningContainerDown) {
  TestContainer& c = Start();
  EXPECT_EQ(c.initialize(), kFailed);
  EXPECT_EQ(Access::started(c), 0);
  EXPECT_FALSE(windows_->IsWindow(window_));
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.Destroyed") == 1; }));
  EXPECT_EQ(engine_->shutdown_count(), 1);
}

TEST_F(ContainerTest, UnreadableContainerFolderFailsInsteadOfARelativeSubProcessPath) {
  // With the registry key gone the container folder is unknown, and initialize must fail before
  // the engine is initialized.
  ASSERT_EQ(plat::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Lumeris", 0, 0), 0);
  auto c = Make();
  EXPECT_EQ(c->initialize(), kFailed);
  EXPECT_EQ(engine_->initialize_count(), 0);
}

// persistentCookies counts only as exactly "true", so "True" leaves persist at 0. An empty
// cookiesPath selects the default folder, and argsDisabled drops to 0 only when
// developer_tools.pam holds a devtools.enabled entry.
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
    cef_fake::ScopedFakeEngine engine;
    // While the engine's UI thread is idle, the fake engine pumps the window system's messages.
    engine->SetUiIdle([windows = windows_] { windows->PumpMessages(); });
    // The package is removed first so that one written by an earlier case cannot affect this one.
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
    // "programdata" expands to root_ followed by "/programdata/Tavrix/Lumeris"; any other value,
    // including empty, is expected unchanged.
    std::wstring expected = k.cachePath == L"programdata" ? Wide(root_) + L"/programdata/Tavrix/Lumeris" : k.cachePath;
    EXPECT_EQ(settings->cache_path.ToWString(), expected);
    EXPECT_EQ(settings->command_line_args_disabled, k.argsDisabled);
    // Developer tools are reported as on exactly when command-line arguments are enabled.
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

// Ids have the form name.pid.n, where n is a process-wide count. If the first container gets
// "A.<pid>.7", the second gets "A.<pid>.8".
TEST_F(ContainerTest, InstanceIdsCountContainersOfTheProcess) {
  auto first = Make();
  auto second = Make();
  std::wstring a;
  std::wstring b;
  first->makeInstanceId(L"A", a);
  second->makeInstanceId(L"A", b);
  const std::wstring prefix = L"A." + std::to_wstring(getpid()) + L".";
  // rfind with position 0 returns 0 only when the string starts with the prefix.
  ASSERT_EQ(a.rfind(prefix, 0), 0u);
  ASSERT_EQ(b.rfind(prefix, 0), 0u);
  EXPECT_EQ(std::stoi(b.substr(prefix.size())), std::stoi(a.substr(prefix.size())) + 1);
}

}  // namespace
}  // namespace Orvex::containertest
