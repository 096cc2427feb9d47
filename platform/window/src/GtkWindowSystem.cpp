// The GTK 3 on X11 back-end: GtkWindow top-levels with a GtkFixed for content, GtkBox children, GTK's main
// context as the message loop, and an XCB connection of its own for reading the screen from any thread.
#include "platform/window/GtkWindowSystem.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "WindowInternals.h"
#include "platform/Text.h"

namespace plat {
namespace {

struct Native {
  GtkWidget* window = nullptr;  // top-level GtkWindow
  GtkWidget* fixed = nullptr;   // content of a top-level
  GtkWidget* box = nullptr;     // a child window
  std::uint32_t xid = 0;
  // Geometry asked of X and when, not yet confirmed by a configure event.
  std::deque<std::pair<RECT, std::chrono::steady_clock::time_point>> requested;
  // What the last configure event showed, and the timer that takes it as the answer to requests that the
  // window manager answered otherwise.
  RECT seen{};
  bool haveSeen = false;
  guint settle = 0;
};

// How long a request may stay unconfirmed before the screen's last answer counts.
constexpr auto kSettle = std::chrono::seconds(1);

// A GtkFixed that asks for no room of its own: its children's rectangles never become the window's minimum
// size, which GTK would hand to the window manager as a limit.
GType LooseFixedType() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(GtkFixedClass);
    info.class_init = [](gpointer klass, gpointer) {
      GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
      widget->get_preferred_width = [](GtkWidget*, gint* minimum, gint* natural) { *minimum = *natural = 1; };
      widget->get_preferred_height = [](GtkWidget*, gint* minimum, gint* natural) { *minimum = *natural = 1; };
    };
    info.instance_size = sizeof(GtkFixed);
    return g_type_register_static(GTK_TYPE_FIXED, "PlatLooseFixed", &info, static_cast<GTypeFlags>(0));
  }();
  return type;
}

Native* NativeOf(WindowSystem::Window& w) { return static_cast<Native*>(w.native.get()); }

gpointer ToData(HWND h) { return reinterpret_cast<gpointer>(h); }
HWND FromData(gpointer p) { return reinterpret_cast<HWND>(p); }

// The widget of each window (top-level GtkWindow, child GtkBox) carries its handle under this key.
constexpr const char kHwndKey[] = "plat-window-hwnd";

std::string Utf8(const std::wstring& s) { return WideToUtf8Lossy(s); }

// The MK_ flags of the mouse buttons held in a GDK modifier state.
WPARAM HeldButtons(guint state) {
  WPARAM keys = 0;
  if (state & GDK_BUTTON1_MASK) keys |= MK_LBUTTON;
  if (state & GDK_BUTTON3_MASK) keys |= MK_RBUTTON;
  return keys;
}

}  // namespace

class GtkWindowSystem : public WindowSystem {
 public:
  GtkWindowSystem() = default;
  ~GtkWindowSystem() override = default;  // the process's one instance is never destroyed

  bool Init(std::string* error);
  GtkWidget* Container(HWND hwnd);
  std::uint32_t XidOf(HWND hwnd);
  bool WindowManagerPresent();

