// The GTK back-end's events: pointer input and the mouse hooks, configure events and how a window manager's
// answers are taken, window state, focus, the close button and the screen's signals. GTK thread.
#include "GtkBackend.h"

#include <algorithm>

namespace plat {

using namespace gtk;

void GtkWindowSystem::OnGdkEvent(GdkEvent* event, gpointer data) {
  if (static_cast<GtkWindowSystem*>(data)->HookDiscards(event)) return;
  gtk_main_do_event(event);
}

bool GtkWindowSystem::HookDiscards(GdkEvent* e) {
  UINT msg = 0;
  guint button = 0;
  switch (e->type) {
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: {
      button = e->button.button;
      const bool press = e->type == GDK_BUTTON_PRESS;
      if (button == 1) msg = press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
      else if (button == 2) msg = press ? WM_MBUTTONDOWN : WM_MBUTTONUP;
      else if (button == 3) msg = press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
      else return false;
      break;
    }
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      // GTK's extra event after a second or third press: it goes with that press.
      return discardedPress_ != 0 && discardedPress_ == e->button.button;
    case GDK_MOTION_NOTIFY:
      msg = WM_MOUSEMOVE;
      break;
    default:
      return false;
  }
  // The innermost window of the layer that holds the widget of the event's GDK window.
  gpointer user = nullptr;
  if (e->any.window) gdk_window_get_user_data(e->any.window, &user);
  HWND hwnd = nullptr;
  for (GtkWidget* widget = user && GTK_IS_WIDGET(user) ? GTK_WIDGET(user) : nullptr; widget && !hwnd;
       widget = gtk_widget_get_parent(widget)) {
    hwnd = FromData(g_object_get_data(G_OBJECT(widget), kHwndKey));
  }
  if (!hwnd) return false;
  auto w = Find(hwnd);
  if (!w || w->owner->thread != std::this_thread::get_id()) return false;
  double xRoot = 0, yRoot = 0;
  gdk_event_get_root_coords(e, &xRoot, &yRoot);
  const MOUSEHOOKSTRUCT info{POINT{static_cast<LONG>(xRoot), static_cast<LONG>(yRoot)}, hwnd, HTCLIENT, 0};
  const bool discard = MouseHooksDiscard(msg, info);
  if (e->type == GDK_BUTTON_PRESS) discardedPress_ = discard ? button : 0;
  return discard;
}

gboolean GtkWindowSystem::OnButton(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* s = Instance();
  if (!s || (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE)) return FALSE;
  const HWND hwnd = FromData(data);
  UINT msg = 0;
  const bool press = e->type == GDK_BUTTON_PRESS;
  if (e->button == 1) msg = press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
  else if (e->button == 3) msg = press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
  else return FALSE;
  const WPARAM button = e->button == 1 ? MK_LBUTTON : MK_RBUTTON;
  const WPARAM held = HeldButtons(e->state);
  s->SendMouse(hwnd, msg, press ? held | button : held & ~button, e->x_root, e->y_root);
  return TRUE;
}

gboolean GtkWindowSystem::OnMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  auto* s = Instance();
  if (!s) return FALSE;
  s->SendMouse(FromData(data), WM_MOUSEMOVE, HeldButtons(e->state), e->x_root, e->y_root);
  return TRUE;
}

void GtkWindowSystem::SendMouse(HWND hwnd, UINT msg, WPARAM keys, gdouble xRoot, gdouble yRoot) {
  // Client coordinates from the root position and the recorded origin, so that a window being dragged
  // sees one consistent frame even while X still reports the old position.
  POINT p{static_cast<LONG>(xRoot), static_cast<LONG>(yRoot)};
  ScreenToClient(hwnd, &p);
  SendMessageW(hwnd, msg, keys, MAKELPARAM(p.x, p.y));
}

gboolean GtkWindowSystem::OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  if (auto* s = Instance()) s->Observe(FromData(data), RECT{e->x, e->y, e->x + e->width, e->y + e->height});
  return FALSE;
}

gboolean GtkWindowSystem::OnMap(GtkWidget*, GdkEvent*, gpointer data) {
  // Mapped by the window manager once it placed its frame: where the window is now is final, and no configure
  // event may follow to say so.
  auto* s = Instance();
  if (!s) return FALSE;
  const HWND hwnd = FromData(data);
  RECT now;
  if (s->ScreenRect(s->XidOf(hwnd), &now)) s->Observe(hwnd, now);
  return FALSE;
}

