// Orvex::Internal::LumerisHandler: the engine client of a container window's browser in the browser process.
// It keeps the main browser, counts the browsers it manages and ends the engine's message loop when the last
// one closes, hands mouse input of the browser's windows to the container window, tells pages about their
// named iframes' loads, shows an error page when the main frame fails, reloads after the loss of the render
// process, replaces the context menu, opens pop-ups in the user's browser, applies the container's zoom,
// serves package resources (GetResourceHandler) and carries the browser side of the page bridge, whose state
// lives here.
//
// Threads: engine callbacks run on the UI thread (the container's execution thread) except GetResourceHandler
// and OnResourceResponse (resource thread). CloseBrowsers and the zoom and flag accessors may be called from
// any thread. The bridge lock guards the main browser, the browser list and count and the bridge.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cef/cef_client.h"
#include "container/LumerisImpl.h"
#include "container/PageBridge.h"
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
  CefRefPtr<CefBrowser> getMainBrowser();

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

  // CefRequestContextHandler
  bool OnBeforePluginLoad(const CefString& mime_type, const CefString& plugin_url, bool is_main_frame,
                          const CefString& top_origin_url, CefRefPtr<CefWebPluginInfo> plugin_info,
                          PluginPolicy* plugin_policy) override;

 protected:
  // The clock of the reload cap (tests replace it).
  virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }

 private:
  static LRESULT MouseHookProc(int code, WPARAM wParam, LPARAM lParam);
  // Runs the event script in the parent of a named sub-frame; addresses of data: and about: are skipped.
  void NotifyParentFrame(CefRefPtr<CefFrame> frame, std::wstring_view url, std::wstring_view eventName,
                         const std::wstring& data);
  void InstallMouseHook(HWND browserWindow);
  void RemoveMouseHook();

  LumerisImpl* const owner_;
  const std::shared_ptr<ResourceManager> resources_;
  const std::shared_ptr<plat::WindowSystem> windows_;
  const HWND containerWindow_;
  const bool developerTools_;
  std::atomic<double> zoomScale_;
  std::atomic<double> zoomLevel_{0.0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> pageLoading_{false};

  // The bridge lock (re-entrant, like the critical section it stands for) and what it guards.
  std::recursive_mutex bridgeLock_;
  std::vector<CefRefPtr<CefBrowser>> browserList_;  // developer-tools browsers (developer tools only)
  int browserCount_ = 0;                            // counted only with developer tools
  int mainBrowserId_ = 0;
  HWND browserWindow_ = nullptr;  // the main browser's window
  HHOOK mouseHook_ = nullptr;
  DWORD hookThread_ = 0;

  // The page bridge's own bus client (the bridge's handlers are in LumerisBridge.cpp).
  std::shared_ptr<MessageBus> bridgeBus_;

  // UI thread only: when the render process was reloaded after a loss.
  std::deque<std::chrono::steady_clock::time_point> reloads_;

  IMPLEMENT_REFCOUNTING(LumerisHandler);
};

}  // namespace Internal
}  // namespace Orvex
