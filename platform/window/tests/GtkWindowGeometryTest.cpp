// The GTK back-end's geometry and state read back from the X server: moves and sizes, placement while hidden and
// on show, quick size changes, mapping, dragging by the region with xdotool, and minimise / maximise / restore
// without and with a window manager.
#include "GtkWindowFixture.h"

namespace gtkwindows {
namespace {

TEST_F(GtkWindows, MoveAndResizeAreReadBackFromX) {
  DragWindow d;
  HWND h = Make(d, 100, 120, 300, 200);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(plat::GetXWindowId(h), 0u);
  ws->ShowWindow(h, SW_SHOW);
  ASSERT_TRUE(PumpUntil([&] { return x->Viewable(plat::GetXWindowId(h)); }));
  EXPECT_TRUE(PumpUntil([&] { return GeometryIs(h, 100, 120, 300, 200); }));

  ASSERT_TRUE(ws->SetWindowPos(h, nullptr, 210, 60, 420, 250, SWP_NOZORDER));
  EXPECT_TRUE(PumpUntil([&] { return GeometryIs(h, 210, 60, 420, 250); }));
  ASSERT_TRUE(ws->MoveWindow(h, 5, 6, 640, 480, TRUE));
  EXPECT_TRUE(PumpUntil([&] { return GeometryIs(h, 5, 6, 640, 480); }));
  RECT rc;
  ASSERT_TRUE(ws->GetWindowRect(h, &rc));
  EXPECT_EQ(rc, (RECT{5, 6, 645, 486}));
  EXPECT_FALSE(ws->Inspect(h).decorated);
  // Frameless: a window manager's frame adds nothing around it.
  auto frame = x->FrameOf(plat::GetXWindowId(h));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->x, 5);
  EXPECT_EQ(frame->y, 6);
  EXPECT_EQ(frame->width, 640);
  EXPECT_EQ(frame->height, 480);
}

// Made hidden at 0,0 with no size as the container makes its window, placed while hidden, then shown: it
// appears where it was placed, also when shown again after a hide, with or without a window manager (which
// places a newly mapped window itself unless told the position is the program's).
TEST_F(GtkWindows, AShownWindowAppearsWhereItWasPlaced) {
  DragWindow d, c;
  HWND child = nullptr;
  HWND h = MakeWithContent(d, c, 0, 0, 0, 0, &child);
  ASSERT_NE(h, nullptr);
  const auto xid = plat::GetXWindowId(h);
  for (const RECT& r : {RECT{0, 0, 400, 300}, RECT{10, 20, 310, 220}, RECT{500, 400, 760, 580}, RECT{880, 0, 1280, 300},
                        RECT{880, 724, 1280, 1024}, RECT{0, 724, 400, 1024}, RECT{440, 362, 840, 662}, RECT{0, 0, 400, 300}}) {
    SCOPED_TRACE(::testing::Message() << r.left << "," << r.top << " " << r.right - r.left << "x" << r.bottom - r.top);
    ws->ShowWindow(h, SW_HIDE);
    ASSERT_TRUE(PumpUntil([&] { return !x->Viewable(xid); }));
    ASSERT_TRUE(ws->SetWindowPos(h, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                 SWP_NOZORDER | SWP_NOACTIVATE));
    ws->ShowWindow(h, SW_SHOW);
    // Placed again once shown, as the container does: nothing changes.
    ASSERT_TRUE(ws->SetWindowPos(h, nullptr, r.left, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    EXPECT_TRUE(PumpUntil([&] { return x->Viewable(xid) && AllAgree(h, child, r); }));
    if (Managed()) {
      EXPECT_TRUE(PumpUntil([&] { return x->WmState(xid) == 1 && AllAgree(h, child, r); }));
    }
    // Hidden and shown again where it is.
    ws->ShowWindow(h, SW_HIDE);
    ASSERT_TRUE(PumpUntil([&] { return !x->Viewable(xid); }));
    ws->ShowWindow(h, SW_SHOW);
    EXPECT_TRUE(PumpUntil([&] { return x->Viewable(xid) && AllAgree(h, child, r); }));
  }
}

// GDK gives a configure event the window's root position as of when it handles the event; under a window
// manager that may fall between the reparenting into a frame and the frame's move, so the event names a
// position the window never had and no later event corrects it. Such an event, unasked for, does not move the
// window the layer records: it keeps what the screen shows.
TEST_F(GtkWindows, AConfigureEventWithAPositionTheWindowNeverHadChangesNothing) {
  DragWindow d, c;
  HWND child = nullptr;
  HWND h = MakeWithContent(d, c, 100, 80, 400, 300, &child);
  ASSERT_NE(h, nullptr);
  const auto xid = plat::GetXWindowId(h);
  ws->ShowWindow(h, SW_SHOW);
  ASSERT_TRUE(PumpUntil([&] { return x->Viewable(xid) && AllAgree(h, child, RECT{100, 80, 500, 380}); }));
  if (Managed()) {
    ASSERT_TRUE(PumpUntil([&] { return x->WmState(xid) == 1 && AllAgree(h, child, RECT{100, 80, 500, 380}); }));
  }
  // Moved once more, and every event the server sent until then handled: no request of the window is left
  // unanswered.
  const RECT r{300, 250, 700, 550};
  ASSERT_TRUE(ws->SetWindowPos(h, nullptr, r.left, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  ASSERT_TRUE(PumpUntil([&] { return AllAgree(h, child, r); }));
  gdk_display_sync(gdk_display_get_default());
  ws->PumpMessages();
  ASSERT_TRUE(AllAgree(h, child, r));

  GtkWidget* top = gtk_widget_get_toplevel(plat::GetGtkContainer(h));
  ASSERT_TRUE(GTK_IS_WINDOW(top));
  GdkEvent* event = gdk_event_new(GDK_CONFIGURE);
  event->configure.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
  event->configure.x = 0;
  event->configure.y = 0;
  event->configure.width = 400;
  event->configure.height = 300;
  gtk_main_do_event(event);
  gdk_event_free(event);
  RECT rc{};
  ASSERT_TRUE(ws->GetWindowRect(h, &rc));
  EXPECT_EQ(rc, r);
  EXPECT_TRUE(AllAgree(h, child, r));
}

// Sizes set one after the other as the width and height setters do, without waiting: the window on the
// screen, the rectangle the layer reports and its content end at the last size asked for; the content never
// becomes the window's minimum size.
TEST_F(GtkWindows, QuickSizeChangesEndAtTheLastSizeAskedFor) {
  DragWindow d, c;
  HWND child = nullptr;
  HWND h = MakeWithContent(d, c, 20, 30, 300, 200, &child);
  ASSERT_NE(h, nullptr);
  const auto xid = plat::GetXWindowId(h);
  ws->ShowWindow(h, SW_SHOW);
  ASSERT_TRUE(PumpUntil([&] { return x->Viewable(xid) && AllAgree(h, child, RECT{20, 30, 320, 230}); }));
  struct Size {
    int width, height;
  };
  int height = 200;
  for (const Size& size : {Size{900, 600}, Size{1200, 720}, Size{640, 480}, Size{1000, 900}, Size{300, 200}}) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    ASSERT_TRUE(ws->SetWindowPos(h, nullptr, 0, 0, size.width, height, SWP_NOMOVE | SWP_NOZORDER));
    ASSERT_TRUE(ws->SetWindowPos(h, nullptr, 0, 0, size.width, size.height, SWP_NOMOVE | SWP_NOZORDER));
    height = size.height;
    const RECT want{20, 30, 20 + size.width, 30 + size.height};
    EXPECT_TRUE(PumpUntil([&] { return AllAgree(h, child, want); }));
    const auto minimum = x->MinimumSize(xid);
    EXPECT_TRUE(!minimum || (minimum->first <= 1 && minimum->second <= 1))
        << "minimum " << minimum->first << "x" << minimum->second;
  }
}

TEST_F(GtkWindows, ShowAndHideFollowTheMapState) {
  DragWindow d;
  HWND h = Make(d, 10, 10, 100, 80);
  EXPECT_FALSE(ws->ShowWindow(h, SW_SHOW));  // it was hidden
  EXPECT_TRUE(PumpUntil([&] { return x->Viewable(plat::GetXWindowId(h)); }));
  EXPECT_TRUE(ws->ShowWindow(h, SW_HIDE));  // it was visible
  EXPECT_TRUE(PumpUntil([&] { return !x->Viewable(plat::GetXWindowId(h)); }));
  EXPECT_FALSE(ws->IsWindowVisible(h));
}

TEST_F(GtkWindows, AFramelessWindowIsDraggedByItsRegion) {
  DragWindow d;
  int releases = 0;
  d.extra = [&](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_LBUTTONUP) ++releases;
    return std::nullopt;
  };
  HWND h = Make(d, 200, 200, 300, 200);
  const auto xid = plat::GetXWindowId(h);
  ws->ShowWindow(h, SW_SHOW);
  ASSERT_TRUE(PumpUntil([&] { return GeometryIs(h, 200, 200, 300, 200) && x->Viewable(xid); }));
  if (Managed()) {
    ASSERT_TRUE(PumpUntil([&] { return x->WmState(xid) == 1; }));
  }
  ASSERT_EQ(Xdotool({"mousemove", "--sync", "210", "210", "mousedown", "1", "mousemove", "--sync", "310", "260",
                     "mouseup", "1"}),
            0);
  EXPECT_TRUE(PumpUntil([&] { return GeometryIs(h, 300, 250, 300, 200); }));
  EXPECT_TRUE(PumpUntil([&] { return releases == 1; }));
  EXPECT_FALSE(d.dragging);
  RECT rc;
  ws->GetWindowRect(h, &rc);
  EXPECT_EQ(rc, (RECT{300, 250, 600, 450}));

  // A press outside the region does not move it: the moves come before the release that ends the gesture,
  // and once the server has answered every request made until then the window is where it was.
  ASSERT_EQ(Xdotool({"mousemove", "--sync", "400", "400", "mousedown", "1", "mousemove", "--sync", "450", "420",
                     "mouseup", "1"}),
            0);
  ASSERT_TRUE(PumpUntil([&] { return releases == 2; }));
  gdk_display_sync(gdk_display_get_default());
  ws->GetWindowRect(h, &rc);
  EXPECT_EQ(rc, (RECT{300, 250, 600, 450}));
  EXPECT_TRUE(GeometryIs(h, 300, 250, 300, 200));
}

TEST_F(GtkWindows, MinimiseAndMaximiseAreOnlyRecordedWithoutAWindowManager) {
  if (Managed()) GTEST_SKIP() << "a window manager carries them out";
  ASSERT_FALSE(plat::HasWindowManager());
  DragWindow d;
  HWND h = Make(d, 40, 40, 300, 200);
  ws->ShowWindow(h, SW_SHOW);
  const auto xid = plat::GetXWindowId(h);
  ASSERT_TRUE(PumpUntil([&] { return x->Viewable(xid) && GeometryIs(h, 40, 40, 300, 200); }));
  ws->ShowWindow(h, SW_MAXIMIZE);
  EXPECT_TRUE(ws->IsZoomed(h));
  EXPECT_FALSE(ws->Inspect(h).stateOnScreen);
  ws->ShowWindow(h, SW_MINIMIZE);
  EXPECT_TRUE(ws->IsIconic(h));
  EXPECT_FALSE(ws->Inspect(h).stateOnScreen);
  PumpUntil([] { return false; }, 200ms);
  // Nothing happened on the screen.
  EXPECT_TRUE(x->Viewable(xid));
  EXPECT_TRUE(GeometryIs(h, 40, 40, 300, 200));
  ws->ShowWindow(h, SW_RESTORE);
  ws->ShowWindow(h, SW_RESTORE);
  EXPECT_FALSE(ws->IsIconic(h));
  EXPECT_FALSE(ws->IsZoomed(h));
}

// Every state and back under a window manager (one started here when the server has none), with content that
// fills the window: the window on the screen, the layer's rectangle and the content agree after each step.
TEST_F(GtkWindows, MinimiseMaximiseAndRestoreHappenWithAWindowManager) {
  std::unique_ptr<plat::testing::ChildProcess> wm;
  if (!Managed()) {
    std::string error;
    wm = plat::testing::StartWindowManager(*Display::server, &error);
    ASSERT_NE(wm, nullptr) << error;
  }
  ASSERT_TRUE(PumpUntil([] { return plat::HasWindowManager(); }));
  DragWindow d, c;
  HWND child = nullptr;
  HWND h = MakeWithContent(d, c, 40, 40, 300, 200, &child);
  ASSERT_NE(h, nullptr);
  ws->ShowWindow(h, SW_SHOW);
  const auto xid = plat::GetXWindowId(h);
  const RECT normal{40, 40, 340, 240};
  ASSERT_TRUE(PumpUntil([&] { return x->Viewable(xid) && x->WmState(xid) == 1 && AllAgree(h, child, normal); }))
      << "viewable " << x->Viewable(xid) << ", WM_STATE " << x->WmState(xid);
  RECT work;
  ASSERT_TRUE(ws->SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));

  ws->ShowWindow(h, SW_MAXIMIZE);
  EXPECT_TRUE(ws->IsZoomed(h));
  EXPECT_TRUE(ws->Inspect(h).stateOnScreen);
  EXPECT_TRUE(PumpUntil([&] { return AllAgree(h, child, work); }));
  ws->ShowWindow(h, SW_RESTORE);
  EXPECT_TRUE(PumpUntil([&] { return AllAgree(h, child, normal); }));
  EXPECT_FALSE(ws->IsZoomed(h));

  ws->ShowWindow(h, SW_MINIMIZE);
  EXPECT_TRUE(ws->IsIconic(h));
  EXPECT_TRUE(PumpUntil([&] { return x->WmState(xid) == 3 && !x->Viewable(xid); }));
  ws->ShowWindow(h, SW_RESTORE);
  // The toolkit may still deliver the window manager's late "iconified" state before the restored one.
  EXPECT_TRUE(PumpUntil([&] { return x->WmState(xid) == 1 && x->Viewable(xid) && !ws->IsIconic(h); }));
  EXPECT_TRUE(PumpUntil([&] { return AllAgree(h, child, normal); }));

  // Minimised from maximised comes back maximised, and restores from there to its normal place.
  ws->ShowWindow(h, SW_MAXIMIZE);
  EXPECT_TRUE(PumpUntil([&] { return AllAgree(h, child, work); }));
  ws->ShowWindow(h, SW_MINIMIZE);
  EXPECT_TRUE(PumpUntil([&] { return x->WmState(xid) == 3; }));
  ws->ShowWindow(h, SW_RESTORE);
  EXPECT_TRUE(PumpUntil([&] { return x->WmState(xid) == 1 && ws->IsZoomed(h) && AllAgree(h, child, work); }));
  ws->ShowWindow(h, SW_RESTORE);
  EXPECT_TRUE(PumpUntil([&] { return !ws->IsZoomed(h) && AllAgree(h, child, normal); }));

  if (wm) {
    ws->DestroyWindow(h);
    ws->PumpMessages();
    wm.reset();
    EXPECT_TRUE(PumpUntil([] { return !plat::HasWindowManager(); }));
  }
}

}  // namespace
}  // namespace gtkwindows