  // GTK signal handlers.
  static gboolean OnButton(GtkWidget*, GdkEventButton* e, gpointer data);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer data);
  // Sends a mouse message at a root position to the window, in its client coordinates.
  void SendMouse(HWND hwnd, UINT msg, WPARAM keys, gdouble xRoot, gdouble yRoot);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer data);
  // Takes the screen's last answer once the window's requests have had their time.
  static gboolean Settle(gpointer data);
  // Records a rectangle the screen shows for the window when it is not the recorded one. GTK thread.
  void Adopt(HWND hwnd, const RECT& now);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data);
  static gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean DrainIdle(gpointer data);
  static void OnScreenSize(GdkScreen*, gpointer data);
  static void OnMonitors(GdkScreen*, gpointer data);
  static void OnComposited(GdkScreen*, gpointer data);
  static void OnTheme(GObject*, GParamSpec*, gpointer data);
  static void OnGdkEvent(GdkEvent* event, gpointer data);

 protected:
  bool AcceptOwnerThread() override;
  bool NativeCreate(Window& w) override;
  void NativeDestroy(Window& w) override;
  void NativeGeometry(Window& w) override;
  void NativeVisibility(Window& w) override;
  bool NativeMinMax(Window& w) override;
  void NativeTitle(Window& w) override;
  void NativeIcons(Window& w) override;
  void NativeStyle(Window& w) override;
  bool NativeRestack(Window& w, HWND after) override;
  void NativeActivate(Window& w) override;
  UINT NativeTrackMenu(Menu& menu, Window& window, int x, int y) override;
  int NativeMessageBox(Window* owner, const std::wstring& text, const std::wstring& caption, UINT type) override;
  bool ScreenZOrder(std::vector<HWND>* topFirst) override;
  bool ScreenForeground(HWND* hwnd) override;
  void RefreshForeign(Window& w) override;
  bool ScreenAvailable() override { return conn_ != nullptr; }
  int ScreenDpi() override;
  void ScreenSize(int* width, int* height) override;
  bool WorkArea(RECT* rect) override;
  bool HighContrastQuery(bool* on) override;
  bool CompositionEnabled() override;
  void WakeOwner(ThreadQueue& q) override;
  void BlockForWork(ThreadQueue& q) override;
  bool DriveNative() override;

 private:
  bool IsGtkThread();
  xcb_atom_t AtomLocked(const char* name) REQUIRES(xMutex_);
  HWND OwnWindowLocked(std::uint32_t xid) REQUIRES(xMutex_);
  void UpdateHighContrastFromTheme();
  // Whether a compositing manager owns the screen's selection, asked of the X server.
  bool QueryComposited();
  // Runs the mouse hooks for a pointer event on a GDK window inside one of the layer's windows (foreign
  // widgets packed into a window included); true when a hook discarded it. GTK thread.
  bool HookDiscards(GdkEvent* event);

  Mutex ownerMutex_;
  std::thread::id owner_ GUARDED_BY(ownerMutex_);
  bool hasOwner_ GUARDED_BY(ownerMutex_) = false;
  std::atomic<bool> idlePending_{false};
  std::atomic<bool> themeHighContrast_{false};
  // The screen's composition state as of the last composited-changed signal (or set-up): the container's
  // window procedure asks for it on every message, so it is not an X round trip each time.
  std::atomic<bool> composited_{false};
  guint discardedPress_ = 0;  // the button whose last press a hook discarded (its double-click goes too)

  Mutex xMutex_;
  xcb_connection_t* conn_ = nullptr;  // set once by Init; requests on it are made under xMutex_
  xcb_window_t root_ = 0;
  int screenNumber_ = 0;
  std::map<std::string, xcb_atom_t> atoms_ GUARDED_BY(xMutex_);
  std::map<std::uint32_t, HWND> xids_ GUARDED_BY(xMutex_);
};

namespace {
std::mutex g_instanceMutex;
std::shared_ptr<GtkWindowSystem>* g_instance = nullptr;  // kept for the life of the process
}  // namespace

std::shared_ptr<WindowSystem> GetGtkWindowSystem(std::string* error) {
  std::lock_guard lock(g_instanceMutex);
  if (g_instance) return *g_instance;
  auto system = std::make_shared<GtkWindowSystem>();
  if (!system->Init(error)) return nullptr;
  g_instance = new std::shared_ptr<GtkWindowSystem>(system);
  return system;
}

static GtkWindowSystem* Instance() {
  std::lock_guard lock(g_instanceMutex);
  return g_instance ? g_instance->get() : nullptr;
}

GtkWidget* GetGtkContainer(HWND hwnd) {
  auto* s = Instance();
  return s ? s->Container(hwnd) : nullptr;
}

