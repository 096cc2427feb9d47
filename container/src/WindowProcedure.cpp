// The container window's procedure: one small handler per message it answers (window thread).
#include <algorithm>

#include "ContainerWindow.h"
#include "LumerisInternal.h"
#include "WindowSizing.h"
#include "logging/Logging.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/performance/PerfTimer.h"
#include "platform/window/WindowSystem.h"

namespace Orvex::Internal {

// A message numbered kRunTaskMessage carries in wParam a pointer to a std::function, which is
// called here on the window's thread and answered with 1. The sender must keep that function alive
// until this message has been handled.
LRESULT ContainerWindow::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunTaskMessage) {
    (*reinterpret_cast<const std::function<void()>*>(wParam))();
    return 1;
  }
  BOOL composition = FALSE;
  // Composition is asked for again on every message, and a failed query counts as off. The answer
  // decides whether defaultHandling offers the message to the DWM first.
  if (windows_->DwmIsCompositionEnabled(&composition) != S_OK) composition = FALSE;
  switch (message) {
    case WM_CREATE:
      return onCreate(window, composition);
    case WM_SIZE:
      // A browser that could not be resized makes WM_SIZE answer -1. Otherwise the message still
      // goes on to default handling.
      if (onSize(wParam, lParam) != 0) return -1;
      break;
    case WM_SETFOCUS:
      // Focus is handed on to the browser's own window by posting, so the browser takes it after
      // this handler has returned.
      if (HWND browser = browserWindow()) windows_->PostMessageW(browser, WM_SETFOCUS, wParam, 0);
      return 0;
    case WM_DESTROY:
      return 0;
    case WM_CLOSE:
      // onClose returning 1 falls through to default handling, and DefWindowProcW destroys the
      // window on WM_CLOSE.
      if (onClose() == 0) return 0;
      break;
    case WM_ERASEBKGND:
      // While a browser window exists and covers the client area, erasing the background is
      // skipped.
      if (browserWindow() != nullptr) return 0;
      break;
    case WM_SETTINGCHANGE:
      onSettingChange(wParam);
      break;
    case WM_DISPLAYCHANGE:
      onDisplayChange(lParam);
      break;
    case WM_NCCALCSIZE:
      // Answering 0 when wParam is TRUE makes the whole window rectangle client area, so no
      // standard frame is drawn.
      if (wParam == TRUE) return 0;
      break;
    case WM_MOUSEMOVE:
      if (onMouseMove(window, lParam) != 0) return -1;
      break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
      onLeftButton(message == WM_LBUTTONDOWN, lParam);
      break;
    case WM_RBUTTONDOWN:
      onRightButtonDown(window, lParam);
      break;
    case WM_DWMCOMPOSITIONCHANGED:
      // When composition comes back on, the one-pixel frame extension made in onCreate is applied
      // again.
      if (composition) {
        MARGINS margins{1, 1, 1, 1};
        windows_->DwmExtendFrameIntoClientArea(window, &margins);
        windows_->SetWindowPos(window, nullptr, 0, 0, 0, 0, 0x4237);
      }
      return 0;
    default:
      // The taskbar message is registered at run time, so it cannot be a case label. The message
      // != 0 test keeps a failed registration, which stores 0, from matching message 0.
      if (message != 0 && message == taskbarButtonCreatedMessage()) onTaskbarButtonCreated(window);
      break;
  }
  return defaultHandling(window, message, wParam, lParam, composition);
}

LRESULT ContainerWindow::defaultHandling(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                         BOOL composition) {
  if (composition) {
    LRESULT result = 0;
    // DwmDefWindowProc returns true when it handled the message, and its result is then used as
    // the answer.
    if (windows_->DwmDefWindowProc(window, message, wParam, lParam, &result)) return result;
  }
  return windows_->DefWindowProcW(window, message, wParam, lParam);
}

HWND ContainerWindow::browserWindow() {
  CefRefPtr<CefBrowser> browser = container_.browser();
  HWND window = browser ? browser->GetHost()->GetWindowHandle() : nullptr;
  // The handle counts only while the browser exists and the handle is still a live window; callers
  // treat null as having no browser.
  return window != nullptr && windows_->IsWindow(window) ? window : nullptr;
}

bool ContainerWindow::inDragRegion(int x, int y) {
  const WindowState& s = state();
  // The drag region starts at the client area's top-left and its bounds are inclusive. For
  // example, a region of 100 x 30 at zoom 1.5 is 150 x 45 pixels, so (150, 45) is inside and (151,
  // 10) is not.
  return x <= toPixels(s.dragRegionWidth, s.zoomScale) && y <= toPixels(s.dragRegionHeight, s.zoomScale);
}

