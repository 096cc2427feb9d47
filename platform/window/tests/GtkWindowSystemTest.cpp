// The GTK back-end on a private Xvfb (144 DPI): geometry, mapping, stacking and titles read back from the X
// server, input through xdotool, minimise/maximise without and with a window manager, other clients'
// windows in the z-order, calls from other threads, and content put into a child window's container. The
// "wm:" registrations run every case with openbox managing the server (LUMERIS_TEST_WM).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/LastError.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/testing/XServer.h"

namespace {

using namespace std::chrono_literals;
using plat::testing::XQuery;

constexpr int kDpi = 144;

class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    plat::testing::XvfbOptions options;
    options.dpi = kDpi;
    server = plat::testing::XvfbServer::Start(options, &error);
    ASSERT_NE(server, nullptr) << error;
    server->ExportToProcess();
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus for test windows
    ws = plat::GetGtkWindowSystem(&error);
    ASSERT_NE(ws, nullptr) << error;
  }
  // The server stays up until the process ends: GTK keeps its connection open.
  static inline std::unique_ptr<plat::testing::XvfbServer> server;
  static inline std::shared_ptr<plat::WindowSystem> ws;
};
const auto* const g_display = ::testing::AddGlobalTestEnvironment(new Display);

// A frameless window whose procedure drags it by a region at its top-left, as the container does.
struct DragWindow {
  int regionWidth = 50, regionHeight = 30;
  bool dragging = false;
  POINT anchor{};
  std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> extra;
};

LRESULT DragProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto& ws = *Display::ws;
  auto* d = reinterpret_cast<DragWindow*>(ws.GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    d = static_cast<DragWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    ws.SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(d));
  }
  if (d && d->extra) {
    if (auto r = d->extra(hwnd, msg, wParam, lParam)) return *r;
  }
  if (d) {
    const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
    if (msg == WM_LBUTTONDOWN && !d->dragging && x <= d->regionWidth && y <= d->regionHeight) {
      d->dragging = true;
      d->anchor = POINT{x, y};
    } else if (msg == WM_MOUSEMOVE && d->dragging) {
      POINT p{x, y};
      ws.ClientToScreen(hwnd, &p);
      ws.SetWindowPos(hwnd, nullptr, p.x - d->anchor.x, p.y - d->anchor.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    } else if (msg == WM_LBUTTONUP) {
      d->dragging = false;
    }
  }
  return ws.DefWindowProcW(hwnd, msg, wParam, lParam);
}

class GtkWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Display::ws, nullptr);
    ws = Display::ws;
    static ATOM registered = [&] {
      WNDCLASSEXW wc{};
      wc.lpfnWndProc = DragProc;
      wc.lpszClassName = L"DisplayTestWindow";
      return ws->RegisterClassExW(&wc);
    }();
    atom = registered;
    ASSERT_NE(atom, 0);
    x = std::make_unique<XQuery>(*Display::server);
    ASSERT_TRUE(x->ok());
  }
  void TearDown() override {
    // Their DragWindow objects were locals of the test body.
    for (HWND h : made) {
      if (ws->IsWindow(h)) ws->SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    }
    for (HWND h : made) {
      if (ws->IsWindow(h)) ws->DestroyWindow(h);
    }
    ws->PumpMessages();
  }
  HWND Make(DragWindow& d, int left, int top, int width, int height, DWORD style = WS_POPUP) {
    HWND h = ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", style, left, top, width, height, nullptr, nullptr,
                                 nullptr, &d);
    if (h) made.push_back(h);
    return h;
  }
  // Pumps the GTK thread's messages until the condition holds.
  bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      ws->PumpMessages();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  bool GeometryIs(HWND h, int left, int top, int width, int height) {
    auto g = x->GeometryOf(plat::GetXWindowId(h));
    return g && g->x == left && g->y == top && g->width == width && g->height == height;
  }
  // The X window, the rectangle the layer reports and the content child all show this rectangle.
  bool AllAgree(HWND h, HWND child, const RECT& r) {
    RECT rc{}, cc{};
    return GeometryIs(h, r.left, r.top, r.right - r.left, r.bottom - r.top) && ws->GetWindowRect(h, &rc) && rc == r &&
           (!child || (ws->GetWindowRect(child, &cc) && cc == r));
  }
  // A top-level window with a child that fills it, kept at the client size on WM_SIZE, as a browser is.
  HWND MakeWithContent(DragWindow& d, DragWindow& c, int left, int top, int width, int height, HWND* child) {
    d.extra = [this, child](HWND, UINT msg, WPARAM type, LPARAM lParam) -> std::optional<LRESULT> {
      if (msg == WM_SIZE && type != SIZE_MINIMIZED && *child) {
        ws->SetWindowPos(*child, nullptr, 0, 0, LOWORD(lParam), HIWORD(lParam), SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return std::nullopt;
    };
    HWND h = Make(d, left, top, width, height);
    if (!h) return nullptr;
    *child = ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height, h, nullptr,
                                 nullptr, &c);
    if (*child) made.push_back(*child);
    GtkWidget* content = *child ? plat::GetGtkContainer(*child) : nullptr;
    if (content) {
      GtkWidget* area = gtk_drawing_area_new();
      gtk_box_pack_start(GTK_BOX(content), area, TRUE, TRUE, 0);
      gtk_widget_show(area);
    }
    return *child ? h : nullptr;
  }
  static bool Managed() { return Display::server->managed(); }
  // The top visible window of the z-order on the screen (a window manager keeps hidden windows of its own
  // above all; the toolkit keeps a tiny one off the screen).
  HWND TopVisible() {
    for (HWND w = ws->GetTopWindow(nullptr); w; w = ws->GetWindow(w, GW_HWNDNEXT)) {
      RECT rc{};
      if (ws->IsWindowVisible(w) && ws->GetWindowRect(w, &rc) && rc.right > 0 && rc.bottom > 0) return w;
    }
    return nullptr;
  }
  int Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return plat::testing::RunProgram(args, Display::server->Environment());
  }

  std::shared_ptr<plat::WindowSystem> ws;
  ATOM atom = 0;
  std::unique_ptr<XQuery> x;
  std::vector<HWND> made;
};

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
  for (const RECT& r : {RECT{0, 0, 400, 300}, RECT{10, 20, 310, 220}, RECT{500, 400, 760, 580}}) {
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
  // Gone from the walk; ours is the top visible window again.
  for (HWND w = ws->GetTopWindow(nullptr); w; w = ws->GetWindow(w, GW_HWNDNEXT)) EXPECT_NE(w, top);
  EXPECT_EQ(TopVisible(), h);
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

TEST_F(GtkWindows, ScreenFactsComeFromTheXScreen) {
  HDC dc = ws->GetDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(ws->GetDeviceCaps(dc, LOGPIXELSX), kDpi);
  EXPECT_EQ(ws->GetDeviceCaps(dc, HORZRES), 1280);
  EXPECT_EQ(ws->GetSystemMetrics(SM_CYSCREEN), 1024);
  RECT work;
  ASSERT_TRUE(ws->SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(work, (RECT{0, 0, 1280, 1024}));  // no panels without a window manager
  BOOL composition = TRUE;
  ASSERT_EQ(ws->DwmIsCompositionEnabled(&composition), S_OK);
  EXPECT_FALSE(composition);
  HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
  ASSERT_TRUE(ws->SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0));
  EXPECT_EQ(hc.dwFlags & HCF_HIGHCONTRASTON, 0u);
}

// A compositing manager taking or leaving the screen is broadcast, and windows reading the state then see it.
TEST_F(GtkWindows, CompositionFollowsTheCompositingManagerSelection) {
  std::vector<BOOL> seen;  // the state each window read when the change reached it
  DragWindow d;
  d.extra = [&](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_DWMCOMPOSITIONCHANGED) {
      BOOL on = FALSE;
      EXPECT_EQ(ws->DwmIsCompositionEnabled(&on), S_OK);
      seen.push_back(on);
    }
    return std::nullopt;
  };
  Make(d, 0, 0, 20, 20);
  auto enabled = [&] {
    BOOL on = FALSE;
    EXPECT_EQ(ws->DwmIsCompositionEnabled(&on), S_OK);
    return on == TRUE;
  };
  EXPECT_FALSE(enabled());
  const std::uint32_t manager = x->CreateWindow(0, 0, 1, 1);
  ASSERT_NE(manager, 0u);
  x->OwnSelection(manager, "_NET_WM_CM_S0");
  EXPECT_TRUE(PumpUntil([&] { return seen.size() == 1; }));
  EXPECT_TRUE(enabled());
  x->DestroyWindow(manager);
  EXPECT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
  EXPECT_FALSE(enabled());
  EXPECT_EQ(seen, (std::vector<BOOL>{TRUE, FALSE}));
}

