// Window operations of the container: showing and hiding, z-order and focus, icon and title, sizing with the
// zoom steps, placements, and the high-contrast query and status.
#include <array>
#include <cmath>
#include <limits>

#include "container/LumerisImpl.h"
#include "logging/Logging.h"
#include "modulesdk/performance/PerfTimer.h"
#include "platform/LastError.h"
#include "platform/window/WindowSystem.h"
#include "LumerisInternal.h"

namespace Orvex {

namespace {
// Status code this file's operations return on failure; 0 means success.
constexpr std::uint32_t kFailed = 0x80000002;

using Placement = bool (*)(const RECT& area, int width, int height, int& x, int& y);

// Placement id -> where the window goes in the work area; ids outside the table are refused.
const Placement* placementOf(std::int32_t id) {
  // Each entry gets the work area and the window's client size and writes the new top-left corner.
  // Entry 0 leaves x and y at the current position the caller filled in, entry 1 centres, and
  // entries 2 to 5 put the window in the top-left, bottom-left, top-right and bottom-right
  // corners.
  static const std::array<Placement, 6> table = {
      [](const RECT&, int, int, int&, int&) { return true; },
      [](const RECT& a, int w, int h, int& x, int& y) {
        // Centres in the work area: for area (0,0)-(1920,1040) and an 800 by 600 window, x = (1920
        // - 800 - 0) / 2 + 0 = 560 and y = (1040 - 0 - 600) / 2 + 0 = 220.
        x = (a.right - w - a.left) / 2 + a.left;
        y = (a.bottom - a.top - h) / 2 + a.top;
        return true;
      },
      [](const RECT& a, int, int, int& x, int& y) {
        x = a.left;
        y = a.top;
        return true;
      },
      [](const RECT& a, int, int h, int& x, int& y) {
        x = a.left;
        y = a.bottom - h;
        return true;
      },
      [](const RECT& a, int w, int, int& x, int& y) {
        x = a.right - w;
        y = a.top;
        return true;
      },
      [](const RECT& a, int w, int h, int& x, int& y) {
        x = a.right - w;
        y = a.bottom - h;
        return true;
      },
  };
  // Negative ids and ids of 6 or more give null, which applyPlacement turns into a failure.
  if (id < 0 || id >= static_cast<std::int32_t>(table.size())) return nullptr;
  return &table[static_cast<std::size_t>(id)];
}

// The largest zoom step not above s (the smallest and largest steps bound it).
double snapToZoomStep(double s) {
  // The steps must stay in ascending order, because the loop keeps the last step that is not above
  // s.
  static constexpr std::array<double, 17> steps = {0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                    1.25, 1.5,  1.75, 2.0, 2.5,  3.0, 4.0, 5.0};
  // Starting at the smallest step makes any s below 0.25 snap to 0.25. For example, s = 1.3 ends
  // at 1.25 and s = 7 ends at 5.0.
  double step = steps.front();
  for (double candidate : steps) {
    if (candidate <= s) step = candidate;
  }
  return step;
}

// Adds 0.5 and truncates, which rounds to nearest for non-negative values: 1249.6 gives 1250.
int rounded(double value) { return static_cast<int>(value + 0.5); }
}  // namespace

// Runs fn on the thread that owns the window: directly when that is the calling thread, otherwise
// by sending kRunTaskMessage with a pointer to fn and waiting. Returns false when there is no
// window or window system, when the owner cannot be found, or when the send fails.
bool LumerisImpl::runOnWindowThread(const std::function<void()>& fn) {
  HWND window = window_.load();
  if (window == nullptr || !windows_) return false;
  const DWORD owner = windows_->GetWindowThreadProcessId(window, nullptr);
  if (owner == 0) return false;
  if (owner == plat::WindowSystem::GetCurrentThreadId()) {
    fn();
    return true;
  }
  // The send gives up after 15000 ms, or when the window's thread is hung or exits. The task
  // counts as run only when the window procedure answers 1.
  std::uintptr_t result = 0;
  return windows_->SendMessageTimeoutW(window, Internal::kRunTaskMessage, reinterpret_cast<WPARAM>(&fn), 0,
                                       SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, 15000, &result) != 0 &&
         result == 1;
}

// Runs fn under positionMutex_ on the window's thread. Returns true only when the task ran and fn
// returned true.
bool LumerisImpl::placed(const std::function<bool()>& fn) {
  bool ok = false;
  auto locked = [&] {
    std::lock_guard<std::mutex> lock(positionMutex_);
    ok = fn();
  };
  return runOnWindowThread(locked) && ok;
}

bool LumerisImpl::showWindow() {
  internal::PerfTimer timer(L"Lumeris::showWindow");
  // While the page is loading, nothing is shown and success is reported.
  if (CefRefPtr<Internal::ContainerClient> handler = handlerOf(); handler && handler->isPageLoading()) return true;
  bool shown = false;
  if (!runOnWindowThread([&] { shown = showWindowHere(); })) return false;
  return shown;
}

// Must run on the window's thread; showWindow sends it there. A window that is already visible
// succeeds without publishing a shown event.
bool LumerisImpl::showWindowHere() {
  HWND window = window_.load();
  plat::WindowSystem& windows = *windows_;
  if (window == nullptr || !windows.IsWindow(window)) return false;
  if (windows.IsWindowVisible(window)) return true;
  // ShowWindow returns the previous visibility, so zero is the expected result for a hidden
  // window. In that case the zoom, the placement and any pending top or focus requests are applied
  // once the window appears.
  if (!windows.ShowWindow(window, SW_SHOW)) {
    CefRefPtr<Internal::ContainerClient> handler = handlerOf();
    CefRefPtr<CefBrowser> current = browser();
    if (handler && current) handler->DoZoomLevelAdjustment(current);
    {
      std::lock_guard<std::mutex> lock(positionMutex_);
      applyPlacement(placementId_);
    }
    // Top and focus requests made while the window was hidden or loading stay pending and are
    // carried out here.
    if (pendingBringToTop_.load()) bringWindowToTop();
    if (pendingFocus_.load()) setFocusToWindow();
    if (!windows.UpdateWindow(window)) return false;
  }
  Record record;
  record.setWindowID(instanceId());
  if (auto event = Message::create(L"UiContainer.Window.Shown", getName(), record.toString())) publish(event);
  return true;
}

bool LumerisImpl::hideWindow() {
  internal::PerfTimer timer(L"Lumeris::hideWindow");
  HWND window = window_.load();
  plat::WindowSystem& windows = *windows_;
  // A window that is not visible is a failure, not a no-op.
  if (window == nullptr || !windows.IsWindowVisible(window)) return false;
  // ShowWindow returns the previous visibility, which the check above has already made true.
  const BOOL wasVisible = windows.ShowWindow(window, SW_HIDE);
  if (wasVisible && !windows.UpdateWindow(window)) return false;
  Record record;
  record.setWindowID(instanceId());
  if (auto event = Message::create(L"UiContainer.Window.Hidden", getName(), record.toString())) publish(event);
  return true;
}

std::uint32_t LumerisImpl::minimizeWindow() {
  internal::PerfTimer timer(L"Lumeris::minimizeWindow");
  HWND window = window_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return kFailed;
  // A hidden window that is minimized reports success without repainting, since ShowWindow
  // returned its earlier visibility of zero.
  if (!windows_->ShowWindow(window, SW_MINIMIZE)) return 0;
  return windows_->UpdateWindow(window) == 1 ? 0 : kFailed;
}

bool LumerisImpl::maximizeWindow() {
  internal::PerfTimer timer(L"Lumeris::maximizeWindow");
  HWND window = window_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  const BOOL wasVisible = windows_->ShowWindow(window, SW_SHOWMAXIMIZED);
  // The earlier visibility decides the result: a window that was hidden before maximizing reports
  // false, though the shown event is still published.
  const bool result = wasVisible ? windows_->UpdateWindow(window) != 0 : false;
  Record record;
  record.setWindowID(instanceId());
  if (auto event = Message::create(L"UiContainer.Window.Shown", getName(), record.toString())) publish(event);
  return result;
}

bool LumerisImpl::restoreWindow() {
  internal::PerfTimer timer(L"Lumeris::restoreWindow");
  HWND window = window_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  const BOOL wasVisible = windows_->ShowWindow(window, SW_RESTORE);
  // A window that was hidden before restoring reports true without repainting.
  const bool result = wasVisible ? windows_->UpdateWindow(window) == 1 : true;
  Record record;
  record.setWindowID(instanceId());
  if (auto event = Message::create(L"UiContainer.Window.Shown", getName(), record.toString())) publish(event);
  return result;
}

bool LumerisImpl::bringWindowToTop() {
  internal::PerfTimer timer(L"Lumeris::bringWindowToTop");
  return bringOrFocus(false);
}

bool LumerisImpl::setFocusToWindow() {
  internal::PerfTimer timer(L"Lumeris::setFocusToWindow");
  return bringOrFocus(true);
}

// While the page is loading, neither raising nor focus is attempted and success is reported. The
// pending flag set by the request handler stays for showWindowHere.
bool LumerisImpl::bringOrFocus(bool focus) {
  if (CefRefPtr<Internal::ContainerClient> handler = handlerOf(); handler && handler->isPageLoading()) return true;
  plat::WindowSystem& windows = *windows_;
  auto act = [&] {
    HWND window = window_.load();
    if (window == nullptr || !windows.IsWindowVisible(window)) return;
    if (focus) {
      // Each pending flag is cleared only when its call succeeds, so a failure is retried the next
      // time the window is shown.
      if (windows.SetForegroundWindow(window)) pendingFocus_ = false;
    } else if (windows.BringWindowToTop(window)) {
      pendingBringToTop_ = false;
    }
  };
  // Attaching this thread's input to the foreground window's thread lets the foreground switch go
  // through. It is detached afterwards, and the attach is skipped when the foreground window
  // belongs to this thread.
  if (HWND foreground = windows.GetForegroundWindow()) {
    const DWORD self = plat::WindowSystem::GetCurrentThreadId();
    const DWORD other = windows.GetWindowThreadProcessId(foreground, nullptr);
    const bool attached = other != 0 && other != self && windows.AttachThreadInput(self, other, TRUE);
    act();
    if (attached) windows.AttachThreadInput(self, other, FALSE);
  } else {
    act();
  }
  // The result is true whether or not the window was actually raised or focused.
  return true;
}

std::uint32_t LumerisImpl::sendWindowToBack() {
  internal::PerfTimer timer(L"Lumeris::sendWindowToBack");
  HWND window = window_.load();
  if (window == nullptr || !windows_->IsWindowVisible(window)) return kFailed;
  // Moves the window to the bottom of the z-order without changing its position, size or
  // activation. A hidden window is refused.
  return windows_->SetWindowPos(window, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE) ? 0
                                                                                                        : kFailed;
}

bool LumerisImpl::closeWindow() {
  internal::PerfTimer timer(L"Lumeris::closeWindow");
  HWND window = window_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  // WM_CLOSE is sent, not posted, so the caller waits until the window handles it or 15000 ms
  // pass.
  return windows_->SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, 15000,
                                       nullptr) != 0;
}

