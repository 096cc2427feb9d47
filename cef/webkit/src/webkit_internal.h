// The WebKitGTK engine, browser process side: what its files share. The thread that initialises the engine is
// the UI thread: it owns GTK (through the window layer's GTK back-end) and WebKit, and runs the message loop.
// Requests for the virtual hosts, and every other request, reach the loopback resource proxy, whose workers play
// the IO thread and ask the client's request handler for each answer.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cef/cef_client.h"
#include "cef/internal/cef_engine.h"
#include "cef/internal/cef_errors.h"
#include "cef/proxy/ResourceProxy.h"
#include "cef/webkit/user_message_codec.h"
#include "platform/window/WindowSystem.h"

namespace cef_webkit {

using lumeris::proxy::ProxyRequest;
using lumeris::proxy::ProxyResponse;
using cef_internal::ErrorText;

// The package host beside "resources" (one constant for the whole system).
inline constexpr const char* kVirtualHosts[] = {"resources", "package"};

// Set on the threads that play CEF's IO thread (the proxy's workers and the IO task thread).
extern thread_local bool t_onIoThread;

class WebKitEngine;
class WebKitBrowser;

// The main frame as the browser process sees it.
class MainFrame final : public CefFrame {
 public:
  explicit MainFrame(WebKitBrowser* browser) : browser_(browser) {}
  bool IsValid() override;
  bool IsMain() override { return true; }
  std::int64_t GetIdentifier() override;
  CefString GetName() override { return CefString(); }
  CefString GetURL() override;
  CefRefPtr<CefFrame> GetParent() override { return nullptr; }
  CefRefPtr<CefBrowser> GetBrowser() override;
  void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) override;
  void LoadString(const CefString& string_val, const CefString& url) override;
  void LoadURL(const CefString& url) override;
  CefRefPtr<CefV8Context> GetV8Context() override { return nullptr; }
  void Detach() { browser_ = nullptr; }

 private:
  std::atomic<WebKitBrowser*> browser_;
  IMPLEMENT_REFCOUNTING(MainFrame);
};

// Runs fn on the UI thread and waits for it (immediately when already there); false when the loop is gone or
// the call did not run within 5 s. A queued call holds `owner` (the object fn works on) until it has run or
// was dropped, so fn never meets a destroyed object even when it runs after the wait gave up.
bool RunOnUi(CefRefPtr<CefBase> owner, std::function<void()> fn);

// g_idle_add_full for callers on any thread: the callback runs on the UI loop's thread. GLib hands it over with
// locks of its own that the thread sanitizer cannot see (GLib, and in a sanitizer build this library, are not
// built with it); when the sanitizer is loaded in the process, the hand-over is made known to it.
guint PostToUiLoop(gint priority, GSourceFunc run, gpointer data, GDestroyNotify destroy);

// Names shared with the render side (extension/render_engine.cpp).
inline constexpr const char kFrameReport[] = "cef-internal-frame";
inline constexpr const char kFrameExecute[] = "cef-internal-frame-execute";
inline constexpr const char kFrameLoad[] = "cef-internal-frame-load";
inline constexpr const char kFrameHeader[] = "x-cef-frame";

