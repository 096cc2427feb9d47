// Orvex::Internal::LumerisHandler: the engine client of a container window's browser in the browser process.
// It keeps the main browser, counts the browsers it manages and ends the engine's message loop when the last
// one closes, hands mouse input of the browser's windows to the container window, tells pages about their
// named iframes' loads, shows an error page when the main frame fails, reloads after the loss of the render
// process, replaces the context menu, opens pop-ups in the user's browser, applies the container's zoom,
// serves package resources (GetResourceHandler) and owns the browser side of the page bridge (LumerisBridge),
// to which its bridge entries forward.
//
// Threads: engine callbacks run on the UI thread (the container's execution thread) except GetResourceHandler
// and OnResourceResponse (resource thread). CloseBrowsers and the zoom and flag accessors may be called from
// any thread. The browser lock guards the main browser, the browser list and count and the mouse hook; it is
// taken before the bridge's own mutex and never held while calling the bridge's bus operations.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cef/cef_client.h"
#include "container/LumerisBridge.h"
#include "container/LumerisImpl.h"
#include "container/PageBridge.h"
#include "platform/Mutex.h"
#include "platform/window/WinUser.h"

namespace plat {
class WindowSystem;
}

namespace Orvex {

namespace Internal {

class LumerisHandler : public ContainerClient,
                       public CefDisplayHandler,
                       public CefLifeSpanHandler,
                       public CefLoadHandler,
                       public CefContextMenuHandler,
                       public CefRequestHandler,
                       public CefRequestContextHandler,
                       public Orvex::PresentationBase {
 public:
  // Command id and label of the one context-menu item shown while developer tools are enabled.
  static constexpr int kShowDevToolsCommand = 0;
  static constexpr const wchar_t* kShowDevToolsLabel = L"&Show Development Tools";
  // Reloads allowed after render-process losses within kReloadWindow; the next loss shows the error page.
  static constexpr int kMaxReloads = 3;
  static constexpr std::chrono::seconds kReloadWindow{60};

  // owner outlives the handler's use; resources is the container's shared resource manager.
  LumerisHandler(LumerisImpl* owner, const std::shared_ptr<ResourceManager>& resources, HWND containerWindow,
                 double zoomScale, bool developerTools);
  ~LumerisHandler() override;
  LumerisHandler(const LumerisHandler&) = delete;
  LumerisHandler& operator=(const LumerisHandler&) = delete;

  // 0 when the bridge's bus client exists, else 0x80000002.
  virtual std::uint32_t getStatus();

  // Closes the developer-tools browsers and then the main browser (forced). Any thread: off the UI thread it
  // posts itself there.
  void CloseBrowsers() override;
  // Applies the zoom level to the browser and logs the levels before and after.
  void DoZoomLevelAdjustment(CefRefPtr<CefBrowser> browser) override;

  // Splits a package address into its entry name (the path without its leading "/", query and fragment,
  // "/" turned into "\", not percent-decoded) and the MIME type of its extension. False, outputs untouched,
  // when the URL cannot be parsed.
  static bool ParseResourceURL(const std::wstring& url, std::wstring& entryName, std::string& mimeType);

  // State the container reads and writes.
  bool isClosing() override { return closing_.load(); }
  bool isPageLoading() override { return pageLoading_.load(); }
  bool developerTools() const { return developerTools_; }
  double zoomScale() const { return zoomScale_.load(); }
  void setZoomScale(double scale) override { zoomScale_.store(scale); }
  double zoomLevel() const { return zoomLevel_.load(); }
  void setZoomLevel(double level) override { zoomLevel_.store(level); }
  CefRefPtr<CefBrowser> getMainBrowser() EXCLUDES(browserLock_);

  // CefClient
  CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override { return this; }
  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

  // CefDisplayHandler
  void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;
  bool OnConsoleMessage(CefRefPtr<CefBrowser> browser, const CefString& message, const CefString& source,
                        int line) override;

  // CefLifeSpanHandler
  bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& target_url,
                     const CefString& target_frame_name, WindowOpenDisposition target_disposition,
                     bool user_gesture) override;
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
  bool DoClose(CefRefPtr<CefBrowser> browser) override;
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

