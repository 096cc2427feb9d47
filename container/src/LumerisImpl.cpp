// The container module's lifecycle: construction, start-up, the execution thread and the tear-down.
#include "container/LumerisImpl.h"

#include <algorithm>

#include "AnalyticsAPI/Catalogue.h"
#include "cef/cef_app.h"
#include "logging/Logging.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/PathHelpers.h"
#include "modulesdk/performance/PerfTimer.h"
#include "modulesdk/wrappers/ProcessAPI.h"
#include "platform/Loader.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/WindowSystem.h"
#include "LumerisInternal.h"

namespace Orvex {

namespace {
constexpr std::uint32_t kFailed = 0x80000002;
constexpr const wchar_t* kCefKey = L"SOFTWARE\\Tavrix\\CEF";
constexpr const wchar_t* kLumerisKey = L"SOFTWARE\\Tavrix\\Lumeris";
constexpr const wchar_t* kInstallDir = L"Install Dir";
constexpr const wchar_t* kDefaultCookiesPath = L"$(FOLDERID_ProgramData)\\Tavrix\\Lumeris";

// The folder named by a registry value with a "\" appended; empty when it cannot be read.
std::wstring installFolder(RegistryAPI& registry, const wchar_t* key) {
  std::wstring folder;
  if (registry.readString(key, kInstallDir, folder) != 0) return {};
  return folder + L"\\";
}

// A path as it reaches the file system.
std::wstring fileSystemPath(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}
}  // namespace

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
  windows_ = Internal::containerWindows();
  bool highContrast = false;
  if (!getHighContrastMode(highContrast)) highContrast = false;
  highContrast_ = highContrast;
}

LumerisImpl::~LumerisImpl() {
  {
    std::lock_guard<std::mutex> lock(destroyMutex_);
    if (destroyThread_.joinable()) destroyThread_.join();
  }
  shutdown();
}

std::uint32_t LumerisImpl::initialize() {
  auto fail = [this] {
    shutdown();
    return kFailed;
  };
  if (!resourceManager_->isLoaded() && !resourceManager_->load()) return kFailed;
  if (!loadCEFResources()) {
    Analytics::SendEvent(Analytics::Events::FailedCefResourcesLoad);
    return kFailed;
  }
  {
    std::shared_ptr<MessageBus> client(createBusClient());
    std::lock_guard<std::mutex> lock(cellsMutex_);
    ownBus_ = std::move(client);
    if (!ownBus_) return kFailed;
  }
  {
    std::wstring id;
    makeInstanceId(getName(), id);
    setInstanceId(id);
  }
  std::uint8_t expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return fail();

  moduleInstance_ = plat::GetModuleHandleW(nullptr);
  if (moduleInstance_ == nullptr || !windows_) return fail();

  static std::once_flag setupOnce;
  std::call_once(setupOnce, [this] { SetupOnce(this); });
  if (!Internal::windowClassReady()) return fail();

  {
    std::lock_guard<std::mutex> lock(cellsMutex_);
    browserCell_ = std::make_unique<CefRefPtr<CefBrowser>>();
    applicationCell_ = std::make_unique<CefRefPtr<CefApp>>(createApplication());
    handlerCell_ = std::make_unique<CefRefPtr<Internal::ContainerClient>>();
  }

  std::atomic<bool> ready{false};
  try {
    executionThread_ = std::thread(&LumerisImpl::ExecutionThread, this, &ready);
    startup_.acquire();
  } catch (...) {
    return fail();
  }
  if (!ready.load()) return fail();

  // The window's icon: the last group icon of the program (9999999 when there is none).
  ENUMRESNAMEPROCW lastIcon = [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
    *reinterpret_cast<int*>(param) = static_cast<int>(reinterpret_cast<std::uintptr_t>(name));
    return TRUE;
  };
  int iconId = 9999999;
  windows_->EnumResourceNamesW(moduleInstance_, MAKEINTRESOURCEW(RT_GROUP_ICON_ID), lastIcon,
                               reinterpret_cast<LONG_PTR>(&iconId));
  setIcon(iconId);

  buildPropertySetters();
  buildRequestHandlers();

  std::shared_ptr<MessageBus> bus = ownBusClient();
  if (!bus) return kFailed;
  for (const auto& [name, handler] : requestHandlers_) {
    std::uint32_t status = bus->subscribeSession(name, handler);
    if (status != 0) return status;
  }
  return 0;
}

