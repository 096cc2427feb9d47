// The GTK back-end's stacking and input: raise and lower, other clients' windows in the z-order, title and
// taskbar hint, the real system menu, calls from other threads, content in a child window's container, and
// the thread's mouse hook for input over a foreign widget.
#include "GtkWindowFixture.h"

namespace gtkwindows {
namespace {

TEST_F(GtkWindows, RaiseAndLowerChangeTheXStackingOrder) {
  DragWindow da, db;
  HWND a = Make(da, 0, 0, 200, 200);
  HWND b = Make(db, 50, 50, 200, 200);
  ws->ShowWindow(a, SW_SHOW);
  ws->ShowWindow(b, SW_SHOW);
  const auto xa = plat::GetXWindowId(a), xb = plat::GetXWindowId(b);
  ASSERT_TRUE(PumpUntil([&] { return x->Viewable(xa) && x->Viewable(xb); }));
  auto walk = [&] {
    std::vector<HWND> order;
    for (HWND h = ws->GetTopWindow(nullptr); h; h = ws->GetWindow(h, GW_HWNDNEXT)) {
      if (h == a || h == b) order.push_back(h);
    }
    return order;
  };
  ASSERT_TRUE(ws->BringWindowToTop(a));
  EXPECT_TRUE(PumpUntil([&] { return x->StackIndex(xa) > x->StackIndex(xb); }));
  EXPECT_EQ(walk(), (std::vector<HWND>{a, b}));
  EXPECT_EQ(TopVisible(), a);
  // Raised and activated: the keyboard focus follows.
  EXPECT_TRUE(PumpUntil([&] { return ws->GetForegroundWindow() == a; }));
  ASSERT_TRUE(ws->SetForegroundWindow(b));
  EXPECT_TRUE(PumpUntil([&] { return ws->GetForegroundWindow() == b; }));
  ASSERT_TRUE(ws->SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_TRUE(PumpUntil([&] { return x->StackIndex(xa) < x->StackIndex(xb); }));
  EXPECT_EQ(walk(), (std::vector<HWND>{b, a}));
}

TEST_F(GtkWindows, OtherClientsWindowsTakePartInTheZOrder) {
  DragWindow d;
  HWND h = Make(d, 100, 100, 200, 200);
  ws->ShowWindow(h, SW_SHOW);
  ASSERT_TRUE(PumpUntil([&] { return x->Viewable(plat::GetXWindowId(h)); }));
  const auto other = x->CreateWindow(150, 150, 80, 60);
  ASSERT_TRUE(PumpUntil([&] { return x->Viewable(other); }));
  HWND top = TopVisible();
  ASSERT_NE(top, nullptr);
  EXPECT_NE(top, h);
  RECT rc;
  ASSERT_TRUE(ws->GetWindowRect(top, &rc));
  if (Managed()) {
    // The window manager's frame, at the place asked for, holds it.
    EXPECT_EQ(rc.left, 150);
    EXPECT_EQ(rc.top, 150);
    EXPECT_GE(rc.right - rc.left, 80);
    EXPECT_GE(rc.bottom - rc.top, 60);
  } else {
    EXPECT_EQ(rc, (RECT{150, 150, 230, 210}));
  }
  EXPECT_TRUE(ws->IsWindowVisible(top));
  EXPECT_FALSE(ws->ShowWindow(top, SW_HIDE));  // not ours to change
  EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
  // The same X window keeps its handle.
  EXPECT_EQ(TopVisible(), top);
  x->DestroyWindow(other);
  // Gone from the walk (a window manager takes its frame down in its own time); ours is the top visible window
  // again.
  EXPECT_TRUE(PumpUntil([&] {
    for (HWND w = ws->GetTopWindow(nullptr); w; w = ws->GetWindow(w, GW_HWNDNEXT)) {
      if (w == top) return false;
    }
    return true;
  }));
  EXPECT_EQ(TopVisible(), h);
}

// Another program's window above ours counts only while its rectangle on the screen overlaps ours: moved clear
// of it, then over it, then clear again, the walk from the top of the z-order answers as the screen shows.
TEST_F(GtkWindows, AnotherProgramsWindowAboveOursCountsOnlyWhereItOverlaps) {
  DragWindow d;
  HWND h = Make(d, 100, 100, 300, 200);
  ws->ShowWindow(h, SW_SHOW);
  const auto ours = plat::GetXWindowId(h);
  ASSERT_TRUE(PumpUntil([&] { return x->Viewable(ours); }));
  const std::string title = "other-program-" + std::to_string(::getpid());
  std::string error;
  auto program = plat::testing::ChildProcess::Start(
      {"xmessage", "-title", title, "-geometry", "200x120+150+150", "other"}, Display::server->Environment(), &error);
  ASSERT_NE(program, nullptr) << error;
  std::uint32_t theirs = 0;
  ASSERT_TRUE(PumpUntil([&] { return (theirs = x->TopLevelWindowTitled(title)) != 0; }));
  ASSERT_TRUE(ws->SetWindowPos(h, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  ASSERT_TRUE(PumpUntil([&] { return x->StackIndex(ours) >= 0 && x->StackIndex(ours) < x->StackIndex(theirs); }));

  // Whether the two frames overlap as the X server has them.
  auto overlapOnScreen = [&]() -> std::optional<bool> {
    auto a = x->FrameOf(ours), b = x->FrameOf(theirs);
    if (!a || !b) return std::nullopt;
    return a->x < b->x + b->width && b->x < a->x + a->width && a->y < b->y + b->height && b->y < a->y + a->height;
  };
  // The container's z-order test: walking down from the top, a visible window whose rectangle meets ours
  // before ours is reached means ours is not on top.
  auto onTop = [&] {
    RECT mine{};
    if (!ws->GetWindowRect(h, &mine)) return false;
    for (HWND w : ws->TopLevelZOrder()) {
      if (w == h) return true;
      RECT rc{};
      if (ws->IsWindowVisible(w) && ws->GetWindowRect(w, &rc) && std::max(mine.left, rc.left) < std::min(mine.right, rc.right) &&
          std::max(mine.top, rc.top) < std::min(mine.bottom, rc.bottom))
        return false;
    }
    return false;
  };
  EXPECT_EQ(overlapOnScreen(), true);
  EXPECT_FALSE(onTop());
  const struct {
    int x, y;
    bool overlaps;
  } moves[] = {{1000, 650, false}, {200, 150, true}, {500, 100, false}, {350, 250, true}, {100, 400, false}};
  for (const auto& m : moves) {
    SCOPED_TRACE(std::to_string(m.x) + "," + std::to_string(m.y));
    const auto before = x->FrameOf(theirs);
    ASSERT_EQ(Xdotool({"windowmove", std::to_string(theirs), std::to_string(m.x), std::to_string(m.y)}), 0);
    ASSERT_TRUE(PumpUntil([&] {
      auto now = x->FrameOf(theirs);
      return now && before && (now->x != before->x || now->y != before->y);
    }));
    ASSERT_EQ(overlapOnScreen(), m.overlaps);
    EXPECT_EQ(onTop(), !m.overlaps);
  }
}

TEST_F(GtkWindows, TitleAndTaskbarHintAreSetOnTheXWindow) {
  DragWindow d, t;
  HWND h = Make(d, 0, 0, 50, 50);
  ASSERT_TRUE(ws->SetWindowTextW(h, L"Fen\u00eatre \u2713"));
  HWND tool = Make(t, 60, 0, 50, 50);
  const LONG_PTR ex = ws->GetWindowLongPtrW(tool, GWL_EXSTYLE);
  ws->SetWindowLongPtrW(tool, GWL_EXSTYLE, ex | WS_EX_TOOLWINDOW);
  ws->ShowWindow(h, SW_SHOW);
  ws->ShowWindow(tool, SW_SHOW);
  EXPECT_TRUE(PumpUntil([&] {
    return x->TextProperty(plat::GetXWindowId(h), "_NET_WM_NAME") == std::string("Fen\xc3\xaatre \xe2\x9c\x93");
  }));
  auto skipsTaskbar = [&](HWND w) {
    auto states = x->AtomListProperty(plat::GetXWindowId(w), "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_TASKBAR") != states.end();
  };
  EXPECT_TRUE(PumpUntil([&] { return skipsTaskbar(tool); }));
  EXPECT_FALSE(skipsTaskbar(h));
}

TEST_F(GtkWindows, SystemMenuChoiceIsMadeOnTheRealMenu) {
  DragWindow d;
  HWND h = Make(d, 100, 100, 300, 200, WS_POPUP | WS_SYSMENU);
  ws->ShowWindow(h, SW_SHOW);
  ASSERT_TRUE(PumpUntil([&] { return x->Viewable(plat::GetXWindowId(h)); }));
  HMENU menu = ws->GetSystemMenu(h, FALSE);
  ASSERT_NE(menu, nullptr);
  for (UINT id : {SC_RESTORE, SC_SIZE, SC_MAXIMIZE}) ws->EnableMenuItem(menu, id, MF_BYCOMMAND | MF_GRAYED);
  // The keys arrive while the menu waits for its choice (again, should the menu come late): the first item
  // that can be chosen is Move.
  std::string error;
  auto keys = plat::testing::ChildProcess::Start(
      {"sh", "-c", "for i in 1 2 3 4 5; do sleep 1; xdotool key --delay 100 Down Return; done"},
                                                 Display::server->Environment(), &error);
  ASSERT_NE(keys, nullptr) << error;
  const BOOL chosen = ws->TrackPopupMenu(menu, TPM_RETURNCMD, 110, 110, 0, h, nullptr);
  EXPECT_EQ(chosen, static_cast<BOOL>(SC_MOVE));
}

TEST_F(GtkWindows, CallsFromOtherThreadsRunOnTheGtkThreadUntilItsLoopEnds) {
  // Another thread becomes the GTK thread; this one has no windows left.
  DragWindow d;
  d.extra = [&](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_USER) {
      ws->PostQuitMessage(3);
      return 0;
    }
    return std::nullopt;
  };
  std::promise<HWND> made;
  std::atomic<int> loopResult{-1};
  std::thread gtkThread([&] {
    HWND h = ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_POPUP, 30, 30, 120, 90, nullptr, nullptr, nullptr, &d);
    made.set_value(h);
    loopResult = ws->RunMessageLoop();
    if (h) ws->DestroyWindow(h);
  });
  HWND h = made.get_future().get();
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(ws->ShowWindow(h, SW_SHOW));
  EXPECT_TRUE(ws->SetWindowPos(h, nullptr, 60, 70, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  XQuery q(*Display::server);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto g = q.GeometryOf(plat::GetXWindowId(h));
  while (!(g && g->x == 60 && g->y == 70 && q.Viewable(plat::GetXWindowId(h))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    g = q.GeometryOf(plat::GetXWindowId(h));
  }
  EXPECT_TRUE(g && g->x == 60 && g->y == 70);
  // While that thread owns windows, this one cannot make GTK windows.
  DragWindow other;
  EXPECT_EQ(ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, &other),
            nullptr);
  EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);

  ws->SendMessageW(h, WM_USER, 0, 0);
  gtkThread.join();
  EXPECT_EQ(loopResult.load(), 3);
  EXPECT_FALSE(ws->ShowWindow(h, SW_HIDE));
  EXPECT_NE(plat::GetLastError(), ERROR_SUCCESS);
}

TEST_F(GtkWindows, ContentPackedIntoAChildWindowFillsItsRectangle) {
  DragWindow d, c;
  HWND top = Make(d, 0, 0, 400, 300);
  HWND child = ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_CHILD | WS_VISIBLE, 10, 20, 200, 100, top, nullptr,
                                   nullptr, &c);
  ASSERT_NE(child, nullptr);
  made.push_back(child);
  GtkWidget* box = plat::GetGtkContainer(child);
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(GTK_IS_BOX(box));
  ASSERT_TRUE(GTK_IS_FIXED(plat::GetGtkContainer(top)));
  GtkWidget* content = gtk_drawing_area_new();
  gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
  gtk_widget_show(content);
  ws->ShowWindow(top, SW_SHOW);
  auto allocationIs = [&](int ax, int ay, int aw, int ah) {
    GtkAllocation a;
    gtk_widget_get_allocation(content, &a);
    return a.x == ax && a.y == ay && a.width == aw && a.height == ah;
  };
  EXPECT_TRUE(PumpUntil([&] { return allocationIs(10, 20, 200, 100); }));
  // Resizing the child (as a container does on WM_SIZE) resizes the content.
  HDWP dwp = ws->BeginDeferWindowPos(1);
  dwp = ws->DeferWindowPos(dwp, child, nullptr, 0, 0, 400, 300, SWP_NOZORDER | SWP_NOOWNERZORDER);
  ASSERT_TRUE(ws->EndDeferWindowPos(dwp));
  EXPECT_TRUE(PumpUntil([&] { return allocationIs(0, 0, 400, 300); }));
  // Another thread does not get the widget.
  std::thread([&] { EXPECT_EQ(plat::GetGtkContainer(child), nullptr); }).join();
}

// What the thread's mouse hook saw.
struct SeenByHook {
  UINT msg;
  POINT pt;
  HWND hwnd;
};
std::vector<SeenByHook> g_seen;
bool g_discard = false;

LRESULT RecordingMouseHook(int code, WPARAM wParam, LPARAM lParam) {
  const auto* info = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lParam);
  if (code == HC_ACTION) g_seen.push_back(SeenByHook{static_cast<UINT>(wParam), info->pt, info->hwnd});
  if (g_discard && wParam != WM_MOUSEMOVE) return 1;
  return Display::ws->CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(GtkWindows, MouseInputOverAForeignWidgetInAChildPassesTheThreadsHookFirst) {
  int topPresses = 0;
  DragWindow d, c;
  d.extra = [&](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_LBUTTONDOWN) ++topPresses;
    return std::nullopt;
  };
  HWND top = Make(d, 100, 100, 400, 300);
  HWND child = ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_CHILD | WS_VISIBLE, 10, 20, 200, 100, top, nullptr,
                                   nullptr, &c);
  ASSERT_NE(child, nullptr);
  made.push_back(child);
  // A widget of someone else's making with its own GDK window, as a web view is.
  GtkWidget* foreign = gtk_event_box_new();
  gtk_widget_add_events(foreign, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  int widgetPresses = 0;
  g_signal_connect(foreign, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer n) {
                     if (e->type == GDK_BUTTON_PRESS) ++*static_cast<int*>(n);
                     return TRUE;
                   }),
                   &widgetPresses);
  gtk_box_pack_start(GTK_BOX(plat::GetGtkContainer(child)), foreign, TRUE, TRUE, 0);
  gtk_widget_show(foreign);
  ws->ShowWindow(top, SW_SHOW);
  ASSERT_TRUE(PumpUntil([&] {
    GtkAllocation a;
    gtk_widget_get_allocation(foreign, &a);
    return x->Viewable(plat::GetXWindowId(top)) && GeometryIs(top, 100, 100, 400, 300) && a.width == 200 &&
           gtk_widget_get_mapped(foreign);
  }));

