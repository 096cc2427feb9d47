// A window's title and its GetWindowLongPtrW/SetWindowLongPtrW data.
#include "platform/window/WindowSystem.h"

#include "WindowInternals.h"
#include "platform/LastError.h"

namespace plat {

BOOL WindowSystem::SetWindowTextW(HWND hwnd, LPCWSTR text) {
  // The text goes through WM_SETTEXT, so the window procedure decides whether it is accepted.
  if (!FindOrSetError(hwnd)) return FALSE;
  const LRESULT r = SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
  if (!r) {
    // When the procedure returns zero but leaves the last error at success,
    // ERROR_INVALID_WINDOW_HANDLE is reported, so a FALSE result always comes with a nonzero
    // error.
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

int WindowSystem::GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount) {
  auto w = FindOrSetError(hwnd, buffer && maxCount > 0);
  if (!w) return 0;
  MutexLock lock(mutex_);
  // Copies at most maxCount - 1 characters to leave room for the terminator. For example, the
  // title "Hello" with maxCount 4 gives "Hel" and returns 3. The lookup's second argument requires
  // maxCount > 0, so maxCount - 1 is never negative.
  const std::size_t n = std::min<std::size_t>(w->title.size(), static_cast<std::size_t>(maxCount - 1));
  std::copy_n(w->title.data(), n, buffer);
  buffer[n] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(n);
}

int WindowSystem::GetWindowTextLengthW(HWND hwnd) {
  auto w = FindOrSetError(hwnd);
  if (!w) return 0;
  MutexLock lock(mutex_);
  SetLastError(ERROR_SUCCESS);
  // The length does not count a terminator.
  return static_cast<int>(w->title.size());
}

LONG_PTR WindowSystem::GetWindowLongPtrW(HWND hwnd, int index) {
  auto w = FindOrSetError(hwnd);
  if (!w) return 0;
  MutexLock lock(mutex_);
  SetLastError(ERROR_SUCCESS);
  switch (index) {
    case GWL_STYLE:
      // The cast through LONG sign-extends on 64-bit builds, so a style with the top bit set comes
      // back negative.
      return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_USERDATA:
      return w->userData;
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    default:
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LONG_PTR WindowSystem::SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  // The index is checked before any dispatch. ERROR_INVALID_INDEX is reported only when the window
  // exists; otherwise the handle error is reported.
  if (index != GWL_STYLE && index != GWL_EXSTYLE && index != GWLP_USERDATA && index != GWLP_WNDPROC) {
    SetLastError(Find(hwnd) ? ERROR_INVALID_INDEX : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR previous = 0;
  // The change is made inside OnOwner's callback. If OnOwner returns false, the result is 0.
  if (!OnOwner(hwnd, [&] {
        auto w = FindOrSetError(hwnd);
        if (!w) return;
        bool styleChanged = false;
        {
          MutexLock lock(mutex_);
          switch (index) {
            case GWL_STYLE: {
              previous = static_cast<LONG_PTR>(static_cast<LONG>(w->style));
              // Visibility and the min/max state change only through ShowWindow.
              const DWORD kept = WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE;
              // For example, a value without WS_VISIBLE written to a visible window still leaves
              // it visible.
              w->style = (static_cast<DWORD>(value) & ~kept) | (w->style & kept);
              styleChanged = true;
              break;
            }
            case GWL_EXSTYLE:
              previous = static_cast<LONG_PTR>(w->exStyle);
              w->exStyle = static_cast<DWORD>(value);
              styleChanged = true;
              break;
            case GWLP_USERDATA:
              previous = w->userData;
              w->userData = value;
              break;
            case GWLP_WNDPROC:
              previous = reinterpret_cast<LONG_PTR>(w->proc);
              w->proc = reinterpret_cast<WNDPROC>(value);
              break;
          }
        }
        // NativeStyle runs after the lock is released, and only when a style word changed.
        if (styleChanged) NativeStyle(*w);
        SetLastError(ERROR_SUCCESS);
      }))
    return 0;
  // previous stays 0 if the lookup inside the callback failed.
  return previous;
}

}  // namespace plat
