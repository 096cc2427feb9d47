// The container window: the process-wide window class and its set-up, the class procedure with the window
// map, and the container's window procedure.
#include <shared_mutex>
#include <unordered_map>

#include "container/LumerisImpl.h"
#include "logging/Logging.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/performance/PerfTimer.h"
#include "platform/LastError.h"
#include "platform/window/WindowSystem.h"
#include "LumerisInternal.h"

namespace Orvex {

namespace {
constexpr const wchar_t* kClassName = L"LumerisImpl";

std::atomic<bool> g_classReady{false};
std::atomic<ATOM> g_classAtom{0};
std::atomic<UINT> g_taskbarButtonCreated{0};
std::atomic<bool> g_messageFilter{false};

// The process-wide window map: how the class procedure finds the container of a window.
std::shared_mutex g_windowMapLock;
// Allocated with new and never freed, so the map outlives static destruction and late messages can
// still look it up.
std::unordered_map<HWND, LumerisImpl*>& windowMap() {
  static auto* map = new std::unordered_map<HWND, LumerisImpl*>();
  return *map;
}

// Rounds to nearest: 100 at scale 1.25 gives 125.5, truncated to 125; 101 at 1.5 gives 152.
int scaled(std::uint32_t logical, double scale) { return static_cast<int>(logical * scale + 0.5); }
}  // namespace

namespace Internal {
bool windowClassReady() { return g_classReady.load(); }
ATOM windowClassAtom() { return g_classAtom.load(); }
// One taskbar object for the whole process, shared by every container and never freed.
Taskbar& taskbar() {
  static auto* object = new Taskbar();
  return *object;
}
}  // namespace Internal

// Class set-up reads the first container's window system and module instance; if registration
// fails it shuts that container down and g_classReady stays false.
void LumerisImpl::SetupOnce(LumerisImpl* first) {
  plat::WindowSystem& windows = *first->windows_;
  WNDCLASSEXW wc;
  wc.style = 3;
  wc.lpfnWndProc = &LumerisImpl::StaticWndProc;
  wc.hInstance = first->moduleInstance_;
  wc.hCursor = windows.LoadCursorW(nullptr, MAKEINTRESOURCEW(IDC_ARROW_ID));
  wc.hIcon = windows.LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_APPLICATION_ID));
  wc.hIconSm = wc.hIcon;
  wc.hbrBackground = windows.GetStockObject(WHITE_BRUSH);
  wc.lpszClassName = kClassName;
  ATOM atom = windows.RegisterClassExW(&wc);
  if (atom == 0) {
    first->shutdown();
    return;
  }
  g_classAtom = atom;

  // A zero result leaves g_taskbarButtonCreated at 0, which disables the taskbar branch of WndProc
  // and the message filter in onCreate.
  UINT message = windows.RegisterWindowMessageW(L"TaskbarButtonCreated");
  if (message != 0) {
    g_taskbarButtonCreated = message;
    g_messageFilter = true;
  }

  if (HDC dc = windows.GetDC(nullptr)) {
    const int dpi = windows.GetDeviceCaps(dc, LOGPIXELSX);
    windows.ReleaseDC(nullptr, dc);
    // Example: 144 DPI gives 1.5, stored as both zoom and DPI scale of the first container only;
    // if GetDC fails the scales keep their earlier values.
    const double scale = dpi / 96.0;
    first->zoomScale_ = scale;
    first->dpiScale_ = scale;
    ETW_LOG(1, kLogFile, L"Orvex::LumerisImpl::SetupOnce", L"Scale Factor : %d DPI / %d default DPI = %f", dpi, 96,
            scale);
  }
  // Set last, so a true windowClassReady also means the atom and the taskbar message are already
  // stored.
  g_classReady = true;
}

