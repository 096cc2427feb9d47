// Read-back for tests and the services back-ends use: other clients' windows, what the screen did, broadcasts.
#include "platform/window/WindowSystem.h"

#include "WindowInternals.h"
#include "platform/LastError.h"

namespace plat {
namespace {
using windowing::Height;
using windowing::Width;
}  // namespace

// Returns a default WindowState, with exists left false, for an unknown handle. A foreign window
// is first refreshed from the screen. The lock is taken only after that, and every field is then
// copied under it, so the snapshot is consistent. visible comes from the window's own WS_VISIBLE
// bit and ignores its parents.
WindowState WindowSystem::Inspect(HWND hwnd) {
  WindowState s;
  auto w = Find(hwnd);
  if (!w) return s;
  if (w->foreign) RefreshForeign(*w);
  MutexLock lock(mutex_);
  s.exists = true;
  s.foreign = w->foreign;
  s.parent = w->parent;
  // ForeignHandle and AddForeign never set owner, so windows made there report thread 0.
  s.ownerThread = w->owner ? w->owner->threadId : 0;
  s.className = w->className;
  s.style = w->style;
  s.exStyle = w->exStyle;
  s.rect = w->rect;
  s.visible = w->style & WS_VISIBLE;
  s.minimized = w->minimized;
  s.maximized = w->maximized;
  s.stateOnScreen = w->stateOnScreen;
  s.decorated = w->decorated;
  s.title = w->title;
  s.smallIcon = w->smallIcon;
  s.bigIcon = w->bigIcon;
  s.frameExtension = w->frameExtension;
  s.taskbar = w->taskbar;
  return s;
}

std::vector<TaskbarCall> WindowSystem::TaskbarCalls() {
  MutexLock lock(mutex_);
  // Returns a copy of the recorded calls, so the caller can read them without holding mutex_.
  return impl_->taskbarCalls;
}

// foreignIds maps each native id to one handle, so repeated calls with the same id return the
// handle made the first time. The window made here is not put into zorder.
HWND WindowSystem::ForeignHandle(std::uint64_t nativeId) {
  MutexLock lock(mutex_);
  auto it = impl_->foreignIds.find(nativeId);
  if (it != impl_->foreignIds.end()) return it->second;
  auto w = std::make_shared<Window>();
  w->hwnd = windowing::NewHandle<HWND>();
  w->foreign = true;
  w->nativeId = nativeId;
  impl_->windows.Insert(w->hwnd, w);
  impl_->foreignIds[nativeId] = w->hwnd;
  return w->hwnd;
}

// The window gets no native id. With onTop it goes to the front of zorder, which is kept top
// first. Otherwise it goes to the end.
HWND WindowSystem::AddForeign(const RECT& rect, bool visible, bool onTop) {
  auto w = std::make_shared<Window>();
  w->hwnd = windowing::NewHandle<HWND>();
  w->foreign = true;
  w->rect = rect;
  w->style = visible ? WS_VISIBLE : 0;
  MutexLock lock(mutex_);
  impl_->windows.Insert(w->hwnd, w);
  if (onTop) impl_->zorder.insert(impl_->zorder.begin(), w->hwnd);
  else impl_->zorder.push_back(w->hwnd);
  return w->hwnd;
}

// Fails for an unknown handle or for one of this layer's own windows. The style is replaced whole,
// so visible leaves WS_VISIBLE as the only bit.
bool WindowSystem::SetForeign(HWND hwnd, const RECT& rect, bool visible) {
  MutexLock lock(mutex_);
  auto w = impl_->Lookup(hwnd);
  if (!w || !w->foreign) return false;
  w->rect = rect;
  w->style = visible ? WS_VISIBLE : 0;
  return true;
}

bool WindowSystem::RemoveForeign(HWND hwnd) {
  MutexLock lock(mutex_);
  auto w = impl_->Lookup(hwnd);
  if (!w || !w->foreign) return false;
  impl_->windows.Remove(hwnd);
  std::erase(impl_->zorder, hwnd);
  return true;
}

// Foreign windows are ignored. restoreRect follows the reported rectangle only in the normal
// state. For example, before {0,0,100,100} and rect {10,0,110,100} give WM_MOVE with (10,0) and no
// WM_SIZE, because width and height are both still 100.
void WindowSystem::ScreenMovedOrSized(HWND hwnd, const RECT& rect) {
  auto w = Find(hwnd);
  if (!w || w->foreign) return;
  RECT before;
  {
    MutexLock lock(mutex_);
    before = w->rect;
    w->rect = rect;
    if (!w->maximized && !w->minimized) w->restoreRect = rect;
  }
  // The messages are sent after the lock is released, so a window procedure that calls back into
  // this layer does not find mutex_ held.
  if (rect.left != before.left || rect.top != before.top) {
    CallProc(hwnd, WM_MOVE, 0, MAKELPARAM(rect.left, rect.top));
  }
  if (Width(rect) != Width(before) || Height(rect) != Height(before)) {
    CallProc(hwnd, WM_SIZE, w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED, MAKELPARAM(Width(rect), Height(rect)));
  }
}

// Does nothing when the state is unchanged. On entering the maximised state, the current rectangle
// is saved as restoreRect before SetMinMax. WM_SIZE carries 0 when minimised, and minimised takes
// precedence over maximised in its type.
void WindowSystem::ScreenMinMax(HWND hwnd, bool minimized, bool maximized) {
  auto w = Find(hwnd);
  if (!w || w->foreign) return;
  {
    MutexLock lock(mutex_);
    if (w->minimized == minimized && w->maximized == maximized) return;
    if (maximized && !w->maximized) w->restoreRect = w->rect;
    windowing::SetMinMax(*w, minimized, maximized);
    w->stateOnScreen = true;
  }
  const RECT r = w->rect;
  CallProc(hwnd, WM_SIZE, minimized ? SIZE_MINIMIZED : maximized ? SIZE_MAXIMIZED : SIZE_RESTORED,
           minimized ? 0 : MAKELPARAM(Width(r), Height(r)));
}

// Gaining focus also makes the window the foreground window. Losing focus clears focus only if
// this window still holds it, so a late report cannot take focus from another window.
void WindowSystem::ScreenFocus(HWND hwnd, bool focused) {
  auto w = Find(hwnd);
  if (!w || w->foreign) return;
  if (focused) {
    {
      MutexLock lock(mutex_);
      impl_->foreground = hwnd;
    }
    SetFocusHere(hwnd);
  } else {
    bool had;
    {
      MutexLock lock(mutex_);
      had = impl_->focus == hwnd;
    }
    if (had) SetFocusHere(nullptr);
  }
}

// Collects the top-level windows of this layer that are not being destroyed while holding the
// lock, then delivers outside it. Windows owned by the calling thread are called directly and the
// rest are posted.
void WindowSystem::Broadcast(UINT msg, WPARAM wParam, LPARAM lParam) {
  std::vector<std::shared_ptr<Window>> tops;
  {
    MutexLock lock(mutex_);
    impl_->windows.ForEach([&](HWND, const std::shared_ptr<Window>& w) {
      if (!w->foreign && !w->parent && !w->destroying) tops.push_back(w);
    });
  }
  // The caller's last error is saved and restored, so delivery does not disturb it.
  const DWORD saved = GetLastError();
  for (auto& w : tops) {
    if (w->owner->thread == std::this_thread::get_id()) {
      CallProc(w->hwnd, msg, wParam, lParam);
    } else {
      PostMessageW(w->hwnd, msg, wParam, lParam);
    }
  }
  SetLastError(saved);
}

}  // namespace plat
