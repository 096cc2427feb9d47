// The container module's lifecycle: construction, start-up, the execution thread and the tear-down; and the
// thin entries of the window operations.
#include "container/LumerisImpl.h"

#include <algorithm>

#include "AnalyticsAPI/Catalogue.h"
#include "ContainerWindow.h"
#include "EngineStart.h"
#include "LumerisInternal.h"
#include "RequestTable.h"
#include "cef/cef_app.h"
#include "logging/Logging.h"
#include "modulesdk/performance/PerfTimer.h"
#include "modulesdk/wrappers/ProcessAPI.h"
#include "platform/Loader.h"
#include "platform/window/WindowSystem.h"

namespace Orvex {

// A maximum of 0 means no limit (the largest uint64 value). The initial count is stored as given.
Semaphore::Semaphore(std::uint64_t count, std::uint64_t maximum)
    : maximum_(maximum == 0 ? std::numeric_limits<std::uint64_t>::max() : maximum), count_(count) {}

void Semaphore::release(std::uint64_t n) {
  if (n == 0) return;
  plat::MutexLock lock(mutex_);
  // The count is capped at maximum_: with a maximum of 2 and a count of 1, release(5) adds only 1.
  const std::uint64_t add = std::min(n, maximum_ - count_);
  count_ += add;
  // One waiter is woken for each unit actually added.
  for (std::uint64_t i = 0; i < add; ++i) condition_.notify_one();
}

void Semaphore::acquire() {
  plat::MutexLock lock(mutex_);
  while (count_ == 0) lock.Wait(condition_);
  --count_;
}

namespace Internal {
namespace {
struct ProcessWindows {
  plat::Mutex mutex;
  std::shared_ptr<plat::WindowSystem> windows GUARDED_BY(mutex);
};
ProcessWindows& processWindows() {
  // Allocated once and never deleted, so no destructor runs for it at process exit.
  static auto* windows = new ProcessWindows();
  return *windows;
}

// The window system of the process's containers: the one installed, else the first one given.
std::shared_ptr<plat::WindowSystem> adoptContainerWindows(std::shared_ptr<plat::WindowSystem> given) {
  ProcessWindows& process = processWindows();
  plat::MutexLock lock(process.mutex);
  // The first non-null window system given is kept; later ones are ignored, so every container in
  // the process shares it.
  if (!process.windows) process.windows = std::move(given);
  return process.windows;
}
}  // namespace

// Returns null until a window system is adopted or installed.
std::shared_ptr<plat::WindowSystem> containerWindows() {
  ProcessWindows& process = processWindows();
  plat::MutexLock lock(process.mutex);
  return process.windows;
}

// Replaces the process window system and returns the previous one.
std::shared_ptr<plat::WindowSystem> installContainerWindows(std::shared_ptr<plat::WindowSystem> windows) {
  ProcessWindows& process = processWindows();
  plat::MutexLock lock(process.mutex);
  process.windows.swap(windows);
  return windows;
}
}  // namespace Internal

// Null resource managers and registries are replaced by default instances, so the members below
// are never null.
LumerisImpl::LumerisImpl(std::shared_ptr<ResourceManager> resourceManager, std::shared_ptr<RegistryAPI> registry,
                         std::shared_ptr<plat::WindowSystem> windows)
    : resourceManager_(std::move(resourceManager)), registry_(std::move(registry)) {
  if (!resourceManager_) resourceManager_ = std::make_shared<ResourceManager>();
  if (!registry_) registry_ = std::make_shared<RegistryAPI>();
  windows = Internal::adoptContainerWindows(std::move(windows));
  // The window part exists only when a window system is available; without one, initialize fails
  // at its window_ check.
  if (windows) {
    window_ = std::make_unique<Internal::ContainerWindow>(*this, std::move(windows));
    bool highContrast = false;
    // A failed high-contrast query counts as not enabled.
    if (!window_->highContrast(highContrast)) highContrast = false;
    window_->lastHighContrast() = highContrast;
  }
  requests_ = std::make_unique<Internal::RequestTable>(*this);
}

LumerisImpl::~LumerisImpl() {
  {
    // A pending destroy thread is joined under destroyMutex_ before shutdown joins the execution
    // thread.
    plat::MutexLock lock(destroyMutex_);
    if (destroyThread_.joinable()) destroyThread_.join();
  }
  shutdown();
}

std::uint32_t LumerisImpl::initialize() {
  // fail() runs shutdown, so failures after this point undo a start; the earlier returns below
  // leave nothing running to undo.
  auto fail = [this] {
    shutdown();
    return Internal::kFailed;
  };
  if (!resourceManager_->isLoaded() && !resourceManager_->load()) return Internal::kFailed;
  if (!loadCEFResources()) {
    Analytics::SendEvent(Analytics::Events::FailedCefResourcesLoad);
    return Internal::kFailed;
  }
  {
    std::shared_ptr<MessageBus> client(createBusClient());
    plat::MutexLock lock(cellsMutex_);
    ownBus_ = std::move(client);
    // The bus client is stored under cellsMutex_; a null client ends initialisation.
    if (!ownBus_) return Internal::kFailed;
  }
  {
    std::wstring id;
    makeInstanceId(getName(), id);
    setInstanceId(id);
  }
  std::uint8_t expected = 0;
  // started_ moves from 0 to 1 only once; a second call while started goes through fail().
  if (!started_.compare_exchange_strong(expected, 1)) return fail();

  moduleInstance_ = plat::GetModuleHandleW(nullptr);
  if (moduleInstance_ == nullptr || !window_) return fail();

  static std::once_flag setupOnce;
  // The window class is set up once per process, using the first instance that gets this far.
  std::call_once(setupOnce, [this] { SetupOnce(this); });
  if (!Internal::windowClassReady()) return fail();

  {
    CefRefPtr<CefApp> application = createApplication();
    plat::MutexLock lock(cellsMutex_);
    browserCell_ = std::make_unique<CefRefPtr<CefBrowser>>();
    applicationCell_ = std::make_unique<CefRefPtr<CefApp>>(application);
    handlerCell_ = std::make_unique<CefRefPtr<Internal::ContainerClient>>();
  }

  std::atomic<bool> ready{false};
  try {
    // initialize blocks on startup_ until the execution thread releases it; every exit path of
    // that thread releases it exactly once.
    executionThread_ = std::thread(&LumerisImpl::ExecutionThread, this, &ready);
    startup_.acquire();
  } catch (...) {
    return fail();
  }
  // ready is set only when the engine started and the container window was created.
  if (!ready.load()) return fail();

  // The window's icon: the last group icon of the program (9999999 when there is none).
  ENUMRESNAMEPROCW lastIcon = [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
    *reinterpret_cast<int*>(param) = static_cast<int>(reinterpret_cast<std::uintptr_t>(name));
    // Returning TRUE keeps the enumeration going, so the last group-icon name overwrites the
    // earlier ones.
    return TRUE;
  };
  int iconId = 9999999;
  window_->windows().EnumResourceNamesW(moduleInstance_, MAKEINTRESOURCEW(RT_GROUP_ICON_ID), lastIcon,
                                        reinterpret_cast<LONG_PTR>(&iconId));
  setIcon(iconId);

  buildPropertySetters();
  buildRequestHandlers();

  std::shared_ptr<MessageBus> bus = ownBusClient();
  if (!bus) return Internal::kFailed;
  // Handlers are subscribed in map order; the first nonzero status is returned, and the
  // subscriptions already made stay in place.
  for (const auto& [name, handler] : requestHandlers_) {
    const std::uint32_t status = bus->subscribeSession(name, handler);
    if (status != 0) return status;
  }
  return 0;
}

void LumerisImpl::SetupOnce(LumerisImpl* first) {
  // The window class is registered with the first instance's window system and module handle.
  Internal::setUpWindowClass(*first, first->window_->windows(), first->moduleInstance_);
}

bool LumerisImpl::loadCEFResources() {
  internal::PerfTimer timer(L"Lumeris::loadCEFResources");
  int overlay = 0;
  // resources.pam is required: if it fails to attach, initialisation fails.
  std::wstring path = Internal::installFolder(*registry_, Internal::kCefKey) + L"resources.pam";
  if (!resourceManager_->AttachOverlay(path, &overlay)) {
    ETW_LOG(4, kLogFile, L"Orvex::LumerisImpl::loadCEFResources", L"Failed to load %s", L"resources.pam");
    return false;
  }
  // Overlay ids attached during start-up are collected in startupOverlays_.
  startupOverlays_.push_back(overlay);
  path = Internal::installFolder(*registry_, Internal::kLumerisKey) + L"lumeris.pam";
  // lumeris.pam is optional; a failure is only logged.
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
    // Developer tools are turned on only when developer_tools.pam attaches and contains
    // devtools.enabled.
    if (resourceManager_->getFile(L"devtools.enabled", &data, &size)) developerTools_ = true;
  }
  return true;
}