bool LumerisImpl::setIcon(int id) {
  internal::PerfTimer timer(L"Lumeris::setIcon");
  HWND window = window_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  // Only the low 16 bits of id are used, as a resource ordinal in this module.
  HICON icon = windows_->LoadIconW(moduleInstance_, MAKEINTRESOURCEW(static_cast<WORD>(id & 0xFFFF)));
  if (icon == nullptr) return false;
  bool applied = false;
  // The small and big icons are set on the window's thread. If that thread cannot run the task,
  // applied stays false.
  runOnWindowThread([&] {
    windows_->SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    windows_->SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    applied = windows_->IsWindow(window) != 0;
  });
  return applied;
}

std::uint32_t LumerisImpl::setWindowTitle(Record& record) {
  internal::PerfTimer timer(L"Lumeris::setWindowTitle");
  HWND window = window_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return kFailed;
  // titleMutex_ guards title_, which getWindowPropertiesHandler reads back.
  std::lock_guard<std::mutex> lock(titleMutex_);
  std::wstring title;
  if (!record.getTitle(title)) return kFailed;
  // The title is kept even if SetWindowTextW then fails.
  title_ = title;
  return windows_->SetWindowTextW(window, title_.c_str()) ? 0 : kFailed;
}

bool LumerisImpl::setWindowSize(std::uint32_t width, std::uint32_t height) {
  internal::PerfTimer timer(L"Lumeris::setWindowSize");
  bool sized = false;
  if (!runOnWindowThread([&] { sized = setWindowSizeHere(width, height); })) return false;
  return sized;
}