// An iframe as the browser process sees it, kept up to date by the render side's reports. Its identifier is
// WebKit's frame id once its first document is committed (0 while only its request is known).
class SubFrame final : public CefFrame {
 public:
  SubFrame(WebKitBrowser* browser, std::int64_t parentId, CefRefPtr<CefFrame> parent, std::string name)
      : browser_(browser), parentId_(parentId), parent_(std::move(parent)), name_(std::move(name)) {}
  bool IsValid() override { return browser_.load() != nullptr; }
  bool IsMain() override { return false; }
  std::int64_t GetIdentifier() override { return id_.load(); }
  CefString GetName() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
  }
  CefString GetURL() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return url_;
  }
  CefRefPtr<CefFrame> GetParent() override { return parent_; }
  CefRefPtr<CefBrowser> GetBrowser() override;
  void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) override;
  // A sub-frame shows documents of its own address only: a string document is not loaded into it.
  void LoadString(const CefString&, const CefString&) override {}
  void LoadURL(const CefString& url) override;
  CefRefPtr<CefV8Context> GetV8Context() override { return nullptr; }

  void Detach() { browser_ = nullptr; }
  std::int64_t parentId() const { return parentId_; }
  void SetId(std::int64_t id) { id_ = id; }
  std::string name() {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
  }
  void Committed(const std::string& name, const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
    url_ = url;
    if (url != pendingUrl_) documentStatus_ = 0;
    pendingUrl_.clear();
    documentUrl_ = url;
  }
  // The address of the document requested for the frame, until it is committed.
  void Requested(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (url != pendingUrl_) documentStatus_ = 0;
    pendingUrl_ = url;
  }
  std::string pendingUrl() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingUrl_;
  }
  // Whether url is the frame's document, or the one it is loading.
  bool Shows(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    return url == url_ || url == pendingUrl_;
  }
  // The HTTP status of the document at url, when it is known.
  void SetStatus(const std::string& url, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (url == pendingUrl_ || url == documentUrl_) documentStatus_ = status;
  }
  int status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return documentStatus_;
  }
  // The document's load event came before its status (an answer the proxy did not give): OnLoadEnd waits.
  void SetEndPending(bool pending) { endPending_ = pending; }
  bool endPending() const { return endPending_; }

 private:
  std::atomic<WebKitBrowser*> browser_;
  std::atomic<std::int64_t> id_{0};
  const std::int64_t parentId_;
  const CefRefPtr<CefFrame> parent_;
  std::mutex mutex_;
  std::string name_;
  std::string url_;
  std::string pendingUrl_;
  std::string documentUrl_;
  int documentStatus_ = 0;
  std::atomic<bool> endPending_{false};
  IMPLEMENT_REFCOUNTING(SubFrame);
};

// Where and on what a context menu was opened.
class MenuParams final : public CefContextMenuParams {
 public:
  MenuParams(int x, int y, std::string pageUrl) : x_(x), y_(y), pageUrl_(std::move(pageUrl)) {}
  int GetXCoord() override { return x_; }
  int GetYCoord() override { return y_; }
  CefString GetPageUrl() override { return pageUrl_; }

 private:
  int x_;
  int y_;
  std::string pageUrl_;
  IMPLEMENT_REFCOUNTING(MenuParams);
};

class WebKitBrowser final : public CefBrowser, public CefBrowserHost {
 public:
  WebKitBrowser(WebKitEngine* engine, CefRefPtr<CefClient> client, HWND child, WebKitWebView* view)
      : engine_(engine), client_(std::move(client)), child_(child), view_(view) {
    id_ = static_cast<int>(webkit_web_view_get_page_id(view));
    frame_ = new MainFrame(this);
  }

  // CefBrowser
  CefRefPtr<CefBrowserHost> GetHost() override { return this; }
  int GetIdentifier() override { return id_; }
  bool IsSame(CefRefPtr<CefBrowser> that) override { return that && that->GetIdentifier() == id_; }
  bool IsPopup() override { return false; }
  CefRefPtr<CefFrame> GetMainFrame() override { return frame_; }
  bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override;

  // CefBrowserHost
  CefRefPtr<CefBrowser> GetBrowser() override { return this; }
  void CloseBrowser(bool force_close) override;
  CefWindowHandle GetWindowHandle() override { return reinterpret_cast<CefWindowHandle>(child_); }
  // The engine's web inspector, in a window of its own as windowInfo describes it (never inside the browser's
  // window).
  void ShowDevTools(const CefWindowInfo& windowInfo, CefRefPtr<CefClient>, const CefBrowserSettings&,
                    const CefPoint&) override {
    DevToolsWindow wanted{windowInfo.x, windowInfo.y, windowInfo.width > 0 ? windowInfo.width : 800,
                          windowInfo.height > 0 ? windowInfo.height : 600, windowInfo.window_name.ToString()};
    RunOnUi(this, [this, wanted] {
      if (!view_) return;
      devTools_ = wanted;
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
      if (!inspectorConnected_) ConnectInspector(inspector);
      webkit_web_inspector_show(inspector);
    });
  }
  double GetZoomLevel() override { return zoomLevel_.load(); }
  void SetZoomLevel(double level) override {
    zoomLevel_ = level;
    RunOnUi(this, [this, level] {
      if (view_) webkit_web_view_set_zoom_level(view_, std::pow(1.2, level));
    });
  }
  // While disabled, the cursor the view shows stays as it was; re-enabled, the view shows the cursor the page
  // asked for last.
  void SetMouseCursorChangeDisabled(bool disabled) override {
    cursorChangeDisabled_ = disabled;
    RunOnUi(this, [this, disabled] { HoldCursor(disabled); });
  }
  bool IsMouseCursorChangeDisabled() override { return cursorChangeDisabled_; }