void LumerisImpl::makeInstanceId(const std::wstring& moduleName, std::wstring& instanceId) {
  static std::atomic<std::int32_t> counter{0};
  // The counter is shared by all instances in the process and starts at 1, so ids look like
  // <name>.4120.1, <name>.4120.2.
  const std::int32_t number = ++counter;
  const std::uint32_t pid = ProcessAPI().getCurrentProcessId();
  instanceId = moduleName + L"." + std::to_wstring(pid) + L"." + std::to_wstring(number);
}

void LumerisImpl::ExecutionThread(std::atomic<bool>* ready) {
  auto timer = std::make_unique<internal::PerfTimer>(L"Lumeris::CEFInitialize");
  CefSettings settings;
  // If preparing the settings fails, the thread only releases startup_; ready stays false and
  // endOfWindow does not run.
  if (!Internal::prepareEngineSettings(*registry_, getProperties(), developerTools_, settings)) {
    startup_.release();
    return;
  }
  CefRefPtr<CefApp> application;
  {
    plat::MutexLock lock(cellsMutex_);
    if (applicationCell_) application = *applicationCell_;
  }
  switch (Internal::startEngine(application, settings)) {
    case Internal::EngineStart::kStarted:
      break;
    // In a subprocess the engine has done its work; the thread only releases the waiting
    // initialize.
    case Internal::EngineStart::kSubProcess:
      startup_.release();
      return;
    case Internal::EngineStart::kFailed:
      Analytics::SendEvent(Analytics::Events::FailedCefInitialize);
      startup_.release();
      return;
  }

  plat::WindowSystem& windows = window_->windows();
  BOOL composition = FALSE;
  // A failed composition query counts as composition disabled, which selects the plain style.
  if (windows.DwmIsCompositionEnabled(&composition) != S_OK) composition = FALSE;
  // this is passed as the creation parameter of the new container window.
  HWND window = windows.CreateWindowExW(0, MAKEINTATOM(Internal::windowClassAtom()), nullptr,
                                        composition ? Internal::kStyleComposited : Internal::kStylePlain, 0, 0, 0,
                                        0, nullptr, nullptr, moduleInstance_, this);
  if (window != nullptr) {
    running_ = true;
    // ready is set before startup_ is released, so initialize reads the final value.
    ready->exchange(true);
    startup_.release();
    timer->stop();
    // Runs until CefQuitMessageLoop is called from the handler's OnBeforeClose.
    CefRunMessageLoop();
    running_ = false;
  } else {
    startup_.release();
  }
  // Reached after the message loop ends or after window creation fails, but never after the early
  // returns above.
  endOfWindow();
}

