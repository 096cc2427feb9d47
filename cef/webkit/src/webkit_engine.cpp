// The WebKitGTK engine, browser process side. The thread that initialises the engine is the UI thread: it owns
// GTK (through the window layer's GTK back-end) and WebKit, and runs the message loop. Requests for the virtual
// hosts, and every other request, reach the loopback resource proxy, whose workers play the IO thread and ask
// the client's request handler for each answer.
#include <dlfcn.h>
#include <link.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cef/cef_client.h"
#include "cef/internal/cef_engine.h"
#include "cef/internal/cef_resource_runner.h"
#include "cef/proxy/ResourceProxy.h"
#include "cef/wrapper/cef_closure_task.h"
#include "cef/webkit/user_message_codec.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/WindowSystem.h"

namespace cef_webkit {

std::string ExtensionDirectory();

namespace {

using lumeris::proxy::ProxyRequest;
using lumeris::proxy::ProxyResponse;

// The package host beside "resources" (one constant for the whole system).
constexpr const char* kVirtualHosts[] = {"resources", "package"};

thread_local bool t_onIoThread = false;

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

// Runs fn on the UI thread and waits for it (immediately when already there); false when the loop is gone.
bool RunOnUi(const std::function<void()>& fn);

// Names shared with the render side (extension/render_engine.cpp).
constexpr const char kFrameReport[] = "cef-internal-frame";
constexpr const char kFrameExecute[] = "cef-internal-frame-execute";
constexpr const char kFrameLoad[] = "cef-internal-frame-load";
constexpr const char kFrameHeader[] = "x-cef-frame";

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
    RunOnUi([this, wanted] {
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
    RunOnUi([this, level] {
      if (view_) webkit_web_view_set_zoom_level(view_, std::pow(1.2, level));
    });
  }
  // While disabled, the cursor the view shows stays as it was; re-enabled, the view shows the cursor the page
  // asked for last.
  void SetMouseCursorChangeDisabled(bool disabled) override {
    cursorChangeDisabled_ = disabled;
    CefRefPtr<WebKitBrowser> keep(this);
    RunOnUi([this, keep, disabled] { HoldCursor(disabled); });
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
  // A resource of the page failed (UI thread): a sub-frame's document gets OnLoadError, and every failure but
  // a cancelled one gets OnResourceResponse (on the IO thread) with the frame that asked for it.
  void ResourceFailed(const std::string& url, const GError* error);
  // A resource got its answer (UI thread): a sub-frame's document status; tunnelled answers, which the proxy
  // cannot read, get OnResourceResponse here.
  void ResourceFinished(const std::string& url, int status);
  // OnLoadEnd of a sub-frame whose load event has come; once.
  void FrameLoaded(CefRefPtr<SubFrame> frame);
  // Every sub-frame has gone (a new main document, a lost render process, the browser's end).
  void DropFrames();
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
  std::mutex framesMutex_;
  std::vector<CefRefPtr<SubFrame>> frames_;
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

  bool Initialize(const CefMainArgs&, const CefSettings& settings, CefRefPtr<CefApp> app) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // One engine per process, for the life of the process: GTK stays bound to the first thread and display.
    if (initialized_ || started_) return false;
    std::string error;
    windows_ = plat::GetGtkWindowSystem(&error);
    if (!windows_) return false;
    app_ = app;
    uiThread_ = std::this_thread::get_id();
    uiThreadId_ = plat::WindowSystem::GetCurrentThreadId();
    const std::string cache = settings.cache_path.ToString();
    if (!cache.empty() && settings.persist_session_cookies) {
      dataManager_ = webkit_website_data_manager_new("base-data-directory", cache.c_str(), "base-cache-directory",
                                                     cache.c_str(), nullptr);
    } else {
      dataManager_ = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(dataManager_);
    // Every web process loads the render side, which loads the delegate module named by the settings.
    const std::string extensionDir = ExtensionDirectory();
    webkit_web_context_set_web_extensions_directory(context_, extensionDir.c_str());
    const std::string delegate = settings.browser_subprocess_path.ToString();
    GVariantBuilder hosts;
    g_variant_builder_init(&hosts, G_VARIANT_TYPE("as"));
    for (const char* host : kVirtualHosts) g_variant_builder_add(&hosts, "s", host);
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_, g_variant_new("(sas)", delegate.c_str(), &hosts));
    backgroundColor_ = settings.background_color;

    lumeris::proxy::ProxyCallbacks callbacks;
    callbacks.serve = [this](const ProxyRequest& r) { return Serve(r); };
    callbacks.allowTunnel = [this](const std::string& host, int) { return AllowTunnel(host); };
    callbacks.allowCertificateForHost = [this](const std::string& host, const std::string& pem) {
      return AllowCertificate(host, pem);
    };
    {
      std::lock_guard<std::mutex> tlock(tunnelMutex_);
      callbacks.tunnelTarget = [this](const std::string& host, int port) -> std::optional<std::pair<std::string, int>> {
        std::lock_guard<std::mutex> l(tunnelMutex_);
        auto it = tunnelTargets_.find(host);
        if (it == tunnelTargets_.end()) return std::nullopt;
        (void)port;
        return it->second;
      };
    }
    proxy_ = lumeris::proxy::ResourceProxy::Start({std::begin(kVirtualHosts), std::end(kVirtualHosts)}, callbacks);
    if (!proxy_) {
      ReleaseWebKit();
      return false;
    }
    // The credentials are given when the proxy asks for them (the web view's "authenticate").
    const std::string proxyUri = "http://127.0.0.1:" + std::to_string(proxy_->port());
    WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(proxyUri.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(dataManager_, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
    webkit_network_proxy_settings_free(ps);
    for (const char* host : kVirtualHosts) AllowCertificateOnUi(host, proxy_->certificatePem());
    StartIo();
    initialized_ = true;
    started_ = true;
    if (app_) {
      if (auto handler = app_->GetBrowserProcessHandler()) handler->OnContextInitialized();
    }
    return true;
  }

  void RunMessageLoop() override {
    if (!windows_ || std::this_thread::get_id() != uiThread_) return;
    loopRunning_ = true;
    windows_->RunMessageLoop();
    loopRunning_ = false;
  }

  void QuitMessageLoop() override {
    if (!windows_) return;
    if (std::this_thread::get_id() == uiThread_) {
      windows_->PostQuitMessage(0);
    } else {
      windows_->PostThreadMessageW(uiThreadId_, WM_QUIT, 0, 0);
    }
  }

  void Shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return;
    if (proxy_) proxy_->Stop();
    StopIo();
    ReleaseWebKit();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    initialized_ = false;
  }

  void EnableHighDPISupport() override {}
  void SetOSModalLoop(bool) override {}

  bool PostTask(CefThreadId thread, CefRefPtr<CefTask> task) override {
    if (!task) return false;
    if (thread == TID_UI) {
      if (!initialized_) return false;
      auto* holder = new CefRefPtr<CefTask>(task);
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<CefRefPtr<CefTask>*>(data))->Execute();
            return G_SOURCE_REMOVE;
          },
          holder, [](gpointer data) { delete static_cast<CefRefPtr<CefTask>*>(data); });
      return true;
    }
    if (thread == TID_IO) {
      std::lock_guard<std::mutex> lock(ioMutex_);
      if (!ioRunning_) return false;
      ioTasks_.push_back(task);
      ioCv_.notify_one();
      return true;
    }
    return false;
  }

