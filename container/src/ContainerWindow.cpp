// The container window's operations: handing them to the window's thread, showing and hiding, z-order and
// focus, icon and title, sizing and placement, the z-order test and the high-contrast query.
#include "ContainerWindow.h"

#include <cmath>

#include "LumerisInternal.h"
#include "WindowSizing.h"
#include "logging/Logging.h"
#include "modulesdk/performance/PerfTimer.h"
#include "platform/LastError.h"
#include "platform/window/WindowSystem.h"

namespace Orvex::Internal {

ContainerWindow::ContainerWindow(LumerisImpl& container, std::shared_ptr<plat::WindowSystem> windows)
    : container_(container), windows_(std::move(windows)) {}

// Runs fn and reports whether it ran. When the caller already owns the window's thread, fn is
// called directly. Otherwise the address of fn goes to the window's thread as kRunTaskMessage,
// waiting at most 15 seconds or less if that thread is hung. Success then requires the reply to be
// exactly 1. False when there is no handle or its owning thread cannot be read.
bool ContainerWindow::runOnWindowThread(const std::function<void()>& fn) {
  HWND window = handle_.load();
  if (window == nullptr) return false;
  const DWORD owner = windows_->GetWindowThreadProcessId(window, nullptr);
  if (owner == 0) return false;
  if (owner == plat::WindowSystem::GetCurrentThreadId()) {
    fn();
    return true;
  }
  std::uintptr_t result = 0;
  return windows_->SendMessageTimeoutW(window, kRunTaskMessage, reinterpret_cast<WPARAM>(&fn), 0,
                                       SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, 15000, &result) != 0 &&
         result == 1;
}

// The return value says only whether fn ran. Every change fn makes to the state is published on
// the window's thread right after it.
bool ContainerWindow::update(const std::function<void(WindowState&)>& fn) {
  return runOnWindowThread([&] {
    fn(state());
    publishState();
  });
}

// True only when fn both ran and returned true. The state is published whether or not fn
// succeeded.
bool ContainerWindow::operate(const std::function<bool(WindowState&)>& fn) {
  bool ok = false;
  const bool ran = runOnWindowThread([&] {
    ok = fn(state());
    publishState();
  });
  return ran && ok;
}

// cbSize must be filled in before the query. On failure, enabled is left as it was.
bool ContainerWindow::highContrast(bool& enabled) const {
  HIGHCONTRASTW query{sizeof(HIGHCONTRASTW), 0, nullptr};
  if (!windows_->SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(HIGHCONTRASTW), &query, 0)) return false;
  enabled = (query.dwFlags & HCF_HIGHCONTRASTON) != 0;
  return true;
}

// The event carries a record with only the window ID set. Nothing is published when
// Message::create yields no event.
void ContainerWindow::publishShown(const wchar_t* name) {
  LumerisImpl::Record record;
  record.setWindowID(container_.instanceId());
  if (auto event = Message::create(name, container_.getName(), record.toString())) container_.publish(event);
}

// ----- showing

bool ContainerWindow::show() {
  // While a page is still loading, this reports success without showing anything.
  internal::PerfTimer timer(L"Lumeris::showWindow");
  if (CefRefPtr<ContainerClient> handler = container_.handlerOf(); handler && handler->isPageLoading()) return true;
  bool shown = false;
  return runOnWindowThread([&] { shown = showHere(); }) && shown;
}

// Returns true at once for a window that is already visible. The first-show work runs only when
// ShowWindow returns zero, which means the window was hidden before the call.
bool ContainerWindow::showHere() {
  HWND window = handle_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  if (windows_->IsWindowVisible(window)) return true;
  if (!windows_->ShowWindow(window, SW_SHOW)) {
    CefRefPtr<ContainerClient> handler = container_.handlerOf();
    CefRefPtr<CefBrowser> browser = container_.browser();
    if (handler && browser) handler->DoZoomLevelAdjustment(browser);
    // Placed once mapped: a window manager places a newly mapped window by its own rules first.
    applyPlacement(state().placementId);
    // The pending flags are cleared only when the action succeeds, so a bring-to-top or focus
    // asked for while hidden is retried here.
    if (state().pendingBringToTop) bringOrFocusHere(false);
    if (state().pendingFocus) bringOrFocusHere(true);
    publishState();
    if (!windows_->UpdateWindow(window)) return false;
  }
  publishShown(L"UiContainer.Window.Shown");
  return true;
}