// Runs on the window's thread. Turns a logical size into pixels, shrinks it to fit the work area
// while keeping the aspect ratio, snaps the scale to a zoom step, sets the browser zoom, resizes
// the window and reapplies the placement.
bool LumerisImpl::setWindowSizeHere(std::uint32_t width, std::uint32_t height) {
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::setWindowSize";
  HWND window = window_.load();
  plat::WindowSystem& windows = *windows_;
  if (window == nullptr || !windows.IsWindow(window)) return false;
  const double dpi = dpiScale_.load();
  // A size whose pixels no window can have is refused, never wrapped into a negative one.
  constexpr double kLargest = std::numeric_limits<int>::max();
  // Checking before rounding keeps the int cast within range.
  if (width * dpi + 0.5 > kLargest || height * dpi + 0.5 > kLargest) return false;
  int w = rounded(width * dpi);
  int h = rounded(height * dpi);
  ETW_LOG(3, kLogFile, kFunction, L"Ideal Window Size (w,h) (%d, %d) due to Scale Factor %f", w, h, dpi);
  double s = dpi;

  RECT area;
  if (windows.SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
    const int dw = area.right - area.left;
    const int dh = area.bottom - area.top;
    const double aspect = height != 0 ? static_cast<double>(width) / height : 1.0;
    ETW_LOG(3, kLogFile, kFunction, L"Window Aspect Ratio = %f", aspect);
    ETW_LOG(3, kLogFile, kFunction, L"Desktop Size (w,h) (%d, %d)", dw, dh);
    bool fit = false;
    // Example: 1000 by 800 at scale 1.5 wants 1500 by 1200. In a 1920 by 1040 work area, h becomes
    // 1000 and w = rounded(1000 * 1.25) = 1250, which fits the width.
    if (dh < h) {
      h = dh - 40;
      w = width != 0 ? rounded(h * aspect) : 0;
      ETW_LOG(3, kLogFile, kFunction, L"Height too tall : newWidth, newHeight = %d, %d", w, h);
      fit = true;
    }
    if (dw < w) {
      w = dw - 40;
      h = height != 0 ? rounded(w / aspect) : 0;
      ETW_LOG(3, kLogFile, kFunction, L"Width too wide : newWidth, newHeight = %d, %d", w, h);
      fit = true;
    }
    if (fit) {
      // The scale is recomputed from the squeezed size: 1250 / 1000 = 1.25 in the example. When
      // width is 0, the height ratio is used instead.
      s = width != 0 ? static_cast<double>(w) / width : height != 0 ? static_cast<double>(h) / height : 0.0;
      ETW_LOG(3, kLogFile, kFunction,
              L"Squeezing Window to fit Desktop (w,h) (%d, %d) AND set new Scale Factor %f vs Windows scale factor %f",
              w, h, s, dpi);
    }
  }
  ETW_LOG(3, kLogFile, kFunction, L"pre scale factor %f width %d height %d", s, w, h);
  // When the scale is not a step, both sides are recomputed from the logical size: scale 1.4 snaps
  // to 1.25, so 1000 by 800 becomes 1250 by 1000.
  const double step = snapToZoomStep(s);
  if (step != s) {
    s = step;
    w = rounded(width * s);
    h = rounded(height * s);
  }
  ETW_LOG(3, kLogFile, kFunction, L"scale factor %f  newZoom %f width %d height %d", s, step, w, h);

  if (CefRefPtr<Internal::ContainerClient> handler = handlerOf()) {
    handler->setZoomScale(s);
    // Zoom level n satisfies 1.2^n = e. Above a system scale of 1.25 the scale is taken relative
    // to it, so in the example e = 1.25 / 1.5 and the level is -1.
    const double e = dpi <= 1.25 ? s : s / dpi;
    handler->setZoomLevel(std::log(e) / std::log(1.2));
  }
  // Stored for getWindowPropertiesHandler, which divides the client size by it.
  zoomScale_ = s;
  if (!windows.SetWindowPos(window, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOOWNERZORDER) ||
      !windows.UpdateWindow(window))
    return false;
  std::lock_guard<std::mutex> lock(positionMutex_);
  return applyPlacement(placementId_);
}

