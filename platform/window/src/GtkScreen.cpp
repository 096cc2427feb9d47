// The GTK back-end's view of the screen, asked of the X server on the back-end's own XCB connection (any
// thread): the z-order and the foreground window with other clients' windows, DPI, size, work area (kept
// until the root tells of a change), high contrast and composition.
#include "GtkBackend.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace plat {

using namespace gtk;

// Looks up an X id among this process's own top-levels. The caller must hold xMutex_, since xids_
// is written under it. Any window this process did not make yields nullptr.
HWND GtkWindowSystem::OwnWindowLocked(std::uint32_t xid) {
  auto it = xids_.find(xid);
  return it == xids_.end() ? nullptr : it->second;
}

// X lists a window's children from bottom to top, so the loop runs backwards to fill topFirst from
// the top. On a lost connection or a failed query it returns false and leaves topFirst untouched.
bool GtkWindowSystem::ScreenZOrder(std::vector<HWND>* topFirst) {
  std::vector<std::pair<std::uint32_t, HWND>> found;  // root children, top first
  {
    MutexLock lock(xMutex_);
    if (!conn_) return false;
    // Consumes only events already queued on the connection, without reading the socket. A
    // work-area change read earlier then still clears the kept work area.
    DrainEventsLocked(false);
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
          // Searches a single level below each root child and stops at the first own window found
          // there.
          for (int j = 0; j < xcb_query_tree_children_length(inner) && !own; ++j) own = OwnWindowLocked(grand[j]);
          std::free(inner);
        }
      }
      // A foreign window is recorded by the root child's id, which is the frame when a window
      // manager adds one, not the client inside it.
      found.emplace_back(c, own);
    }
    std::free(tree);
  }
  topFirst->clear();
  // Foreign handles are made only after xMutex_ is released.
  for (auto& [xid, own] : found) topFirst->push_back(own ? own : ForeignHandle(xid));
  return true;
}

bool GtkWindowSystem::ScreenForeground(HWND* hwnd) {
  std::uint32_t top = 0;
  HWND own = nullptr;
  {
    MutexLock lock(xMutex_);
    if (!conn_) return false;
    DrainEventsLocked(false);
    auto focus = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    if (!focus) return false;
    xcb_window_t w = focus->focus;
    std::free(focus);
    // None, PointerRoot and the root itself mean no window has focus. This still counts as a
    // successful answer, with a null handle.
    if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == root_) {
      *hwnd = nullptr;
      return true;
    }
    // Walks up the parents for at most 32 levels, and an own window at any level wins. For
    // example, with focus on a child C of a frame F under the root: top becomes C, then F, and the
    // loop stops at the root, giving ForeignHandle(F).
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
    // If any reply fails, the window still gets an empty rectangle and loses WS_VISIBLE.
    if (attrs && geometry && origin) {
      visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      rect = RECT{origin->dst_x, origin->dst_y, origin->dst_x + geometry->width, origin->dst_y + geometry->height};
    }
    std::free(attrs);
    std::free(geometry);
    std::free(origin);
  }
  // mutex_ is taken only after xMutex_ is released, so the two locks are never held together here.
  MutexLock lock(mutex_);
  w.rect = rect;
  w.style = visible ? WS_VISIBLE : 0;
}

bool GtkWindowSystem::ScreenRect(std::uint32_t xid, RECT* rect) {
  MutexLock lock(xMutex_);
  if (!conn_ || xid == 0) return false;
  DrainEventsLocked(false);
  // Both requests go out before either reply is read.
  const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(conn_, xid);
  const xcb_translate_coordinates_cookie_t originCookie = xcb_translate_coordinates(conn_, xid, root_, 0, 0);
  auto geometry = xcb_get_geometry_reply(conn_, geometryCookie, nullptr);
  auto origin = xcb_translate_coordinates_reply(conn_, originCookie, nullptr);
  const bool read = geometry && origin;
  // The origin is translated to root coordinates and the size comes from the geometry. For
  // example, origin (100,50) with size 640x480 gives {100,50,740,530}.
  if (read) *rect = RECT{origin->dst_x, origin->dst_y, origin->dst_x + geometry->width, origin->dst_y + geometry->height};
  std::free(geometry);
  std::free(origin);
  return read;
}

// Uses the horizontal pixel count per inch, rounded. For example, 1920 px over 508 mm gives 96. It
// also returns 96 when there is no connection or the reported width is 0 mm.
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

void GtkWindowSystem::DrainEventsLocked(bool fromServer) {
  const xcb_atom_t workArea = AtomLocked("_NET_WORKAREA");
  // With fromServer set, it also reads events waiting on the socket; otherwise it takes only what
  // is already queued.
  while (xcb_generic_event_t* e = fromServer ? xcb_poll_for_event(conn_) : xcb_poll_for_queued_event(conn_)) {
    // Masking off the high bit treats events sent by other clients like the server's own.
    const std::uint8_t type = e->response_type & 0x7F;
    // A _NET_WORKAREA change or a configure of the root, such as a size change, clears the kept
    // work area.
    if ((type == XCB_PROPERTY_NOTIFY && reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == workArea) ||
        (type == XCB_CONFIGURE_NOTIFY && reinterpret_cast<xcb_configure_notify_event_t*>(e)->window == root_))
      workArea_.reset();
    std::free(e);
  }
}

bool GtkWindowSystem::WorkArea(RECT* rect) {
  MutexLock lock(xMutex_);
  if (!conn_) return false;
  // Reads the server's waiting events first, so a kept area that the root has since changed is
  // dropped before use.
  DrainEventsLocked(true);
  if (workArea_) {
    *rect = *workArea_;
    return true;
  }
  // Both requests go out before either reply is read: one round trip to the server, not two.
  const xcb_atom_t workArea = AtomLocked("_NET_WORKAREA");
  const xcb_get_geometry_cookie_t geometry = xcb_get_geometry(conn_, root_);
  // Only the first four CARDINALs are read: x, y, width and height of the first desktop.
  const xcb_get_property_cookie_t property = xcb_get_property(conn_, 0, root_, workArea, XCB_ATOM_CARDINAL, 0, 4);
  auto g = xcb_get_geometry_reply(conn_, geometry, nullptr);
  auto p = xcb_get_property_reply(conn_, property, nullptr);
  const int width = g ? g->width : 0, height = g ? g->height : 0;
  std::free(g);
  // A width of 0 means the geometry reply failed, so nothing is kept.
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
  // Events read before the replies tell of changes the replies already show; later ones make it stale.
  DrainEventsLocked(false);
  workArea_ = *rect;
  return true;
}

bool GtkWindowSystem::HighContrastQuery(bool* on) {
  *on = themeHighContrast_.load();
  return true;
}

bool GtkWindowSystem::CompositionEnabled() { return composited_.load(); }

// Composition is on when some client owns the selection named for this screen, for example
// "_NET_WM_CM_S0" on screen 0.
bool GtkWindowSystem::QueryComposited() {
  MutexLock lock(xMutex_);
  if (!conn_) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber_);
  auto owner = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, AtomLocked(name.c_str())), nullptr);
  const bool composited = owner && owner->owner != XCB_NONE;
  std::free(owner);
  return composited;
}

}  // namespace plat
