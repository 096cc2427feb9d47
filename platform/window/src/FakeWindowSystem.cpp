// The fake back-end: screen facts set by the test, a condition variable as the message loop.
#include "platform/window/FakeWindowSystem.h"

#include <utility>

#include "WindowInternals.h"

namespace plat {

std::shared_ptr<FakeWindowSystem> FakeWindowSystem::Create() {
  return std::shared_ptr<FakeWindowSystem>(new FakeWindowSystem());
}

FakeWindowSystem::FakeWindowSystem() = default;

// Windows are destroyed here while the facts and the wake hook they may reach are still alive.
FakeWindowSystem::~FakeWindowSystem() { DestroyAllWindows(); }

void FakeWindowSystem::SetDpi(int dpi) {
  MutexLock lock(factsMutex_);
  dpi_ = dpi;
}

void FakeWindowSystem::SetScreenSize(int width, int height) {
  {
    MutexLock lock(factsMutex_);
    screenWidth_ = width;
    screenHeight_ = height;
  }
  // The facts lock is released before broadcasting, since a window that gets the message may query
  // the screen facts, which take factsMutex_ again. WM_DISPLAYCHANGE carries the bit depth in
  // wParam and the new width and height in lParam.
  Broadcast(WM_DISPLAYCHANGE, 32, MAKELPARAM(width, height));
}

void FakeWindowSystem::SetWorkArea(const RECT& area) {
  {
    MutexLock lock(factsMutex_);
    workArea_ = area;
  }
  Broadcast(WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
}

void FakeWindowSystem::SetCompositionEnabled(bool on) {
  {
    MutexLock lock(factsMutex_);
    // Setting the same state again changes nothing and sends no broadcast.
    if (composition_ == on) return;
    composition_ = on;
  }
  Broadcast(WM_DWMCOMPOSITIONCHANGED, 0, 0);
}

void FakeWindowSystem::SetScreenAvailable(bool available) {
  MutexLock lock(factsMutex_);
  screen_ = available;
}

void FakeWindowSystem::SetHighContrastQueryFails(bool fails) {
  MutexLock lock(factsMutex_);
  highContrastFails_ = fails;
}

void FakeWindowSystem::SetTaskbarFailure(HRESULT hr) {
  MutexLock lock(factsMutex_);
  taskbarFailure_ = hr;
}

void FakeWindowSystem::SetMenuChoice(UINT command) { menuChoice_ = command; }

// The menu and position are ignored: each call counts one shown menu and returns whatever command
// the test set last.
UINT FakeWindowSystem::NativeTrackMenu(Menu&, Window&, int, int) {
  ++menusShown_;
  return menuChoice_.load();
}

int FakeWindowSystem::NativeMessageBox(Window* owner, const std::wstring& text, const std::wstring& caption,
                                       UINT type) {
  std::function<void()> hook;
  {
    MutexLock lock(factsMutex_);
    messageBoxes_.push_back({owner ? owner->hwnd : nullptr, text, caption, type});
    // The hook is copied under the lock and run after it is released, so a hook may call
    // MessageBoxes or SetMessageBoxHook without deadlocking.
    hook = messageBoxHook_;
  }
  if (hook) hook();
  // Every message box is answered with IDOK, whatever buttons its type asks for.
  return IDOK;
}

std::vector<FakeWindowSystem::MessageBoxCall> FakeWindowSystem::MessageBoxes() {
  MutexLock lock(factsMutex_);
  // Returns a copy of the recorded calls, so the caller can read it without holding the lock.
  return messageBoxes_;
}

void FakeWindowSystem::SetMessageBoxHook(std::function<void()> onShow) {
  MutexLock lock(factsMutex_);
  messageBoxHook_ = std::move(onShow);
}

bool FakeWindowSystem::ScreenAvailable() {
  MutexLock lock(factsMutex_);
  return screen_;
}

int FakeWindowSystem::ScreenDpi() {
  MutexLock lock(factsMutex_);
  return dpi_;
}

void FakeWindowSystem::ScreenSize(int* width, int* height) {
  MutexLock lock(factsMutex_);
  *width = screenWidth_;
  *height = screenHeight_;
}

bool FakeWindowSystem::WorkArea(RECT* rect) {
  MutexLock lock(factsMutex_);
  *rect = workArea_;
  return true;
}

bool FakeWindowSystem::HighContrastQuery(bool* on) {
  MutexLock lock(factsMutex_);
  *on = false;
  // High contrast always reads as off; the return value reports failure only when the test asked
  // for it.
  return !highContrastFails_;
}

bool FakeWindowSystem::CompositionEnabled() {
  MutexLock lock(factsMutex_);
  return composition_;
}

HRESULT FakeWindowSystem::TaskbarAvailable() {
  MutexLock lock(factsMutex_);
  return taskbarFailure_;
}

void FakeWindowSystem::SetOwnerWake(std::function<void()> wake) {
  MutexLock lock(wakeMutex_);
  ownerWake_ = std::move(wake);
}

void FakeWindowSystem::WakeOwner(ThreadQueue& q) {
  {
    // Notifying under q.m means a waiter cannot miss the wake between checking the queues and
    // starting to wait.
    MutexLock lock(q.m);
    q.cv.notify_all();
  }
  MutexLock lock(wakeMutex_);
  if (ownerWake_) ownerWake_();
}

void FakeWindowSystem::BlockForWork(ThreadQueue& q) {
  // The loop ends only when a sent or posted message is queued, so spurious wakeups just wait
  // again.
  MutexLock lock(q.m);
  while (q.sent.empty() && q.posted.empty()) lock.Wait(q.cv);
}

}  // namespace plat