LRESULT LumerisImpl::StaticWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  LumerisImpl* container = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(g_windowMapLock);
    auto found = windowMap().find(window);
    if (found != windowMap().end()) container = found->second;
  }
  // Messages before WM_CREATE find no container and go to DefWindowProcW; WM_CREATE registers the
  // container passed as creation parameter, unless another entry for the handle was inserted
  // first.
  if (container == nullptr && message == WM_CREATE && lParam != 0) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    if (create->lpCreateParams != nullptr) {
      std::unique_lock<std::shared_mutex> lock(g_windowMapLock);
      if (windowMap().emplace(window, static_cast<LumerisImpl*>(create->lpCreateParams)).second)
        container = static_cast<LumerisImpl*>(create->lpCreateParams);
    }
  }
  if (container == nullptr) return Internal::containerWindows()->DefWindowProcW(window, message, wParam, lParam);
  // Dispatched without the lock held: a message that re-enters on this thread never waits for a writer.
  LRESULT result = container->WndProc(window, message, wParam, lParam);
  // Erased after WndProc, so the container still receives WM_NCDESTROY itself.
  if (message == WM_NCDESTROY) {
    // The handle is never reused, but the container may be gone long before the process ends.
    std::unique_lock<std::shared_mutex> lock(g_windowMapLock);
    windowMap().erase(window);
  }
  return result;
}

LRESULT LumerisImpl::defaultHandling(HWND window, UINT message, WPARAM wParam, LPARAM lParam, BOOL composition) {
  if (composition) {
    LRESULT result = 0;
    // With composition on, DWM gets the first chance and its result is returned when it handles
    // the message.
    if (windows_->DwmDefWindowProc(window, message, wParam, lParam, &result)) return result;
  }
  return windows_->DefWindowProcW(window, message, wParam, lParam);
}

bool LumerisImpl::inDragRegion(int x, int y) const {
  const double zoom = zoomScale_.load();
  // The drag region is the top-left rectangle, bounds inclusive: width 200 at zoom 1.5 allows x up
  // to 300.
  return x <= scaled(dragRegionWidth_.load(), zoom) && y <= scaled(dragRegionHeight_.load(), zoom);
}

