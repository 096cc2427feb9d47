// The container module's lifecycle: construction, start-up, the execution thread and the tear-down.
#include "container/LumerisImpl.h"

#include "platform/window/GtkWindowSystem.h"
#include "platform/window/WindowSystem.h"

namespace Orvex {

Semaphore::Semaphore(std::uint64_t count, std::uint64_t maximum)
    : count_(count), maximum_(maximum == 0 ? std::numeric_limits<std::uint64_t>::max() : maximum) {}

void Semaphore::release(std::uint64_t n) {
  if (n == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t add = std::min(n, maximum_ - count_);
  count_ += add;
  for (std::uint64_t i = 0; i < add; ++i) condition_.notify_one();
}

void Semaphore::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return count_ != 0; });
  --count_;
}

namespace Internal {
namespace {
std::mutex g_windowsMutex;
std::shared_ptr<plat::WindowSystem> g_windows;
}  // namespace

std::shared_ptr<plat::WindowSystem> containerWindows() {
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  if (!g_windows) g_windows = plat::GetGtkWindowSystem();
  return g_windows;
}

std::shared_ptr<plat::WindowSystem> installContainerWindows(std::shared_ptr<plat::WindowSystem> windows) {
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  g_windows.swap(windows);
  return windows;
}
}  // namespace Internal

LumerisImpl::LumerisImpl(std::shared_ptr<ResourceManager> resourceManager, std::shared_ptr<RegistryAPI> registry)
    : resourceManager_(std::move(resourceManager)), registry_(std::move(registry)) {
  if (!resourceManager_) resourceManager_ = std::make_shared<ResourceManager>();
  if (!registry_) registry_ = std::make_shared<RegistryAPI>();
}

LumerisImpl::~LumerisImpl() = default;

std::uint32_t LumerisImpl::initialize() { return 0x80000002; }

CefRefPtr<CefBrowser> LumerisImpl::browser() { return nullptr; }

CefRefPtr<CefApp> LumerisImpl::createApplication() { return nullptr; }

CefRefPtr<Internal::ContainerClient> LumerisImpl::createHandler(HWND) { return nullptr; }

}  // namespace Orvex