  WebKitWebView* view() const { return view_; }
  CefRefPtr<CefClient> client() const { return client_; }
  std::string url() {
    std::lock_guard<std::mutex> lock(urlMutex_);
    return url_;
  }
  void setUrl(const char* u) {
    std::lock_guard<std::mutex> lock(urlMutex_);
    url_ = u ? u : "";
  }
  void Connect();
  void Destroyed();
  // UI thread: the cursor while changes are disabled (see SetMouseCursorChangeDisabled).
  void HoldCursor(bool hold);
  void UnwatchCursor();
  static void OnCursorChanged(GdkWindow* window, GParamSpec*, gpointer self);
  void ConnectInspector(WebKitWebInspector* inspector);

  // ---- sub-frames (the table is read by the proxy's workers too) ----

  // The frame that made a proxied request: the iframe named by the render side's header (its document), else
  // the sub-frame whose document is the referrer (its resources), else the main frame.
  CefRefPtr<CefFrame> FrameForRequest(const ProxyRequest& r);
  // The render side's report of a sub-frame; UI thread.
  void FrameReport(CefRefPtr<CefListValue> args);
  // A resource of the page failed with code (UI thread): a sub-frame's document gets OnLoadError, and every
  // failure but a cancelled one gets OnResourceResponse (on the IO thread) with the frame that asked for it.
  void ResourceFailed(const std::string& url, cef_errorcode_t code);
  // A resource got its answer (UI thread): a sub-frame's document status; tunnelled answers, which the proxy
  // cannot read, get OnResourceResponse here.
  void ResourceFinished(const std::string& url, int status);
  // OnLoadEnd of a sub-frame whose load event has come; once.
  void FrameLoaded(CefRefPtr<SubFrame> frame);
  // Every sub-frame has gone (a new main document, a lost render process, the browser's end).
  void DropFrames();
  // What went wrong in the engine itself when the main document's load failed with error (a refusal of the
  // resource proxy, the network process gone), or null for a failure of the load; UI thread.
  const char* EngineFault(const GError* error);
  // A fault of the engine ended the main document's load of url: true for the first in a row (the page is to be
  // loaded once more), false for the second (it is the load's error); an error in the engine's log either way.
  bool FirstFault(const char* fault, const std::string& url);
  // Loads url in the main frame once the UI loop is back; UI thread.
  void LoadAgain(const std::string& url);
  // Loads url, or html shown as base, in the main frame as a load asked for (the client's, the start address, a
  // reload after a fault); UI thread.
  void Load(const std::string& url);
  void LoadHtml(const std::string& html, const std::string& base);
  // A load of the main frame failed; UI thread.
  void LoadFailed(const std::string& url);
  // The view stopped loading; UI thread. Without the end of the load asked for, its web process was lost.
  void LoadingStopped();
  // Sends a message for a sub-frame to the render side; UI thread.
  void SendToPage(CefRefPtr<CefProcessMessage> message);
  // True: no menu is shown.
  bool ContextMenu(WebKitContextMenu* menu, GdkEvent* event);
  void MenuCommand(int commandId);

 private:
  CefRefPtr<CefFrame> FrameById(std::int64_t id);
  CefRefPtr<SubFrame> SubFrameById(std::int64_t id);
  // The frame for the iframe `name` of the parent: any (committed or only requested), or with pendingOnly one
  // whose document is not committed yet; with create a new one when there is none.
  CefRefPtr<SubFrame> SubFrameByName(std::int64_t parentId, const std::string& name, bool create,
                                     bool pendingOnly = false);
  // Sends what the outbox holds to the page; UI thread.
  void FlushOutbox();
  // Runs fn on the UI loop later, while the browser has its view.
  void Later(std::function<void()> fn);
  // The load asked for was lost with its web process, which no signal tells: loads it again, once; a second
  // loss is the load's error. UI thread.
  void AskedLoadLost(std::uint64_t serial);