  bool CurrentlyOn(CefThreadId thread) override {
    if (thread == TID_UI) return initialized_ && std::this_thread::get_id() == uiThread_;
    if (thread == TID_IO) return t_onIoThread;
    return false;
  }

  CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& info, CefRefPtr<CefClient> client,
                                          const CefString& url, const CefBrowserSettings&) override {
    if (!initialized_ || std::this_thread::get_id() != uiThread_) return nullptr;
    HWND parent = reinterpret_cast<HWND>(info.parent_window);
    RECT rc{};
    if (parent) {
      windows_->GetClientRect(parent, &rc);
    }
    const int width = info.width > 0 ? info.width : static_cast<int>(rc.right - rc.left);
    const int height = info.height > 0 ? info.height : static_cast<int>(rc.bottom - rc.top);
    EnsureChildClass();
    HWND child = windows_->CreateWindowExW(0, kChildClass, L"", WS_CHILD | WS_VISIBLE, info.x, info.y, width, height,
                                           parent, nullptr, nullptr, nullptr);
    if (!child) return nullptr;
    // The view lives in a window of its own that fills the browser's window (its first child, as a client
    // expects of a browser window), so pointer input over the page belongs to a descendant of it.
    HWND viewWindow = windows_->CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height, child,
                                                nullptr, nullptr, nullptr);
    GtkWidget* box = viewWindow ? plat::GetGtkContainer(viewWindow) : nullptr;
    if (!box) {
      windows_->DestroyWindow(child);
      return nullptr;
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
    webkit_settings_set_enable_developer_extras(s, TRUE);
    GdkRGBA bg{((backgroundColor_ >> 16) & 0xFF) / 255.0, ((backgroundColor_ >> 8) & 0xFF) / 255.0,
               (backgroundColor_ & 0xFF) / 255.0, backgroundColor_ == 0 ? 1.0 : ((backgroundColor_ >> 24) & 0xFF) / 255.0};
    if (backgroundColor_ != 0) webkit_web_view_set_background_color(view, &bg);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view));
    CefRefPtr<WebKitBrowser> browser = new WebKitBrowser(this, client, child, view);
    {
      std::lock_guard<std::mutex> lock(browsersMutex_);
      browsers_[browser->GetIdentifier()] = browser;
    }
    browser->Connect();
    if (client) {
      if (auto life = client->GetLifeSpanHandler()) life->OnAfterCreated(browser.get());
    }
    const std::string u = url.ToString();
    if (!u.empty()) webkit_web_view_load_uri(view, u.c_str());
    return browser.get();
  }

  // Script values live in the render process.
  bool RegisterExtension(const CefString&, const CefString&, CefRefPtr<CefV8Handler>) override { return false; }
  CefRefPtr<CefV8Context> GetCurrentContext() override { return nullptr; }
  CefRefPtr<CefV8Value> CreateUndefined() override { return nullptr; }
  CefRefPtr<CefV8Value> CreateNull() override { return nullptr; }
  CefRefPtr<CefV8Value> CreateBool(bool) override { return nullptr; }
  CefRefPtr<CefV8Value> CreateNumber(double) override { return nullptr; }
  CefRefPtr<CefV8Value> CreateString(const CefString&) override { return nullptr; }
  CefRefPtr<CefV8Value> CreateFunction(const CefString&, CefRefPtr<CefV8Handler>) override { return nullptr; }

  CefRefPtr<WebKitBrowser> Browser(int id) {
    std::lock_guard<std::mutex> lock(browsersMutex_);
    auto it = browsers_.find(id);
    return it == browsers_.end() ? nullptr : it->second;
  }

  // Test hook: where a tunnel to host really connects.
  void MapTunnel(const std::string& host, const std::string& toHost, int toPort) {
    std::lock_guard<std::mutex> lock(tunnelMutex_);
    tunnelTargets_[host] = {toHost, toPort};
  }

  bool OnUiThread() const { return std::this_thread::get_id() == uiThread_; }
  bool LoopRunning() const { return loopRunning_; }
  std::shared_ptr<plat::WindowSystem> windows() const { return windows_; }
  const lumeris::proxy::ResourceProxy* proxy() const { return proxy_.get(); }

  void Forget(int id) {
    std::lock_guard<std::mutex> lock(browsersMutex_);
    browsers_.erase(id);
  }

 private:
  static constexpr const wchar_t* kChildClass = L"LumerisBrowserWindow";
  static constexpr const wchar_t* kViewClass = L"LumerisBrowserView";

  void EnsureChildClass() {
    if (childClassRegistered_) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpszClassName = kChildClass;
    // The browser's window: its view window follows its size.
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      auto windows = plat::GetGtkWindowSystem();
      if (m == WM_SIZE && w != SIZE_MINIMIZED) {
        if (HWND view = windows->GetWindow(h, GW_CHILD)) {
          windows->SetWindowPos(view, nullptr, 0, 0, LOWORD(static_cast<std::uintptr_t>(l)),
                                HIWORD(static_cast<std::uintptr_t>(l)), SWP_NOZORDER | SWP_NOACTIVATE);
        }
      }
      return windows->DefWindowProcW(h, m, w, l);
    };
    windows_->RegisterClassExW(&wc);
    wc.lpszClassName = kViewClass;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return plat::GetGtkWindowSystem()->DefWindowProcW(h, m, w, l);
    };
    windows_->RegisterClassExW(&wc);
    childClassRegistered_ = true;
  }

  // The browser that asks: the engine serves one container's browsers; with several, the newest one answers.
  CefRefPtr<WebKitBrowser> AnyBrowser() {
    std::lock_guard<std::mutex> lock(browsersMutex_);
    if (browsers_.empty()) return nullptr;
    return browsers_.rbegin()->second;
  }

  ProxyResponse Serve(const ProxyRequest& r) {
    t_onIoThread = true;
    ProxyResponse notFound;
    notFound.body = "<html><head><title>Not Found</title></head><body>Not Found</body></html>";
    CefRefPtr<WebKitBrowser> browser = AnyBrowser();
    if (!browser || !browser->client()) return notFound;
    auto handler = browser->client()->GetRequestHandler();
    if (!handler) return notFound;
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(r.url);
    request->SetMethod(r.method);
    CefRefPtr<CefFrame> frame = browser->FrameForRequest(r);
    CefRefPtr<CefResourceHandler> resource = handler->GetResourceHandler(browser.get(), frame, request);
    if (!resource) {
      // Plain http is never fetched from the network here: the allow-list refuses it before.
      ProxyResponse refused;
      refused.status = 502;
      refused.statusText = "Bad Gateway";
      return refused;
    }
    cef_internal::ResourceAnswer answer = cef_internal::RunResourceHandler(resource, request);
    if (!answer.completed || !answer.response) return notFound;
    ProxyResponse out;
    out.status = answer.response->GetStatus() > 0 ? answer.response->GetStatus() : 200;
    out.statusText = answer.response->GetStatusText().ToString();
    if (out.statusText.empty()) out.statusText = out.status == 200 ? "OK" : "Status";
    out.mimeType = answer.response->GetMimeType().ToString();
    CefResponse::HeaderMap headers;
    answer.response->GetHeaderMap(headers);
    for (const auto& [k, v] : headers) out.headers.emplace_back(k.ToString(), v.ToString());
    out.body = std::move(answer.body);
    if (auto* sub = dynamic_cast<SubFrame*>(frame.get())) sub->SetStatus(r.url, out.status);
    handler->OnResourceResponse(browser.get(), frame, request, answer.response);
    return out;
  }

  bool AllowTunnel(const std::string& host) {
    t_onIoThread = true;
    CefRefPtr<WebKitBrowser> browser = AnyBrowser();
    if (!browser || !browser->client()) return false;
    auto handler = browser->client()->GetRequestHandler();
    if (!handler) return true;
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL("https://" + host + "/");
    // No handler for the host's address: the engine may load it (the allow-list passed it).
    return handler->GetResourceHandler(browser.get(), browser->GetMainFrame(), request) == nullptr;
  }

  void AllowCertificateOnUi(const std::string& host, const std::string& pem) {
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &err);
    if (!cert) {
      g_clear_error(&err);
      return;
    }
    webkit_web_context_allow_tls_certificate_for_host(context_, cert, host.c_str());
    g_object_unref(cert);
  }

  bool AllowCertificate(const std::string& host, const std::string& pem) {
    if (!initialized_ || !loopRunning_) return false;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    struct Call {
      WebKitEngine* self;
      std::string host;
      std::string pem;
      std::shared_ptr<std::promise<void>> done;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->self->AllowCertificateOnUi(c->host, c->pem);
          c->done->set_value();
          return G_SOURCE_REMOVE;
        },
        new Call{this, host, pem, done}, [](gpointer data) { delete static_cast<Call*>(data); });
    // Refuse the connection rather than wait on a UI thread that does not answer.
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }

  void StartIo() {
    std::lock_guard<std::mutex> lock(ioMutex_);
    ioRunning_ = true;
    ioThread_ = std::thread([this] {
      t_onIoThread = true;
      std::unique_lock<std::mutex> l(ioMutex_);
      for (;;) {
        ioCv_.wait(l, [this] { return !ioTasks_.empty() || !ioRunning_; });
        if (ioTasks_.empty()) return;
        CefRefPtr<CefTask> task = ioTasks_.front();
        ioTasks_.pop_front();
        l.unlock();
        task->Execute();
        l.lock();
      }
    });
  }

  void StopIo() {
    {
      std::lock_guard<std::mutex> lock(ioMutex_);
      ioRunning_ = false;
      ioTasks_.clear();
      ioCv_.notify_all();
    }
    if (ioThread_.joinable() && ioThread_.get_id() != std::this_thread::get_id()) ioThread_.join();
  }

  void ReleaseWebKit() {
    if (context_) g_object_unref(context_);
    if (dataManager_) g_object_unref(dataManager_);
    context_ = nullptr;
    dataManager_ = nullptr;
  }

  std::mutex mutex_;
  std::atomic<bool> initialized_{false};
  bool started_ = false;  // under mutex_
  std::atomic<bool> loopRunning_{false};
  std::shared_ptr<plat::WindowSystem> windows_;
  CefRefPtr<CefApp> app_;
  std::thread::id uiThread_;
  DWORD uiThreadId_ = 0;
  WebKitWebsiteDataManager* dataManager_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  cef_color_t backgroundColor_ = 0;
  std::unique_ptr<lumeris::proxy::ResourceProxy> proxy_;
  bool childClassRegistered_ = false;

  std::mutex browsersMutex_;
  std::map<int, CefRefPtr<WebKitBrowser>> browsers_;

  std::mutex tunnelMutex_;
  std::map<std::string, std::pair<std::string, int>> tunnelTargets_;

  std::mutex ioMutex_;
  std::condition_variable ioCv_;
  std::deque<CefRefPtr<CefTask>> ioTasks_;
  bool ioRunning_ = false;
  std::thread ioThread_;
};

