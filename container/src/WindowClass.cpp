// The process-wide window class of the containers: its set-up, the class procedure and the map from window
// handle to container through which it finds a window's container.
#include <atomic>
#include <unordered_map>

#include "ContainerWindow.h"
#include "LumerisInternal.h"
#include "logging/Logging.h"
#include "platform/window/WindowSystem.h"

namespace Orvex {

namespace {
constexpr const wchar_t* kClassName = L"LumerisImpl";

std::atomic<bool> g_classReady{false};
std::atomic<ATOM> g_classAtom{0};
std::atomic<UINT> g_taskbarButtonCreated{0};

// The window map. Lookups and insertions are short; the procedure runs after the lock is released, so a
// message that re-enters on the same thread never waits for another thread's insertion.
struct WindowMap {
  plat::Mutex mutex;
  std::unordered_map<HWND, LumerisImpl*> containers GUARDED_BY(mutex);
};
WindowMap& windowMap() {
  static auto* map = new WindowMap();
  return *map;
}
}  // namespace

namespace Internal {

bool windowClassReady() { return g_classReady.load(); }
ATOM windowClassAtom() { return g_classAtom.load(); }
UINT taskbarButtonCreatedMessage() { return g_taskbarButtonCreated.load(); }

Taskbar& taskbar() {
  static auto* object = new Taskbar();
  return *object;
}

void setUpWindowClass(LumerisImpl& first, plat::WindowSystem& windows, HINSTANCE instance) {
  WNDCLASSEXW wc;
  wc.style = 3;
  wc.lpfnWndProc = &LumerisImpl::StaticWndProc;
  wc.hInstance = instance;
  wc.hCursor = windows.LoadCursorW(nullptr, MAKEINTRESOURCEW(IDC_ARROW_ID));
  wc.hIcon = windows.LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_APPLICATION_ID));
  wc.hIconSm = wc.hIcon;
  wc.hbrBackground = windows.GetStockObject(WHITE_BRUSH);
  wc.lpszClassName = kClassName;
  const ATOM atom = windows.RegisterClassExW(&wc);
  if (atom == 0) {
    first.shutdown();
    return;
  }
  g_classAtom = atom;
  g_taskbarButtonCreated = windows.RegisterWindowMessageW(L"TaskbarButtonCreated");

  if (HDC dc = windows.GetDC(nullptr)) {
    const int dpi = windows.GetDeviceCaps(dc, LOGPIXELSX);
    windows.ReleaseDC(nullptr, dc);
    const double scale = dpi / 96.0;
    // The window's thread has not started yet: the state is still the host thread's.
    WindowState& state = first.window().state();
    state.zoomScale = scale;
    state.dpiScale = scale;
    first.window().publishState();
    ETW_LOG(1, kLogFile, L"Orvex::LumerisImpl::SetupOnce", L"Scale Factor : %d DPI / %d default DPI = %f", dpi, 96,
            scale);
  }
  g_classReady = true;
}

}  // namespace Internal

LRESULT LumerisImpl::StaticWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowMap& map = windowMap();
  LumerisImpl* container = nullptr;
  {
    plat::MutexLock lock(map.mutex);
    auto found = map.containers.find(window);
    if (found != map.containers.end()) {
      container = found->second;
    } else if (message == WM_CREATE && lParam != 0) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      if (create->lpCreateParams != nullptr) {
        container = static_cast<LumerisImpl*>(create->lpCreateParams);
        map.containers.emplace(window, container);
      }
    }
  }
  if (container == nullptr) {
    std::shared_ptr<plat::WindowSystem> windows = Internal::containerWindows();
    return windows ? windows->DefWindowProcW(window, message, wParam, lParam) : 0;
  }
  const LRESULT result = container->WndProc(window, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    // The handle is never reused, but the container may be gone long before the process ends.
    plat::MutexLock lock(map.mutex);
    map.containers.erase(window);
  }
  return result;
}

}  // namespace Orvex