LRESULT ContainerWindow::onCreate(HWND window, BOOL composition) {
  internal::PerfTimer timer(L"Lumeris::WM_CREATE");
  handle_ = window;
  if (composition) {
    MARGINS margins{1, 1, 1, 1};
    if (windows_->DwmExtendFrameIntoClientArea(window, &margins) == S_OK)
      windows_->SetWindowPos(window, nullptr, 0, 0, 0, 0, 0x4237);
  }
  HRESULT revoked = windows_->RevokeDragDrop(window);
  // A window that had no drop target registered counts as success. Any other failure answers -1,
  // which makes window creation fail.
  if (revoked != S_OK && revoked != DRAGDROP_E_NOTREGISTERED) return -1;
  // The filter lets the taskbar message reach this window past the message filter. It is skipped
  // when the message could not be registered.
  if (const UINT taskbarMessage = taskbarButtonCreatedMessage()) {
    CHANGEFILTERSTRUCT filter{8, 0};
    windows_->ChangeWindowMessageFilterEx(window, taskbarMessage, MSGFLT_ALLOW, &filter);
  }
  RECT client;
  if (!windows_->GetClientRect(window, &client)) return -1;
  const bool created = container_.createBrowser(window, client);
  HMENU menu = windows_->GetSystemMenu(window, FALSE);
  // The system menu is fetched even when the browser could not be created. Either failure aborts
  // creation with -1.
  if (!created || menu == nullptr) return -1;
  // These items are grayed in the system menu that a right-click in the drag region shows.
  windows_->EnableMenuItem(menu, SC_RESTORE, MF_BYCOMMAND | MF_GRAYED);
  windows_->EnableMenuItem(menu, SC_SIZE, MF_BYCOMMAND | MF_GRAYED);
  windows_->EnableMenuItem(menu, SC_MAXIMIZE, MF_BYCOMMAND | MF_GRAYED);
  return 0;
}

// The browser covers the client area; -1 when it cannot.
LRESULT ContainerWindow::onSize(WPARAM wParam, LPARAM lParam) {
  // Minimizing leaves the browser's size alone.
  if (wParam == SIZE_MINIMIZED) return 0;
  HWND browser = browserWindow();
  if (browser == nullptr) return -1;
  HDWP positions = windows_->BeginDeferWindowPos(1);
  if (positions != nullptr)
    positions = windows_->DeferWindowPos(positions, browser, nullptr, 0, 0, LOWORD(lParam), HIWORD(lParam),
                                         SWP_NOZORDER | SWP_NOOWNERZORDER);
  // The new client width and height come from the low and high words of lParam. A null handle from
  // either defer call, or a failed end call, gives -1.
  return positions != nullptr && windows_->EndDeferWindowPos(positions) ? 0 : -1;
}

// 0 when the close is turned into a close request or left to the browser; otherwise default handling
// destroys the window.
LRESULT ContainerWindow::onClose() {
  // While closing is blocked, the close becomes a published CloseRequest carrying the window id.
  // The window stays open even when publishing fails.
  if (blockClose_.load()) {
    LumerisImpl::Record record;
    record.setWindowID(container_.instanceId());
    std::shared_ptr<MessageBus> bus = container_.ownBusClient();
    auto event = Message::create(L"UiContainer.CloseRequest", container_.getName(), record.toString());
    if (!bus || !event || bus->publish(event) != 0)
      ETW_LOG(4, kLogFile, L"Orvex::LumerisImpl::WndProc", L"failed to publish UiContainer.CloseRequet in WM_CLOSE");
    return 0;
  }
  CefRefPtr<ContainerClient> handler = container_.handlerOf();
  CefRefPtr<CefBrowser> browser = container_.browser();
  // The first close only asks the browser to close. Once the handler reports that it is closing,
  // or when there is no browser or handler, 1 lets default handling destroy the window.
  if (handler && !handler->isClosing() && browser) {
    browser->GetHost()->CloseBrowser(false);
    return 0;
  }
  return 1;
}

LRESULT ContainerWindow::onMouseMove(HWND window, LPARAM lParam) {
  if (!dragging_) return 0;
  POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  if (!windows_->ClientToScreen(window, &point)) return -1;
  // The window moves so that the grabbed point stays under the cursor. With an anchor of (20, 10)
  // and the cursor at screen (500, 300), the window goes to (480, 290).
  if (!windows_->SetWindowPos(window, nullptr, point.x - dragAnchor_.x, point.y - dragAnchor_.y, 0, 0,
                              SWP_NOSIZE | SWP_NOZORDER))
    return -1;
  state().placementId = 0;  // moved by hand: no placement any more
  publishState();
  return 0;
}

void ContainerWindow::onLeftButton(bool down, LPARAM lParam) {
  const int x = GET_X_LPARAM(lParam);
  const int y = GET_Y_LPARAM(lParam);
  // A repeat of the current state does nothing, and a press outside the drag region does nothing.
  // A release always ends a drag.
  if (down == dragging_ || (down && !inDragRegion(x, y))) return;
  dragging_ = down;
  if (down) dragAnchor_ = POINT{x, y};
  // No cursor changes from the page while the window is dragged.
  if (CefRefPtr<CefBrowser> browser = container_.browser()) {
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    // The host's flag is changed only when it differs, so it is set when a drag starts and cleared
    // when it ends.
    if (host->IsMouseCursorChangeDisabled() != down) host->SetMouseCursorChangeDisabled(down);
  }
}