// Every caller shown holds positionMutex_. Reads the client size, the work area and the current
// position, lets the placement change the position, then moves the window there.
bool LumerisImpl::applyPlacement(std::int32_t id) {
  int width = 0;
  int height = 0;
  RECT area;
  if (!GetActualWindowSize(width, height) || !windows_->SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0))
    return false;
  const Placement* placement = placementOf(id);
  if (placement == nullptr) return false;
  int x = 0;
  int y = 0;
  if (!getWindowPosition(x, y)) return false;
  (*placement)(area, width, height, x, y);
  return moveWindow(x, y);
}

bool LumerisImpl::moveWindow(int x, int y) {
  HWND window = window_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  // SWP_NOSIZE makes the zero width and height ignored.
  return windows_->SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE) &&
         windows_->UpdateWindow(window);
}

bool LumerisImpl::getWindowPosition(int& x, int& y) {
  HWND window = window_.load();
  if (window == nullptr || !windows_->IsWindow(window)) return false;
  // MapWindowPoints can return 0 when the client origin is at the screen origin, so the last error
  // is cleared first and only a nonzero error counts as failure.
  plat::SetLastError(0);
  POINT point{0, 0};
  if (windows_->MapWindowPoints(window, nullptr, &point, 1) == 0 && plat::GetLastError() != 0) return false;
  x = point.x;
  y = point.y;
  return true;
}