// False when the window was already hidden or when the repaint fails; only a real hide publishes
// the Hidden event.
bool ContainerWindow::hide() {
  internal::PerfTimer timer(L"Lumeris::hideWindow");
  bool hidden = false;
  const bool ran = runOnWindowThread([&] {
    HWND window = handle_.load();
    if (!windows_->IsWindowVisible(window)) return;
    const BOOL wasVisible = windows_->ShowWindow(window, SW_HIDE);
    if (wasVisible && !windows_->UpdateWindow(window)) return;
    publishShown(L"UiContainer.Window.Hidden");
    hidden = true;
  });
  return ran && hidden;
}

// Returns 0 on success and kFailed otherwise. A window that was hidden before minimizing counts as
// success without a repaint. kFailed also stands when the task could not run on the window's
// thread.
std::uint32_t ContainerWindow::minimize() {
  std::uint32_t status = kFailed;
  runOnWindowThread([&] {
    HWND window = handle_.load();
    if (!windows_->IsWindow(window)) return;
    if (!windows_->ShowWindow(window, SW_MINIMIZE)) {
      status = 0;
      return;
    }
    status = windows_->UpdateWindow(window) == 1 ? 0 : kFailed;
  });
  return status;
}

// The result is false whenever the window was hidden before the call. The Shown event is published
// either way.
bool ContainerWindow::maximize() {
  bool result = false;
  runOnWindowThread([&] {
    HWND window = handle_.load();
    if (!windows_->IsWindow(window)) return;
    const BOOL wasVisible = windows_->ShowWindow(window, SW_SHOWMAXIMIZED);
    result = wasVisible ? windows_->UpdateWindow(window) != 0 : false;
    publishShown(L"UiContainer.Window.Shown");
  });
  return result;
}

// Unlike maximize, a window that was hidden before counts as restored (true) without a repaint.
bool ContainerWindow::restore() {
  bool result = false;
  runOnWindowThread([&] {
    HWND window = handle_.load();
    if (!windows_->IsWindow(window)) return;
    const BOOL wasVisible = windows_->ShowWindow(window, SW_RESTORE);
    result = wasVisible ? windows_->UpdateWindow(window) == 1 : true;
    publishShown(L"UiContainer.Window.Shown");
  });
  return result;
}

// ----- z-order and focus

bool ContainerWindow::bringToTop() {
  // Always returns true, even when the page is loading or the task could not run.
  if (CefRefPtr<ContainerClient> handler = container_.handlerOf(); handler && handler->isPageLoading()) return true;
  runOnWindowThread([&] {
    bringOrFocusHere(false);
    publishState();
  });
  return true;
}

bool ContainerWindow::setFocus() {
  if (CefRefPtr<ContainerClient> handler = container_.handlerOf(); handler && handler->isPageLoading()) return true;
  runOnWindowThread([&] {
    bringOrFocusHere(true);
    publishState();
  });
  return true;
}

// Input is attached to the foreground window's thread only while act runs, and only when that
// thread differs from ours. It is detached afterwards only when the attach succeeded. Always
// returns true; success shows only in the cleared pending flag.
bool ContainerWindow::bringOrFocusHere(bool focus) {
  auto act = [&] {
    HWND window = handle_.load();
    if (window == nullptr || !windows_->IsWindowVisible(window)) return;
    if (focus) {
      if (windows_->SetForegroundWindow(window)) state().pendingFocus = false;
    } else if (windows_->BringWindowToTop(window)) {
      state().pendingBringToTop = false;
    }
  };
  if (HWND foreground = windows_->GetForegroundWindow()) {
    const DWORD self = plat::WindowSystem::GetCurrentThreadId();
    const DWORD other = windows_->GetWindowThreadProcessId(foreground, nullptr);
    const bool attached = other != 0 && other != self && windows_->AttachThreadInput(self, other, TRUE);
    act();
    if (attached) windows_->AttachThreadInput(self, other, FALSE);
  } else {
    act();
  }
  return true;
}