void LumerisImpl::endOfWindow() {
  // The Destroyed message is published while ownBus_ is still held.
  publishDestroyed();
  {
    plat::MutexLock lock(destroyMutex_);
    if (destroyThread_.joinable()) destroyThread_.join();
  }
  std::shared_ptr<MessageBus> bus;
  {
    plat::MutexLock lock(cellsMutex_);
    // The bus and the browser reference are taken out under the lock, then released before
    // CefShutdown.
    bus.swap(ownBus_);
    if (browserCell_) *browserCell_ = nullptr;
  }
  bus.reset();
  // The application and handler references are swapped out only after CefShutdown and are released
  // when this function returns.
  CefShutdown();
  ETW_LOG(1, kLogFile, L"Orvex::LumerisImpl::ExecutionThread", L"CEF shutdown gracefully.");
  CefRefPtr<CefApp> application;
  CefRefPtr<Internal::ContainerClient> handler;
  {
    plat::MutexLock lock(cellsMutex_);
    if (applicationCell_) application.swap(*applicationCell_);
    if (handlerCell_) handler.swap(*handlerCell_);
  }
}

bool LumerisImpl::createBrowser(HWND window, const RECT& client) {
  CefWindowInfo info;
  // The browser fills the given client rectangle: (0,0)–(800,600) gives width 800 and height 600.
  info.SetAsChild(window, CefRect{client.left, client.top, client.right - client.left, client.bottom - client.top});
  info.style = 0x56010000;
  info.window_name = std::wstring();

  CefBrowserSettings settings;
  // Script window opening and closing, clipboard access, DOM paste, plugins, file-URL access,
  // text-area resizing, local storage and WebGL are all turned off.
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
    plat::MutexLock lock(cellsMutex_);
    // The handler is stored before the browser exists, so handlerOf returns it even while creation
    // is under way.
    if (handlerCell_) *handlerCell_ = handler;
  }
  // The browser starts at about:blank; the cell holds null if creation fails, and the result
  // reports that.
  CefRefPtr<CefBrowser> created = CefBrowserHost::CreateBrowserSync(info, handler, "about:blank", settings, nullptr);
  plat::MutexLock lock(cellsMutex_);
  if (browserCell_) *browserCell_ = created;
  return created != nullptr;
}

