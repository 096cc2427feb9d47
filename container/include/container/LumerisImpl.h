// The container module: one object per window. It attaches the packages, runs the browser engine and the
// window on its own execution thread, answers the window requests that arrive on its own bus client and
// publishes the window events; the window procedure and the window operations are members too.
//
// Threads: initialize and the destructor run on the host's thread; the window procedure, the engine's
// callbacks and the message loop on the execution thread; request handlers on the own bus client's delivery
// threads. Members shared between those threads are atomics or guarded by the size, title, position and
// destroy mutexes (lock order: size mutex before position mutex). No container mutex is held across a call
// that waits for the execution thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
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
  std::uint64_t count_;
  std::uint64_t maximum_;
  std::mutex mutex_;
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

// The window system the containers' windows live in: the one installed (tests install the fake back-end),
// else the process's GTK one. The engine's browsers must live in the same window system.
std::shared_ptr<plat::WindowSystem> containerWindows();
// Installs a window system for the containers of this process (null: back to the default); returns the
// previous one. Call before a container starts.
std::shared_ptr<plat::WindowSystem> installContainerWindows(std::shared_ptr<plat::WindowSystem> windows);

}  // namespace Internal

class LumerisImpl : public BaseModule {
 public:
  using Record = WindowPropertiesDefinition<JSONFormatter>;
  using RequestHandler = std::function<std::uint32_t(std::shared_ptr<Message>)>;
  using PropertySetter = std::function<std::uint32_t(Record&)>;

  // Both may be empty: the constructor then makes its own.
  LumerisImpl(std::shared_ptr<ResourceManager> resourceManager, std::shared_ptr<RegistryAPI> registry);
  LumerisImpl(const LumerisImpl&) = delete;
  LumerisImpl& operator=(const LumerisImpl&) = delete;
  ~LumerisImpl() override;

  // The whole start-up: 0, or 0x80000002 on every failure (a refused subscription returns its status).
  std::uint32_t initialize() override;

  // ----- lifecycle
  // Idempotent tear-down of the engine side.
  void shutdown();
  void ExecutionThread(std::atomic<bool>* ready);
  bool loadCEFResources();
  void makeInstanceId(const std::wstring& moduleName, std::wstring& instanceId);
  void publishDestroyed();

  // ----- window
  static void SetupOnce(LumerisImpl* first);
  static LRESULT StaticWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  // ----- window operations (any thread)
  bool showWindow();
  bool hideWindow();
  std::uint32_t minimizeWindow();
  bool maximizeWindow();
  bool restoreWindow();
  bool bringWindowToTop();
  bool setFocusToWindow();
  std::uint32_t sendWindowToBack();
  bool closeWindow();
  bool setIcon(int id);
  std::uint32_t setWindowTitle(Record& record);
  bool setWindowSize(std::uint32_t width, std::uint32_t height);
  // Callers hold the position mutex.
  bool applyPlacement(std::int32_t id);
  bool moveWindow(int x, int y);
  bool getWindowPosition(int& x, int& y);
  bool GetActualWindowSize(int& width, int& height);
  std::uint32_t isWindowOnTop(bool& onTop);
  bool getHighContrastMode(bool& enabled);
  // request may be null: then a plain event.
  std::uint32_t publishHighContrastStatus(bool enabled, std::shared_ptr<Message> request);

  // ----- requests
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

  // ----- property setters
  void buildPropertySetters();

  // ----- allow-list (LumerisWhiteList.cpp). Domains are added during start-up only; isInWhiteList is called
  // from any thread afterwards, without a lock.
  // Adds the lower-cased domain; false when it is not a domain name ([a-z0-9.-]) or listed already.
  bool addWhiteListDomain(const std::wstring& domain);
  // Adds the domains of the packages' "whiteList.JSON" (loadCEFResources).
  void loadWhiteList();
  bool isInWhiteList(const std::wstring& url) const;

  // ----- read by the browser client and tests
  std::wstring instanceId() const;
  bool showRequested() const { return showRequested_.load(); }
  bool developerTools() const { return developerTools_; }
  HWND windowHandle() const { return window_.load(); }
  // True from the window's creation until its message loop has ended (closed, destroyed or shut down); the
  // handle above stays set after that.
  bool running() const { return running_.load(); }
  double zoomScale() const { return zoomScale_.load(); }
  double dpiScale() const { return dpiScale_.load(); }
  std::shared_ptr<ResourceManager>& resourceManager() { return resourceManager_; }
  CefRefPtr<CefBrowser> browser();

