// The GTK back-end's windows: making and destroying them, geometry, visibility, minimise and maximise, title,
// icons, style, stacking, activation, the message box and the system menu. GTK thread.
#include "GtkBackend.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace plat {

using namespace gtk;

namespace {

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

// Records a rectangle asked of X. The same rectangle asked again before an answer is one request: GTK sends
// nothing for it, so no second answer comes.
void Ask(Native& n, const RECT& asked) {
  if (!n.requested.empty() && n.requested.back().first == asked) return;
  n.requested.emplace_back(asked, std::chrono::steady_clock::now());
  while (n.requested.size() > 64) n.requested.pop_front();
}

}  // namespace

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
  g_signal_connect(n->window, "map-event", G_CALLBACK(OnMap), ToData(w.hwnd));
  g_signal_connect(n->window, "window-state-event", G_CALLBACK(OnWindowState), ToData(w.hwnd));
  g_signal_connect(n->window, "focus-in-event", G_CALLBACK(OnFocusIn), ToData(w.hwnd));
  g_signal_connect(n->window, "focus-out-event", G_CALLBACK(OnFocusOut), ToData(w.hwnd));
  g_signal_connect(n->window, "delete-event", G_CALLBACK(OnDelete), ToData(w.hwnd));
  Ask(*n, RECT{w.rect.left, w.rect.top, w.rect.left + width, w.rect.top + height});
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
  Ask(*n, asked);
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
    Ask(*n, asked);
    gtk_window_move(GTK_WINDOW(n->window), asked.left, asked.top);
    gtk_window_resize(GTK_WINDOW(n->window), asked.right - asked.left, asked.bottom - asked.top);
    // GTK does not always carry a position given while the window was hidden to the X window before it maps
    // it (it may map the window where it was last shown): the X window is put there first.
    if (GdkWindow* gdkWindow = gtk_widget_get_window(n->window)) {
      gdk_window_move_resize(gdkWindow, asked.left, asked.top, asked.right - asked.left, asked.bottom - asked.top);
    }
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

}  // namespace plat