std::uint32_t GetXWindowId(HWND hwnd) {
  auto* s = Instance();
  return s ? s->XidOf(hwnd) : 0;
}

bool HasWindowManager() {
  auto* s = Instance();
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

// ---------------------------------------------------------------- windows

bool GtkWindowSystem::NativeCreate(Window& w) {
  auto n = std::make_shared<Native>();
  const int width = std::max<LONG>(1, w.rect.right - w.rect.left);
  const int height = std::max<LONG>(1, w.rect.bottom - w.rect.top);
  if (w.parent) {
    auto parent = Find(w.parent);
    if (!parent || !parent->native) return false;
    Native* pn = NativeOf(*parent);
    GtkWidget* holder = pn->box ? nullptr : pn->fixed;
    if (!holder) {
      // A child of a child: the parent's box gets a fixed to position its own children.
      holder = gtk_fixed_new();
      gtk_box_pack_start(GTK_BOX(pn->box), holder, TRUE, TRUE, 0);
      gtk_widget_show(holder);
      pn->fixed = holder;
    }
    n->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(n->box, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top);
    gtk_fixed_put(GTK_FIXED(holder), n->box, w.rect.left, w.rect.top);
    g_object_set_data(G_OBJECT(n->box), kHwndKey, ToData(w.hwnd));
    w.native = n;
    return true;
  }
  n->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(n->window), FALSE);
  g_object_set_data(G_OBJECT(n->window), kHwndKey, ToData(w.hwnd));
  gtk_window_set_title(GTK_WINDOW(n->window), Utf8(w.title).c_str());
  if (w.exStyle & WS_EX_TOOLWINDOW) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(n->window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(n->window), TRUE);
  }
  n->fixed = GTK_WIDGET(g_object_new(LooseFixedType(), nullptr));
  gtk_container_add(GTK_CONTAINER(n->window), n->fixed);
  // The position is the program's own (USPosition): a window manager keeps it when the window is mapped
  // instead of placing the window itself. Static gravity: positions are the window's own, not of a frame
  // that a window manager puts around it.
  GdkGeometry geometry{};
  gtk_window_set_geometry_hints(GTK_WINDOW(n->window), nullptr, &geometry, GDK_HINT_USER_POS);
  gtk_window_set_gravity(GTK_WINDOW(n->window), GDK_GRAVITY_STATIC);
  gtk_widget_show(n->fixed);
  gtk_widget_add_events(n->window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                       GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(n->window, "button-press-event", G_CALLBACK(OnButton), ToData(w.hwnd));
  g_signal_connect(n->window, "button-release-event", G_CALLBACK(OnButton), ToData(w.hwnd));
  g_signal_connect(n->window, "motion-notify-event", G_CALLBACK(OnMotion), ToData(w.hwnd));
  g_signal_connect(n->window, "configure-event", G_CALLBACK(OnConfigure), ToData(w.hwnd));
  g_signal_connect(n->window, "window-state-event", G_CALLBACK(OnWindowState), ToData(w.hwnd));
  g_signal_connect(n->window, "focus-in-event", G_CALLBACK(OnFocusIn), ToData(w.hwnd));
  g_signal_connect(n->window, "focus-out-event", G_CALLBACK(OnFocusOut), ToData(w.hwnd));
  g_signal_connect(n->window, "delete-event", G_CALLBACK(OnDelete), ToData(w.hwnd));
  n->requested.emplace_back(RECT{w.rect.left, w.rect.top, w.rect.left + width, w.rect.top + height},
                            std::chrono::steady_clock::now());
  gtk_window_move(GTK_WINDOW(n->window), w.rect.left, w.rect.top);
  gtk_window_resize(GTK_WINDOW(n->window), width, height);
  gtk_widget_realize(n->window);
  GdkWindow* gdkWindow = gtk_widget_get_window(n->window);
  if (!gdkWindow) {
    gtk_widget_destroy(n->window);
    return false;
  }
  n->xid = static_cast<std::uint32_t>(GDK_WINDOW_XID(gdkWindow));
  {
    MutexLock lock(xMutex_);
    xids_[n->xid] = w.hwnd;
  }
  w.native = n;
  return true;
}

