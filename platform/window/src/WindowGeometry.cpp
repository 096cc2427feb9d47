// Visibility, the minimised and maximised states, position and size, z-order, activation and focus.
#include "platform/window/WindowSystem.h"

#include <unistd.h>

#include "WindowInternals.h"
#include "platform/LastError.h"
#include "platform/Text.h"

namespace plat {
namespace {
using windowing::Height;
using windowing::MakeRect;
using windowing::Width;
}  // namespace

BOOL WindowSystem::IsWindow(HWND hwnd) {
  bool exists = Find(hwnd) != nullptr;
  // Sets the last error whether or not the window exists.
  SetLastError(exists ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
  return exists;
}

BOOL WindowSystem::IsWindowVisible(HWND hwnd) {
  auto w = FindOrSetError(hwnd);
  if (!w) return FALSE;
  if (w->foreign) RefreshForeign(*w);
  SetLastError(ERROR_SUCCESS);
  MutexLock lock(mutex_);
  // Walks up the parent chain. The window is visible only if it and every ancestor carry
  // WS_VISIBLE. A link that no longer resolves counts as hidden.
  for (HWND h = hwnd; h;) {
    auto link = impl_->Lookup(h);
    if (!link || !(link->style & WS_VISIBLE)) return FALSE;
    h = link->parent;
  }
  return TRUE;
}

BOOL WindowSystem::IsIconic(HWND hwnd) {
  auto w = Find(hwnd);
  SetLastError(w ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
  if (!w) return FALSE;
  MutexLock lock(mutex_);
  return w->minimized;
}

BOOL WindowSystem::IsZoomed(HWND hwnd) {
  auto w = Find(hwnd);
  SetLastError(w ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
  if (!w) return FALSE;
  MutexLock lock(mutex_);
  return w->maximized;
}

BOOL WindowSystem::ShowWindow(HWND hwnd, int cmd) {
  // Rejects commands outside the SW_HIDE..SW_RESTORE range before any dispatch to the owner
  // thread.
  if (cmd < SW_HIDE || cmd > SW_RESTORE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BOOL was = FALSE;
  if (!OnOwner(hwnd, [&] {
        if (auto w = FindOrSetError(hwnd)) was = ShowHere(w, cmd);
      }))
    return FALSE;
  return was;
}

// Reads the prior state under the lock, works out the new state, and stores it. It then runs the
// effects in order: WM_SHOWWINDOW, native min/max with WM_SIZE, native visibility, activation,
// foreground cleanup, and the taskbar announcement. Returns the prior visibility.
BOOL WindowSystem::ShowHere(const std::shared_ptr<Window>& w, int cmd) {
  bool wasVisible, wasMin, wasMax;
  {
    MutexLock lock(mutex_);
    wasVisible = w->style & WS_VISIBLE;
    wasMin = w->minimized;
    wasMax = w->maximized;
  }
  // Only top-level windows are minimised or maximised. For a child, the minimise commands change
  // nothing, and SW_SHOWMAXIMIZED clears both states.
  const bool top = !w->parent;
  bool visible = cmd != SW_HIDE;
  bool minimized = wasMin, maximized = wasMax;
  switch (cmd) {
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
      if (top && !wasMin) {
        minimized = true;
        // Remembering the maximised state lets a later SW_RESTORE or SW_SHOWNORMAL bring the
        // window back maximised.
        w->restoreMaximized = wasMax;
        maximized = false;
      }
      break;
    case SW_SHOWMAXIMIZED:
      minimized = false;
      maximized = top;
      break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
      // Restoring a minimised window that was maximised before brings it back maximised.
      if (wasMin) {
        minimized = false;
        maximized = w->restoreMaximized;
      } else {
        maximized = false;
      }
      break;
    default:
      break;
  }
  {
    MutexLock lock(mutex_);
    if (visible) w->style |= WS_VISIBLE;
    else w->style &= ~WS_VISIBLE;
    windowing::SetMinMax(*w, minimized, maximized);
  }
  if (visible != wasVisible) CallProc(w->hwnd, WM_SHOWWINDOW, visible, 0);
  if (minimized != wasMin || maximized != wasMax) {
    // NativeMinMax reports whether the screen applied the state. If WorkArea fails, maximising
    // still saves restoreRect but keeps the rectangle. For example, {100,100,500,400} maximised
    // with work area {0,0,1920,1040} saves the old rectangle and sends SIZE_MAXIMIZED with
    // 1920x1040.
    const bool onScreen = NativeMinMax(*w);
    RECT work;
    const bool haveWork = onScreen && WorkArea(&work);
    {
      MutexLock lock(mutex_);
      w->stateOnScreen = onScreen;
      // Only a state that happened on the screen changes the window's rectangle.
      if (onScreen && maximized && !wasMax) {
        w->restoreRect = w->rect;
        if (haveWork) w->rect = work;
      } else if (onScreen && !maximized && wasMax) {
        w->rect = w->restoreRect;
      }
    }
    const WPARAM type = minimized ? SIZE_MINIMIZED : maximized ? SIZE_MAXIMIZED : SIZE_RESTORED;
    const RECT r = w->rect;
    CallProc(w->hwnd, WM_SIZE, type, minimized ? 0 : MAKELPARAM(Width(r), Height(r)));
  }
  if (visible != wasVisible) NativeVisibility(*w);
  // Only these commands activate. For example, SW_SHOWNA, SW_SHOWNOACTIVATE and SW_SHOWMINIMIZED
  // leave the foreground and focus alone.
  if (top && visible && (cmd == SW_SHOW || cmd == SW_SHOWNORMAL || cmd == SW_SHOWMAXIMIZED || cmd == SW_RESTORE)) {
    ActivateHere(w);
  }
  // Hiding the foreground window leaves no foreground window. Focus is not touched here.
  if (!visible && top) {
    MutexLock lock(mutex_);
    if (impl_->foreground == w->hwnd) impl_->foreground = nullptr;
  }
  // The shell announces a window's taskbar button once, after the window is first shown.
  bool announce = false;
  UINT announceMsg = 0;
  {
    MutexLock lock(mutex_);
    if (top && visible && !w->announced && !(w->exStyle & WS_EX_TOOLWINDOW)) {
      // The registered message is found by a case-insensitive name. If it was never registered,
      // nothing is posted and announced stays false, so a later show tries again. Tool windows
      // never announce.
      for (auto& [n, id] : impl_->messages) {
        if (EqualsNoCaseAZ(n, L"TaskbarButtonCreated")) announceMsg = id;
      }
      announce = announceMsg != 0;
      w->announced = announce;
    }
  }
  if (announce) PostMessageW(w->hwnd, announceMsg, 0, 0);
  SetLastError(ERROR_SUCCESS);
  return wasVisible ? TRUE : FALSE;
}

BOOL WindowSystem::UpdateWindow(HWND hwnd) {
  bool ok = Find(hwnd) != nullptr;
  SetLastError(ok ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
  return ok;
}

// Top-level windows are reordered in zorder and children in their parent's children list; both
// lists are kept top first. TOP, TOPMOST and NOTOPMOST move the window to the front, and an
// unknown after also does. Otherwise the window goes just below after. For example, [A,B,C] with C
// after A becomes [A,C,B].
void WindowSystem::Restack(const std::shared_ptr<Window>& w, HWND after) {
  MutexLock lock(mutex_);
  std::vector<HWND>* list = &impl_->zorder;
  if (w->parent) {
    auto parent = impl_->Lookup(w->parent);
    if (!parent) return;
    list = &parent->children;
  }
  std::erase(*list, w->hwnd);
  if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
    list->insert(list->begin(), w->hwnd);
  } else if (after == HWND_BOTTOM) {
    list->push_back(w->hwnd);
  } else {
    auto it = std::find(list->begin(), list->end(), after);
    list->insert(it == list->end() ? list->begin() : it + 1, w->hwnd);
  }
}

BOOL WindowSystem::SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  BOOL ok = FALSE;
  if (!OnOwner(hwnd, [&] {
        if (auto w = FindOrSetError(hwnd)) ok = SetPosHere(w, insertAfter, x, y, cx, cy, flags);
      }))
    return FALSE;
  return ok;
}

BOOL WindowSystem::SetPosHere(const std::shared_ptr<Window>& w, HWND after, int x, int y, int cx, int cy,
                              UINT flags) {
  // insertAfter is checked only when the z-order changes and it is a real handle. It must be a
  // sibling with the same parent and must not be the window itself.
  if (!(flags & SWP_NOZORDER) && after != HWND_TOP && after != HWND_BOTTOM && after != HWND_TOPMOST &&
      after != HWND_NOTOPMOST) {
    auto sibling = Find(after);
    if (!sibling || sibling->parent != w->parent || sibling == w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
  }
  RECT before, now;
  {
    MutexLock lock(mutex_);
    before = w->rect;
    RECT r = w->rect;
    // MakeRect clamps negative sizes, and so does the size branch. For example, {10,10,110,60}
    // with x=50, y=20, cx=-5 and cy=30 becomes {50,20,50,50}.
    if (!(flags & SWP_NOMOVE)) {
      r = MakeRect(x, y, Width(r), Height(r));
    }
    if (!(flags & SWP_NOSIZE)) {
      r.right = r.left + std::max(0, cx);
      r.bottom = r.top + std::max(0, cy);
    }
    w->rect = r;
    now = r;
    if (after == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
    if (after == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
  }
  if (!(before == now)) NativeGeometry(*w);
  if (flags & SWP_FRAMECHANGED) RecomputeFrame(w);
  if (!(flags & SWP_NOZORDER)) {
    Restack(w, after);
    // Only top-level windows are restacked on the screen.
    if (!w->parent) NativeRestack(*w, after);
  }
  if (now.left != before.left || now.top != before.top) {
    CallProc(w->hwnd, WM_MOVE, 0, MAKELPARAM(now.left, now.top));
  }
  // A resize outside the maximised state becomes the new restoreRect.
  if (Width(now) != Width(before) || Height(now) != Height(before)) {
    MutexLock lock(mutex_);
    w->restoreRect = w->maximized ? w->restoreRect : now;
  }
  if (Width(now) != Width(before) || Height(now) != Height(before)) {
    CallProc(w->hwnd, WM_SIZE, w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED, MAKELPARAM(Width(now), Height(now)));
  }
  // Show and hide go through ShowHere after the geometry change, so WM_SHOWWINDOW follows WM_MOVE
  // and WM_SIZE.
  if (flags & SWP_SHOWWINDOW) ShowHere(w, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowHere(w, SW_HIDE);
  // A z-order change activates a visible top-level window unless SWP_NOACTIVATE is given or it was
  // sent to the bottom.
  if (!(flags & SWP_NOACTIVATE) && !(flags & SWP_NOZORDER) && !w->parent && after != HWND_BOTTOM) {
    bool visible;
    {
      MutexLock lock(mutex_);
      visible = w->style & WS_VISIBLE;
    }
    if (visible) ActivateHere(w);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WindowSystem::MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  // A null insertAfter is harmless because SWP_NOZORDER skips both its check and the restack.
  // SWP_NOACTIVATE keeps the call from activating the window.
  return SetWindowPos(hwnd, nullptr, x, y, width, height,
                      SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0u : SWP_NOREDRAW));
}

HDWP WindowSystem::BeginDeferWindowPos(int count) {
  if (count < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto h = windowing::NewHandle<HDWP>();
  MutexLock lock(mutex_);
  // operator[] creates an empty list for the new handle. count is only checked for being
  // non-negative.
  impl_->deferred[h];
  SetLastError(ERROR_SUCCESS);
  return h;
}

HDWP WindowSystem::DeferWindowPos(HDWP info, HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy,
                                  UINT flags) {
  // The window is looked up before mutex_ is taken. Entries are stored here and applied only by
  // EndDeferWindowPos.
  const bool valid = Find(hwnd) != nullptr;
  MutexLock lock(mutex_);
  auto it = impl_->deferred.find(info);
  if (it == impl_->deferred.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!valid) {
    // A failed deferral abandons the whole sequence.
    impl_->deferred.erase(it);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  it->second.push_back(Impl::Deferred{hwnd, insertAfter, x, y, cx, cy, flags});
  SetLastError(ERROR_SUCCESS);
  return info;
}

BOOL WindowSystem::EndDeferWindowPos(HDWP info) {
  std::vector<Impl::Deferred> list;
  {
    MutexLock lock(mutex_);
    auto it = impl_->deferred.find(info);
    if (it == impl_->deferred.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The list is moved out and its handle erased under the lock, so SetWindowPos runs without
    // mutex_. The handle is used up even if entries fail.
    list = std::move(it->second);
    impl_->deferred.erase(it);
  }
  BOOL all = TRUE;
  DWORD error = ERROR_SUCCESS;
  // Entries are applied in order, and a failure does not stop the rest. The result is FALSE if any
  // entry failed, with the last failure's error.
  for (auto& d : list) {
    if (!SetWindowPos(d.hwnd, d.after, d.x, d.y, d.cx, d.cy, d.flags)) {
      all = FALSE;
      error = GetLastError();
    }
  }
  SetLastError(error);
  return all;
}

// Adds rect.left and rect.top up the parent chain. A top-level rectangle is in screen coordinates
// and a child's is relative to its parent, so the sum is the screen position. For example, a child
// at {10,20,...} in a window at {100,50,...} gives (110,70). On a broken link, origin is left
// unwritten.
bool WindowSystem::Origin(HWND hwnd, POINT* origin) {
  MutexLock lock(mutex_);
  POINT p{0, 0};
  for (HWND h = hwnd; h;) {
    auto w = impl_->Lookup(h);
    if (!w) return false;
    p.x += w->rect.left;
    p.y += w->rect.top;
    h = w->parent;
  }
  *origin = p;
  return true;
}

BOOL WindowSystem::GetWindowRect(HWND hwnd, RECT* rect) {
  auto w = FindOrSetError(hwnd, rect != nullptr);
  if (!w) return FALSE;
  if (w->foreign) RefreshForeign(*w);
  POINT o;
  if (!Origin(hwnd, &o)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  MutexLock lock(mutex_);
  *rect = RECT{o.x, o.y, o.x + Width(w->rect), o.y + Height(w->rect)};
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WindowSystem::GetClientRect(HWND hwnd, RECT* rect) {
  auto w = FindOrSetError(hwnd, rect != nullptr);
  if (!w) return FALSE;
  MutexLock lock(mutex_);
  *rect = RECT{0, 0, Width(w->rect), Height(w->rect)};
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// A null handle stands for the screen, with origin (0,0). For example, mapping from the child
// above to null gives dx=110 and dy=70, so (5,5) becomes (115,75). The result packs dx in the low
// word and dy in the high word.
int WindowSystem::MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  POINT a{0, 0}, b{0, 0};
  if ((from && !Origin(from, &a)) || (to && !Origin(to, &b))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const LONG dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; points && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(MAKELPARAM(dx, dy));
}

namespace {

// One point from one window's client area to another's (null: the screen).
BOOL MapPoint(WindowSystem& system, HWND from, HWND to, POINT* point) {
  if (!point) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  system.MapWindowPoints(from, to, point, 1);
  // The last error decides success because the mapped offset, and so the return value, can
  // legitimately be 0.
  return GetLastError() == ERROR_SUCCESS;
}

}  // namespace

BOOL WindowSystem::ClientToScreen(HWND hwnd, POINT* point) { return MapPoint(*this, hwnd, nullptr, point); }

BOOL WindowSystem::ScreenToClient(HWND hwnd, POINT* point) { return MapPoint(*this, nullptr, hwnd, point); }

// ---------------------------------------------------------------- z-order, activation and focus

void WindowSystem::ActivateHere(const std::shared_ptr<Window>& w) {
  {
    MutexLock lock(mutex_);
    impl_->foreground = w->hwnd;
  }
  NativeActivate(*w);
  SetFocusHere(w->hwnd);
}

HWND WindowSystem::SetFocusHere(HWND hwnd) {
  HWND old;
  {
    MutexLock lock(mutex_);
    old = impl_->focus;
    // An unchanged focus sends no messages.
    if (old == hwnd) return old;
    impl_->focus = hwnd;
  }
  if (old) {
    auto ow = Find(old);
    // WM_KILLFOCUS is called directly when the old window belongs to the calling thread and posted
    // otherwise. An old window that no longer exists gets nothing. WM_SETFOCUS is always called
    // directly.
    if (ow && ow->owner->thread == std::this_thread::get_id()) {
      CallProc(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    } else if (ow) {
      PostMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    }
  }
  if (hwnd) CallProc(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

BOOL WindowSystem::BringWindowToTop(HWND hwnd) {
  // Through SetPosHere, this also activates a visible top-level window.
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

BOOL WindowSystem::SetForegroundWindow(HWND hwnd) {
  BOOL ok = FALSE;
  if (!OnOwner(hwnd, [&] {
        auto w = Find(hwnd);
        // Only a top-level window can take the foreground; a child gets ERROR_INVALID_PARAMETER.
        if (!w || w->parent) {
          SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
          return;
        }
        {
          MutexLock lock(mutex_);
          if (!(w->style & WS_VISIBLE)) {
            // A hidden window cannot take the foreground.
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return;
          }
        }
        Restack(w, HWND_TOP);
        NativeRestack(*w, HWND_TOP);
        ActivateHere(w);
        SetLastError(ERROR_SUCCESS);
        ok = TRUE;
      }))
    return FALSE;
  return ok;
}

HWND WindowSystem::GetForegroundWindow() {
  HWND h = nullptr;
  SetLastError(ERROR_SUCCESS);
  // The screen's answer wins. The layer's own record is used only when ScreenForeground fails.
  if (ScreenForeground(&h)) return h;
  MutexLock lock(mutex_);
  return impl_->foreground;
}

HWND WindowSystem::SetFocus(HWND hwnd) {
  // Clearing focus needs no owner thread, so it runs on the caller's.
  if (!hwnd) {
    HWND old = SetFocusHere(nullptr);
    SetLastError(ERROR_SUCCESS);
    return old;
  }
  HWND old = nullptr;
  if (!OnOwner(hwnd, [&] {
        if (!FindOrSetError(hwnd)) return;
        old = SetFocusHere(hwnd);
        SetLastError(ERROR_SUCCESS);
      }))
    return nullptr;
  return old;
}

HWND WindowSystem::GetFocus() {
  SetLastError(ERROR_SUCCESS);
  MutexLock lock(mutex_);
  return impl_->focus;
}

std::vector<HWND> WindowSystem::TopLevelZOrder() {
  std::vector<HWND> order;
  // The screen's order wins when available, and the layer's zorder is the fallback.
  if (ScreenZOrder(&order)) return order;
  MutexLock lock(mutex_);
  return impl_->zorder;
}

HWND WindowSystem::GetTopWindow(HWND parent) {
  if (parent) return GetWindow(parent, GW_CHILD);
  auto order = TopLevelZOrder();
  SetLastError(ERROR_SUCCESS);
  return order.empty() ? nullptr : order.front();
}

HWND WindowSystem::GetWindow(HWND hwnd, UINT cmd) {
  auto w = FindOrSetError(hwnd);
  if (!w) return nullptr;
  std::vector<HWND> siblings;
  // GW_CHILD returns the top child. Other commands look among siblings: the parent's children, or
  // the top-level order for a top-level window.
  if (cmd == GW_CHILD) {
    MutexLock lock(mutex_);
    SetLastError(ERROR_SUCCESS);
    return w->children.empty() ? nullptr : w->children.front();
  }
  if (w->parent) {
    MutexLock lock(mutex_);
    if (auto parent = impl_->Lookup(w->parent)) siblings = parent->children;
  } else {
    siblings = TopLevelZOrder();
  }
  SetLastError(ERROR_SUCCESS);
  if (siblings.empty()) return nullptr;
  // If the window is not in the sibling list, GW_HWNDNEXT and GW_HWNDPREV return null.
  auto pos = std::find(siblings.begin(), siblings.end(), hwnd);
  switch (cmd) {
    case GW_HWNDFIRST:
      return siblings.front();
    case GW_HWNDLAST:
      return siblings.back();
    case GW_HWNDNEXT:
      return pos == siblings.end() || pos + 1 == siblings.end() ? nullptr : *(pos + 1);
    case GW_HWNDPREV:
      return pos == siblings.end() || pos == siblings.begin() ? nullptr : *(pos - 1);
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
}

HWND WindowSystem::GetParent(HWND hwnd) {
  auto w = Find(hwnd);
  SetLastError(w ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
  return w ? w->parent : nullptr;
}

DWORD WindowSystem::GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  auto w = FindOrSetError(hwnd);
  if (!w) return 0;
  // Foreign windows report process and thread 0.
  if (processId) *processId = w->foreign ? 0 : static_cast<DWORD>(::getpid());
  SetLastError(ERROR_SUCCESS);
  return w->foreign ? 0 : w->owner->threadId;
}

BOOL WindowSystem::AttachThreadInput(DWORD from, DWORD to, BOOL attach) {
  (void)attach;
  // Only validates the ids: both nonzero, different, and already issued. For example, with
  // ThreadIdsIssued() at 5, ids 1 to 4 pass. Nothing is attached, and attach is ignored.
  const DWORD highest = windowing::ThreadIdsIssued();
  if (from == 0 || to == 0 || from == to || from >= highest || to >= highest) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace plat