void GtkWindowSystem::Observe(HWND hwnd, const RECT& now) {
  auto w = Find(hwnd);
  if (!w || !w->native) return;
  Native* n = NativeOf(*w);
  n->seen = now;
  n->haveSeen = true;
  // Our own requests come back as configure events, sometimes in steps (a move, then a resize): those
  // change nothing.
  auto it = std::find_if(n->requested.begin(), n->requested.end(), [&](const auto& r) { return r.first == now; });
  if (it != n->requested.end()) {
    n->requested.erase(n->requested.begin(), it + 1);
    if (n->requested.empty()) return;
  }
  if (!n->requested.empty()) {
    // A window manager may answer a request with another rectangle, or answer only the last of several:
    // once the requests have had time, what the screen shows then is what the window is.
    if (!n->settle) n->settle = g_timeout_add(static_cast<guint>(kSettle.count()), Settle, ToData(hwnd));
    return;
  }
  // Not asked for: moved or sized by someone else, or a position GDK read while a window manager was still
  // putting the window into its frame. The screen says which.
  RECT shown = now;
  ScreenRect(n->xid, &shown);
  Adopt(hwnd, shown);
}

gboolean GtkWindowSystem::Settle(gpointer data) {
  auto* s = Instance();
  if (!s) return G_SOURCE_REMOVE;
  const HWND hwnd = FromData(data);
  auto w = s->Find(hwnd);
  if (!w || !w->native) return G_SOURCE_REMOVE;
  Native* n = NativeOf(*w);
  const auto cutoff = std::chrono::steady_clock::now() - kSettle;
  while (!n->requested.empty() && n->requested.front().second < cutoff) n->requested.pop_front();
  if (!n->requested.empty()) return G_SOURCE_CONTINUE;
  n->settle = 0;
  RECT shown = n->seen;
  if (s->ScreenRect(n->xid, &shown) || n->haveSeen) s->Adopt(hwnd, shown);
  return G_SOURCE_REMOVE;
}

void GtkWindowSystem::Adopt(HWND hwnd, const RECT& now) {
  auto w = Find(hwnd);
  if (!w) return;
  RECT recorded;
  {
    MutexLock lock(mutex_);
    recorded = w->rect;
  }
  const bool zeroSized = recorded.right - recorded.left == 0 || recorded.bottom - recorded.top == 0;
  if (recorded == now || (zeroSized && now.right - now.left == 1 && now.bottom - now.top == 1 &&
                          now.left == recorded.left && now.top == recorded.top)) {
    return;
  }
  // Moved or sized by someone else (a window manager): record what the screen shows.
  ScreenMovedOrSized(hwnd, now);
}

gboolean GtkWindowSystem::OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* s = Instance();
  if (!s || !s->WindowManagerPresent()) return FALSE;
  s->ScreenMinMax(FromData(data), e->new_window_state & GDK_WINDOW_STATE_ICONIFIED,
                  e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED);
  return FALSE;
}

gboolean GtkWindowSystem::OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
  if (auto* s = Instance()) s->ScreenFocus(FromData(data), true);
  return FALSE;
}

gboolean GtkWindowSystem::OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
  if (auto* s = Instance()) s->ScreenFocus(FromData(data), false);
  return FALSE;
}

gboolean GtkWindowSystem::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // The window manager's close button: the window procedure decides, as with the system menu's Close.
  if (auto* s = Instance()) s->SendMessageW(FromData(data), WM_SYSCOMMAND, SC_CLOSE, 0);
  return TRUE;
}

void GtkWindowSystem::OnScreenSize(GdkScreen*, gpointer data) {
  auto* s = static_cast<GtkWindowSystem*>(data);
  int w = 0, h = 0;
  s->ScreenSize(&w, &h);
  s->Broadcast(WM_DISPLAYCHANGE, 24, MAKELPARAM(w, h));
}

void GtkWindowSystem::OnMonitors(GdkScreen*, gpointer data) {
  static_cast<GtkWindowSystem*>(data)->Broadcast(WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
}

void GtkWindowSystem::OnComposited(GdkScreen*, gpointer data) {
  auto* s = static_cast<GtkWindowSystem*>(data);
  // Updated before the broadcast, so that the windows it reaches read the new state.
  s->composited_ = s->QueryComposited();
  s->Broadcast(WM_DWMCOMPOSITIONCHANGED, 0, 0);
}

void GtkWindowSystem::OnTheme(GObject*, GParamSpec*, gpointer data) {
  auto* s = static_cast<GtkWindowSystem*>(data);
  const bool before = s->themeHighContrast_.load();
  s->UpdateHighContrastFromTheme();
  if (before != s->themeHighContrast_.load()) s->Broadcast(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
}

void GtkWindowSystem::UpdateHighContrastFromTheme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const std::string theme = name ? ToLowerAZ(std::string_view(name)) : std::string();
  g_free(name);
  themeHighContrast_ = theme.find("highcontrast") != std::string::npos;
}

}  // namespace plat
