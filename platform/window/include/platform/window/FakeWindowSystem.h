// The fake back-end of the window layer: windows with recorded state and no screen, for unit tests. A test
// sets the screen facts, other clients' windows, the system-menu choice and taskbar failures, and reads back
// every window through WindowSystem::Inspect, TopLevelZOrder and TaskbarCalls.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/WindowSystem.h"

namespace plat {

class FakeWindowSystem : public WindowSystem {
 public:
  static std::shared_ptr<FakeWindowSystem> Create();
  ~FakeWindowSystem() override;

  // Screen facts. Each change is broadcast like the system does: the screen size as WM_DISPLAYCHANGE, the
  // work area as WM_SETTINGCHANGE(SPI_SETWORKAREA), composition as WM_DWMCOMPOSITIONCHANGED. Defaults: 96
  // DPI, a 1920 x 1080 screen, work area 0,0-1920,1040, composition on, high contrast off.
  void SetDpi(int dpi);
  void SetScreenSize(int width, int height);
  void SetWorkArea(const RECT& area);
  void SetCompositionEnabled(bool on);
  void SetScreenAvailable(bool available);   // false: GetDC fails
  void SetHighContrastQueryFails(bool fails);  // SPI_GETHIGHCONTRAST fails while no layer setting is made
  // The taskbar object cannot be made: CreateTaskbarList returns hr.
  void SetTaskbarFailure(HRESULT hr);
  // The command the next system menus return (0: dismissed); each shown menu is counted.
  void SetMenuChoice(UINT command);
  int MenusShown() const { return menusShown_.load(); }
  // Message boxes shown so far; each is dismissed at once with IDOK after `onShow` (if set) has run on the
  // showing thread, which lets a test look at the world while the box is up.
  struct MessageBoxCall {
    HWND owner;
    std::wstring text;
    std::wstring caption;
    UINT type;
  };
  std::vector<MessageBoxCall> MessageBoxes();
  void SetMessageBoxHook(std::function<void()> onShow);

  // Mouse input at a screen point for the window, as the screen would deliver it: the hooks of the window's
  // owner thread run on that thread first; unless one discards it, the procedure gets msg with keys and the
  // point in client coordinates. True when the procedure got it.
  bool MouseInput(HWND hwnd, UINT msg, POINT screen, WPARAM keys = 0) { return DeliverMouse(hwnd, msg, keys, screen); }

  // Windows of other clients in the z-order.
  // Called after each wake-up of a thread's queue (a message posted or a call sent to it), on the waking
  // thread: for a test whose window thread waits in another loop, such as a fake engine's, and pumps this
  // layer from there. Null: none. Once SetOwnerWake returns, the previous callback is no longer running.
  void SetOwnerWake(std::function<void()> wake);

  HWND AddForeignWindow(const RECT& rect, bool visible, bool onTop = true) { return AddForeign(rect, visible, onTop); }
  bool SetForeignWindow(HWND hwnd, const RECT& rect, bool visible) { return SetForeign(hwnd, rect, visible); }
  bool RemoveForeignWindow(HWND hwnd) { return RemoveForeign(hwnd); }

 protected:
  FakeWindowSystem();
  UINT NativeTrackMenu(Menu& menu, Window& window, int x, int y) override;
  int NativeMessageBox(Window* owner, const std::wstring& text, const std::wstring& caption, UINT type) override;
  bool ScreenAvailable() override;
  int ScreenDpi() override;
  void ScreenSize(int* width, int* height) override;
  bool WorkArea(RECT* rect) override;
  bool HighContrastQuery(bool* on) override;
  bool CompositionEnabled() override;
  HRESULT TaskbarAvailable() override;
  void WakeOwner(ThreadQueue& q) override;
  void BlockForWork(ThreadQueue& q) override;

 private:
  Mutex factsMutex_;
  int dpi_ GUARDED_BY(factsMutex_) = 96;
  int screenWidth_ GUARDED_BY(factsMutex_) = 1920;
  int screenHeight_ GUARDED_BY(factsMutex_) = 1080;
  RECT workArea_ GUARDED_BY(factsMutex_){0, 0, 1920, 1040};
  bool composition_ GUARDED_BY(factsMutex_) = true;
  bool screen_ GUARDED_BY(factsMutex_) = true;
  bool highContrastFails_ GUARDED_BY(factsMutex_) = false;
  HRESULT taskbarFailure_ GUARDED_BY(factsMutex_) = S_OK;
  std::atomic<UINT> menuChoice_{0};
  std::atomic<int> menusShown_{0};
  std::vector<MessageBoxCall> messageBoxes_ GUARDED_BY(factsMutex_);
  std::function<void()> messageBoxHook_ GUARDED_BY(factsMutex_);
  Mutex wakeMutex_;  // held while the owner-wake callback runs
  std::function<void()> ownerWake_ GUARDED_BY(wakeMutex_);
};

}  // namespace plat
