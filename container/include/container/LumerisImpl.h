// The container module: one object per window. It attaches the packages, runs the browser engine and the
// window on its own execution thread, answers the window requests that arrive on its own bus client and
// publishes the window events. Its members are thin entries into the parts that do the work (container/src):
// the engine's start-up (EngineStart.h), the window with its state, operations and procedure
// (ContainerWindow.h, WindowState.h, WindowClass.cpp), the request table and its handlers (RequestTable.h),
// the property setters (PropertySetters.h) and the allow-list (container/LumerisWhiteList.h).
//
// Threads: initialize and the destructor run on the host's thread; the window procedure, the engine's
// callbacks and the message loop on the execution thread, which owns the window's state; request handlers on
// the own bus client's delivery threads. The window operations may be called from any thread: they are
// carried out whole on the execution thread, and no container lock is held while waiting for it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cef/cef_app.h"
#include "cef/cef_base.h"
#include "cef/cef_browser.h"
#include "cef/cef_client.h"
#include "container/LumerisWhiteList.h"
#include "container/WindowPropertiesDefinition.h"
#include "modulesdk/BaseModule.h"
#include "modulesdk/message/Message.h"
#include "modulesdk/wrappers/RegistryAPI.h"
#include "pamsdk/ResourceManager.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"
#include "platform/window/WinUser.h"

namespace plat {
class WindowSystem;
}

namespace Orvex {

class LumerisImpl;

// Counting semaphore of the start-up handshake. A maximum of 0 means unbounded.
class Semaphore {
 public:
  explicit Semaphore(std::uint64_t count = 0, std::uint64_t maximum = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds n (capped at the maximum) and wakes one waiter per unit added; n = 0 does nothing.
  void release(std::uint64_t n = 1);
  // Waits without a time-out until the count is non-zero, then takes one.
  void acquire();

 private:
  const std::uint64_t maximum_;
  plat::Mutex mutex_;
  std::uint64_t count_ GUARDED_BY(mutex_);
  std::condition_variable condition_;
};

namespace Internal {

// What the container needs of its browser client (Orvex::Internal::LumerisHandler implements it). Any thread
// unless stated.
class ContainerClient : public CefClient {
 public:
  // The client's DoClose has run (the main browser is closing).
  virtual bool isClosing() = 0;
  // The main frame is loading; when it ends the client shows the window if show requested is set.
  virtual bool isPageLoading() = 0;
  // Applies the zoom level to the browser (execution thread).
  virtual void DoZoomLevelAdjustment(CefRefPtr<CefBrowser> browser) = 0;
  virtual void setZoomScale(double scale) = 0;
  virtual void setZoomLevel(double level) = 0;
  // Closes pop-ups, then the main browser (forced); moves itself to the engine's UI thread.
  virtual void CloseBrowsers() = 0;
};

// The window system the containers' windows of this process live in (one per process, like the window class
// and the engine, whose browsers live in it too): the one installed, else the one the first container was
// given; null before either.
std::shared_ptr<plat::WindowSystem> containerWindows();
// Installs a window system for the containers of this process (null: none); returns the previous one. Call
// before a container is made.
std::shared_ptr<plat::WindowSystem> installContainerWindows(std::shared_ptr<plat::WindowSystem> windows);

class ContainerWindow;
class RequestTable;

}  // namespace Internal

class LumerisImpl : public BaseModule {
 public:
  using Record = WindowPropertiesDefinition<JSONFormatter>;
  using RequestHandler = std::function<std::uint32_t(std::shared_ptr<Message>)>;
  using PropertySetter = std::function<std::uint32_t(Record&)>;

  // The resource manager and the registry reader may be empty: the constructor then makes its own. The
  // window system is the one the program chose for its windows (null: the process's, containerWindows()).
  LumerisImpl(std::shared_ptr<ResourceManager> resourceManager, std::shared_ptr<RegistryAPI> registry,
              std::shared_ptr<plat::WindowSystem> windows = nullptr);
  LumerisImpl(const LumerisImpl&) = delete;
  LumerisImpl& operator=(const LumerisImpl&) = delete;
  ~LumerisImpl() override;