// 0 when the window was visible and moved to the bottom without being activated, kFailed
// otherwise.
std::uint32_t ContainerWindow::sendToBack() {
  bool sent = false;
  runOnWindowThread([&] {
    HWND window = handle_.load();
    sent = windows_->IsWindowVisible(window) &&
           windows_->SetWindowPos(window, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  });
  return sent ? 0 : kFailed;
}

// True when WM_CLOSE was delivered within 15 seconds; it does not tell whether the window actually
// closed.
bool ContainerWindow::close() {
  HWND window = handle_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  return windows_->SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, 15000,
                                       nullptr) != 0;
}

// Walks the z-order from the top and stops at the first visible window that overlaps ours. On
// success it returns 0 and sets onTop. It returns kFailed, leaving onTop untouched, when the order
// is empty or our window is gone.
std::uint32_t ContainerWindow::isOnTop(bool& onTop) {
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::isWindowOnTop";
  // The z-order is read once for the whole walk. Read a step at a time, it ends the walk early whenever a
  // window above ours goes away in between, as other programs' windows (and a window manager's frames around
  // them) do at any time.
  const std::vector<HWND> order = windows_->TopLevelZOrder();
  if (order.empty()) {
    ETW_LOG(1, kLogFile, kFunction, L"Top window is NULL");
    return kFailed;
  }
  HWND window = handle_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return kFailed;
  onTop = false;
  RECT ours;
  if (!windows_->GetWindowRect(window, &ours)) {
    ETW_LOG(1, kLogFile, kFunction, L"Window is off screen");
    // A window whose rectangle cannot be read is reported as not on top, with status 0.
    return 0;
  }
  for (HWND other : order) {
    if (other == window) {
      onTop = true;
      return 0;
    }
    RECT theirs;
    if (!windows_->IsWindowVisible(other) || !windows_->GetWindowRect(other, &theirs)) continue;
    // Example: ours (0,0,100,100) and theirs (50,50,200,200) give the overlap (50,50,100,100).
    // That is not empty, so ours is not on top. If theirs started at x 100, the overlap's left
    // would equal its right, and windows that only touch edges would not count.
    const RECT overlap{std::max(ours.left, theirs.left), std::max(ours.top, theirs.top),
                       std::min(ours.right, theirs.right), std::min(ours.bottom, theirs.bottom)};
    if (overlap.left < overlap.right && overlap.top < overlap.bottom) return 0;
  }
  return 0;
}

// ----- icon and title

bool ContainerWindow::setIcon(int id, HINSTANCE instance) {
  HWND window = handle_.load();
  if (window == nullptr) return false;
  // Only the low 16 bits of id are used as the resource ordinal.
  HICON icon = windows_->LoadIconW(instance, MAKEINTRESOURCEW(static_cast<WORD>(id & 0xFFFF)));
  if (icon == nullptr) return false;
  bool applied = false;
  runOnWindowThread([&] {
    windows_->SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    windows_->SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    // The result only says the window still exists; the replies to WM_SETICON are not checked.
    applied = windows_->IsWindow(window) != 0;
  });
  return applied;
}

std::uint32_t ContainerWindow::setTitle(Record& record) {
  std::wstring title;
  // The title is read before switching threads. A record without a title ends the call as kFailed.
  const bool given = record.getTitle(title);
  std::uint32_t status = kFailed;
  runOnWindowThread([&] {
    HWND window = handle_.load();
    if (!given || !windows_->IsWindow(window)) return;
    // The state is updated and published before SetWindowTextW, so it holds the new title even
    // when setting the caption fails.
    state().title = title;
    publishState();
    status = windows_->SetWindowTextW(window, title.c_str()) ? 0 : kFailed;
  });
  return status;
}

// ----- size and placement

bool ContainerWindow::setSize(std::uint32_t width, std::uint32_t height) {
  bool sized = false;
  return runOnWindowThread([&] {
           sized = setSizeHere(width, height);
           publishState();
         }) &&
         sized;
}

bool ContainerWindow::setSizeHere(std::uint32_t width, std::uint32_t height) {
  return deferSize(width, height) && flushSize();
}