  // CefLoadHandler
  void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack,
                            bool canGoForward) override;
  void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) override;
  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode) override;
  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, ErrorCode errorCode,
                   const CefString& errorText, const CefString& failedUrl) override;

  // CefContextMenuHandler
  void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) override;
  bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                            CefRefPtr<CefContextMenuParams> params, int command_id, int event_flags) override;

  // CefRequestHandler
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                   CefRefPtr<CefRequest> request) override;
  bool OnResourceResponse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                          CefRefPtr<CefResponse> response) override;
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, TerminationStatus status) override;

  // ---- the page bridge: entries that forward to the bridge object ----
  // A page's call from the render process ("isisd"): false, unhandled, for anything else.
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message) override;
  // The "isism" forms; true when sent (off the UI thread: handed to it).
  bool SendClientMessage(const std::string& name, int subscriptionId, const std::wstring& payload);  // delivery
  bool SendClientMessage(const std::string& name, ProcessMessageType type, int promiseId,
                         std::uint32_t status);                                                    // failure
  bool SendClientMessage(const std::string& name, ProcessMessageType type, bool flag, int promiseId,
                         int value);                                                               // number
  bool SendClientMessage(const std::string& name, ProcessMessageType type, int promiseId);         // bare
  bool SendClientMessage(const std::string& name, ProcessMessageType type, bool flag, int promiseId,
                         const std::wstring& text);                                                // text

  // CefRequestContextHandler
  bool OnBeforePluginLoad(const CefString& mime_type, const CefString& plugin_url, bool is_main_frame,
                          const CefString& top_origin_url, CefRefPtr<CefWebPluginInfo> plugin_info,
                          PluginPolicy* plugin_policy) override;

 protected:
  // The same with the bridge's bus client given (tests); the public constructor makes its own.
  LumerisHandler(LumerisImpl* owner, const std::shared_ptr<ResourceManager>& resources, HWND containerWindow,
                 double zoomScale, bool developerTools, std::shared_ptr<MessageBus> bridgeBus);

  // What the bridge asks of the container (tests replace them).
  virtual std::wstring bridgeWindowId();
  virtual void bridgeHideWindow();
  virtual void bridgeCloseWindow();
  // The modal critical-error box (task-modal, topmost, OK button only).
  virtual void ShowCriticalErrorBox(const std::wstring& text, const std::wstring& caption);

  // The clock of the reload cap (tests replace it).
  virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }

 private:
  static LRESULT MouseHookProc(int code, WPARAM wParam, LPARAM lParam);
  // Runs the event script in the parent of a named sub-frame; addresses of data: and about: are skipped.
  void NotifyParentFrame(CefRefPtr<CefFrame> frame, std::wstring_view url, std::wstring_view eventName,
                         const std::wstring& data);
  void InstallMouseHook(HWND browserWindow) REQUIRES(browserLock_);
  void RemoveMouseHook() REQUIRES(browserLock_);

  LumerisImpl* const owner_;
  const std::shared_ptr<ResourceManager> resources_;
  const std::shared_ptr<plat::WindowSystem> windows_;
  const HWND containerWindow_;
  const bool developerTools_;
  std::atomic<double> zoomScale_;
  std::atomic<double> zoomLevel_{0.0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> pageLoading_{false};

  // The browser lock (a leaf but for the bridge's mutex, which may be taken under it) and what it guards. The
  // main browser (PresentationBase::mainBrowser_) is guarded by it too.
  plat::Mutex browserLock_;
  std::vector<CefRefPtr<CefBrowser>> browserList_ GUARDED_BY(browserLock_);  // developer-tools browsers
  int browserCount_ GUARDED_BY(browserLock_) = 0;                            // counted only with developer tools
  int mainBrowserId_ GUARDED_BY(browserLock_) = 0;
  HWND browserWindow_ GUARDED_BY(browserLock_) = nullptr;  // the main browser's window
  HHOOK mouseHook_ GUARDED_BY(browserLock_) = nullptr;
  DWORD hookThread_ GUARDED_BY(browserLock_) = 0;

  // The page bridge, with its own bus client and lock.
  const std::shared_ptr<LumerisBridge> bridge_;

  // UI thread only: when the render process was reloaded after a loss.
  std::deque<std::chrono::steady_clock::time_point> reloads_;

  IMPLEMENT_REFCOUNTING(LumerisHandler);
};

}  // namespace Internal
}  // namespace Orvex