std::shared_ptr<WebKitEngine>& TheEngine() {
  static auto* engine = new std::shared_ptr<WebKitEngine>(std::make_shared<WebKitEngine>());
  return *engine;
}

bool RunOnUi(const std::function<void()>& fn) {
  auto engine = TheEngine();
  if (engine->OnUiThread()) {
    fn();
    return true;
  }
  if (!engine->LoopRunning()) return false;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  struct Call {
    std::function<void()> fn;
    std::shared_ptr<std::promise<void>> done;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->fn();
        c->done->set_value();
        return G_SOURCE_REMOVE;
      },
      new Call{fn, done}, [](gpointer data) { delete static_cast<Call*>(data); });
  return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

cef_errorcode_t ErrorCode(const GError* error) {
  if (!error) return ERR_FAILED;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED: return ERR_ABORTED;
      case WEBKIT_NETWORK_ERROR_TRANSPORT: return ERR_CONNECTION_FAILED;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL: return ERR_UNKNOWN_URL_SCHEME;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST: return ERR_FILE_NOT_FOUND;
      default: return ERR_FAILED;
    }
  }
  if (error->domain == WEBKIT_POLICY_ERROR) return ERR_ABORTED;
  if (error->domain == G_RESOLVER_ERROR) return ERR_NAME_NOT_RESOLVED;
  if (error->domain == G_TLS_ERROR) return ERR_SSL_PROTOCOL_ERROR;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: return ERR_CONNECTION_REFUSED;
      case G_IO_ERROR_TIMED_OUT: return ERR_TIMED_OUT;
      case G_IO_ERROR_CANCELLED: return ERR_ABORTED;
      default: return ERR_FAILED;
    }
  }
  return ERR_FAILED;
}