  // The whole start-up: 0, or 0x80000002 on every failure (a refused subscription returns its status).
  std::uint32_t initialize() override;

  // ----- lifecycle (LumerisImpl.cpp)
  // Idempotent tear-down of the engine side. Not on the execution thread.
  void shutdown();
  void ExecutionThread(std::atomic<bool>* ready);
  bool loadCEFResources();
  void makeInstanceId(const std::wstring& moduleName, std::wstring& instanceId);
  void publishDestroyed();

  // ----- window (WindowClass.cpp, WindowProcedure.cpp)
  static void SetupOnce(LumerisImpl* first);
  static LRESULT StaticWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // Execution thread.
  LRESULT WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  // ----- window operations (ContainerWindow.cpp): any thread; each runs whole on the execution thread
  bool showWindow();
  bool hideWindow();
  std::uint32_t minimizeWindow();
  bool maximizeWindow();
  bool restoreWindow();
  bool bringWindowToTop();
  bool setFocusToWindow();
  std::uint32_t sendWindowToBack();
  // Waits up to 15000 ms for the execution thread to take WM_CLOSE.
  bool closeWindow();
  bool setIcon(int id);
  std::uint32_t setWindowTitle(Record& record);
  bool setWindowSize(std::uint32_t width, std::uint32_t height);
  bool applyPlacement(std::int32_t id);
  bool moveWindow(int x, int y);
  bool getWindowPosition(int& x, int& y);
  bool GetActualWindowSize(int& width, int& height);
  std::uint32_t isWindowOnTop(bool& onTop);
  bool getHighContrastMode(bool& enabled);
  // request may be null: then a plain event.
  std::uint32_t publishHighContrastStatus(bool enabled, std::shared_ptr<Message> request);

  // ----- requests (RequestTable.cpp): bus delivery threads
  void buildRequestHandlers();
  bool isTargetWindow(Record& record);
  bool openURL(const std::wstring& url);
  bool attachResourceBundle(const std::wstring& path);
  bool getResourceBundleID(const std::wstring& path, std::uint64_t& id);
  // False for the packages attached at start-up.
  bool removeResourceBundle(std::uint32_t id);
  std::uint32_t openURLHandler(std::shared_ptr<Message> message);
  std::uint32_t attachResourceBundleHandler(std::shared_ptr<Message> message);
  std::uint32_t getResourceBundleIDHandler(std::shared_ptr<Message> message);
  std::uint32_t removeResourceBundleHandler(std::shared_ptr<Message> message);
  std::uint32_t createWindowHandler(std::shared_ptr<Message> message);
  std::uint32_t destroyWindowHandler(std::shared_ptr<Message> message);
  std::uint32_t minimizeWindowHandler(std::shared_ptr<Message> message);
  std::uint32_t maximizeWindowHandler(std::shared_ptr<Message> message);
  std::uint32_t restoreWindowHandler(std::shared_ptr<Message> message);
  std::uint32_t bringWindowToTopHandler(std::shared_ptr<Message> message);
  std::uint32_t sendWindowToBackHandler(std::shared_ptr<Message> message);
  std::uint32_t setFocusToWindowHandler(std::shared_ptr<Message> message);
  std::uint32_t setWindowPropertiesHandler(std::shared_ptr<Message> message);
  std::uint32_t getWindowPropertiesHandler(std::shared_ptr<Message> message);
  std::uint32_t getHighContrastModeHandler(std::shared_ptr<Message> message);
  std::uint32_t getZOrderHandler(std::shared_ptr<Message> message);
  void destroyWindowThread(std::shared_ptr<Message> request);

  // ----- property setters (PropertySetters.cpp)
  void buildPropertySetters();

