// The container's window: its handle, its state (WindowState.h), the operations that change it and its window
// procedure.
//
// Threads. The window, its state and its procedure belong to the window's thread (the container's execution
// thread). An operation called on another thread (a bus delivery thread, the destroy thread) is handed whole
// to the window's thread and waited for; no lock is held meanwhile. Other threads read the state's published
// copy (snapshot). Members marked "window thread" may be called only there (or on the host's thread before
// the window's thread starts).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "WindowSizing.h"
#include "WindowState.h"
#include "container/LumerisImpl.h"
#include "platform/window/WinUser.h"

namespace plat {
class WindowSystem;
}

namespace Orvex::Internal {

class ContainerWindow {
 public:
  using Record = LumerisImpl::Record;

  ContainerWindow(LumerisImpl& container, std::shared_ptr<plat::WindowSystem> windows);
  ContainerWindow(const ContainerWindow&) = delete;
  ContainerWindow& operator=(const ContainerWindow&) = delete;

  // ----- any thread
  plat::WindowSystem& windows() const { return *windows_; }
  const std::shared_ptr<plat::WindowSystem>& windowSystem() const { return windows_; }
  // Null until WM_CREATE; stays set after the window has gone.
  HWND handle() const { return handle_.load(); }
  WindowState snapshot() const { return store_.snapshot(); }
  bool blockClose() const { return blockClose_.load(); }
  void setBlockClose(bool on) { blockClose_ = on; }
  // Runs fn on the window's thread (directly when called there) and waits for it. False when it could not
  // run: no window, its loop has ended, or its thread did not take it within 15000 ms.
  bool runOnWindowThread(const std::function<void()>& fn);
  // Runs fn on the state on the window's thread, then publishes the state. False when it could not run.
  bool update(const std::function<void(WindowState&)>& fn);
  // The system's high-contrast state; false when it cannot be read.
  bool highContrast(bool& enabled) const;

  // ----- operations, any thread: each runs whole on the window's thread
  bool show();
  bool hide();
  std::uint32_t minimize();
  bool maximize();
  bool restore();
  bool bringToTop();
  bool setFocus();
  std::uint32_t sendToBack();
  // WM_CLOSE, waiting up to 15000 ms for the window's thread.
  bool close();
  bool setIcon(int id, HINSTANCE instance);
  std::uint32_t setTitle(Record& record);
  bool setSize(std::uint32_t width, std::uint32_t height);
  std::uint32_t isOnTop(bool& onTop);
  // Runs fn with the state on the window's thread as one operation, then publishes the state; false when it
  // could not run or fn returned false.
  bool operate(const std::function<bool(WindowState&)>& fn);

  // ----- window thread
  WindowState& state() { return store_.owned(); }
  void publishState() { store_.publish(); }
  bool showHere();
  bool setSizeHere(std::uint32_t width, std::uint32_t height);
  // The two halves of setSizeHere: the size fitted (and logged) now, the window sized by flushSize. A size
  // deferred again before the flush replaces the one before. flushSize is true when nothing is deferred.
  bool deferSize(std::uint32_t width, std::uint32_t height);
  bool flushSize();
  bool applyPlacement(std::int32_t id);
  bool move(int x, int y);
  bool position(int& x, int& y);
  bool clientSize(int& width, int& height);
  // Runs fn (one request's property setters) as one change: the work area is read once, a deferred size is
  // applied at the end and the state is published after it.
  void asOneChange(const std::function<void()>& fn);
  // The last high-contrast state published.
  bool& lastHighContrast() { return highContrast_; }

  // ----- window procedure (WindowProcedure.cpp), window thread
  LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  bool workArea(RECT& area);
  bool bringOrFocusHere(bool focus);
  void publishShown(const wchar_t* name);
  LRESULT defaultHandling(HWND window, UINT message, WPARAM wParam, LPARAM lParam, BOOL composition);
  LRESULT onCreate(HWND window, BOOL composition);
  LRESULT onSize(WPARAM wParam, LPARAM lParam);
  LRESULT onClose();
  LRESULT onMouseMove(HWND window, LPARAM lParam);
  void onLeftButton(bool down, LPARAM lParam);
  void onRightButtonDown(HWND window, LPARAM lParam);
  void onSettingChange(WPARAM wParam);
  void onDisplayChange(LPARAM lParam);
  void onTaskbarButtonCreated(HWND window);
  HWND browserWindow();
  bool inDragRegion(int x, int y);

  LumerisImpl& container_;
  const std::shared_ptr<plat::WindowSystem> windows_;
  std::atomic<HWND> handle_{nullptr};
  std::atomic<bool> blockClose_{false};
  WindowStateStore store_;
  // Window thread.
  bool highContrast_ = false;
  bool dragging_ = false;
  POINT dragAnchor_{0, 0};
  bool oneWorkAreaRead_ = false;
  std::optional<std::optional<RECT>> workArea_;
  std::optional<WindowFit> pendingFit_;
};

}  // namespace Orvex::Internal