// CEF's text for an error code ("net::ERR_NAME_NOT_RESOLVED").
std::string ErrorText(cef_errorcode_t code) {
  switch (code) {
    case ERR_ABORTED: return "net::ERR_ABORTED";
    case ERR_FILE_NOT_FOUND: return "net::ERR_FILE_NOT_FOUND";
    case ERR_TIMED_OUT: return "net::ERR_TIMED_OUT";
    case ERR_CONNECTION_REFUSED: return "net::ERR_CONNECTION_REFUSED";
    case ERR_CONNECTION_FAILED: return "net::ERR_CONNECTION_FAILED";
    case ERR_NAME_NOT_RESOLVED: return "net::ERR_NAME_NOT_RESOLVED";
    case ERR_SSL_PROTOCOL_ERROR: return "net::ERR_SSL_PROTOCOL_ERROR";
    case ERR_UNKNOWN_URL_SCHEME: return "net::ERR_UNKNOWN_URL_SCHEME";
    default: return "net::ERR_FAILED";
  }
}

}  // namespace

// The folder of the web process extension: "webkit-extension" beside the program or library that holds the
// engine (the installed layout), else the build tree's folder (tests run from the build tree).
std::string ExtensionDirectory() {
  // The file that holds this code: the program itself (its link map has no name; argv[0] may be relative or
  // a bare name) or a shared library; as an absolute path whatever the working folder becomes later.
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&ExtensionDirectory), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0) {
    const char* file = (map && map->l_name && *map->l_name) ? map->l_name : "/proc/self/exe";
    if (char* real = realpath(file, nullptr)) {
      char* dir = g_path_get_dirname(real);
      char* folder = g_build_filename(dir, "webkit-extension", nullptr);
      char* candidate = g_build_filename(folder, "libcef_webkit_extension.so", nullptr);
      const std::string out = g_file_test(candidate, G_FILE_TEST_IS_REGULAR) ? folder : "";
      g_free(candidate);
      g_free(folder);
      g_free(dir);
      free(real);
      if (!out.empty()) return out;
    }
  }
  return CEF_WEBKIT_EXTENSION_DIR;
}

namespace {

bool MainFrame::IsValid() { return browser_.load() != nullptr; }
std::int64_t MainFrame::GetIdentifier() {
  WebKitBrowser* b = browser_.load();
  return b ? (static_cast<std::int64_t>(b->GetIdentifier()) << 32) | 1 : 0;
}
CefString MainFrame::GetURL() {
  WebKitBrowser* b = browser_.load();
  return b ? CefString(b->url()) : CefString();
}
CefRefPtr<CefBrowser> MainFrame::GetBrowser() { return browser_.load(); }
void MainFrame::ExecuteJavaScript(const CefString& code, const CefString& script_url, int) {
  const std::string js = code.ToString();
  const std::string source = script_url.ToString();
  RunOnUi([this, js, source] {
    WebKitBrowser* b = browser_.load();
    if (b && b->view())
      webkit_web_view_evaluate_javascript(b->view(), js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                          source.empty() ? nullptr : source.c_str(), nullptr, nullptr, nullptr);
  });
}
void MainFrame::LoadString(const CefString& string_val, const CefString& url) {
  const std::string html = string_val.ToString();
  const std::string base = url.ToString();
  RunOnUi([this, html, base] {
    WebKitBrowser* b = browser_.load();
    if (b && b->view()) webkit_web_view_load_html(b->view(), html.c_str(), base.c_str());
  });
}
void MainFrame::LoadURL(const CefString& url) {
  const std::string u = url.ToString();
  RunOnUi([this, u] {
    WebKitBrowser* b = browser_.load();
    if (b && b->view()) webkit_web_view_load_uri(b->view(), u.c_str());
  });
}

bool WebKitBrowser::SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) {
  if (target != PID_RENDERER || !message) return false;
  struct Send {
    CefRefPtr<WebKitBrowser> browser;
    std::string name;
    GVariant* parameters;
    ~Send() { g_variant_unref(parameters); }
    void Deliver() {
      if (WebKitWebView* view = browser->view()) {
        webkit_web_view_send_message_to_page(view, webkit_user_message_new(name.c_str(), parameters), nullptr,
                                             nullptr, nullptr);
      }
    }
  };
  // A copy travels, so the caller may change or reuse its message at once.
  auto* send = new Send{this, message->GetName().ToString(),
                        g_variant_ref_sink(cef_webkit::ListToVariant(*message->GetArgumentList()))};
  if (engine_->OnUiThread()) {
    const bool alive = view_ != nullptr;
    if (alive) send->Deliver();
    delete send;
    return alive;
  }
  // From another thread: only through the UI loop, and only while it runs.
  if (!engine_->LoopRunning()) {
    delete send;
    return false;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<Send*>(data)->Deliver();
        return G_SOURCE_REMOVE;
      },
      send, [](gpointer data) { delete static_cast<Send*>(data); });
  return true;
}

