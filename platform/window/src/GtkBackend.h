// The GTK 3 on X11 back-end's own declarations: the back-end class, the native part of each window and the
// helpers its files share. GtkWindowSystem.cpp holds the instance, set-up and loop; GtkWindows.cpp the
// windows; GtkEvents.cpp the events; GtkScreen.cpp the screen's facts.
//
// Threads. Everything named On*, Native*, Drive*, the handlers and the Native of a window belong to the GTK
// thread (the windows' owner thread). The screen queries may be called from any thread: they use the XCB
// connection under xMutex_.
#pragma once
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "WindowInternals.h"
#include "platform/Text.h"
#include "platform/window/GtkWindowSystem.h"

namespace plat {

namespace gtk {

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
inline constexpr auto kSettle = std::chrono::seconds(1);

inline Native* NativeOf(WindowSystem::Window& w) { return static_cast<Native*>(w.native.get()); }

inline gpointer ToData(HWND h) { return reinterpret_cast<gpointer>(h); }
inline HWND FromData(gpointer p) { return reinterpret_cast<HWND>(p); }

// The widget of each window (top-level GtkWindow, child GtkBox) carries its handle under this key.
inline constexpr const char kHwndKey[] = "plat-window-hwnd";

inline std::string Utf8(const std::wstring& s) { return WideToUtf8Lossy(s); }

// The MK_ flags of the mouse buttons held in a GDK modifier state.
inline WPARAM HeldButtons(guint state) {
  WPARAM keys = 0;
  if (state & GDK_BUTTON1_MASK) keys |= MK_LBUTTON;
  if (state & GDK_BUTTON3_MASK) keys |= MK_RBUTTON;
  return keys;
}

}  // namespace gtk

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
  static gboolean OnMap(GtkWidget*, GdkEvent*, gpointer data);
  // A rectangle the window was seen with: the answer to a request of ours, or else what the screen shows.
  void Observe(HWND hwnd, const RECT& now);
  // Takes what the screen shows once the window's requests have had their time.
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
  // Reads the events that reached conn_ (the root's, selected in Init, and errors of requests): a change of
  // _NET_WORKAREA or of the root's size makes the work area read again. fromServer: also what the server has
  // sent that is not read yet.
  void DrainEventsLocked(bool fromServer) REQUIRES(xMutex_);
  HWND OwnWindowLocked(std::uint32_t xid) REQUIRES(xMutex_);
  void UpdateHighContrastFromTheme();
  // Whether a compositing manager owns the screen's selection, asked of the X server.
  bool QueryComposited();
  // The rectangle an own top-level window has on the screen now, asked of the X server: its size and the root
  // position of its origin. A configure event's position is not always that: GDK translates it to the root
  // when it handles the event, which may fall between a window manager's reparenting of the window into its
  // frame and the frame's move. Any thread.
  bool ScreenRect(std::uint32_t xid, RECT* rect);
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
  // The work area as last read from the server, kept until the root tells of a change (SPI_GETWORKAREA is
  // asked on every resize and placement; a round trip waits behind whatever the server is drawing).
  std::optional<RECT> workArea_ GUARDED_BY(xMutex_);
};

namespace gtk {
// The process's back-end once made, else null.
GtkWindowSystem* Instance();
}  // namespace gtk

}  // namespace plat