void GtkWindowSystem::NativeDestroy(Window& w) {
  if (!w.native) return;
  Native* n = NativeOf(w);
  if (n->settle) {
    g_source_remove(n->settle);
    n->settle = 0;
  }
  if (n->window) {
    {
      MutexLock lock(xMutex_);
      xids_.erase(n->xid);
    }
    gtk_widget_destroy(n->window);
    n->window = nullptr;
    n->fixed = nullptr;
  } else if (n->box) {
    gtk_widget_destroy(n->box);
    n->box = nullptr;
    n->fixed = nullptr;
  }
}

void GtkWindowSystem::NativeGeometry(Window& w) {
  if (!w.native) return;
  Native* n = NativeOf(w);
  RECT r;
  {
    MutexLock lock(mutex_);
    r = w.rect;
  }
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (n->box) {
    auto parent = Find(w.parent);
    if (parent && parent->native && NativeOf(*parent)->fixed) {
      gtk_fixed_move(GTK_FIXED(NativeOf(*parent)->fixed), n->box, r.left, r.top);
    }
    gtk_widget_set_size_request(n->box, width, height);
    return;
  }
  if (!n->window) return;
  const RECT asked{r.left, r.top, r.left + std::max(1, width), r.top + std::max(1, height)};
  n->requested.emplace_back(asked, std::chrono::steady_clock::now());
  while (n->requested.size() > 64) n->requested.pop_front();
  gtk_window_move(GTK_WINDOW(n->window), r.left, r.top);
  gtk_window_resize(GTK_WINDOW(n->window), asked.right - asked.left, asked.bottom - asked.top);
}

void GtkWindowSystem::NativeVisibility(Window& w) {
  if (!w.native) return;
  Native* n = NativeOf(w);
  GtkWidget* widget = n->window ? n->window : n->box;
  if (!widget) return;
  bool visible;
  {
    MutexLock lock(mutex_);
    visible = w.style & WS_VISIBLE;
  }
  if (visible && n->window) {
    // GTK forgets a window's position when it is hidden: it is given again for the mapping.
    RECT r;
    {
      MutexLock lock(mutex_);
      r = w.rect;
    }
    const RECT asked{r.left, r.top, r.left + std::max<LONG>(1, r.right - r.left),
                     r.top + std::max<LONG>(1, r.bottom - r.top)};
    n->requested.emplace_back(asked, std::chrono::steady_clock::now());
    gtk_window_move(GTK_WINDOW(n->window), asked.left, asked.top);
    gtk_window_resize(GTK_WINDOW(n->window), asked.right - asked.left, asked.bottom - asked.top);
  }
  if (visible) gtk_widget_show(widget);
  else gtk_widget_hide(widget);
  gdk_display_flush(gdk_display_get_default());
}

bool GtkWindowSystem::NativeMinMax(Window& w) {
  if (!w.native || !NativeOf(w)->window) return false;
  // Without a window manager X has nobody to iconify or maximise a window: the state is only recorded.
  if (!WindowManagerPresent()) return false;
  GtkWindow* window = GTK_WINDOW(NativeOf(w)->window);
  bool minimized, maximized;
  {
    MutexLock lock(mutex_);
    minimized = w.minimized;
    maximized = w.maximized;
  }
  if (maximized) gtk_window_maximize(window);
  else gtk_window_unmaximize(window);
  if (minimized) gtk_window_iconify(window);
  else gtk_window_deiconify(window);
  return true;
}

void GtkWindowSystem::NativeTitle(Window& w) {
  if (!w.native || !NativeOf(w)->window) return;
  std::string title;
  {
    MutexLock lock(mutex_);
    title = Utf8(w.title);
  }
  gtk_window_set_title(GTK_WINDOW(NativeOf(w)->window), title.c_str());
}

