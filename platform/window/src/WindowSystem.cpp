// The window layer's core: construction, the handle counter and lookup of windows. Each other concern has a
// Window*.cpp file beside it; back-ends add the screen.
#include "platform/window/WindowSystem.h"

#include "WindowInternals.h"
#include "platform/LastError.h"

namespace plat {
namespace windowing {
namespace {
std::atomic<std::uintptr_t> g_nextHandle{0x10010};
}
std::uintptr_t NextHandleValue() { return g_nextHandle.fetch_add(4); }
}  // namespace windowing

WindowSystem::WindowSystem() : impl_(std::make_unique<Impl>()) {}

WindowSystem::~WindowSystem() = default;

void WindowSystem::DestroyAllWindows() {
  std::vector<std::shared_ptr<Window>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [h, w] : impl_->windows) {
      if (!w->foreign && !w->parent) all.push_back(w);
    }
  }
  for (auto& w : all) DestroyHere(w, false);
  std::lock_guard lock(mutex_);
  for (auto& [id, q] : impl_->queues) FailQueued(*q, nullptr, ERROR_INVALID_THREAD_ID);
}

std::shared_ptr<WindowSystem::Window> WindowSystem::Find(HWND hwnd) {
  std::lock_guard lock(mutex_);
  auto it = impl_->windows.find(hwnd);
  return it == impl_->windows.end() ? nullptr : it->second;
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