  // ----- allow-list (LumerisWhiteList.cpp). Domains are added during start-up only; isInWhiteList is called
  // from any thread afterwards, without a lock.
  // Adds the lower-cased domain; false when it is not a domain name ([a-z0-9.-]) or listed already.
  bool addWhiteListDomain(const std::wstring& domain);
  // Adds the domains of the packages' "whiteList.JSON" (loadCEFResources).
  void loadWhiteList();
  bool isInWhiteList(const std::wstring& url) const;

  // ----- read by the browser client and tests; any thread
  std::wstring instanceId() const;
  bool showRequested() const;
  bool developerTools() const { return developerTools_; }
  HWND windowHandle() const;
  // True from the window's creation until its message loop has ended (closed, destroyed or shut down); the
  // handle above stays set after that.
  bool running() const { return running_.load(); }
  double zoomScale() const;
  double dpiScale() const;
  std::shared_ptr<ResourceManager>& resourceManager() { return resourceManager_; }
  CefRefPtr<CefBrowser> browser();
  // The window part (container/src/ContainerWindow.h).
  Internal::ContainerWindow& window() { return *window_; }

 protected:
  // Seams for the browser-side objects (LumerisClients.cpp makes Orvex::Internal::LumerisApp and
  // Orvex::Internal::LumerisHandler; tests may override them).
  virtual CefRefPtr<CefApp> createApplication();
  virtual CefRefPtr<Internal::ContainerClient> createHandler(HWND window);
  // The container's own bus client, on which the requests are subscribed (MessageBusClient::getInstance;
  // null when none can be made).
  virtual std::unique_ptr<MessageBus> createBusClient();

 private:
  friend class Internal::ContainerWindow;
  friend class Internal::RequestTable;
  friend struct LumerisImplTestAccess;
  void setInstanceId(const std::wstring& id);
  CefRefPtr<Internal::ContainerClient> handlerOf();
  std::shared_ptr<MessageBus> ownBusClient();
  // WM_CREATE (execution thread): the browser client and the browser in the window's client area.
  bool createBrowser(HWND window, const RECT& client);
  // The end of the window's life (execution thread).
  void endOfWindow();

  Semaphore startup_{0, 0};
  std::thread executionThread_;
  std::shared_ptr<ResourceManager> resourceManager_;
  std::shared_ptr<RegistryAPI> registry_;
  std::unique_ptr<Internal::ContainerWindow> window_;
  std::unique_ptr<Internal::RequestTable> requests_;
  HINSTANCE moduleInstance_ = nullptr;
  // The packages attached at start-up (engine, container, developer tools): a request never removes them.
  // Written before the requests are subscribed, read-only afterwards.
  std::vector<int> startupOverlays_;
  std::vector<std::pair<const wchar_t*, RequestHandler>> requestHandlers_;  // in subscription order
  std::vector<PropertySetter> propertySetters_;
  std::atomic<std::uint8_t> started_{0};
  std::atomic<bool> running_{false};
  bool developerTools_ = false;
  Internal::WhiteList whiteList_;  // the allowed domains

  // The destroy thread: started by the first destroy request, joined at the end of the window's life.
  plat::Mutex destroyMutex_;
  std::thread destroyThread_ GUARDED_BY(destroyMutex_);
  // The engine's objects and the own bus client, emptied by the execution thread's tear-down.
  plat::Mutex cellsMutex_;
  std::unique_ptr<CefRefPtr<CefBrowser>> browserCell_ GUARDED_BY(cellsMutex_);
  std::unique_ptr<CefRefPtr<CefApp>> applicationCell_ GUARDED_BY(cellsMutex_);
  std::unique_ptr<CefRefPtr<Internal::ContainerClient>> handlerCell_ GUARDED_BY(cellsMutex_);
  std::shared_ptr<MessageBus> ownBus_ GUARDED_BY(cellsMutex_);
  // A create-window request may replace the instance id.
  mutable plat::Mutex idMutex_;
  std::wstring instanceId_ GUARDED_BY(idMutex_);
};

}  // namespace Orvex