void WebKitBrowser::HoldCursor(bool hold) {
  if (!view_) return;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view_));
  if (hold) {
    if (!window) return;
    if (window != cursorWindow_) {
      UnwatchCursor();
      cursorWindow_ = window;
      g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&cursorWindow_));
      g_signal_connect(window, "notify::cursor", G_CALLBACK(OnCursorChanged), this);
    }
    GdkCursor* now = gdk_window_get_cursor(window);
    if (heldCursor_) g_object_unref(heldCursor_);
    heldCursor_ = now ? GDK_CURSOR(g_object_ref(now)) : nullptr;
    return;
  }
  if (heldCursor_) g_object_unref(std::exchange(heldCursor_, nullptr));
  if (askedPending_ && window && window == cursorWindow_) {
    restoringCursor_ = true;
    gdk_window_set_cursor(window, askedCursor_);
    restoringCursor_ = false;
  }
  askedPending_ = false;
  if (askedCursor_) g_object_unref(std::exchange(askedCursor_, nullptr));
}

void WebKitBrowser::UnwatchCursor() {
  if (cursorWindow_) {
    g_signal_handlers_disconnect_by_data(cursorWindow_, this);
    g_object_remove_weak_pointer(G_OBJECT(cursorWindow_), reinterpret_cast<gpointer*>(&cursorWindow_));
    cursorWindow_ = nullptr;
  }
  if (heldCursor_) g_object_unref(std::exchange(heldCursor_, nullptr));
  if (askedCursor_) g_object_unref(std::exchange(askedCursor_, nullptr));
  askedPending_ = false;
}

void WebKitBrowser::OnCursorChanged(GdkWindow* window, GParamSpec*, gpointer self) {
  auto* b = static_cast<WebKitBrowser*>(self);
  if (b->restoringCursor_ || !b->cursorChangeDisabled_) return;
  GdkCursor* now = gdk_window_get_cursor(window);
  if (now == b->heldCursor_) return;
  // Remember what the page asked for, for when changes are enabled again; show the held cursor.
  if (b->askedCursor_) g_object_unref(b->askedCursor_);
  b->askedCursor_ = now ? GDK_CURSOR(g_object_ref(now)) : nullptr;
  b->askedPending_ = true;
  b->restoringCursor_ = true;
  gdk_window_set_cursor(window, b->heldCursor_);
  b->restoringCursor_ = false;
}

void WebKitBrowser::Connect() {
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
    auto* b = static_cast<WebKitBrowser*>(self);
    b->setUrl(webkit_web_view_get_uri(v));
    auto load = b->client_ ? b->client_->GetLoadHandler() : nullptr;
    if (!load) {
      if (e == WEBKIT_LOAD_COMMITTED) b->DropFrames();
      return;
    }
    if (e == WEBKIT_LOAD_STARTED) {
      load->OnLoadingStateChange(b, true, webkit_web_view_can_go_back(v), webkit_web_view_can_go_forward(v));
    } else if (e == WEBKIT_LOAD_COMMITTED) {
      b->DropFrames();
      load->OnLoadStart(b, b->frame_.get());
    } else if (e == WEBKIT_LOAD_FINISHED) {
      int status = 0;
      if (WebKitWebResource* main = webkit_web_view_get_main_resource(v)) {
        if (WebKitURIResponse* r = webkit_web_resource_get_response(main)) status = static_cast<int>(webkit_uri_response_get_status_code(r));
      }
      if (!b->loadFailed_) load->OnLoadEnd(b, b->frame_.get(), status);
      b->loadFailed_ = false;
      load->OnLoadingStateChange(b, false, webkit_web_view_can_go_back(v), webkit_web_view_can_go_forward(v));
    }
  }), this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) -> gboolean {
                     auto* b = static_cast<WebKitBrowser*>(self);
                     b->loadFailed_ = true;
                     auto load = b->client_ ? b->client_->GetLoadHandler() : nullptr;
                     const cef_errorcode_t code = ErrorCode(error);
                     if (load) load->OnLoadError(b, b->frame_.get(), code, ErrorText(code), uri ? uri : "");
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer self) {
    auto* b = static_cast<WebKitBrowser*>(self);
    auto display = b->client_ ? b->client_->GetDisplayHandler() : nullptr;
    const char* title = webkit_web_view_get_title(v);
    if (display) display->OnTitleChange(b, title ? title : "");
  }), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     auto* b = static_cast<WebKitBrowser*>(self);
                     b->DropFrames();
                     auto req = b->client_ ? b->client_->GetRequestHandler() : nullptr;
                     cef_termination_status_t status = TS_ABNORMAL_TERMINATION;
                     if (reason == WEBKIT_WEB_PROCESS_CRASHED) status = TS_PROCESS_CRASHED;
                     else if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) status = TS_PROCESS_OOM;
                     else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) status = TS_PROCESS_WAS_KILLED;
                     if (req) req->OnRenderProcessTerminated(b, status);
                   }),
                   this);
  // Pop-ups never open: the life-span handler is told the address, and the page gets no window.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
    auto* b = static_cast<WebKitBrowser*>(self);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : "";
    if (auto life = b->client_ ? b->client_->GetLifeSpanHandler() : nullptr)
      life->OnBeforePopup(b, b->frame_.get(), uri ? uri : "", "", WOD_NEW_POPUP,
                          webkit_navigation_action_is_user_gesture(action));
    return nullptr;
  }), this);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
                     auto* b = static_cast<WebKitBrowser*>(self);
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const char* uri = req ? webkit_uri_request_get_uri(req) : "";
                     const char* target = webkit_navigation_action_get_frame_name(action);
                     if (auto life = b->client_ ? b->client_->GetLifeSpanHandler() : nullptr)
                       life->OnBeforePopup(b, b->frame_.get(), uri ? uri : "", target ? target : "", WOD_NEW_WINDOW,
                                           webkit_navigation_action_is_user_gesture(action));
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  // Messages of the render side, on the UI thread.
  g_signal_connect(view_, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* um, gpointer self) -> gboolean {
                     auto* b = static_cast<WebKitBrowser*>(self);
                     CefRefPtr<CefProcessMessage> message = cef_webkit::MessageFromParts(
                         webkit_user_message_get_name(um), webkit_user_message_get_parameters(um));
                     if (!message) return FALSE;
                     if (message->GetName().ToString() == kFrameReport) {
                       b->FrameReport(message->GetArgumentList());
                       return TRUE;
                     }
                     if (!b->client_) return FALSE;
                     return b->client_->OnProcessMessageReceived(b, PID_RENDERER, message) ? TRUE : FALSE;
                   }),
                   this);
  // Failures and answers of the page's resources: sub-frame documents are matched by address.
  g_signal_connect(view_, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer self) {
                     const int id = static_cast<WebKitBrowser*>(self)->id_;
                     g_signal_connect(resource, "failed", G_CALLBACK(+[](WebKitWebResource* r, GError* error, gpointer data) {
                       // "finished" follows; the failure is the answer.
                       g_object_set_data(G_OBJECT(r), "cef-failed", GINT_TO_POINTER(1));
                       CefRefPtr<WebKitBrowser> b = TheEngine()->Browser(GPOINTER_TO_INT(data));
                       if (!b || !b->view() || webkit_web_view_get_main_resource(b->view()) == r) return;
                       const char* uri = webkit_web_resource_get_uri(r);
                       b->ResourceFailed(uri ? uri : "", error);
                     }), GINT_TO_POINTER(id));
                     g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer data) {
                       CefRefPtr<WebKitBrowser> b = TheEngine()->Browser(GPOINTER_TO_INT(data));
                       WebKitURIResponse* response = webkit_web_resource_get_response(r);
                       const char* uri = webkit_web_resource_get_uri(r);
                       if (b && response && uri && !g_object_get_data(G_OBJECT(r), "cef-failed")) {
                         b->ResourceFinished(uri, static_cast<int>(webkit_uri_response_get_status_code(response)));
                       }
                     }), GINT_TO_POINTER(id));
                   }),
                   this);
  // The engine's menu goes through the client's context-menu handler; an empty model shows none.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent* event, WebKitHitTestResult*,
                                  gpointer self) -> gboolean {
                     return static_cast<WebKitBrowser*>(self)->ContextMenu(menu, event) ? TRUE : FALSE;
                   }),
                   this);
  // The proxy asks for its per-start credentials; nobody else gets an answer.
  g_signal_connect(view_, "authenticate",
                   G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) -> gboolean {
                     auto* b = static_cast<WebKitBrowser*>(self);
                     const auto* proxy = b->engine_->proxy();
                     if (!proxy || !webkit_authentication_request_is_for_proxy(request)) return FALSE;
                     WebKitCredential* c = webkit_credential_new(proxy->username().c_str(), proxy->password().c_str(),
                                                                 WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
                     webkit_authentication_request_authenticate(request, c);
                     webkit_credential_free(c);
                     return TRUE;
                   }),
                   this);
}