void ContainerWindow::onRightButtonDown(HWND window, LPARAM lParam) {
  const int x = GET_X_LPARAM(lParam);
  const int y = GET_Y_LPARAM(lParam);
  if (dragging_) return;
  HMENU menu = windows_->GetSystemMenu(window, FALSE);
  if (menu == nullptr || !inDragRegion(x, y)) return;
  POINT point{x, y};
  // The popup needs screen coordinates. Making the window foreground first and posting WM_NULL
  // afterwards lets the menu close when the user clicks elsewhere.
  windows_->ClientToScreen(window, &point);
  windows_->SetForegroundWindow(window);
  const UINT command =
      static_cast<UINT>(windows_->TrackPopupMenu(menu, TPM_RETURNCMD, point.x, point.y, 0, window, nullptr));
  windows_->PostMessageW(window, WM_NULL, 0, 0);
  // TPM_RETURNCMD returns the chosen command instead of posting it, and 0 means none was chosen.
  // The command is sent with the click's client coordinates.
  if (command != 0) windows_->SendMessageW(window, WM_SYSCOMMAND, command, MAKELPARAM(x, y));
}

void ContainerWindow::onSettingChange(WPARAM wParam) {
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::WndProc";
  // A changed work area puts the window back at its placement.
  if (wParam == SPI_SETWORKAREA) applyPlacement(state().placementId);
  bool enabled = false;
  if (!highContrast(enabled)) {
    ETW_LOG(2, kLogFile, kFunction, L"Win32 API call to determine HighContrastStatus failed.");
    enabled = false;
  }
  // Only a change is published. highContrast_ moves only after a successful publish, so a failed
  // one is tried again on the next setting change.
  if (enabled == highContrast_) return;
  const std::uint32_t status = container_.publishHighContrastStatus(enabled, nullptr);
  if (status == 0) {
    highContrast_ = enabled;
  } else {
    ETW_LOG(4, kLogFile, kFunction, L"Failed to publish new HighContrastStatus message. Error code %ls(%lu)",
            moduleStatusName(status), status);
  }
}

void ContainerWindow::onDisplayChange(LPARAM lParam) {
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::WndProc";
  // lParam holds the new screen width in its low word and the new screen height in its high word.
  const int screenWidth = LOWORD(static_cast<std::uintptr_t>(lParam));
  const int screenHeight = HIWORD(static_cast<std::uintptr_t>(lParam));
  const int width = static_cast<int>(state().width);
  const int height = static_cast<int>(state().height);
  // The stored size is applied again when one is set.
  if (width != 0 && height != 0) setSizeHere(state().width, state().height);
  int x = 0;
  int y = 0;
  // Without a position, nothing further happens: no publish and no reload.
  if (!position(x, y)) return;
  // For example, on a 1280 x 720 screen, a width of 800 and a height of 600 at (600, 200) is past
  // the right edge. With no placement it moves to (min(600, 480), min(200, 120)) = (480, 120).
  if (x + width >= screenWidth || y + height >= screenHeight) {
    if (state().placementId != 0)
      applyPlacement(state().placementId);
    else
      move(std::min(x, screenWidth - width), std::min(y, screenHeight - height));
  }
  publishState();
  ETW_LOG(1, kLogFile, kFunction, L"WM_DISPLAYCHANGE new width : %d  new height : %d", screenWidth, screenHeight);
  CefRefPtr<CefBrowser> browser = container_.browser();
  if (!browser) {
    ETW_LOG(4, kLogFile, kFunction, L"Could not obtain pointer to browser.");
    return;
  }
  CefRefPtr<CefFrame> frame = browser->GetMainFrame();
  if (!frame) {
    ETW_LOG(4, kLogFile, kFunction, L"Could not obtain pointer to browser main frame.");
    return;
  }
  const std::wstring url = frame->GetURL().ToWString();
  if (url.empty()) {
    ETW_LOG(4, kLogFile, kFunction, L"Could not obtain the most recent url to display.");
    return;
  }
  ETW_LOG(1, kLogFile, kFunction, L"Screen Resolution changed. Reloading url=%ls.", url);
  // The page's current URL is loaded again, so it lays out anew for the new resolution.
  frame->LoadURL(url);
}

void ContainerWindow::onTaskbarButtonCreated(HWND window) {
  Taskbar& bar = taskbar();
  plat::MutexLock lock(bar.mutex);
  // One taskbar object serves the whole process. The first window to get the message creates it
  // under the mutex, and later windows return here.
  if (bar.object) return;
  std::shared_ptr<plat::TaskbarList> object;
  if (windows_->CreateTaskbarList(&object) != S_OK || !object) return;
  // A failure leaves the object unset and not ready, so the next taskbar message tries again.
  if (object->SetProgressState(window, TBPF_NOPROGRESS) != S_OK) return;
  bar.object = std::move(object);
  bar.ready = true;
}

}  // namespace Orvex::Internal
