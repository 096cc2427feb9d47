// The engine library of a temporary installation, loaded as the programs load it: a container started on it
// shows a package page in a window of the program's window system and is dragged by its region; a changed
// library, a missing registry value and a trusted library that is not the engine fail the import and the
// container's start. Each test runs in a process of its own (a process loads the engine library once).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "AnalyticsAPI/Catalogue.h"
#include "AnalyticsAPI/testing/EventRecorder.h"
#include "container/LumerisImpl.h"
#include "container/common/DelayLoadedChromiumDLLs.h"
#include "container/testing/EngineInstallation.h"
#include "container/testing/ScreenPixel.h"
#include "logging/testing/RecordingLogger.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/testing/ScriptedBus.h"
#include "pamwriter/PAMWriter.h"
#include "platform/Loader.h"
#include "platform/Text.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/WindowSystem.h"
#include "platform/window/testing/XServer.h"
#include "platform/testing/Eventually.h"

using namespace std::chrono_literals;

namespace Orvex {

namespace {

using Analytics::Events::FailedCefInitialize;
using containertest::ScreenPixel;
using Analytics::Events::FailedDllLoad;
using Analytics::Events::FailedDllLookup;

constexpr std::uint32_t kFailed = MODULE_STATUS_UNSUCCESSFUL;
constexpr unsigned kPageColour = 0x3366CC;

using plat::testing::Eventually;

class EngineLibraryTest : public TempEngineInstallation {
 protected:
  void SetUp() override {
    TempEngineInstallation::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    xvfb_ = plat::testing::XvfbServer::Start({}, &error);
    ASSERT_TRUE(xvfb_) << error;
    xvfb_->ExportToProcess();
    lumerisFolder_ = root_ + "/programfiles/Lumeris";
    std::filesystem::create_directories(lumerisFolder_);
    SetString(L"SOFTWARE\\Tavrix\\Lumeris", L"Install Dir", plat::Utf8ToWideLossy(lumerisFolder_));
  }

  void TearDown() override {
    container_.reset();
    TempEngineInstallation::TearDown();
  }

  std::wstring Folder() const { return plat::Utf8ToWideLossy(engineFolder()); }

  // Whether this installation's engine library is loaded in the process.
  bool EngineLoaded() const {
    HMODULE module = nullptr;
    return plat::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    (Folder() + L"\\libcef.dll").c_str(), &module) != FALSE;
  }

  // A signed package holding one page of the page colour.
  std::wstring WritePage() {
    auto signer = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
    EXPECT_TRUE(signer) << "this build has no private signing key";
    if (!signer) return {};
    const std::string page =
        "<html><style>html,body{margin:0;height:100%;background:#3366cc}</style><body></body></html>";
    pamwriter::Package package;
    package.AddFile(L"index.html", pamwriter::Bytes(page.begin(), page.end()));
    const std::string path = root_ + "/page.pam";
    EXPECT_TRUE(pamwriter::WriteFile(path, pamwriter::Build(package.Lay(4, false), signer.get())));
    return plat::Utf8ToWideLossy(path);
  }

  // A container of the test's host bus; initialize is the caller's.
  LumerisImpl& Make() {
    container_ = std::make_shared<LumerisImpl>(nullptr, nullptr, plat::GetGtkWindowSystem());
    EXPECT_EQ(container_->baseInitialize(L"EngineTest", L"", {},
                                         std::make_shared<internal::ModuleManagerShim>(nullptr, nullptr), hostBus_),
              0u);
    return *container_;
  }

  // The container's lines so far, for a failure's message.
  std::string LogText() {
    std::wstring text;
    for (const auto& e : log_.logger().Entries()) text += std::to_wstring(e.level) + L" " + e.text + L"\n";
    return plat::WideToUtf8Lossy(text);
  }

  int Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return plat::testing::RunProgram(args, xvfb_->Environment());
  }

  std::unique_ptr<plat::testing::XvfbServer> xvfb_;
  std::string lumerisFolder_;
  std::shared_ptr<testing::ScriptedBus> hostBus_ = std::make_shared<testing::ScriptedBus>();
  std::shared_ptr<LumerisImpl> container_;
  ETWLogging::testing::ScopedRecordingLogger log_;
  Analytics::testing::ScopedEventRecorder events_;
};