LRESULT LumerisImpl::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // wParam is read as the address of a std::function<void()> called in place, so the sender must
  // keep it alive until this returns.
  if (message == Internal::kRunTaskMessage) {
    (*reinterpret_cast<const std::function<void()>*>(wParam))();
    return 1;
  }
  BOOL composition = FALSE;
  if (windows_->DwmIsCompositionEnabled(&composition) != S_OK) composition = FALSE;
  plat::WindowSystem& windows = *windows_;
  const UINT taskbarMessage = g_taskbarButtonCreated.load();

  switch (message) {
    case WM_CREATE:
      return onCreate(window, composition);
    case WM_SIZE: {
      // The child browser window is sized to the new client size from lParam; -1 skips default
      // handling when it is missing or deferring fails.
      if (wParam == SIZE_MINIMIZED) break;
      CefRefPtr<CefBrowser> current = browser();
      HWND browserWindow = current ? current->GetHost()->GetWindowHandle() : nullptr;
      if (browserWindow == nullptr || !windows.IsWindow(browserWindow)) return -1;
      HDWP positions = windows.BeginDeferWindowPos(1);
      if (positions != nullptr)
        positions = windows.DeferWindowPos(positions, browserWindow, nullptr, 0, 0, LOWORD(lParam), HIWORD(lParam),
                                           SWP_NOZORDER | SWP_NOOWNERZORDER);
      if (positions == nullptr || !windows.EndDeferWindowPos(positions)) return -1;
      break;
    }
    case WM_SETFOCUS: {
      CefRefPtr<CefBrowser> current = browser();
      HWND browserWindow = current ? current->GetHost()->GetWindowHandle() : nullptr;
      if (browserWindow != nullptr && windows.IsWindow(browserWindow))
        windows.PostMessageW(browserWindow, WM_SETFOCUS, wParam, 0);
      return 0;
    }
    case WM_DESTROY:
      return 0;
    case WM_CLOSE: {
      // While close is blocked, a close request is published and the window stays open, returning
      // 0 even when publishing fails.
      if (blockClose_.load()) {
        Record record;
        record.setWindowID(instanceId());
        std::shared_ptr<MessageBus> bus = ownBusClient();
        auto event = Message::create(L"UiContainer.CloseRequest", getName(), record.toString());
        if (!bus || !event || bus->publish(event) != 0)
          ETW_LOG(4, kLogFile, L"Orvex::LumerisImpl::WndProc", L"failed to publish UiContainer.CloseRequet in WM_CLOSE");
        return 0;
      }
      CefRefPtr<Internal::ContainerClient> handler = handlerOf();
      CefRefPtr<CefBrowser> current = browser();
      // The first close asks the browser to close; once the handler reports closing, or no browser
      // or handler exists, default handling closes the window.
      if (handler && !handler->isClosing() && current) {
        current->GetHost()->CloseBrowser(false);
        return 0;
      }
      break;
    }
    case WM_ERASEBKGND: {
      CefRefPtr<CefBrowser> current = browser();
      HWND browserWindow = current ? current->GetHost()->GetWindowHandle() : nullptr;
      // While the browser window covers the client area, its background is not erased.
      if (browserWindow != nullptr && windows.IsWindow(browserWindow)) return 0;
      break;
    }
    case WM_SETTINGCHANGE:
      onSettingChange(wParam);
      break;
    case WM_DISPLAYCHANGE:
      onDisplayChange(window, lParam);
      break;
    case WM_NCCALCSIZE:
      // Returning 0 for TRUE makes the whole window rectangle client area, with no standard frame.
      if (wParam == TRUE) return 0;
      break;
    case WM_MOUSEMOVE: {
      // The window moves so the anchor stays under the cursor: cursor at client (10,5) maps to
      // screen (510,305), and anchor (10,5) puts the window at (500,300).
      if (!dragging_.load()) break;
      POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      if (!windows.ClientToScreen(window, &point)) return -1;
      if (!windows.SetWindowPos(window, nullptr, point.x - dragAnchorX_.load(), point.y - dragAnchorY_.load(), 0, 0,
                                SWP_NOSIZE | SWP_NOZORDER))
        return -1;
      std::lock_guard<std::mutex> lock(positionMutex_);
      // A manual move drops the stored placement, so later work-area or display changes do not
      // snap the window back.
      placementId_ = 0;
      break;
    }
    case WM_LBUTTONDOWN: {
      const int x = GET_X_LPARAM(lParam);
      const int y = GET_Y_LPARAM(lParam);
      // A drag starts only inside the drag region; browser cursor changes stay off until the
      // button is released.
      if (dragging_.load() || !inDragRegion(x, y)) break;
      dragging_ = true;
      dragAnchorX_ = x;
      dragAnchorY_ = y;
      if (CefRefPtr<CefBrowser> current = browser()) {
        if (!current->GetHost()->IsMouseCursorChangeDisabled()) current->GetHost()->SetMouseCursorChangeDisabled(true);
      }
      break;
    }
    case WM_LBUTTONUP: {
      if (!dragging_.load()) break;
      dragging_ = false;
      if (CefRefPtr<CefBrowser> current = browser()) {
        if (current->GetHost()->IsMouseCursorChangeDisabled()) current->GetHost()->SetMouseCursorChangeDisabled(false);
      }
      break;
    }
    case WM_RBUTTONDOWN: {
      const int x = GET_X_LPARAM(lParam);
      const int y = GET_Y_LPARAM(lParam);
      if (dragging_.load()) break;
      // A right click inside the drag region shows the system menu at the cursor, and the chosen
      // command is sent back as WM_SYSCOMMAND.
      HMENU menu = windows.GetSystemMenu(window, FALSE);
      if (menu == nullptr || !inDragRegion(x, y)) break;
      POINT point{x, y};
      windows.ClientToScreen(window, &point);
      windows.SetForegroundWindow(window);
      const UINT command = static_cast<UINT>(
          windows.TrackPopupMenu(menu, TPM_RETURNCMD, point.x, point.y, 0, window, nullptr));
      windows.PostMessageW(window, WM_NULL, 0, 0);
      if (command != 0) windows.SendMessageW(window, WM_SYSCOMMAND, command, MAKELPARAM(x, y));
      break;
    }
    case WM_DWMCOMPOSITIONCHANGED:
      // When composition turns on, the frame is extended again; the message never reaches default
      // handling.
      if (composition) {
        MARGINS margins{1, 1, 1, 1};
        windows.DwmExtendFrameIntoClientArea(window, &margins);
        windows.SetWindowPos(window, nullptr, 0, 0, 0, 0, 0x4237);
      }
      return 0;
    default:
      if (taskbarMessage != 0 && message == taskbarMessage) onTaskbarButtonCreated(window);
      break;
  }
  return defaultHandling(window, message, wParam, lParam, composition);
}

