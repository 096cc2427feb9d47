// The container window's procedure: drag region, system menu, close, high contrast and display change.
#include <gtest/gtest.h>

#include "ContainerFixture.h"

namespace Orvex::containertest {
namespace {

// The drag region is 100×30 logical, scaled by zoom and inclusive at its edges. At 1.0, (100, 30)
// drags and (101, 5) does not. At 1.5 it grows to 150×45, so (150, 45) and (5, 40) drag while
// (151, 5) and (5, 46) do not.
TEST_F(ContainerTest, DragRegionFollowsTheZoomScale) {
  struct Case {
    double zoom;
    int x, y;
    bool drags;
  };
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
    // The window is moved back to (200, 100) each time, so the expected end position depends only
    // on this case.
    ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, 200, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    windows_->MouseInput(window_, WM_LBUTTONDOWN, POINT{200 + k.x, 100 + k.y});
    // A press inside the region turns off the browser's cursor changes for the length of the drag.
    EXPECT_EQ(engine_->browsers()[0]->IsMouseCursorChangeDisabled(), k.drags);
    windows_->MouseInput(window_, WM_MOUSEMOVE, POINT{200 + k.x + 50, 100 + k.y + 20});
    // The release turns cursor changes back on in every case. A drag moves the window by the mouse
    // delta of (50, 20), so (200, 100) becomes (250, 120).
    windows_->MouseInput(window_, WM_LBUTTONUP, POINT{200 + k.x + 50, 100 + k.y + 20});
    EXPECT_FALSE(engine_->browsers()[0]->IsMouseCursorChangeDisabled());
    RECT rect = State().rect;
    EXPECT_EQ(rect.left, k.drags ? 250 : 200);
    EXPECT_EQ(rect.top, k.drags ? 120 : 100);
  }
}

// A right press at (5, 40), below the region's 30 rows, opens no menu. Only a press inside the
// region opens the system menu, and the chosen command then runs, here minimising.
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

// With blockClose set, closeWindow returns true but only publishes a close request: the window
// stays and the browser gets no close call.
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

// Without the block, one non-forced close request goes to the browser. The window's end then
// publishes Destroyed and shuts the engine down once.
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

// Turning high contrast on publishes one status whose enabled flag is true.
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
  // The absence of a second status cannot be awaited, so a short sleep gives it time to appear
  // before the count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hostBus_->named(L"UiContainer.HighContrastMode.Status").size(), 1u);
}

// With a logical size of 900×600, shrinking the work area to 800×560 refits the client to 720×480
// at zoom 0.8, as in the fitting test. The last frame call is then a load of about:blank.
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
  // The expected left edge is min(100, 800 - 900) = -100.
  EXPECT_EQ(rect.left, std::min(100, 800 - 900));
}


}  // namespace
}  // namespace Orvex::containertest