void LumerisImpl::shutdown() {
  // Returns at once unless initialize got as far as setting started_.
  if (started_.load() == 0) return;
  // The engine closes the browser through WM_CLOSE, which blockClose would turn into a close request forever.
  if (window_) window_->setBlockClose(false);
  // CloseBrowsers posts itself to the UI thread when needed; closing the main browser ends the
  // message loop.
  if (CefRefPtr<Internal::ContainerClient> handler = handlerOf()) handler->CloseBrowsers();
  // The execution thread ends once the loop quits and endOfWindow returns.
  if (executionThread_.joinable()) executionThread_.join();
  std::unique_ptr<CefRefPtr<CefBrowser>> browserCell;
  std::unique_ptr<CefRefPtr<Internal::ContainerClient>> handlerCell;
  std::unique_ptr<CefRefPtr<CefApp>> applicationCell;
  {
    plat::MutexLock lock(cellsMutex_);
    // The cells are swapped out under the lock and released outside it.
    browserCell.swap(browserCell_);
    handlerCell.swap(handlerCell_);
    applicationCell.swap(applicationCell_);
  }
  browserCell.reset();
  handlerCell.reset();
  applicationCell.reset();
  // Clearing started_ lets a later initialize start again.
  started_.exchange(0);
}

void LumerisImpl::publishDestroyed() {
  std::shared_ptr<MessageBus> bus = ownBusClient();
  // Without a bus client nothing is published.
  if (!bus) return;
  Record record;
  record.setStatus(true);
  record.setWindowID(instanceId());
  if (auto message = Message::create(L"UiContainer.Destroyed", getName(), record.toString())) bus->publish(message);
}

std::wstring LumerisImpl::instanceId() const {
  plat::MutexLock lock(idMutex_);
  return instanceId_;
}

void LumerisImpl::setInstanceId(const std::wstring& id) {
  plat::MutexLock lock(idMutex_);
  instanceId_ = id;
}

CefRefPtr<CefBrowser> LumerisImpl::browser() {
  plat::MutexLock lock(cellsMutex_);
  // Returns a copy, or null before initialize creates the cell and after shutdown removes it.
  return browserCell_ ? *browserCell_ : nullptr;
}

CefRefPtr<Internal::ContainerClient> LumerisImpl::handlerOf() {
  plat::MutexLock lock(cellsMutex_);
  // Null until createBrowser stores a handler, and again after shutdown.
  return handlerCell_ ? *handlerCell_ : nullptr;
}

std::shared_ptr<MessageBus> LumerisImpl::ownBusClient() {
  plat::MutexLock lock(cellsMutex_);
  // Null once endOfWindow has taken the bus.
  return ownBus_;
}

// ----- window: thin entries into the window part

LRESULT LumerisImpl::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Forwards every message to the window part.
  return window_->procedure(window, message, wParam, lParam);
}