  WebKitEngine* engine_;
  CefRefPtr<CefClient> client_;
  HWND child_;
  WebKitWebView* view_;
  int id_ = 0;
  CefRefPtr<MainFrame> frame_;
  std::atomic<double> zoomLevel_{0.0};
  std::atomic<bool> cursorChangeDisabled_{false};
  GdkWindow* cursorWindow_ = nullptr;  // the view's GDK window, watched for cursor changes (UI thread)
  GdkCursor* heldCursor_ = nullptr;    // shown while changes are disabled
  GdkCursor* askedCursor_ = nullptr;   // the page's last cursor while they are (askedPending_)
  bool askedPending_ = false;
  bool restoringCursor_ = false;
  std::mutex urlMutex_;
  std::string url_;
  bool closing_ = false;
  bool loadFailed_ = false;
  // The proxy refused the main document of the load going on (its own answer would have been the page).
  bool refused_ = false;
  // The main document is being loaded again after a fault of the engine; a second one is the load's error.
  bool reloadedAfterFault_ = false;
  // The main-frame load asked for last, until it commits or fails. When WebKit loses the page's web process
  // during a load for a reason it tells no client of (the network process asked for its end), it reloads the
  // last committed page by itself and the load asked for is gone without an error; the engine loads it again.
  struct AskedLoad {
    std::uint64_t serial = 0;
    std::string url;
    std::string html;
    bool isHtml = false;
    bool started = false;  // its main document is on its way (WebKit then no longer keeps it for a reload)
  };
  std::optional<AskedLoad> asked_;
  std::uint64_t askSerial_ = 0;
  std::mutex framesMutex_;
  std::vector<CefRefPtr<SubFrame>> frames_;
  cef_webkit::Outbox outbox_;  // messages for the render side, in the order they were sent
  CefRefPtr<CefContextMenuParams> menuParams_;
  struct DevToolsWindow {
    int x = 0;
    int y = 0;
    int width = 800;
    int height = 600;
    std::string title;
  };
  DevToolsWindow devTools_;
  bool inspectorConnected_ = false;
  GtkWidget* inspectorWindow_ = nullptr;
  IMPLEMENT_REFCOUNTING(WebKitBrowser);
};
class WebKitEngine final : public cef_internal::Engine {
 public:
  ~WebKitEngine() override { StopIo(); }

  int ExecuteProcess(const CefMainArgs&, CefRefPtr<CefApp>) override { return -1; }  // the browser process
  bool Initialize(const CefMainArgs&, const CefSettings& settings, CefRefPtr<CefApp> app) override;

  void RunMessageLoop() override;
  void QuitMessageLoop() override;

  void Shutdown() override;

  void EnableHighDPISupport() override {}
  void SetOSModalLoop(bool) override {}
  bool PostTask(CefThreadId thread, CefRefPtr<CefTask> task) override;

  bool CurrentlyOn(CefThreadId thread) override;

  CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& info, CefRefPtr<CefClient> client,
                                          const CefString& url, const CefBrowserSettings&) override;

  // Script values live in the render process.
  bool RegisterExtension(const CefString&, const CefString&, CefRefPtr<CefV8Handler>) override { return false; }
  CefRefPtr<CefV8Context> GetCurrentContext() override { return nullptr; }
  CefRefPtr<CefV8Value> CreateUndefined() override { return nullptr; }
  CefRefPtr<CefV8Value> CreateNull() override { return nullptr; }
  CefRefPtr<CefV8Value> CreateBool(bool) override { return nullptr; }
  CefRefPtr<CefV8Value> CreateNumber(double) override { return nullptr; }
  CefRefPtr<CefV8Value> CreateString(const CefString&) override { return nullptr; }
  CefRefPtr<CefV8Value> CreateFunction(const CefString&, CefRefPtr<CefV8Handler>) override { return nullptr; }
  CefRefPtr<WebKitBrowser> Browser(int id);

  // Test hook: asked before a child process is admitted to the proxy; false refuses it.
  void SetAdmissionHook(std::function<bool(int)> hook);
  // Test hook: where a tunnel to host really connects.
  void MapTunnel(const std::string& host, const std::string& toHost, int toPort);

  // The network failure that the proxy met on the way to url's host and port (https through a tunnel), or
  // ERR_NONE. The engine itself only sees the proxy close the connection.
  cef_errorcode_t TunnelFailureFor(const std::string& url);

  bool OnUiThread() const { return std::this_thread::get_id() == uiThread_; }
  // Whether work posted to the UI loop from another thread will run: from the engine's start (the UI thread may
  // still be on its way into the loop, as after creating the first browser) until its loop has ended.
  bool TakesUiWork() const { return initialized_ && !loopEnded_; }
  std::shared_ptr<plat::WindowSystem> windows() const { return windows_; }
  const lumeris::proxy::ResourceProxy* proxy() const { return proxy_.get(); }
  // The engine's own log (standard error), kept as the settings' log_severity asks: a message is written when its
  // severity is at least that one; LOGSEVERITY_DISABLE writes none.
  void Log(cef_log_severity_t severity, const char* format, ...) const G_GNUC_PRINTF(3, 4);
  void Forget(int id);

 private:
  static constexpr const wchar_t* kChildClass = L"LumerisBrowserWindow";
  static constexpr const wchar_t* kViewClass = L"LumerisBrowserView";
  void EnsureChildClass();

  // The browser that asks: the engine serves one container's browsers; with several, the newest one answers.
  CefRefPtr<WebKitBrowser> AnyBrowser();
  ProxyResponse Serve(const ProxyRequest& r);

  bool AllowTunnel(const std::string& host, int port);
  void AllowCertificateOnUi(const std::string& host, const std::string& pem);

  bool AllowCertificate(const std::string& host, const std::string& pem);
  // Whether the child process pid is the engine's network process (the proxy admits it).
  bool AdmitChild(int pid);
  void StartIo();

  void StopIo();
  void ReleaseWebKit();

  std::mutex mutex_;
  std::atomic<bool> initialized_{false};
  bool started_ = false;  // under mutex_
  std::atomic<bool> loopEnded_{false};
  std::shared_ptr<plat::WindowSystem> windows_;
  CefRefPtr<CefApp> app_;
  std::thread::id uiThread_;
  DWORD uiThreadId_ = 0;
  WebKitWebsiteDataManager* dataManager_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  cef_color_t backgroundColor_ = 0;
  std::atomic<cef_log_severity_t> logSeverity_{LOGSEVERITY_DEFAULT};
  std::unique_ptr<lumeris::proxy::ResourceProxy> proxy_;
  bool childClassRegistered_ = false;
  std::mutex browsersMutex_;
  std::map<int, CefRefPtr<WebKitBrowser>> browsers_;
  std::mutex tunnelMutex_;
  std::map<std::string, std::pair<std::string, int>> tunnelTargets_;
  std::map<std::string, cef_errorcode_t> tunnelFailures_;  // "host:port" -> the last connect's failure
  std::mutex admissionMutex_;
  std::function<bool(int)> admissionHook_;
  std::mutex ioMutex_;
  std::condition_variable ioCv_;
  std::deque<CefRefPtr<CefTask>> ioTasks_;
  bool ioRunning_ = false;
  std::thread ioThread_;
};

// The window layer of the process: the program's when it gave one (the engine library), else the linked one.
void UseWindowLayer(std::shared_ptr<plat::WindowSystem> (*gtkWindowSystem)(std::string*),
                    GtkWidget* (*gtkContainer)(HWND));
std::shared_ptr<plat::WindowSystem> Windows(std::string* error = nullptr);
GtkWidget* ContentWidget(HWND window);

// The process's one engine.
std::shared_ptr<WebKitEngine>& TheEngine();

// The engine error code of a failed load (webkit_errors.cpp); a failure on the way to a tunnelled address is
// the one the proxy met.
cef_errorcode_t ErrorCode(const GError* error);
cef_errorcode_t LoadErrorCode(const std::string& url, const GError* error);
// The engine error code of a certificate the engine refused.
cef_errorcode_t CertificateErrorCode(GTlsCertificateFlags flags);
cef_errorcode_t TunnelErrorCode(lumeris::proxy::TunnelFailure failure);
// "host:port" of an https address (port 443 when it names none); empty for other addresses.
std::string HostPortOf(const std::string& url);

// The folder of the web process extension (extension_location.cpp): "webkit-extension" beside the engine
// library as its loader named it; without one (the engine linked into a program), beside the file that holds
// the code, else the folder given by UseBuildTreeExtension. Empty when there is none.
std::string ExtensionDirectory();
// Tests that link the engine into their program run it with the build tree's extension.
void UseBuildTreeExtension(const std::string& folder);
// The engine library's file, as the program that loaded it knows it (its image may be an anonymous copy).
void SetLibraryFile(const std::string& path);

// A URL without its fragment.
std::string WithoutFragment(std::string url);
// Whether the proxy tunnels url (https to a host other than the virtual hosts): it cannot read the answer.
bool ThroughTunnel(const std::string& url);

// Context menus (webkit_context_menu.cpp): CEF's command id for an item of the engine, and mnemonic labels
// between GTK's form ("_") and CEF's ("&").
int StockCommandId(WebKitContextMenuAction action);
std::string CefLabel(const char* gtk);
std::string GtkLabel(const std::string& cef);

}  // namespace cef_webkit