bool LumerisImpl::GetActualWindowSize(int& width, int& height) {
  HWND window = window_.load();
  RECT client;
  if (window == nullptr || !windows_->GetClientRect(window, &client)) return false;
  width = client.right - client.left;
  height = client.bottom - client.top;
  ETW_LOG(1, kLogFile, L"Orvex::LumerisImpl::GetActualWindowSize", L"Actual window size (w,h) (%d, %d)", width,
          height);
  return true;
}

// Walks the top-level z-order from the top. onTop becomes true when this window is reached before
// any visible window whose rectangle overlaps it; an overlapping window above leaves onTop false
// with status 0.
std::uint32_t LumerisImpl::isWindowOnTop(bool& onTop) {
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::isWindowOnTop";
  plat::WindowSystem& windows = *windows_;
  HWND top = windows.GetTopWindow(nullptr);
  if (top == nullptr) {
    ETW_LOG(1, kLogFile, kFunction, L"Top window is NULL");
    return kFailed;
  }
  HWND window = window_.load();
  if (window == nullptr || !windows.IsWindow(window)) return kFailed;
  onTop = false;
  RECT ours;
  if (!windows.GetWindowRect(window, &ours)) {
    ETW_LOG(1, kLogFile, kFunction, L"Window is off screen");
    // A window whose rectangle cannot be read reports status 0 with onTop false.
    return 0;
  }
  for (HWND other = top; other != nullptr; other = windows.GetWindow(other, GW_HWNDNEXT)) {
    if (other == window) {
      onTop = true;
      return 0;
    }
    RECT theirs;
    if (!windows.IsWindowVisible(other) || !windows.GetWindowRect(other, &theirs)) continue;
    const RECT overlap{std::max(ours.left, theirs.left), std::max(ours.top, theirs.top),
                       std::min(ours.right, theirs.right), std::min(ours.bottom, theirs.bottom)};
    if (overlap.left < overlap.right && overlap.top < overlap.bottom) return 0;
  }
  return 0;
}

bool LumerisImpl::getHighContrastMode(bool& enabled) {
  internal::PerfTimer timer(L"Lumeris::getHighContrastMode");
  if (!windows_) return false;
  // SPI_GETHIGHCONTRAST needs cbSize set to the structure size.
  HIGHCONTRASTW state{sizeof(HIGHCONTRASTW), 0, nullptr};
  if (!windows_->SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(HIGHCONTRASTW), &state, 0)) return false;
  enabled = (state.dwFlags & HCF_HIGHCONTRASTON) != 0;
  return true;
}

std::uint32_t LumerisImpl::publishHighContrastStatus(bool enabled, std::shared_ptr<Message> request) {
  Record record;
  record.setBool(WindowPropertyKeys::kHighContrastEnabled, enabled);
  record.setWindowID(instanceId());
  auto message = Message::createOrReply(std::move(request), L"UiContainer.HighContrastMode.Status", getName(),
                                        record.toString());
  // Failure covers both a message that could not be made and a publish that returns nonzero.
  if (!message || publish(message) != 0) return kFailed;
  return 0;
}

}  // namespace Orvex
