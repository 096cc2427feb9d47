// What the GTK back-end's display tests share: one private Xvfb (144 DPI) for the process, exported to it, with
// openbox managing it for the "wm:" registrations (LUMERIS_TEST_WM); a frameless window procedure that drags
// its window by a region at its top-left, as the container does; a fixture with X read-back and xdotool.
#pragma once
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

namespace gtkwindows {

using namespace std::chrono_literals;
using plat::testing::XQuery;

inline constexpr int kDpi = 144;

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
// One environment for the program, however many of its files include this.
inline const auto* const g_display = ::testing::AddGlobalTestEnvironment(new Display);

// A frameless window whose procedure drags it by a region at its top-left, as the container does.
struct DragWindow {
  int regionWidth = 50, regionHeight = 30;
  bool dragging = false;
  POINT anchor{};
  std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> extra;
};

inline LRESULT DragProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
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

}  // namespace gtkwindows
