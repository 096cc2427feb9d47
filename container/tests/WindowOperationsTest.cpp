// The window operations: fitting to the work area, placements, show states and their events, pending raise,
// and the z-order test.
#include <gtest/gtest.h>

#include "ContainerFixture.h"

namespace Orvex::containertest {
namespace {

// Each case sets the DPI and work area, then asks for a logical 900×600. The client rectangle is
// checked in pixels, and the zoom scale equals pixel width over logical width. For example,
// 1350/900 = 1.5 when it fits at DPI 1.5, and 720/900 = 0.8 when an 800×560 area forces it
// smaller.
TEST_F(ContainerTest, FittingToTheWorkArea) {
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
    // The client side must receive the same scale as the container reports.
    EXPECT_DOUBLE_EQ(c.client->zoomScale.load(), k.zoom);
    // The zoom level is the effective factor as a power of 1.2, and above DPI 1.25 the factor is
    // divided by DPI. So zoom 1.25 at DPI 1.5 gives 0.833 and a level of exactly -1, while zoom
    // 0.8 at DPI 1.0 gives about -1.22.
    const double e = k.dpi <= 1.25 ? k.zoom : k.zoom / k.dpi;
    EXPECT_NEAR(c.client->zoomLevel.load(), std::log(e) / std::log(1.2), 1e-9);
  }
}

// Ids 0 to 5 move the window to a fixed spot in the work area and return true, while 7 and -1
// return false and leave it where it was.
TEST_F(ContainerTest, PlacementsInTheWorkArea) {
  struct Case {
    std::int32_t id;
    bool ok;
    int x, y;
  };
  const Case cases[] = {{0, true, 33, 44},    {1, true, 510, 220},  {2, true, 0, 0},      {3, true, 0, 440},
                        {4, true, 1020, 0},   {5, true, 1020, 440}, {7, false, 33, 44},   {-1, false, 33, 44}};
  TestContainer& c = Start();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    // The window goes back to (33, 44) before each id, so a refused id must leave exactly that
    // position.
    ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, 33, 44, 900, 600, SWP_NOZORDER));
    EXPECT_EQ(c.applyPlacement(k.id), k.ok);
    RECT rect = State().rect;
    EXPECT_EQ(rect.left, k.x);
    EXPECT_EQ(rect.top, k.y);
  }
}

// Each return value and the Shown/Hidden counts follow from the previous call, so the order
// matters; a Shown event comes only when the window turns visible.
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
  // All four shows together adjusted the page zoom only once.
  EXPECT_EQ(c.client->zoomAdjustments.load(), 1);
  // The last Shown event's payload parses as a record whose window ID is the container's instance
  // id, and it is sent under the test module's name.
  auto event = hostBus_->named(L"UiContainer.Window.Shown").back();
  LumerisImpl::Record record;
  ASSERT_TRUE(record.parse(event->getPayload()));
  std::wstring id;
  EXPECT_TRUE(record.getWindowID(id));
  EXPECT_EQ(id, c.instanceId());
  EXPECT_EQ(event->getSender(), L"TestModule");
}

// While the page is loading, showWindow reports success yet keeps the window hidden.
TEST_F(ContainerTest, ShowWaitsForThePageAndPendingRaiseWaitsForTheShow) {
  TestContainer& c = Start();
  c.client->loading = true;
  EXPECT_TRUE(c.showWindow());
  EXPECT_FALSE(State().visible);
  // Loading is cleared so that the later show really makes the window visible.
  c.client->loading = false;

  HWND foreign = windows_->AddForeignWindow(RECT{0, 0, 50, 50}, true);
  Access::pendingTop(c, true);
  EXPECT_TRUE(c.bringWindowToTop());  // hidden: stays pending
  EXPECT_TRUE(Access::pendingTop(c));
  // The foreign window stays first in the top-level order until the show runs the pending raise.
  EXPECT_NE(windows_->TopLevelZOrder().front(), window_);
  EXPECT_TRUE(c.showWindow());
  EXPECT_FALSE(Access::pendingTop(c));
  EXPECT_EQ(windows_->TopLevelZOrder().front(), window_);
  windows_->RemoveForeignWindow(foreign);
}

// isWindowOnTop returns 0 and writes its answer to the bool. Only a visible window above ours that
// overlaps it makes the answer false.
TEST_F(ContainerTest, ZOrderTestAgainstForeignWindows) {
  struct Case {
    const char* what;
    RECT rect;
    bool visible;
    bool onTop;  // the foreign window goes above ours
    bool expected;
  };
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
    // The output starts as the opposite of the expected answer, so a call that never writes it
    // fails.
    bool onTop = !k.expected;
    EXPECT_EQ(c.isWindowOnTop(onTop), 0u);
    EXPECT_EQ(onTop, k.expected);
    windows_->RemoveForeignWindow(foreign);
  }
}


}  // namespace
}  // namespace Orvex::containertest