// Order matters: window_ is set first, the handler is stored before synchronous browser creation
// and the browser only after it; returning -1 from WM_CREATE makes window creation fail.
LRESULT LumerisImpl::onCreate(HWND window, BOOL composition) {
  internal::PerfTimer timer(L"Lumeris::WM_CREATE");
  plat::WindowSystem& windows = *windows_;
  window_ = window;
  if (composition) {
    MARGINS margins{1, 1, 1, 1};
    if (windows.DwmExtendFrameIntoClientArea(window, &margins) == S_OK)
      windows.SetWindowPos(window, nullptr, 0, 0, 0, 0, 0x4237);
  }
  HRESULT revoked = windows.RevokeDragDrop(window);
  // A window that had no drop target registered is accepted.
  if (revoked != S_OK && revoked != DRAGDROP_E_NOTREGISTERED) return -1;
  if (g_messageFilter.load()) {
    CHANGEFILTERSTRUCT filter{8, 0};
    // Lets the registered taskbar message through the message filter of this window.
    windows.ChangeWindowMessageFilterEx(window, g_taskbarButtonCreated.load(), MSGFLT_ALLOW, &filter);
  }
  RECT client;
  if (!windows.GetClientRect(window, &client)) return -1;
  CefWindowInfo info;
  info.SetAsChild(window, CefRect{client.left, client.top, client.right - client.left, client.bottom - client.top});
  info.style = 0x56010000;
  info.window_name = std::wstring();

  CefBrowserSettings settings;
  settings.javascript_open_windows = STATE_DISABLED;
  settings.javascript_close_windows = STATE_DISABLED;
  settings.javascript_access_clipboard = STATE_DISABLED;
  settings.javascript_dom_paste = STATE_DISABLED;
  settings.plugins = STATE_DISABLED;
  settings.universal_access_from_file_urls = STATE_DISABLED;
  settings.file_access_from_file_urls = STATE_DISABLED;
  settings.text_area_resize = STATE_DISABLED;
  settings.local_storage = STATE_DISABLED;
  settings.webgl = STATE_DISABLED;

  CefRefPtr<Internal::ContainerClient> handler = createHandler(window);
  {
    std::lock_guard<std::mutex> lock(cellsMutex_);
    if (handlerCell_) *handlerCell_ = handler;
  }
  CefRefPtr<CefBrowser> created = CefBrowserHost::CreateBrowserSync(info, handler, "about:blank", settings, nullptr);
  {
    std::lock_guard<std::mutex> lock(cellsMutex_);
    if (browserCell_) *browserCell_ = created;
  }
  HMENU menu = windows.GetSystemMenu(window, FALSE);
  if (!created || menu == nullptr) return -1;
  // Restore, size and maximize are greyed in the system menu.
  windows.EnableMenuItem(menu, SC_RESTORE, MF_BYCOMMAND | MF_GRAYED);
  windows.EnableMenuItem(menu, SC_SIZE, MF_BYCOMMAND | MF_GRAYED);
  windows.EnableMenuItem(menu, SC_MAXIMIZE, MF_BYCOMMAND | MF_GRAYED);
  return 0;
}