TEST_F(EngineLibraryTest, AContainerOnTheEngineLibraryShowsAPackagePageAndIsDraggedByItsRegion) {
  const std::wstring pam = WritePage();
  ASSERT_FALSE(pam.empty());
  EXPECT_FALSE(EngineLoaded());
  // No forced import: the container's first engine call loads the library.
  LumerisImpl& c = Make();
  ASSERT_EQ(c.initialize(), 0u);
  EXPECT_TRUE(EngineLoaded());
  EXPECT_TRUE(log_.logger().Has(1, L"Pre-loading DLL from: '" + Folder() + L"\\libcef.dll'."));
  EXPECT_EQ(importLibcef(), 0u) << "already imported";

  ASSERT_TRUE(c.attachResourceBundle(pam));
  ASSERT_TRUE(c.openURL(L"https://package/index.html"));
  ASSERT_TRUE(c.setWindowSize(300, 200));
  ASSERT_TRUE(c.moveWindow(40, 50));
  ASSERT_TRUE(c.showWindow());
  EXPECT_TRUE(Eventually([] { return ScreenPixel(190, 150) == kPageColour; }))
      << std::hex << ScreenPixel(190, 150) << std::dec << "\n" << LogText();

  // The engine's window is a window of the program's window system, inside the container's window.
  auto windows = Internal::containerWindows();
  EXPECT_EQ(windows.get(), plat::GetGtkWindowSystem().get());
  CefRefPtr<CefBrowser> browser = c.browser();
  ASSERT_TRUE(browser);
  HWND view = browser->GetHost()->GetWindowHandle();
  ASSERT_TRUE(windows->IsWindow(view));
  HWND top = view;
  while (HWND parent = windows->GetParent(top)) top = parent;
  EXPECT_EQ(top, c.windowHandle());

  // A drag that starts in the region moves the window with the pointer.
  c.setWindowPropertiesHandler(Message::create(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", L"tester",
                                               L"{\"windowID\":\"" + c.instanceId() +
                                                   L"\",\"dragRegionWidth\":300,\"dragRegionHeight\":30}"));
  ASSERT_EQ(Xdotool({"mousemove", "60", "60", "mousedown", "1", "mousemove", "90", "80", "mousemove", "120",
                     "110", "mouseup", "1"}),
            0);
  int x = 0, y = 0;
  EXPECT_TRUE(Eventually([&] { return c.getWindowPosition(x, y) && x == 100 && y == 100; }))
      << x << "," << y;
  EXPECT_TRUE(Eventually([] { return ScreenPixel(250, 200) == kPageColour; }));
  container_.reset();
}

TEST_F(EngineLibraryTest, AChangedEngineLibraryIsRefusedAndTheContainerDoesNotStart) {
  FlipLibraryByte();
  EXPECT_EQ(importLibcef(), kFailed);
  EXPECT_TRUE(log_.logger().Has(3, L"The dll is not in the expected path: '" + Folder() + L"\\libcef.dll'."));
  EXPECT_TRUE(log_.logger().Has(4, L"Failed to import libcef.dll"));
  EXPECT_TRUE(events_.WasSent(FailedDllLoad));
  EXPECT_FALSE(EngineLoaded());

  // Without the import, the container's first engine call fails the same way: no load by name follows.
  LumerisImpl& c = Make();
  EXPECT_EQ(c.initialize(), kFailed);
  EXPECT_EQ(events_.Count(FailedDllLoad.name), 2u);
  EXPECT_TRUE(events_.WasSent(FailedCefInitialize));
  EXPECT_EQ(c.windowHandle(), nullptr);
  EXPECT_FALSE(EngineLoaded());
}

TEST_F(EngineLibraryTest, ImportFailuresAreTheImportsStatus) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::size_t lookupEvents;
    std::size_t loadEvents;
    bool libraryLoaded;  // a trusted library stays loaded, but is no engine
  };
  const Case cases[] = {
      {"no library", [this] { std::filesystem::remove(libraryPath()); }, 0, 1, false},
      {"no registry value", [this] { RemoveInstallDir(); }, 1, 0, false},
      {"a trusted library that is not the engine",
       [this] { std::filesystem::copy_file(SIGNED_LIBRARY_WITHOUT_ENGINE, libraryPath()); }, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetInstallDir(Folder());
    events_.Clear();
    log_.logger().Clear();
    c.arrange();
    EXPECT_EQ(importLibcef(), kFailed);
    EXPECT_TRUE(log_.logger().Has(4, L"Failed to import libcef.dll"));
    EXPECT_EQ(events_.Count(FailedDllLookup.name), c.lookupEvents);
    EXPECT_EQ(events_.Count(FailedDllLoad.name), c.loadEvents);
    EXPECT_EQ(EngineLoaded(), c.libraryLoaded);
  }
}

}  // namespace
}  // namespace Orvex