HWND LumerisImpl::windowHandle() const { return window_ ? window_->handle() : nullptr; }
bool LumerisImpl::showRequested() const { return window_ && window_->snapshot().showRequested; }
// Without a window part, both scales default to 1.0.
double LumerisImpl::zoomScale() const { return window_ ? window_->snapshot().zoomScale : 1.0; }
double LumerisImpl::dpiScale() const { return window_ ? window_->snapshot().dpiScale : 1.0; }

bool LumerisImpl::showWindow() {
  return window_ && window_->show();
}

bool LumerisImpl::hideWindow() {
  return window_ && window_->hide();
}

std::uint32_t LumerisImpl::minimizeWindow() {
  internal::PerfTimer timer(L"Lumeris::minimizeWindow");
  return window_ ? window_->minimize() : Internal::kFailed;
}

bool LumerisImpl::maximizeWindow() {
  internal::PerfTimer timer(L"Lumeris::maximizeWindow");
  return window_ && window_->maximize();
}

bool LumerisImpl::restoreWindow() {
  internal::PerfTimer timer(L"Lumeris::restoreWindow");
  return window_ && window_->restore();
}

bool LumerisImpl::bringWindowToTop() {
  internal::PerfTimer timer(L"Lumeris::bringWindowToTop");
  // Unlike the other window operations, this one and setFocusToWindow report success when there is
  // no window part.
  return !window_ || window_->bringToTop();
}

bool LumerisImpl::setFocusToWindow() {
  internal::PerfTimer timer(L"Lumeris::setFocusToWindow");
  return !window_ || window_->setFocus();
}

std::uint32_t LumerisImpl::sendWindowToBack() {
  internal::PerfTimer timer(L"Lumeris::sendWindowToBack");
  return window_ ? window_->sendToBack() : Internal::kFailed;
}

bool LumerisImpl::closeWindow() {
  internal::PerfTimer timer(L"Lumeris::closeWindow");
  return window_ && window_->close();
}

bool LumerisImpl::setIcon(int id) {
  internal::PerfTimer timer(L"Lumeris::setIcon");
  return window_ && window_->setIcon(id, moduleInstance_);
}

std::uint32_t LumerisImpl::setWindowTitle(Record& record) {
  internal::PerfTimer timer(L"Lumeris::setWindowTitle");
  return window_ ? window_->setTitle(record) : Internal::kFailed;
}

bool LumerisImpl::setWindowSize(std::uint32_t width, std::uint32_t height) {
  internal::PerfTimer timer(L"Lumeris::setWindowSize");
  return window_ && window_->setSize(width, height);
}

bool LumerisImpl::applyPlacement(std::int32_t id) {
  return window_ && window_->operate([&](Internal::WindowState&) { return window_->applyPlacement(id); });
}

bool LumerisImpl::moveWindow(int x, int y) {
  return window_ && window_->operate([&](Internal::WindowState&) { return window_->move(x, y); });
}

bool LumerisImpl::getWindowPosition(int& x, int& y) {
  return window_ && window_->operate([&](Internal::WindowState&) { return window_->position(x, y); });
}

bool LumerisImpl::GetActualWindowSize(int& width, int& height) {
  return window_ && window_->operate([&](Internal::WindowState&) { return window_->clientSize(width, height); });
}

std::uint32_t LumerisImpl::isWindowOnTop(bool& onTop) {
  return window_ ? window_->isOnTop(onTop) : Internal::kFailed;
}

bool LumerisImpl::getHighContrastMode(bool& enabled) {
  internal::PerfTimer timer(L"Lumeris::getHighContrastMode");
  return window_ && window_->highContrast(enabled);
}

std::uint32_t LumerisImpl::publishHighContrastStatus(bool enabled, std::shared_ptr<Message> request) {
  Record record;
  record.setBool(WindowPropertyKeys::kHighContrastEnabled, enabled);
  record.setWindowID(instanceId());
  // The request is handed to createOrReply along with the topic, the module name and the record.
  auto message = Message::createOrReply(std::move(request), L"UiContainer.HighContrastMode.Status", getName(),
                                        record.toString());
  // kFailed is returned when no message could be made or when publish returns nonzero.
  if (!message || publish(message) != 0) return Internal::kFailed;
  return 0;
}

}  // namespace Orvex
