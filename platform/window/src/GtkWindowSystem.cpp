// The GTK 3 on X11 back-end: GtkWindow top-levels with a GtkFixed for content, GtkBox children, GTK's main
// context as the message loop, and an XCB connection of its own for reading the screen from any thread. This
// file: the process's instance, set-up, the owner thread, the window manager check and the loop.
#include "GtkBackend.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace plat {

using namespace gtk;

namespace {
Mutex g_instanceMutex;
std::shared_ptr<GtkWindowSystem>* g_instance GUARDED_BY(g_instanceMutex) = nullptr;  // kept for the process's life
}  // namespace

std::shared_ptr<WindowSystem> GetGtkWindowSystem(std::string* error) {
  MutexLock lock(g_instanceMutex);
  if (g_instance) return *g_instance;
  auto system = std::make_shared<GtkWindowSystem>();
  if (!system->Init(error)) return nullptr;
  g_instance = new std::shared_ptr<GtkWindowSystem>(system);
  return system;
}

GtkWindowSystem* gtk::Instance() {
  MutexLock lock(g_instanceMutex);
  return g_instance ? g_instance->get() : nullptr;
}

GtkWidget* GetGtkContainer(HWND hwnd) {
  auto* s = gtk::Instance();
  return s ? s->Container(hwnd) : nullptr;
}

std::uint32_t GetXWindowId(HWND hwnd) {
  auto* s = gtk::Instance();
  return s ? s->XidOf(hwnd) : 0;
}

bool HasWindowManager() {
  auto* s = gtk::Instance();
  return s && s->WindowManagerPresent();
}

// ---------------------------------------------------------------- set-up

bool GtkWindowSystem::Init(std::string* error) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "cannot open the X display";
    return false;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) {
    if (error) *error = "the default display is not an X11 display";
    return false;
  }
  // One GDK unit is one X pixel: sizes and DPI are the screen's own.
  gdk_x11_display_set_window_scale(display, 1);
  conn_ = xcb_connect(nullptr, &screenNumber_);
  if (xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    conn_ = nullptr;
    if (error) *error = "cannot open a second connection to the X display";
    return false;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screenNumber_; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
  // The root's property changes and size changes come to this connection too: they end a kept work area.
  const std::uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &rootEvents);
  xcb_flush(conn_);
  GdkScreen* screen = gdk_screen_get_default();
  g_signal_connect(screen, "size-changed", G_CALLBACK(OnScreenSize), this);
  g_signal_connect(screen, "monitors-changed", G_CALLBACK(OnMonitors), this);
  composited_ = QueryComposited();
  g_signal_connect(screen, "composited-changed", G_CALLBACK(OnComposited), this);
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(OnTheme), this);
  UpdateHighContrastFromTheme();
  // Every event passes here before GTK hands it to a widget: the mouse hooks see pointer input of all
  // widgets in the layer's windows, a web view's too.
  gdk_event_handler_set(OnGdkEvent, this, nullptr);
  return true;
}

bool GtkWindowSystem::IsGtkThread() {
  MutexLock lock(ownerMutex_);
  return hasOwner_ && owner_ == std::this_thread::get_id();
}

bool GtkWindowSystem::AcceptOwnerThread() {
  const auto me = std::this_thread::get_id();
  std::thread::id previous;
  {
    MutexLock lock(ownerMutex_);
    if (!hasOwner_ || owner_ == me) {
      owner_ = me;
      hasOwner_ = true;
      return true;
    }
    previous = owner_;
  }
  if (ThreadBusy(previous)) return false;
  MutexLock lock(ownerMutex_);
  owner_ = me;
  return true;
}

GtkWidget* GtkWindowSystem::Container(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w || w->foreign || !w->native || w->owner->thread != std::this_thread::get_id()) return nullptr;
  Native* n = NativeOf(*w);
  return n->box ? n->box : n->fixed;
}

std::uint32_t GtkWindowSystem::XidOf(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w || w->foreign || !w->native) return 0;
  MutexLock lock(xMutex_);
  return NativeOf(*w)->xid;
}

xcb_atom_t GtkWindowSystem::AtomLocked(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  auto reply = xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  atoms_[name] = atom;
  return atom;
}

bool GtkWindowSystem::WindowManagerPresent() {
  MutexLock lock(xMutex_);
  if (!conn_) return false;
  const xcb_atom_t check = AtomLocked("_NET_SUPPORTING_WM_CHECK");
  auto get = [&](xcb_window_t w) -> xcb_window_t {
    auto p = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t out = 0;
    if (p && p->format == 32 && xcb_get_property_value_length(p) >= 4) {
      out = *static_cast<const xcb_window_t*>(xcb_get_property_value(p));
    }
    std::free(p);
    return out;
  };
  const xcb_window_t w = get(root_);
  return w != 0 && get(w) == w;
}

// ---------------------------------------------------------------- the loop

void GtkWindowSystem::WakeOwner(ThreadQueue&) {
  // The idle source also serves calls while GTK runs a nested loop of its own (a menu, a dialog).
  if (!idlePending_.exchange(true)) g_idle_add(DrainIdle, this);
  g_main_context_wakeup(nullptr);
}

gboolean GtkWindowSystem::DrainIdle(gpointer data) {
  auto* s = static_cast<GtkWindowSystem*>(data);
  s->idlePending_ = false;
  if (auto q = s->CurrentQueue(false)) s->ServeQueue(*q, true, false, nullptr);
  return G_SOURCE_REMOVE;
}

void GtkWindowSystem::BlockForWork(ThreadQueue&) { g_main_context_iteration(nullptr, TRUE); }

bool GtkWindowSystem::DriveNative() {
  bool any = false;
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) any = true;
  // Requests GTK queued on its connection reach the server now, not at its next own flush.
  gdk_display_flush(gdk_display_get_default());
  return any;
}

}  // namespace plat
