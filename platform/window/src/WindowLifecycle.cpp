// Window classes, registered messages, creating and destroying windows, and the default window procedure.
#include "platform/window/WindowSystem.h"

#include "WindowInternals.h"
#include "platform/LastError.h"
#include "platform/Text.h"

namespace plat {
namespace {
using windowing::Height;
using windowing::Width;

// Every bit of WS_CAPTION must be set, so a style that has only one of the bits that make up
// WS_CAPTION does not count as captioned.
bool HasCaption(DWORD style) { return (style & WS_CAPTION) == WS_CAPTION; }
}  // namespace

ATOM WindowSystem::RegisterClassExW(const WNDCLASSEXW* wc) {
  // Rejects a null pointer, a wrong cbSize, a missing procedure, and a class name that is null,
  // atom-valued or empty; all of these cases register nothing.
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpfnWndProc || !wc->lpszClassName ||
      IS_INTRESOURCE(wc->lpszClassName) || !*wc->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  MutexLock lock(mutex_);
  // Duplicate names are compared with EqualsNoCaseAZ, so a name that differs from an existing
  // class only in letter case is refused as already existing.
  for (auto& c : impl_->classes) {
    if (EqualsNoCaseAZ(c.name, wc->lpszClassName)) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  Impl::Class c;
  // Atoms come from a counter, so each class registered here gets the next value after the
  // previous registration's.
  c.atom = impl_->nextAtom++;
  c.name = wc->lpszClassName;
  c.proc = wc->lpfnWndProc;
  // Only the procedure, name and icons are kept; the other WNDCLASSEXW fields have no effect on
  // the class.
  c.icon = wc->hIcon;
  c.iconSmall = wc->hIconSm;
  impl_->classes.push_back(c);
  SetLastError(ERROR_SUCCESS);
  return c.atom;
}

UINT WindowSystem::RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  MutexLock lock(mutex_);
  // Success is set before the search, so a name that is already registered returns its existing id
  // with ERROR_SUCCESS.
  SetLastError(ERROR_SUCCESS);
  for (auto& [n, id] : impl_->messages) {
    if (EqualsNoCaseAZ(n, name)) return id;
  }
  if (impl_->nextMessage == 0) {  // the range 0xC000-0xFFFF is used up
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  UINT id = impl_->nextMessage;
  // Ids are handed out upward, and after 0xFFFF the counter wraps to 0, which the check above
  // treats as exhausted. For example, handing out 0xFFFE leaves 0xFFFF as next, and handing out
  // 0xFFFF leaves 0.
  impl_->nextMessage = id == 0xFFFF ? 0 : id + 1;
  impl_->messages.emplace_back(name, id);
  return id;
}

HWND WindowSystem::CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                                   int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  Impl::Class cls;
  {
    MutexLock lock(mutex_);
    auto it = std::find_if(impl_->classes.begin(), impl_->classes.end(), [&](const Impl::Class& c) {
      if (!className) return false;
      // An atom-valued class name is matched on its low word against the registered atom; any
      // other name is matched by string.
      if (IS_INTRESOURCE(className)) return c.atom == static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(className));
      return EqualsNoCaseAZ(c.name, className);
    });
    if (it == impl_->classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    // The class is copied while the lock is held, so the rest of creation works on a stable
    // snapshot without holding mutex_.
    cls = *it;
  }
  std::shared_ptr<Window> parentWindow;
  if (style & WS_CHILD) {
    parentWindow = Find(parent);
    // The handle is looked up first, but a null parent gets its own error before the
    // invalid-handle check.
    if (!parent) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    if (!parentWindow || parentWindow->foreign) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    // A child may only be created on the thread that owns its parent.
    if (parentWindow->owner->thread != std::this_thread::get_id()) {
      SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
      return nullptr;
    }
  }
  if (!AcceptOwnerThread()) {
    // Another thread owns this back-end's windows (GTK runs on one thread).
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Creates the calling thread's queue if needed, so every window has an owning queue.
  auto q = CurrentQueue(true);
  auto w = std::make_shared<Window>();
  w->hwnd = windowing::NewHandle<HWND>();
  w->atom = cls.atom;
  w->className = cls.name;
  w->proc = cls.proc;
  // WS_VISIBLE is removed here and applied through ShowHere only after WM_CREATE succeeds, so the
  // window is never shown before its procedure has set it up.
  w->style = style & ~WS_VISIBLE;
  w->exStyle = exStyle;
  w->parent = parentWindow ? parentWindow->hwnd : nullptr;
  w->rect = windowing::MakeRect(x, y, width, height);
  w->restoreRect = w->rect;
  w->title = windowName && !IS_INTRESOURCE(windowName) ? windowName : L"";
  w->owner = q;
  {
    MutexLock lock(mutex_);
    // A new window goes to the front of its parent's child list or of the top-level z-order, which
    // makes it the topmost window at its level.
    impl_->windows.Insert(w->hwnd, w);
    if (parentWindow) {
      parentWindow->children.insert(parentWindow->children.begin(), w->hwnd);
    } else {
      impl_->zorder.insert(impl_->zorder.begin(), w->hwnd);
    }
    MutexLock ql(q->m);
    ++q->windows;
    // Creating a window after the loop has ended reopens the queue, so posts are accepted again,
    // unless the thread is already dead.
    if (q->loop == ThreadQueue::Loop::Ended && !q->dead) q->loop = ThreadQueue::Loop::Open;
  }
  const HWND hwnd = w->hwnd;
  if (!NativeCreate(*w)) {
    // No messages are sent here because the procedure has not yet received WM_NCCREATE.
    DestroyHere(w, false);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Width and height are clamped to zero for cx and cy; for example, a width of -5 arrives as 0,
  // while the stored rect keeps the values given.
  CREATESTRUCTW cs{param,
                   instance,
                   menu,
                   parent,
                   std::max(0, height),
                   std::max(0, width),
                   y,
                   x,
                   static_cast<LONG>(style),
                   windowName,
                   className,
                   exStyle};
  // A FALSE result from WM_NCCREATE cancels creation, and the procedure still gets WM_DESTROY and
  // WM_NCDESTROY.
  if (!CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    DestroyHere(w, true);
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  // Sends WM_NCCALCSIZE and decides on native decoration before WM_CREATE.
  RecomputeFrame(w);
  if (CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyHere(w, true);
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  // A procedure that destroys its own window during WM_CREATE has already removed it from the
  // table, so no further messages are sent.
  if (!Find(hwnd)) {  // destroyed by its own WM_CREATE
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  // MAKELPARAM packs each value into 16 bits.
  CallProc(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(Width(w->rect), Height(w->rect)));
  CallProc(hwnd, WM_MOVE, 0, MAKELPARAM(w->rect.left, w->rect.top));
  if (style & WS_VISIBLE) ShowHere(w, SW_SHOW);
  SetLastError(ERROR_SUCCESS);
  return hwnd;
}

void WindowSystem::DestroyHere(const std::shared_ptr<Window>& w, bool sendMessages) {
  {
    MutexLock lock(mutex_);
    // The destroying flag makes any repeated call a no-op, including a DestroyWindow that the
    // procedure makes from its own WM_DESTROY.
    if (w->destroying) return;
    w->destroying = true;
  }
  // The parent gets WM_DESTROY before its children are torn down, and WM_NCDESTROY only after all
  // of them are gone.
  if (sendMessages) CallProc(w->hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    MutexLock lock(mutex_);
    // The child list is copied because each recursive call erases its entry from w->children.
    children = w->children;
  }
  for (HWND c : children) {
    if (auto cw = Find(c)) DestroyHere(cw, sendMessages);
  }
  if (sendMessages) CallProc(w->hwnd, WM_NCDESTROY, 0, 0);
  NativeDestroy(*w);
  {
    MutexLock lock(mutex_);
    impl_->windows.Remove(w->hwnd);
    std::erase(impl_->zorder, w->hwnd);
    if (w->parent) {
      if (auto parent = impl_->Lookup(w->parent)) std::erase(parent->children, w->hwnd);
    }
    if (impl_->focus == w->hwnd) impl_->focus = nullptr;
    if (impl_->foreground == w->hwnd) impl_->foreground = nullptr;
    if (w->systemMenu) impl_->menus.Remove(w->systemMenu);
    MutexLock ql(w->owner->m);
    --w->owner->windows;
  }
  // Sent calls still queued for this window fail with ERROR_INVALID_WINDOW_HANDLE, which wakes
  // their senders.
  FailQueued(*w->owner, w->hwnd, ERROR_INVALID_WINDOW_HANDLE);
}

BOOL WindowSystem::DestroyWindow(HWND hwnd) {
  auto w = FindOwnOrSetError(hwnd);
  if (!w) return FALSE;
  // Destruction is not marshalled; another thread's window is refused with ERROR_ACCESS_DENIED.
  if (w->owner->thread != std::this_thread::get_id()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DestroyHere(w, true);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void WindowSystem::RecomputeFrame(const std::shared_ptr<Window>& w) {
  {
    MutexLock lock(mutex_);
    // defaultFrame is cleared and is set again only when WM_NCCALCSIZE reaches DefWindowProcW with
    // wParam TRUE. A procedure that answers that message itself therefore turns native decoration
    // off.
    w->defaultFrame = false;
  }
  NCCALCSIZE_PARAMS params{};
  params.rgrc[0] = w->rect;
  CallProc(w->hwnd, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params));
  bool changed = false;
  {
    MutexLock lock(mutex_);
    // Only a top-level, captioned window whose frame calculation fell through to the default gets
    // native decoration.
    const bool decorated = !w->parent && HasCaption(w->style) && w->defaultFrame;
    changed = decorated != w->decorated;
    w->decorated = decorated;
  }
  // The native style is touched only when the decision changes, and never during destruction.
  if (changed && !w->destroying) NativeStyle(*w);
}

LRESULT WindowSystem::DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = Find(hwnd);
  if (!w || w->foreign) return 0;
  if (w->owner->thread != std::this_thread::get_id()) {
    LRESULT r = 0;
    // A call from another thread runs on the window's owner thread and hands back the result.
    OnOwner(hwnd, [&] { r = DefWindowProcW(hwnd, msg, wParam, lParam); });
    return r;
  }
  switch (msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_NCCALCSIZE:
      if (wParam) {
        MutexLock lock(mutex_);
        w->defaultFrame = true;
      }
      return 0;
    case WM_CLOSE: {
      // The caller's last error is kept, so DefWindowProcW handling WM_CLOSE leaves GetLastError
      // unchanged.
      const DWORD saved = GetLastError();
      DestroyWindow(hwnd);
      SetLastError(saved);
      return 0;
    }
    case WM_ERASEBKGND:
      // A nonzero result tells the caller that the background counts as erased.
      return 1;
    case WM_SETTEXT: {
      auto text = reinterpret_cast<LPCWSTR>(lParam);
      {
        MutexLock lock(mutex_);
        w->title = text ? text : L"";
      }
      NativeTitle(*w);
      return TRUE;
    }
    case WM_GETTEXT: {
      auto buffer = reinterpret_cast<LPWSTR>(lParam);
      if (!buffer || wParam == 0) return 0;
      MutexLock lock(mutex_);
      // wParam is the buffer size including the terminator. For example, the title "Hello" with
      // wParam 4 copies "Hel", adds the terminator and returns 3.
      const std::size_t n = std::min<std::size_t>(w->title.size(), wParam - 1);
      std::copy_n(w->title.data(), n, buffer);
      buffer[n] = L'\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      MutexLock lock(mutex_);
      return static_cast<LRESULT>(w->title.size());
    }
    case WM_SETICON: {
      HICON previous = nullptr;
      {
        MutexLock lock(mutex_);
        // Any wParam other than ICON_SMALL selects the big icon slot; the replaced icon is
        // returned.
        HICON& slot = wParam == ICON_SMALL ? w->smallIcon : w->bigIcon;
        previous = slot;
        slot = reinterpret_cast<HICON>(lParam);
      }
      NativeIcons(*w);
      return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON: {
      MutexLock lock(mutex_);
      return reinterpret_cast<LRESULT>(wParam == ICON_SMALL ? w->smallIcon : w->bigIcon);
    }
    case WM_SYSCOMMAND: {
      const DWORD saved = GetLastError();
      // The low four bits are masked off. SC_CLOSE goes through SendMessageW, so the window's
      // procedure can still refuse WM_CLOSE. Commands not listed below are ignored.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE:
          SendMessageW(hwnd, WM_CLOSE, 0, 0);
          break;
        case SC_MINIMIZE:
          ShowHere(w, SW_MINIMIZE);
          break;
        case SC_MAXIMIZE:
          ShowHere(w, SW_MAXIMIZE);
          break;
        case SC_RESTORE:
          ShowHere(w, SW_RESTORE);
          break;
        default:
          break;
      }
      SetLastError(saved);
      return 0;
    }
    default:
      return 0;
  }
}

BOOL WindowSystem::ChangeWindowMessageFilterEx(HWND hwnd, UINT msg, DWORD action, CHANGEFILTERSTRUCT* info) {
  (void)msg;
  // Only the handle, an action of at most 2 and the cbSize are checked; no filter is stored and
  // msg is not used.
  if (!FindOrSetError(hwnd, action <= 2 && (!info || info->cbSize == sizeof(CHANGEFILTERSTRUCT)))) return FALSE;
  if (info) info->ExtStatus = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HRESULT WindowSystem::RevokeDragDrop(HWND hwnd) {
  // No drag-drop target is ever registered, so a known window reports not registered and any other
  // handle reports an invalid handle.
  return Find(hwnd) ? DRAGDROP_E_NOTREGISTERED : DRAGDROP_E_INVALIDHWND;
}

}  // namespace plat
