// The GTK 3 on X11 back-end of the window layer: real windows on the display named by DISPLAY.
//
// GTK runs on one thread at a time, the GTK thread: the thread that owns this back-end's windows (the
// container's execution thread). Another thread may take it over only when the GTK thread has no windows
// left and is not in its message loop; until then CreateWindowExW elsewhere fails with ERROR_ACCESS_DENIED.
// Calls from other threads are carried out on the GTK thread (WindowSystem.h). RunMessageLoop and
// PumpMessages drive GTK's default main context, so everything attached to it (a web view included) runs
// there too.
//
// Mouse hooks: the back-end installs GDK's event handler, so every pointer press, release and motion on a
// widget inside one of its windows (a web view packed into a child's box included) passes the owning
// thread's WH_MOUSE hooks before GTK hands it on; hwnd is the innermost layer window holding the widget.
// Nothing else may replace GDK's event handler.
//
// Geometry is in X pixels (GDK's window scale is fixed at 1). Screen DPI comes from the X screen's size in
// pixels and millimetres. Without a window manager, minimising and maximising are only recorded
// (WindowState::stateOnScreen false); with one they are asked of it and its answer is recorded. The z-order,
// the foreground window and other clients' windows are read from the X server.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/window/WindowSystem.h"

typedef struct _GtkWidget GtkWidget;

namespace plat {

// The process's GTK window system (GTK is initialised once per process and never torn down). Null, with
// *error, when no X display can be opened.
std::shared_ptr<WindowSystem> GetGtkWindowSystem(std::string* error = nullptr);

// The widget into which content (such as a web view) is put, for a window made by the GTK back-end: for a
// top-level window a GtkFixed that covers it, whose children the layer positions as WS_CHILD windows; for a
// WS_CHILD window a GtkBox that the layer keeps at the child's rectangle, so that a widget packed into it
// with expand fills the child. A browser's view is made a child of a window by creating a WS_CHILD window of
// it and packing the view into that child's box. Call on the GTK thread only; null for an unknown window,
// another back-end's window, or another thread.
GtkWidget* GetGtkContainer(HWND hwnd);

// The X window id of a top-level window made by the GTK back-end (0 when there is none); any thread.
std::uint32_t GetXWindowId(HWND hwnd);

// Whether a window manager is managing the screen now; any thread.
bool HasWindowManager();

}  // namespace plat