void GtkWindowSystem::NativeIcons(Window& w) {
  if (!w.native || !NativeOf(w)->window) return;
  HICON icons[2];
  {
    MutexLock lock(mutex_);
    icons[0] = w.smallIcon;
    icons[1] = w.bigIcon;
  }
  GList* list = nullptr;
  for (HICON icon : icons) {
    IconImage image;
    if (!icon || !IconImageOf(icon, &image) || image.width <= 0 || image.height <= 0 ||
        image.argb.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
      continue;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const std::uint32_t p = image.argb[static_cast<std::size_t>(y * image.width + x)];
        guchar* d = pixels + y * stride + x * 4;
        d[0] = static_cast<guchar>(p >> 16);
        d[1] = static_cast<guchar>(p >> 8);
        d[2] = static_cast<guchar>(p);
        d[3] = static_cast<guchar>(p >> 24);
      }
    }
    list = g_list_append(list, pixbuf);
  }
  gtk_window_set_icon_list(GTK_WINDOW(NativeOf(w)->window), list);
  g_list_free_full(list, g_object_unref);
}

void GtkWindowSystem::NativeStyle(Window& w) {
  if (!w.native || !NativeOf(w)->window) return;
  bool decorated, tool;
  {
    MutexLock lock(mutex_);
    decorated = w.decorated;
    tool = w.exStyle & WS_EX_TOOLWINDOW;
  }
  GtkWindow* window = GTK_WINDOW(NativeOf(w)->window);
  gtk_window_set_decorated(window, decorated);
  gtk_window_set_skip_taskbar_hint(window, tool);
  gtk_window_set_skip_pager_hint(window, tool);
}

bool GtkWindowSystem::NativeRestack(Window& w, HWND after) {
  if (!w.native || !NativeOf(w)->window) return false;
  GdkWindow* gdkWindow = gtk_widget_get_window(NativeOf(w)->window);
  if (!gdkWindow) return false;
  if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
    gdk_window_raise(gdkWindow);
  } else if (after == HWND_BOTTOM) {
    gdk_window_lower(gdkWindow);
  } else {
    auto sibling = Find(after);
    if (!sibling || !sibling->native || !NativeOf(*sibling)->window) return false;
    GdkWindow* below = gtk_widget_get_window(NativeOf(*sibling)->window);
    if (!below) return false;
    gdk_window_restack(gdkWindow, below, FALSE);
  }
  gdk_display_flush(gdk_display_get_default());
  return true;
}

void GtkWindowSystem::NativeActivate(Window& w) {
  if (!w.native || !NativeOf(w)->window) return;
  GtkWidget* window = NativeOf(w)->window;
  if (!gtk_widget_get_mapped(window)) return;
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
}

// A GTK message dialog with an OK button, run modally (a nested main loop on the GTK thread).
int GtkWindowSystem::NativeMessageBox(Window* owner, const std::wstring& text, const std::wstring& caption,
                                      UINT type) {
  GtkWindow* parent = nullptr;
  if (owner && owner->native && NativeOf(*owner)->window) parent = GTK_WINDOW(NativeOf(*owner)->window);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s",
                                             Utf8(text).c_str());
  if (!dialog) return 0;
  gtk_window_set_title(GTK_WINDOW(dialog), Utf8(caption).c_str());
  if (type & MB_TOPMOST) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  if (type & MB_SETFOREGROUND) gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return IDOK;
}

