// The window layer's core: construction, the handle counter and lookup of windows. Each other concern has a
// Window*.cpp file beside it; back-ends add the screen.
#include "platform/window/WindowSystem.h"

#include "WindowInternals.h"
#include "platform/LastError.h"

namespace plat {
namespace windowing {
HandleSource& Handles() {
  static HandleSource source(0x10010);
  return source;
}
}  // namespace windowing

WindowSystem::WindowSystem() : impl_(std::make_unique<Impl>()) {}

WindowSystem::~WindowSystem() = default;

void WindowSystem::DestroyAllWindows() {
  std::vector<std::shared_ptr<Window>> all;
  {
    MutexLock lock(mutex_);
    impl_->windows.ForEach([&](HWND, const std::shared_ptr<Window>& w) {
      if (!w->foreign && !w->parent) all.push_back(w);
    });
  }
  for (auto& w : all) DestroyHere(w, false);
  MutexLock lock(mutex_);
  for (auto& [id, q] : impl_->queues) FailQueued(*q, nullptr, ERROR_INVALID_THREAD_ID);
}

std::shared_ptr<WindowSystem::Window> WindowSystem::Find(HWND hwnd) {
  MutexLock lock(mutex_);
  return impl_->Lookup(hwnd);
}

std::shared_ptr<WindowSystem::Window> WindowSystem::FindOrSetError(HWND hwnd, bool argumentsValid) {
  auto w = Find(hwnd);
  if (!w || !argumentsValid) {
    SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return w;
}

std::shared_ptr<WindowSystem::Window> WindowSystem::FindOwnOrSetError(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w || w->foreign) {
    SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return w;
}

}  // namespace plat