void WebKitBrowser::CloseBrowser(bool) {
  CefRefPtr<WebKitBrowser> keep(this);
  RunOnUi([this, keep] {
    if (closing_) return;
    closing_ = true;
    auto life = client_ ? client_->GetLifeSpanHandler() : nullptr;
    const bool clientCloses = life && life->DoClose(this);
    if (!clientCloses) {
      HWND parent = engine_->windows()->GetParent(child_);
      if (parent) engine_->windows()->PostMessageW(parent, WM_CLOSE, 0, 0);
    }
    Destroyed();
  });
}

void WebKitBrowser::ConnectInspector(WebKitWebInspector* inspector) {
  inspectorConnected_ = true;
  g_signal_connect(inspector, "attach", G_CALLBACK(+[](WebKitWebInspector*, gpointer) -> gboolean { return TRUE; }),
                   this);
  g_signal_connect(inspector, "open-window", G_CALLBACK(+[](WebKitWebInspector* i, gpointer self) -> gboolean {
    auto* b = static_cast<WebKitBrowser*>(self);
    WebKitWebViewBase* inspectorView = webkit_web_inspector_get_web_view(i);
    if (!inspectorView || b->inspectorWindow_) return FALSE;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), b->devTools_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), b->devTools_.width, b->devTools_.height);
    if (b->devTools_.x != CW_USEDEFAULT_POSITION && b->devTools_.y != CW_USEDEFAULT_POSITION) {
      gtk_window_move(GTK_WINDOW(window), b->devTools_.x, b->devTools_.y);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(inspectorView));
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
      webkit_web_inspector_close(WEBKIT_WEB_INSPECTOR(data));
      return TRUE;
    }), i);
    b->inspectorWindow_ = window;
    gtk_widget_show_all(window);
    return TRUE;
  }), this);
  g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector*, gpointer self) {
    auto* b = static_cast<WebKitBrowser*>(self);
    if (GtkWidget* window = std::exchange(b->inspectorWindow_, nullptr)) gtk_widget_destroy(window);
  }), this);
}

void WebKitBrowser::Destroyed() {
  auto life = client_ ? client_->GetLifeSpanHandler() : nullptr;
  if (view_ && inspectorConnected_) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    webkit_web_inspector_close(inspector);
    g_signal_handlers_disconnect_by_data(inspector, this);
    if (GtkWidget* window = std::exchange(inspectorWindow_, nullptr)) gtk_widget_destroy(window);
  }
  UnwatchCursor();
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    view_ = nullptr;
  }
  DropFrames();
  frame_->Detach();
  if (life) life->OnBeforeClose(this);
  engine_->Forget(id_);
}

// ---- sub-frames ----

CefRefPtr<CefBrowser> SubFrame::GetBrowser() { return browser_.load(); }

void SubFrame::ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) {
  WebKitBrowser* b = browser_.load();
  const std::int64_t id = id_.load();
  if (!b || id == 0) return;
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(kFrameExecute);
  message->GetArgumentList()->SetString(0, std::to_string(id));
  message->GetArgumentList()->SetString(1, code);
  message->GetArgumentList()->SetString(2, script_url);
  message->GetArgumentList()->SetInt(3, start_line);
  b->SendProcessMessage(PID_RENDERER, message);
}

void SubFrame::LoadURL(const CefString& url) {
  WebKitBrowser* b = browser_.load();
  const std::int64_t id = id_.load();
  if (!b || id == 0) return;
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(kFrameLoad);
  message->GetArgumentList()->SetString(0, std::to_string(id));
  message->GetArgumentList()->SetString(1, url);
  b->SendProcessMessage(PID_RENDERER, message);
}