void LumerisImpl::onSettingChange(WPARAM wParam) {
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::WndProc";
  if (wParam == SPI_SETWORKAREA) {
    std::lock_guard<std::mutex> lock(positionMutex_);
    // A work-area change re-applies the stored placement under positionMutex_.
    applyPlacement(placementId_);
  }
  bool enabled = false;
  if (!getHighContrastMode(enabled)) {
    ETW_LOG(2, kLogFile, kFunction, L"Win32 API call to determine HighContrastStatus failed.");
    // A failed query counts as high contrast off.
    enabled = false;
  }
  if (enabled == highContrast_.load()) return;
  std::uint32_t status = publishHighContrastStatus(enabled, nullptr);
  if (status == 0) {
    // Stored only after a successful publish, so a failed publish is retried on the next setting
    // change.
    highContrast_ = enabled;
  } else {
    ETW_LOG(4, kLogFile, kFunction, L"Failed to publish new HighContrastStatus message. Error code %ls(%lu)",
            moduleStatusName(status), status);
  }
}

void LumerisImpl::onDisplayChange(HWND window, LPARAM lParam) {
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::WndProc";
  // lParam carries the new screen width and height in its low and high words.
  const int screenWidth = LOWORD(static_cast<std::uintptr_t>(lParam));
  const int screenHeight = HIWORD(static_cast<std::uintptr_t>(lParam));
  const std::uint32_t width = width_.load();
  const std::uint32_t height = height_.load();
  if (width != 0 && height != 0) setWindowSize(width, height);
  (void)window;
  int x = 0;
  int y = 0;
  if (!getWindowPosition(x, y)) return;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // Example: screen width 1280, window width 400 at x 1000 reaches past the edge, so without a
  // stored placement it moves to min(1000, 880) = 880.
  if (x + w >= screenWidth || y + h >= screenHeight) {
    std::lock_guard<std::mutex> lock(positionMutex_);
    if (placementId_ != 0)
      applyPlacement(placementId_);
    else
      moveWindow(std::min(x, screenWidth - w), std::min(y, screenHeight - h));
  }
  ETW_LOG(1, kLogFile, kFunction, L"WM_DISPLAYCHANGE new width : %d  new height : %d", screenWidth, screenHeight);
  CefRefPtr<CefBrowser> current = browser();
  if (!current) {
    ETW_LOG(4, kLogFile, kFunction, L"Could not obtain pointer to browser.");
    return;
  }
  CefRefPtr<CefFrame> frame = current->GetMainFrame();
  if (!frame) {
    ETW_LOG(4, kLogFile, kFunction, L"Could not obtain pointer to browser main frame.");
    return;
  }
  std::wstring url = frame->GetURL().ToWString();
  if (url.empty()) {
    ETW_LOG(4, kLogFile, kFunction, L"Could not obtain the most recent url to display.");
    return;
  }
  ETW_LOG(1, kLogFile, kFunction, L"Screen Resolution changed. Reloading url=%ls.", url);
  // The main frame reloads its current address after every display change that gets this far.
  frame->LoadURL(url);
}

void LumerisImpl::onTaskbarButtonCreated(HWND window) {
  Internal::Taskbar& bar = Internal::taskbar();
  std::lock_guard<std::mutex> lock(bar.mutex);
  // The taskbar object is created once per process; on any failure it stays unset, so the next
  // button-created message retries.
  if (bar.object) return;
  std::shared_ptr<plat::TaskbarList> object;
  if (windows_->CreateTaskbarList(&object) != S_OK || !object) return;
  if (object->SetProgressState(window, TBPF_NOPROGRESS) != S_OK) return;
  bar.object = std::move(object);
  bar.ready = true;
}

}  // namespace Orvex