// Computes the fit for the current DPI scale, passing no work area when it cannot be read. The fit
// is only stored; flushSize applies it.
bool ContainerWindow::deferSize(std::uint32_t width, std::uint32_t height) {
  HWND window = handle_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  RECT area;
  const bool haveArea = workArea(area);
  const std::optional<WindowFit> fit = fitWindowSize(width, height, state().dpiScale, haveArea ? &area : nullptr);
  if (!fit) return false;
  pendingFit_ = *fit;
  return true;
}

bool ContainerWindow::flushSize() {
  if (!pendingFit_) return true;
  const WindowFit fit = *pendingFit_;
  // The pending fit is taken before any check, so a failed flush drops it instead of retrying.
  pendingFit_.reset();
  HWND window = handle_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  const double dpi = state().dpiScale;
  if (CefRefPtr<ContainerClient> handler = container_.handlerOf()) {
    handler->setZoomScale(fit.scale);
    // Example: with scale 1.44 and dpi 1.0, e is 1.44 and the zoom level is log 1.44 / log 1.2 =
    // 2. With scale 1.5 and dpi 1.5, e is 1 and the level is 0.
    const double e = dpi <= 1.25 ? fit.scale : fit.scale / dpi;
    handler->setZoomLevel(std::log(e) / std::log(1.2));
  }
  state().zoomScale = fit.scale;
  if (!windows_->SetWindowPos(window, nullptr, 0, 0, fit.width, fit.height,
                              SWP_NOMOVE | SWP_NOZORDER | SWP_NOOWNERZORDER) ||
      !windows_->UpdateWindow(window))
    return false;
  return applyPlacement(state().placementId);
}

bool ContainerWindow::applyPlacement(std::int32_t id) {
  int width = 0;
  int height = 0;
  RECT area;
  if (!clientSize(width, height) || !workArea(area)) return false;
  // Placement 0 still needs both the client size and the work area to be readable before it counts
  // as success.
  if (id == 0) return true;  // none: the window stays where it is
  int x = 0;
  int y = 0;
  if (!position(x, y)) return false;
  if (!placeInWorkArea(id, area, width, height, x, y)) return false;
  return move(x, y);
}

bool ContainerWindow::move(int x, int y) {
  HWND window = handle_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  return windows_->SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE) &&
         windows_->UpdateWindow(window);
}

bool ContainerWindow::position(int& x, int& y) {
  HWND window = handle_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  // MapWindowPoints can legitimately return 0 for a zero offset, so the last error is cleared
  // first. A failure is only recognised by a nonzero error afterwards.
  plat::SetLastError(0);
  POINT point{0, 0};
  if (windows_->MapWindowPoints(window, nullptr, &point, 1) == 0 && plat::GetLastError() != 0) return false;
  x = point.x;
  y = point.y;
  return true;
}

bool ContainerWindow::clientSize(int& width, int& height) {
  HWND window = handle_.load();
  RECT client;
  if (window == nullptr || !windows_->GetClientRect(window, &client)) return false;
  width = client.right - client.left;
  height = client.bottom - client.top;
  ETW_LOG(1, kLogFile, L"Orvex::LumerisImpl::GetActualWindowSize", L"Actual window size (w,h) (%d, %d)", width,
          height);
  return true;
}

bool ContainerWindow::workArea(RECT& area) {
  // Inside asOneChange, the first read is remembered, a failure included, and reused. Outside it,
  // every call reads anew.
  if (oneWorkAreaRead_ && workArea_) {
    if (!*workArea_) return false;
    area = **workArea_;
    return true;
  }
  const bool read = windows_->SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0) != 0;
  if (oneWorkAreaRead_) workArea_ = read ? std::optional<RECT>(area) : std::nullopt;
  return read;
}

// Size changes deferred by fn pile up in pendingFit_ and are applied once afterwards. The
// work-area cache is cleared before and after, so the next change reads a fresh area.
void ContainerWindow::asOneChange(const std::function<void()>& fn) {
  oneWorkAreaRead_ = true;
  workArea_.reset();
  fn();
  flushSize();
  oneWorkAreaRead_ = false;
  workArea_.reset();
  publishState();
}

}  // namespace Orvex::Internal