bool LumerisImpl::loadCEFResources() {
  internal::PerfTimer timer(L"Lumeris::loadCEFResources");
  const std::wstring cefFolder = installFolder(*registry_, kCefKey);
  const std::wstring lumerisFolder = installFolder(*registry_, kLumerisKey);

  int overlay = 0;
  std::wstring path = cefFolder + L"resources.pam";
  if (!resourceManager_->AttachOverlay(path, &overlay)) {
    ETW_LOG(4, kLogFile, L"Orvex::LumerisImpl::loadCEFResources", L"Failed to load %s", L"resources.pam");
    return false;
  }
  startupOverlays_.push_back(overlay);
  path = lumerisFolder + L"lumeris.pam";
  if (resourceManager_->AttachOverlay(path, &overlay)) {
    startupOverlays_.push_back(overlay);
  } else {
    ETW_LOG(2, kLogFile, L"Orvex::LumerisImpl::loadCEFResources", L"Failed to load %s", L"lumeris.pam");
  }
  loadWhiteList();

  path = L"developer_tools.pam";
  if (resourceManager_->AttachOverlay(path, &overlay)) {
    startupOverlays_.push_back(overlay);
    const void* data = nullptr;
    DWORD size = 0;
    if (resourceManager_->getFile(L"devtools.enabled", &data, &size)) developerTools_ = true;
  }
  return true;
}

void LumerisImpl::makeInstanceId(const std::wstring& moduleName, std::wstring& instanceId) {
  static std::atomic<std::int32_t> counter{0};
  const std::int32_t number = ++counter;
  const std::uint32_t pid = ProcessAPI().getCurrentProcessId();
  instanceId = moduleName + L"." + std::to_wstring(pid) + L"." + std::to_wstring(number);
}

void LumerisImpl::ExecutionThread(std::atomic<bool>* ready) {
  auto timer = std::make_unique<internal::PerfTimer>(L"Lumeris::CEFInitialize");
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::ExecutionThread";
  CefSettings settings;
  const std::wstring cefFolder = installFolder(*registry_, kCefKey);
  const std::wstring lumerisFolder = installFolder(*registry_, kLumerisKey);
  if (lumerisFolder.empty() || cefFolder.empty()) {
    // Never a sub-process or resources path relative to the working folder.
    ETW_LOG(4, kLogFile, kFunction, L"Failed to read the installation folder %ls",
            lumerisFolder.empty() ? kLumerisKey : kCefKey);
    startup_.release();
    return;
  }
  settings.browser_subprocess_path = fileSystemPath(lumerisFolder + L"Delegate.exe");
  settings.resources_dir_path = fileSystemPath(cefFolder);

  const ModuleProperties& properties = getProperties();
  auto persistent = properties.find(L"persistentCookies");
  if (persistent != properties.end() && persistent->second == L"true") {
    std::wstring folder = kDefaultCookiesPath;
    auto configured = properties.find(L"cookiesPath");
    if (configured != properties.end() && !configured->second.empty()) folder = configured->second;
    PathHelpers().expand(folder);
    ETW_LOG(1, kLogFile, kFunction, L"PersistentCookies Enabled. Path %ls:", folder);
    settings.cache_path = fileSystemPath(folder);
    settings.persist_session_cookies = 1;
  }
  settings.single_process = 0;
  settings.no_sandbox = 1;
  settings.pack_loading_disabled = 1;
  settings.background_color = 0xFFFFFFFF;
  settings.command_line_args_disabled = developerTools_ ? 0 : 1;
  settings.log_severity = LOGSEVERITY_DISABLE;

  CefRefPtr<CefApp> application = applicationCell_ ? *applicationCell_ : nullptr;
  CefMainArgs args;
  bool initialized = false;
  try {
    // The first engine call of a program loads the engine library; one that cannot be loaded throws.
    CefEnableHighDPISupport();
    if (CefExecuteProcess(args, application, nullptr) >= 0) {
      startup_.release();
      return;
    }
    initialized = CefInitialize(args, settings, application, nullptr);
  } catch (const std::exception&) {
    initialized = false;
  }
  if (!initialized) {
    Analytics::SendEvent(Analytics::Events::FailedCefInitialize);
    startup_.release();
    return;
  }

  BOOL composition = FALSE;
  if (windows_->DwmIsCompositionEnabled(&composition) != S_OK) composition = FALSE;
  HWND window = windows_->CreateWindowExW(0, MAKEINTATOM(Internal::windowClassAtom()), nullptr,
                                          composition ? kStyleComposited : kStylePlain, 0, 0, 0, 0, nullptr,
                                          nullptr, moduleInstance_, this);
  if (window != nullptr) {
    running_ = true;
    ready->exchange(true);
    startup_.release();
    timer->stop();
    CefRunMessageLoop();
    running_ = false;
  } else {
    startup_.release();
  }

  // The window's life has ended.
  publishDestroyed();
  {
    std::lock_guard<std::mutex> lock(destroyMutex_);
    if (destroyThread_.joinable()) destroyThread_.join();
  }
  std::shared_ptr<MessageBus> bus;
  CefRefPtr<CefApp> app;
  CefRefPtr<Internal::ContainerClient> handler;
  {
    std::lock_guard<std::mutex> lock(cellsMutex_);
    bus.swap(ownBus_);
    if (browserCell_) *browserCell_ = nullptr;
  }
  bus.reset();
  CefShutdown();
  ETW_LOG(1, kLogFile, kFunction, L"CEF shutdown gracefully.");
  {
    std::lock_guard<std::mutex> lock(cellsMutex_);
    if (applicationCell_) app.swap(*applicationCell_);
    if (handlerCell_) handler.swap(*handlerCell_);
  }
}