 protected:
  // Seams for the browser-side objects (LumerisClients.cpp makes Orvex::Internal::LumerisApp and
  // Orvex::Internal::LumerisHandler; tests may override them).
  virtual CefRefPtr<CefApp> createApplication();
  virtual CefRefPtr<Internal::ContainerClient> createHandler(HWND window);
  // The container's own bus client, on which the requests are subscribed (MessageBusClient::getInstance;
  // null when none can be made).
  virtual std::unique_ptr<MessageBus> createBusClient();

 private:
  friend struct LumerisImplTestAccess;
  void setInstanceId(const std::wstring& id);
  CefRefPtr<Internal::ContainerClient> handlerOf();
  std::shared_ptr<MessageBus> ownBusClient();
  // Runs fn on the window's thread (directly when called there) and waits; false when it could not run
  // (no window, its loop gone, or no answer within 15000 ms).
  bool runOnWindowThread(const std::function<void()>& fn);
  // Runs fn under the position mutex on the window's thread, so the mutex is never held while waiting for it.
  bool placed(const std::function<bool()>& fn);
  LRESULT defaultHandling(HWND window, UINT message, WPARAM wParam, LPARAM lParam, BOOL composition);
  LRESULT onCreate(HWND window, BOOL composition);
  void onDisplayChange(HWND window, LPARAM lParam);
  void onSettingChange(WPARAM wParam);
  void onTaskbarButtonCreated(HWND window);
  bool inDragRegion(int x, int y) const;
  bool setWindowSizeHere(std::uint32_t width, std::uint32_t height);
  bool showWindowHere();
  bool bringOrFocus(bool focus);
  using Operation = std::function<bool(Record& in, std::function<void(Record&)>& extra)>;
  std::uint32_t answer(const std::shared_ptr<Message>& request, const Operation& operation);
  std::uint32_t publishReply(const std::shared_ptr<Message>& request, const std::wstring& name, Record& record);

  Semaphore startup_{0, 0};
  std::thread executionThread_;
  std::atomic<double> zoomScale_{1.0};
  std::atomic<double> dpiScale_{1.0};
  std::atomic<int> dragAnchorX_{0};
  std::atomic<int> dragAnchorY_{0};
  std::unique_ptr<CefRefPtr<CefBrowser>> browserCell_;
  std::unique_ptr<CefRefPtr<CefApp>> applicationCell_;
  std::unique_ptr<CefRefPtr<Internal::ContainerClient>> handlerCell_;
  HINSTANCE moduleInstance_ = nullptr;
  std::shared_ptr<ResourceManager> resourceManager_;
  // The packages attached at start-up (engine, container, developer tools): a request never removes them.
  // Written before the requests are subscribed, read-only afterwards.
  std::vector<int> startupOverlays_;
  std::shared_ptr<MessageBus> ownBus_;
  std::vector<std::pair<const wchar_t*, RequestHandler>> requestHandlers_;  // in subscription order
  std::vector<PropertySetter> propertySetters_;
  std::atomic<std::uint8_t> started_{0};
  std::uint32_t progressPercent_ = 0;  // guarded by the progress mutex
  double progressValue_ = 0.0;
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> running_{false};
  std::atomic<bool> dragging_{false};
  bool developerTools_ = false;
  std::shared_ptr<RegistryAPI> registry_;
  std::mutex sizeMutex_;
  std::mutex titleMutex_;
  std::wstring title_;
  std::thread destroyThread_;
  std::mutex destroyMutex_;
  std::atomic<std::uint32_t> minimumWidth_{0};
  std::atomic<std::uint32_t> maximumWidth_{0};
  std::atomic<std::uint32_t> minimumHeight_{0};
  std::atomic<std::uint32_t> maximumHeight_{0};
  std::atomic<std::uint32_t> dragRegionWidth_{0};
  std::atomic<std::uint32_t> dragRegionHeight_{0};
  std::atomic<std::uint32_t> width_{0};
  std::atomic<std::uint32_t> height_{0};
  std::atomic<bool> highContrast_{false};
  std::atomic<bool> showRequested_{false};
  std::atomic<bool> pendingBringToTop_{false};
  std::atomic<bool> pendingFocus_{false};
  std::atomic<bool> blockClose_{false};
  std::wstring instanceId_;
  Internal::WhiteList whiteList_;  // the allowed domains
  std::mutex positionMutex_;
  std::int32_t placementId_ = 0;

  // Guards the cells and the own bus client pointer against the execution thread's tear-down.
  std::mutex cellsMutex_;
  // Guards the instance id, which a create-window request may replace.
  mutable std::mutex idMutex_;
  std::mutex progressMutex_;
  std::shared_ptr<plat::WindowSystem> windows_;
};

}  // namespace Orvex