UINT GtkWindowSystem::NativeTrackMenu(Menu& menu, Window& window, int x, int y) {
  if (!window.native || !NativeOf(window)->window || !gtk_widget_get_mapped(NativeOf(window)->window)) return 0;
  struct Choice {
    UINT id = 0;
    GMainLoop* loop = nullptr;
  } choice;
  choice.loop = g_main_loop_new(nullptr, FALSE);
  GtkWidget* popup = gtk_menu_new();
  g_object_ref_sink(popup);
  std::vector<std::pair<GtkWidget*, UINT>> items;
  {
    MutexLock lock(mutex_);
    for (auto& item : menu.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(Utf8(item.text).c_str());
      gtk_widget_set_sensitive(mi, !item.grayed);
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), mi);
      items.emplace_back(mi, item.id);
    }
  }
  for (auto& [mi, id] : items) {
    g_object_set_data(G_OBJECT(mi), "command", GUINT_TO_POINTER(id));
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       static_cast<Choice*>(data)->id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "command"));
                     }),
                     &choice);
  }
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     g_main_loop_quit(static_cast<Choice*>(data)->loop);
                   }),
                   &choice);
  gtk_widget_show_all(popup);
  RECT r;
  {
    MutexLock lock(mutex_);
    r = window.rect;
  }
  GdkRectangle at{x - r.left, y - r.top, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(popup), gtk_widget_get_window(NativeOf(window)->window), &at,
                         GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  // A menu that could not take the pointer is not shown and will never be dismissed: no choice then.
  if (gtk_widget_get_visible(popup)) g_main_loop_run(choice.loop);
  gtk_widget_destroy(popup);
  g_object_unref(popup);
  g_main_loop_unref(choice.loop);
  return choice.id;
}

// ---------------------------------------------------------------- events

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
  auto* s = Instance();
  if (!s) return FALSE;
  const HWND hwnd = FromData(data);
  auto w = s->Find(hwnd);
  if (!w || !w->native) return FALSE;
  Native* n = NativeOf(*w);
  const RECT now{e->x, e->y, e->x + e->width, e->y + e->height};
  n->seen = now;
  n->haveSeen = true;
  // Our own requests come back as configure events, sometimes in steps (a move, then a resize): those
  // change nothing.
  auto it = std::find_if(n->requested.begin(), n->requested.end(), [&](const auto& r) { return r.first == now; });
  if (it != n->requested.end()) {
    n->requested.erase(n->requested.begin(), it + 1);
    if (n->requested.empty()) return FALSE;
  }
  if (!n->requested.empty()) {
    // A window manager may answer a request with another rectangle, or answer only the last of several:
    // once the requests have had time, what the screen shows last is what the window is.
    if (!n->settle) {
      n->settle = g_timeout_add(static_cast<guint>(kSettle.count()), Settle, data);
    }
    return FALSE;
  }
  s->Adopt(hwnd, now);
  return FALSE;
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
  if (n->haveSeen) s->Adopt(hwnd, n->seen);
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

// ---------------------------------------------------------------- the screen

HWND GtkWindowSystem::OwnWindowLocked(std::uint32_t xid) {
  auto it = xids_.find(xid);
  return it == xids_.end() ? nullptr : it->second;
}

bool GtkWindowSystem::ScreenZOrder(std::vector<HWND>* topFirst) {
  std::vector<std::pair<std::uint32_t, HWND>> found;  // root children, top first
  {
    MutexLock lock(xMutex_);
    if (!conn_) return false;
    auto tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    for (int i = count - 1; i >= 0; --i) {
      const xcb_window_t c = children[i];
      HWND own = OwnWindowLocked(c);
      if (!own) {
        // A window manager's frame holds the client window one level down.
        auto inner = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, c), nullptr);
        if (inner) {
          const xcb_window_t* grand = xcb_query_tree_children(inner);
          for (int j = 0; j < xcb_query_tree_children_length(inner) && !own; ++j) own = OwnWindowLocked(grand[j]);
          std::free(inner);
        }
      }
      found.emplace_back(c, own);
    }
    std::free(tree);
  }
  topFirst->clear();
  for (auto& [xid, own] : found) topFirst->push_back(own ? own : ForeignHandle(xid));
  return true;
}