std::string WithoutFragment(std::string url) {
  if (const auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  return url;
}

CefRefPtr<CefFrame> WebKitBrowser::FrameForRequest(const ProxyRequest& r) {
  std::string stamp;
  std::string referer;
  for (const auto& [key, value] : r.headers) {
    if (g_ascii_strcasecmp(key.c_str(), kFrameHeader) == 0) stamp = value;
    if (g_ascii_strcasecmp(key.c_str(), "Referer") == 0) referer = value;
  }
  if (const auto space = stamp.find(' '); space != std::string::npos) {
    const std::int64_t parentId = std::strtoll(stamp.c_str(), nullptr, 10);
    if (char* name = g_uri_unescape_string(stamp.c_str() + space + 1, nullptr)) {
      CefRefPtr<SubFrame> frame = SubFrameByName(parentId, name, true);
      g_free(name);
      frame->Requested(WithoutFragment(r.url));
      return frame.get();
    }
  }
  if (!referer.empty()) {
    std::lock_guard<std::mutex> lock(framesMutex_);
    for (const auto& frame : frames_) {
      if (frame->Shows(referer)) return frame.get();
    }
  }
  return frame_.get();
}

CefRefPtr<CefFrame> WebKitBrowser::FrameById(std::int64_t id) {
  if (id == 0) return frame_.get();
  CefRefPtr<SubFrame> frame = SubFrameById(id);
  return frame ? CefRefPtr<CefFrame>(frame.get()) : CefRefPtr<CefFrame>(frame_.get());
}

CefRefPtr<SubFrame> WebKitBrowser::SubFrameById(std::int64_t id) {
  std::lock_guard<std::mutex> lock(framesMutex_);
  for (const auto& frame : frames_) {
    if (frame->GetIdentifier() == id) return frame;
  }
  return nullptr;
}

CefRefPtr<SubFrame> WebKitBrowser::SubFrameByName(std::int64_t parentId, const std::string& name, bool create,
                                                  bool pendingOnly) {
  CefRefPtr<CefFrame> parent = FrameById(parentId);
  std::lock_guard<std::mutex> lock(framesMutex_);
  for (const auto& frame : frames_) {
    if (frame->parentId() == parentId && frame->name() == name && (!pendingOnly || frame->GetIdentifier() == 0)) {
      return frame;
    }
  }
  if (!create) return nullptr;
  CefRefPtr<SubFrame> frame = new SubFrame(this, parentId, parent, name);
  frames_.push_back(frame);
  return frame;
}

void WebKitBrowser::FrameReport(CefRefPtr<CefListValue> args) {
  if (!args || args->GetSize() < 5) return;
  const std::string kind = args->GetString(0).ToString();
  const std::int64_t id = std::strtoll(args->GetString(1).ToString().c_str(), nullptr, 10);
  const std::int64_t parentId = std::strtoll(args->GetString(2).ToString().c_str(), nullptr, 10);
  const std::string name = args->GetString(3).ToString();
  const std::string url = args->GetString(4).ToString();
  auto load = client_ ? client_->GetLoadHandler() : nullptr;
  if (kind == "request") {
    SubFrameByName(parentId, name, true)->Requested(url);
  } else if (kind == "start") {
    CefRefPtr<SubFrame> frame = SubFrameById(id);
    if (!frame) frame = SubFrameByName(parentId, name, true, true);
    frame->SetId(id);
    frame->Committed(name, url);
    if (load) load->OnLoadStart(this, frame.get());
  } else if (kind == "end") {
    CefRefPtr<SubFrame> frame = SubFrameById(id);
    if (!frame) return;
    if (frame->status() != 0) {
      FrameLoaded(frame);
      return;
    }
    // The engine's record of the answer may come after the load event: wait for it a little.
    frame->SetEndPending(true);
    struct Wait {
      int browser;
      CefRefPtr<SubFrame> frame;
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, [](gpointer data) -> gboolean {
      auto* w = static_cast<Wait*>(data);
      CefRefPtr<WebKitBrowser> b = TheEngine()->Browser(w->browser);
      if (b && w->frame->endPending()) b->FrameLoaded(w->frame);
      return G_SOURCE_REMOVE;
    }, new Wait{id_, frame}, [](gpointer data) { delete static_cast<Wait*>(data); });
  } else if (kind == "gone") {
    CefRefPtr<SubFrame> frame = SubFrameById(id);
    if (!frame) return;
    {
      std::lock_guard<std::mutex> lock(framesMutex_);
      std::erase(frames_, frame);
    }
    frame->Detach();
  }
}

void WebKitBrowser::ResourceFailed(const std::string& address, const GError* error) {
  const std::string url = WithoutFragment(address);
  CefRefPtr<SubFrame> frame;
  {
    std::lock_guard<std::mutex> lock(framesMutex_);
    for (const auto& f : frames_) {
      if (f->pendingUrl() == url) frame = f;
    }
  }
  const cef_errorcode_t code = ErrorCode(error);
  if (frame) {
    frame->Requested("");
    if (auto load = client_ ? client_->GetLoadHandler() : nullptr) {
      load->OnLoadError(this, frame.get(), code, ErrorText(code), address);
    }
  }
  // Cancelled requests (a page going away) are not answers.
  auto handler = client_ ? client_->GetRequestHandler() : nullptr;
  if (!handler || code == ERR_ABORTED) return;
  CefRefPtr<CefFrame> requester = frame ? CefRefPtr<CefFrame>(frame.get()) : CefRefPtr<CefFrame>(frame_.get());
  CefRefPtr<WebKitBrowser> self(this);
  engine_->PostTask(TID_IO, CefCreateClosureTask([self, handler, requester, address, code] {
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(address);
    CefRefPtr<CefResponse> response = CefResponse::Create();
    response->SetError(code);
    response->SetStatusText(ErrorText(code));
    handler->OnResourceResponse(self.get(), requester, request, response);
  }));
}

void WebKitBrowser::FrameLoaded(CefRefPtr<SubFrame> frame) {
  if (!frame->IsValid()) return;
  frame->SetEndPending(false);
  // A document whose status nobody recorded is a success.
  const int status = frame->status();
  if (auto load = client_ ? client_->GetLoadHandler() : nullptr) load->OnLoadEnd(this, frame.get(), status > 0 ? status : 200);
}

bool ThroughTunnel(const std::string& url) {
  if (url.rfind("https://", 0) != 0) return false;
  const std::size_t end = url.find_first_of(":/?", 8);
  const std::string host = url.substr(8, end == std::string::npos ? std::string::npos : end - 8);
  return std::find(std::begin(kVirtualHosts), std::end(kVirtualHosts), host) == std::end(kVirtualHosts);
}

void WebKitBrowser::ResourceFinished(const std::string& address, int status) {
  const std::string url = WithoutFragment(address);
  CefRefPtr<SubFrame> document;
  std::vector<CefRefPtr<SubFrame>> ended;
  {
    std::lock_guard<std::mutex> lock(framesMutex_);
    for (const auto& f : frames_) {
      if (!f->Shows(url)) continue;
      f->SetStatus(url, status);
      document = f;
      if (f->endPending()) ended.push_back(f);
    }
  }
  for (const auto& f : ended) {
    if (f->endPending()) FrameLoaded(f);
  }
  auto handler = client_ ? client_->GetRequestHandler() : nullptr;
  if (!handler || !ThroughTunnel(url)) return;
  CefRefPtr<CefFrame> requester = document ? CefRefPtr<CefFrame>(document.get()) : CefRefPtr<CefFrame>(frame_.get());
  CefRefPtr<WebKitBrowser> self(this);
  engine_->PostTask(TID_IO, CefCreateClosureTask([self, handler, requester, address, status] {
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(address);
    CefRefPtr<CefResponse> response = CefResponse::Create();
    response->SetStatus(status);
    handler->OnResourceResponse(self.get(), requester, request, response);
  }));
}

void WebKitBrowser::DropFrames() {
  std::vector<CefRefPtr<SubFrame>> gone;
  {
    std::lock_guard<std::mutex> lock(framesMutex_);
    gone.swap(frames_);
  }
  for (const auto& frame : gone) frame->Detach();
}

// ---- context menu ----

// CEF's command ids for the engine's own items; others get 200 + WebKit's action.
int StockCommandId(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK: return 100;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD: return 101;
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: return 102;
    case WEBKIT_CONTEXT_MENU_ACTION_STOP: return 104;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return 112;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return 113;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return 114;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return 115;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return 116;
    default: return 200 + static_cast<int>(action);
  }
}