TEST_F(GtkWindows, AHighContrastThemeIsHighContrastAndItsChangeIsBroadcast) {
  int changes = 0;
  DragWindow d;
  d.extra = [&](HWND, UINT msg, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_SETTINGCHANGE && wParam == SPI_SETHIGHCONTRAST) ++changes;
    return std::nullopt;
  };
  Make(d, 0, 0, 20, 20);
  auto query = [&] {
    HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
    EXPECT_TRUE(ws->SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0));
    return (hc.dwFlags & HCF_HIGHCONTRASTON) != 0;
  };
  GtkSettings* settings = gtk_settings_get_default();
  gchar* before = nullptr;
  g_object_get(settings, "gtk-theme-name", &before, nullptr);
  g_object_set(settings, "gtk-theme-name", "HighContrast", nullptr);
  EXPECT_TRUE(query());
  EXPECT_EQ(changes, 1);
  g_object_set(settings, "gtk-theme-name", "HighContrastInverse", nullptr);  // still high contrast
  EXPECT_EQ(changes, 1);
  // The layer's own setting overrides the theme.
  ws->SetHighContrast(false);
  EXPECT_FALSE(query());
  EXPECT_EQ(changes, 2);
  ws->SetHighContrast(std::nullopt);
  g_object_set(settings, "gtk-theme-name", before, nullptr);
  g_free(before);
  EXPECT_FALSE(query());
}

TEST_F(GtkWindows, AFramelessWindowIsDraggedByItsRegion) {
  DragWindow d;
  HWND h = Make(d, 200, 200, 300, 200);
  ws->ShowWindow(h, SW_SHOW);
  ASSERT_TRUE(PumpUntil([&] { return GeometryIs(h, 200, 200, 300, 200) && x->Viewable(plat::GetXWindowId(h)); }));
  ASSERT_EQ(Xdotool({"mousemove", "--sync", "210", "210", "mousedown", "1", "mousemove", "--sync", "310", "260",
                     "mouseup", "1"}),
            0);
  EXPECT_TRUE(PumpUntil([&] { return GeometryIs(h, 300, 250, 300, 200); }));
  EXPECT_TRUE(PumpUntil([&] { return !d.dragging; }));
  RECT rc;
  ws->GetWindowRect(h, &rc);
  EXPECT_EQ(rc, (RECT{300, 250, 600, 450}));

  // A press outside the region does not move it.
  ASSERT_EQ(Xdotool({"mousemove", "--sync", "400", "400", "mousedown", "1", "mousemove", "--sync", "450", "420",
                     "mouseup", "1"}),
            0);
  PumpUntil([] { return false; }, 300ms);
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