void LumerisImpl::shutdown() {
  if (started_.load() == 0) return;
  // The engine closes the browser through WM_CLOSE, which blockClose would turn into a close request forever.
  blockClose_ = false;
  if (CefRefPtr<Internal::ContainerClient> handler = handlerOf()) handler->CloseBrowsers();
  if (executionThread_.joinable()) executionThread_.join();
  std::unique_ptr<CefRefPtr<CefBrowser>> browserCell;
  std::unique_ptr<CefRefPtr<Internal::ContainerClient>> handlerCell;
  std::unique_ptr<CefRefPtr<CefApp>> applicationCell;
  {
    std::lock_guard<std::mutex> lock(cellsMutex_);
    browserCell.swap(browserCell_);
    handlerCell.swap(handlerCell_);
    applicationCell.swap(applicationCell_);
  }
  browserCell.reset();
  handlerCell.reset();
  applicationCell.reset();
  started_.exchange(0);
}

void LumerisImpl::publishDestroyed() {
  std::shared_ptr<MessageBus> bus = ownBusClient();
  if (!bus) return;
  Record record;
  record.setStatus(true);
  record.setWindowID(instanceId());
  if (auto message = Message::create(L"UiContainer.Destroyed", getName(), record.toString())) bus->publish(message);
}

std::wstring LumerisImpl::instanceId() const {
  std::lock_guard<std::mutex> lock(idMutex_);
  return instanceId_;
}

void LumerisImpl::setInstanceId(const std::wstring& id) {
  std::lock_guard<std::mutex> lock(idMutex_);
  instanceId_ = id;
}

CefRefPtr<CefBrowser> LumerisImpl::browser() {
  std::lock_guard<std::mutex> lock(cellsMutex_);
  return browserCell_ ? *browserCell_ : nullptr;
}

CefRefPtr<Internal::ContainerClient> LumerisImpl::handlerOf() {
  std::lock_guard<std::mutex> lock(cellsMutex_);
  return handlerCell_ ? *handlerCell_ : nullptr;
}

std::shared_ptr<MessageBus> LumerisImpl::ownBusClient() {
  std::lock_guard<std::mutex> lock(cellsMutex_);
  return ownBus_;
}

}  // namespace Orvex