// GTK marks a mnemonic with "_", CEF with "&".
std::string CefLabel(const char* gtk) {
  std::string out;
  for (const char* p = gtk ? gtk : ""; *p; ++p) {
    if (*p == '_' && p[1] == '_') {
      out += '_';
      ++p;
    } else if (*p == '_') {
      out += '&';
    } else if (*p == '&') {
      out += "&&";
    } else {
      out += *p;
    }
  }
  return out;
}

std::string GtkLabel(const std::string& cef) {
  std::string out;
  for (std::size_t i = 0; i < cef.size(); ++i) {
    if (cef[i] == '&' && i + 1 < cef.size() && cef[i + 1] == '&') {
      out += '&';
      ++i;
    } else if (cef[i] == '&') {
      out += '_';
    } else if (cef[i] == '_') {
      out += "__";
    } else {
      out += cef[i];
    }
  }
  return out;
}

bool WebKitBrowser::ContextMenu(WebKitContextMenu* menu, GdkEvent* event) {
  auto handler = client_ ? client_->GetContextMenuHandler() : nullptr;
  if (!handler) return false;
  double x = 0;
  double y = 0;
  if (event) gdk_event_get_coords(event, &x, &y);
  menuParams_ = new MenuParams(static_cast<int>(x), static_cast<int>(y), url());
  CefRefPtr<CefMenuModel> model = CefMenuModel::Create();
  std::map<int, WebKitContextMenuItem*> stock;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      model->AddSeparator();
      continue;
    }
    const int id = StockCommandId(webkit_context_menu_item_get_stock_action(item));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    model->AddItem(id, CefLabel(action ? gtk_action_get_label(action) : ""));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!stock.count(id)) stock[id] = WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item));
  }
  handler->OnBeforeContextMenu(this, frame_.get(), menuParams_, model);
  const bool none = model->GetCount() == 0;
  if (!none) {
    // The engine's own items keep their actions; items of the client run its OnContextMenuCommand.
    webkit_context_menu_remove_all(menu);
    for (std::size_t i = 0; i < model->GetCount(); ++i) {
      if (model->IsSeparatorAt(i)) {
        webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
        continue;
      }
      const int id = model->GetCommandIdAt(i);
      if (auto it = stock.find(id); it != stock.end()) {
        webkit_context_menu_append(menu, it->second);
        continue;
      }
      struct Command {
        int browser;
        int command;
      };
      GSimpleAction* action = g_simple_action_new(("cef-command-" + std::to_string(i)).c_str(), nullptr);
      g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                              auto* c = static_cast<Command*>(data);
                              if (CefRefPtr<WebKitBrowser> b = TheEngine()->Browser(c->browser)) b->MenuCommand(c->command);
                            }),
                            new Command{id_, id}, [](gpointer data, GClosure*) { delete static_cast<Command*>(data); },
                            GConnectFlags(0));
      webkit_context_menu_append(
          menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), GtkLabel(model->GetLabelAt(i).ToString()).c_str(),
                                                          nullptr));
      g_object_unref(action);
    }
  }
  for (auto& [id, item] : stock) g_object_unref(item);
  return none;
}

void WebKitBrowser::MenuCommand(int commandId) {
  auto handler = client_ ? client_->GetContextMenuHandler() : nullptr;
  if (!handler) return;
  CefRefPtr<CefContextMenuParams> params = menuParams_ ? menuParams_ : new MenuParams(0, 0, url());
  handler->OnContextMenuCommand(this, frame_.get(), params, commandId, 0);
}

}  // namespace
}  // namespace cef_webkit

namespace cef_internal {
std::shared_ptr<Engine> CreateDefaultEngine() { return cef_webkit::TheEngine(); }
}  // namespace cef_internal

namespace cef_webkit {
// Test hook: an https host whose tunnel goes to a local server instead.
void MapTunnelForTesting(const std::string& host, const std::string& toHost, int toPort) {
  TheEngine()->MapTunnel(host, toHost, toPort);
}
}  // namespace cef_webkit