bool GtkWindowSystem::ScreenForeground(HWND* hwnd) {
  std::uint32_t top = 0;
  HWND own = nullptr;
  {
    MutexLock lock(xMutex_);
    if (!conn_) return false;
    auto focus = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    if (!focus) return false;
    xcb_window_t w = focus->focus;
    std::free(focus);
    if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == root_) {
      *hwnd = nullptr;
      return true;
    }
    for (int depth = 0; depth < 32 && w && w != root_; ++depth) {
      if ((own = OwnWindowLocked(w))) break;
      auto tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
      if (!tree) break;
      top = w;
      w = tree->parent;
      std::free(tree);
    }
  }
  *hwnd = own ? own : (top ? ForeignHandle(top) : nullptr);
  return true;
}

void GtkWindowSystem::RefreshForeign(Window& w) {
  RECT rect{};
  bool visible = false;
  {
    MutexLock lock(xMutex_);
    if (!conn_) return;
    const auto xid = static_cast<xcb_window_t>(w.nativeId);
    auto attrs = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, xid), nullptr);
    auto geometry = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, xid), nullptr);
    auto origin = xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, xid, root_, 0, 0), nullptr);
    if (attrs && geometry && origin) {
      visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      rect = RECT{origin->dst_x, origin->dst_y, origin->dst_x + geometry->width, origin->dst_y + geometry->height};
    }
    std::free(attrs);
    std::free(geometry);
    std::free(origin);
  }
  MutexLock lock(mutex_);
  w.rect = rect;
  w.style = visible ? WS_VISIBLE : 0;
}

int GtkWindowSystem::ScreenDpi() {
  MutexLock lock(xMutex_);
  if (!conn_) return 96;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screenNumber_; ++i) xcb_screen_next(&it);
  if (it.data->width_in_millimeters == 0) return 96;
  return static_cast<int>(it.data->width_in_pixels * 25.4 / it.data->width_in_millimeters + 0.5);
}

void GtkWindowSystem::ScreenSize(int* width, int* height) {
  MutexLock lock(xMutex_);
  *width = *height = 0;
  if (!conn_) return;
  auto g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr);
  if (!g) return;
  *width = g->width;
  *height = g->height;
  std::free(g);
}

bool GtkWindowSystem::WorkArea(RECT* rect) {
  MutexLock lock(xMutex_);
  if (!conn_) return false;
  // Both requests go out before either reply is read: one round trip to the server, not two.
  const xcb_atom_t workArea = AtomLocked("_NET_WORKAREA");
  const xcb_get_geometry_cookie_t geometry = xcb_get_geometry(conn_, root_);
  const xcb_get_property_cookie_t property = xcb_get_property(conn_, 0, root_, workArea, XCB_ATOM_CARDINAL, 0, 4);
  auto g = xcb_get_geometry_reply(conn_, geometry, nullptr);
  auto p = xcb_get_property_reply(conn_, property, nullptr);
  const int width = g ? g->width : 0, height = g ? g->height : 0;
  std::free(g);
  if (width == 0) {
    std::free(p);
    return false;
  }
  *rect = RECT{0, 0, width, height};
  // A window manager publishes the area its panels leave free.
  if (p && p->format == 32 && xcb_get_property_value_length(p) >= 16) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(p));
    *rect = RECT{static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[0] + v[2]),
                 static_cast<LONG>(v[1] + v[3])};
  }
  std::free(p);
  return true;
}

bool GtkWindowSystem::HighContrastQuery(bool* on) {
  *on = themeHighContrast_.load();
  return true;
}

bool GtkWindowSystem::CompositionEnabled() { return composited_.load(); }

bool GtkWindowSystem::QueryComposited() {
  MutexLock lock(xMutex_);
  if (!conn_) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber_);
  auto owner = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, AtomLocked(name.c_str())), nullptr);
  const bool composited = owner && owner->owner != XCB_NONE;
  std::free(owner);
  return composited;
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