  g_seen.clear();
  g_discard = false;
  HHOOK hook = ws->SetWindowsHookExW(WH_MOUSE, RecordingMouseHook, nullptr, plat::WindowSystem::GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  auto seen = [](UINT msg) {
    return std::count_if(g_seen.begin(), g_seen.end(), [&](const SeenByHook& s) { return s.msg == msg; });
  };
  // The child lies at 110,120 on the screen.
  ASSERT_EQ(Xdotool({"mousemove", "--sync", "150", "160"}), 0);
  ASSERT_TRUE(PumpUntil([&] {
    return !g_seen.empty() && g_seen.back().msg == WM_MOUSEMOVE && g_seen.back().pt == POINT{150, 160};
  }));
  EXPECT_EQ(g_seen.back().hwnd, child);
  ASSERT_EQ(Xdotool({"click", "1"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return seen(WM_LBUTTONUP) == 1 && widgetPresses == 1; }));
  for (const auto& s : g_seen) {
    if (s.msg == WM_MOUSEMOVE) continue;
    EXPECT_EQ(s.pt, (POINT{150, 160}));
    EXPECT_EQ(s.hwnd, child);
  }
  EXPECT_EQ(seen(WM_LBUTTONDOWN), 1);

  // A hook that answers 1 keeps the click from the widget.
  g_discard = true;
  ASSERT_EQ(Xdotool({"click", "1"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return seen(WM_LBUTTONUP) == 2; }));
  PumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(seen(WM_LBUTTONDOWN), 2);
  EXPECT_EQ(widgetPresses, 1);
  g_discard = false;

  // A press on the window itself passes the hook once, and then reaches its procedure.
  ASSERT_EQ(Xdotool({"mousemove", "--sync", "450", "350", "click", "1"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return topPresses == 1 && seen(WM_LBUTTONUP) == 3; }));
  EXPECT_EQ(seen(WM_LBUTTONDOWN), 3);
  EXPECT_EQ(g_seen.back().hwnd, top);
  EXPECT_EQ(g_seen.back().pt, (POINT{450, 350}));

  ASSERT_TRUE(ws->UnhookWindowsHookEx(hook));
  const auto before = g_seen.size();
  ASSERT_EQ(Xdotool({"mousemove", "--sync", "160", "170", "click", "1"}), 0);
  EXPECT_TRUE(PumpUntil([&] { return widgetPresses == 2; }));
  EXPECT_EQ(g_seen.size(), before);
}

}  // namespace
}  // namespace gtkwindows
