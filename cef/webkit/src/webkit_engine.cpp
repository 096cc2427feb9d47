// The WebKitGTK engine: process start, the loop, tasks, browser creation, and the proxy's answers.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <future>
#include <utility>

#include <unistd.h>

#include "cef/internal/cef_resource_runner.h"
#include "platform/window/GtkWindowSystem.h"
#include "webkit_internal.h"

// The thread sanitizer's annotations, present only when its run-time is loaded in the process.
extern "C" void __tsan_acquire(void* address) __attribute__((weak));
extern "C" void __tsan_release(void* address) __attribute__((weak));

namespace cef_webkit {

// Set by the IO worker and by the proxy callbacks Serve and AllowTunnel on whichever thread calls
// them; CurrentlyOn(TID_IO) reads it.
thread_local bool t_onIoThread = false;

// Queues run on the default GLib main context at the given priority. The return value of run
// decides whether the source repeats, and destroy runs once when the source is removed. The Handed
// box is the one object passed between threads, so the sanitizer release here and the acquire in
// both callbacks order what was written before posting against what the UI thread reads.
guint PostToUiLoop(gint priority, GSourceFunc run, gpointer data, GDestroyNotify destroy) {
  struct Handed {
    GSourceFunc run;
    gpointer data;
    GDestroyNotify destroy;
  };
  auto* handed = new Handed{run, data, destroy};
  // The weak symbol is null unless the sanitizer run-time is loaded, so in that case the call is
  // skipped.
  if (__tsan_release) __tsan_release(handed);
  return g_idle_add_full(
      priority,
      [](gpointer p) -> gboolean {
        if (__tsan_acquire) __tsan_acquire(p);
        auto* h = static_cast<Handed*>(p);
        return h->run(h->data);
      },
      handed,
      [](gpointer p) {
        if (__tsan_acquire) __tsan_acquire(p);
        auto* h = static_cast<Handed*>(p);
        if (h->destroy) h->destroy(h->data);
        delete h;
      });
}

namespace {
// The window layer the engine works with: the one linked here, unless the program gave its own.
std::atomic<std::shared_ptr<plat::WindowSystem> (*)(std::string*)> g_windowSystem{&plat::GetGtkWindowSystem};
// Both hooks are atomics, so replacing them through UseWindowLayer and loading them in Windows or
// ContentWidget do not race on the pointer.
std::atomic<GtkWidget* (*)(HWND)> g_gtkContainer{&plat::GetGtkContainer};
}  // namespace

// Replaces both hooks. Each store is atomic on its own, so a reader between the two stores can see
// the new window system together with the old container lookup.
void UseWindowLayer(std::shared_ptr<plat::WindowSystem> (*gtkWindowSystem)(std::string*),
                    GtkWidget* (*gtkContainer)(HWND)) {
  g_windowSystem = gtkWindowSystem;
  g_gtkContainer = gtkContainer;
}

// Calls the current hook afresh on each use; error receives the hook's message on failure.
std::shared_ptr<plat::WindowSystem> Windows(std::string* error) { return g_windowSystem.load()(error); }

GtkWidget* ContentWidget(HWND window) { return g_gtkContainer.load()(window); }

// Drops messages below the configured least severity; DEFAULT counts as INFO and DISABLE drops
// everything. ERROR and above go out as GLib criticals, WARNING as warnings and the rest as
// messages. For example, with INFO configured a VERBOSE call is dropped and an INFO call becomes
// G_LOG_LEVEL_MESSAGE.
void WebKitEngine::Log(cef_log_severity_t severity, const char* format, ...) const {
  cef_log_severity_t least = logSeverity_.load();
  if (least == LOGSEVERITY_DISABLE) return;
  if (least == LOGSEVERITY_DEFAULT) least = LOGSEVERITY_INFO;
  if (severity < least) return;
  va_list args;
  va_start(args, format);
  g_logv(G_LOG_DOMAIN, severity >= LOGSEVERITY_ERROR ? G_LOG_LEVEL_CRITICAL
                       : severity == LOGSEVERITY_WARNING ? G_LOG_LEVEL_WARNING
                                                         : G_LOG_LEVEL_MESSAGE,
         format, args);
  va_end(args);
}

// Order matters: the data manager exists before the context built on it, and the proxy runs before
// its port goes into the proxy settings and its certificate is allowed. Any failure leaves
// initialized_ and started_ unset; after a proxy failure the WebKit objects are released.
bool WebKitEngine::Initialize(const CefMainArgs&, const CefSettings& settings, CefRefPtr<CefApp> app) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One engine per process, for the life of the process: GTK stays bound to the first thread and display.
  if (initialized_ || started_) return false;
  logSeverity_ = settings.log_severity;
  // Without its render side the engine would show pages that nothing answers: it does not start.
  const std::string extensionDir = ExtensionDirectory();
  if (extensionDir.empty()) {
    Log(LOGSEVERITY_WARNING,
        "the web process extension (webkit-extension/libcef_webkit_extension.so) is not installed beside the engine; "
        "the engine does not start");
    return false;
  }
  std::string error;
  windows_ = Windows(&error);
  if (!windows_) return false;
  app_ = app;
  // Two ids are kept. The standard-library one is compared in CurrentlyOn, RunMessageLoop and
  // CreateBrowserSync, and the window layer's one addresses WM_QUIT from other threads.
  uiThread_ = std::this_thread::get_id();
  uiThreadId_ = plat::WindowSystem::GetCurrentThreadId();
  const std::string cache = settings.cache_path.ToString();
  // Cookies and cache persist under cache_path only when a path is given and
  // persist_session_cookies is set. Otherwise everything lives in an ephemeral manager.
  if (!cache.empty() && settings.persist_session_cookies) {
    dataManager_ = webkit_website_data_manager_new("base-data-directory", cache.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
  } else {
    dataManager_ = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(dataManager_);
  // Every web process loads the render side, which loads the delegate module named by the settings.
  webkit_web_context_set_web_extensions_directory(context_, extensionDir.c_str());
  const std::string delegate = settings.browser_subprocess_path.ToString();
  // The render side receives an (s, as) tuple: the delegate module path, empty if none is
  // configured, and the virtual host names.
  GVariantBuilder hosts;
  g_variant_builder_init(&hosts, G_VARIANT_TYPE("as"));
  for (const char* host : kVirtualHosts) g_variant_builder_add(&hosts, "s", host);
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_, g_variant_new("(sas)", delegate.c_str(), &hosts));
  backgroundColor_ = settings.background_color;

  lumeris::proxy::ProxyCallbacks callbacks;
  // The proxy calls these from its own threads and reaches the engine through this; Shutdown stops
  // the proxy before it releases anything these use.
  callbacks.serve = [this](const ProxyRequest& r) { return Serve(r); };
  callbacks.allowTunnel = [this](const std::string& host, int port) { return AllowTunnel(host, port); };
  callbacks.allowCertificateForHost = [this](const std::string& host, const std::string& pem) {
    return AllowCertificate(host, pem);
  };
  {
    std::lock_guard<std::mutex> tlock(tunnelMutex_);
    // Answers the redirect for a host from MapTunnel's table. The port is ignored, so every port
    // of a mapped host goes to the same target.
    callbacks.tunnelTarget = [this](const std::string& host, int port) -> std::optional<std::pair<std::string, int>> {
      std::lock_guard<std::mutex> l(tunnelMutex_);
      auto it = tunnelTargets_.find(host);
      if (it == tunnelTargets_.end()) return std::nullopt;
      (void)port;
      return it->second;
    };
  }
  // Failures are keyed "host:port", for example "example.test:443". AllowTunnel clears the same
  // key, and TunnelFailureFor looks it up through HostPortOf.
  callbacks.tunnelFailed = [this](const std::string& host, int port, lumeris::proxy::TunnelFailure failure) {
    std::lock_guard<std::mutex> l(tunnelMutex_);
    tunnelFailures_[host + ":" + std::to_string(port)] = TunnelErrorCode(failure);
  };
  // The engine's network process is admitted by what it is: nothing to answer, so no answer to lose.
  callbacks.admitChild = [this](int pid) { return AdmitChild(pid); };
  // Start gets the virtual hosts and the callbacks; a null result means the proxy did not start.
  proxy_ = lumeris::proxy::ResourceProxy::Start({std::begin(kVirtualHosts), std::end(kVirtualHosts)}, callbacks);
  if (!proxy_) {
    ReleaseWebKit();
    return false;
  }
  // No credentials in the address: libsoup sends the retry after a 407 answered from them to the proxy's own
  // address, and the page shows what that address gives.
  const std::string proxyUri = "http://127.0.0.1:" + std::to_string(proxy_->port());
  // Every request made through this data manager goes to the local proxy on its loopback port.
  WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(proxyUri.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(dataManager_, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
  webkit_network_proxy_settings_free(ps);
  // The proxy's own certificate is accepted for each virtual host, so pages it serves under those
  // names pass the TLS check.
  for (const char* host : kVirtualHosts) AllowCertificateOnUi(host, proxy_->certificatePem());
  // The IO thread starts only after every step that can fail, so a failed Initialize leaves no
  // thread behind.
  StartIo();
  initialized_ = true;
  started_ = true;
  // OnContextInitialized runs on the calling thread while mutex_ is still held.
  if (app_) {
    if (auto handler = app_->GetBrowserProcessHandler()) handler->OnContextInitialized();
  }
  return true;
}

// Runs only on the thread that called Initialize. loopEnded_ becomes true again once the window
// layer's loop returns, for example after QuitMessageLoop.
void WebKitEngine::RunMessageLoop() {
  if (!windows_ || std::this_thread::get_id() != uiThread_) return;
  loopEnded_ = false;
  windows_->RunMessageLoop();
  loopEnded_ = true;
}

// From the UI thread the quit goes to that thread's own queue; from any other thread it goes to
// the UI thread by the id saved in Initialize.
void WebKitEngine::QuitMessageLoop() {
  if (!windows_) return;
  if (std::this_thread::get_id() == uiThread_) {
    windows_->PostQuitMessage(0);
  } else {
    windows_->PostThreadMessageW(uiThreadId_, WM_QUIT, 0, 0);
  }
}

// Teardown order: the proxy stops first so that no callback reaches the engine, then the IO
// thread, then the WebKit objects. started_ stays set, so Initialize refuses from then on.
void WebKitEngine::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return;
  if (proxy_) proxy_->Stop();
  StopIo();
  ReleaseWebKit();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  initialized_ = false;
}

// UI tasks are refused once Shutdown has run. Each UI task is held by a heap CefRefPtr that the
// destroy notifier deletes, so the task lives until it has run or its source is removed. IO tasks
// join the worker's FIFO queue and are refused after StopIo; any other thread id is refused.
bool WebKitEngine::PostTask(CefThreadId thread, CefRefPtr<CefTask> task) {
  if (!task) return false;
  if (thread == TID_UI) {
    if (!initialized_) return false;
    auto* holder = new CefRefPtr<CefTask>(task);
    PostToUiLoop(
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

// IO means the worker thread or any thread that has served a proxy callback, since both set
// t_onIoThread.
bool WebKitEngine::CurrentlyOn(CefThreadId thread) {
  if (thread == TID_UI) return initialized_ && std::this_thread::get_id() == uiThread_;
  if (thread == TID_IO) return t_onIoThread;
  return false;
}

// Works only on the UI thread after Initialize. A width or height of 0 or less in info takes the
// parent's client size: info.width 0 under a parent 800 wide gives 800, and without a parent the
// size is 0.
CefRefPtr<CefBrowser> WebKitEngine::CreateBrowserSync(const CefWindowInfo& info, CefRefPtr<CefClient> client,
                                        const CefString& url, const CefBrowserSettings&) {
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
  // If the view window or its content widget is missing, the browser window is destroyed and
  // creation fails.
  GtkWidget* box = viewWindow ? ContentWidget(viewWindow) : nullptr;
  if (!box) {
    windows_->DestroyWindow(child);
    return nullptr;
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
  webkit_settings_set_enable_developer_extras(s, TRUE);
  // background_color is read as 0xAARRGGBB: 0xFF202020 gives 32/255 per channel with alpha 1.0. A
  // value of 0 is never applied, so WebKit keeps its default background.
  GdkRGBA bg{((backgroundColor_ >> 16) & 0xFF) / 255.0, ((backgroundColor_ >> 8) & 0xFF) / 255.0,
             (backgroundColor_ & 0xFF) / 255.0, backgroundColor_ == 0 ? 1.0 : ((backgroundColor_ >> 24) & 0xFF) / 255.0};
  if (backgroundColor_ != 0) webkit_web_view_set_background_color(view, &bg);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view));
  CefRefPtr<WebKitBrowser> browser = new WebKitBrowser(this, client, child, view);
  {
    std::lock_guard<std::mutex> lock(browsersMutex_);
    // Registered under its id before Connect and OnAfterCreated, so Browser(id) finds it from then
    // until Forget.
    browsers_[browser->GetIdentifier()] = browser;
  }
  browser->Connect();
  if (client) {
    if (auto life = client->GetLifeSpanHandler()) life->OnAfterCreated(browser.get());
  }
  const std::string u = url.ToString();
  // An empty URL leaves the view blank.
  if (!u.empty()) browser->Load(u);
  return browser.get();
}

// Returns null for unknown or forgotten ids. The returned strong reference keeps the browser alive
// after the lock is released.
CefRefPtr<WebKitBrowser> WebKitEngine::Browser(int id) {
  std::lock_guard<std::mutex> lock(browsersMutex_);
  auto it = browsers_.find(id);
  return it == browsers_.end() ? nullptr : it->second;
}

// A later call for the same host replaces the target.
void WebKitEngine::MapTunnel(const std::string& host, const std::string& toHost, int toPort) {
  std::lock_guard<std::mutex> lock(tunnelMutex_);
  tunnelTargets_[host] = {toHost, toPort};
}

// Returns ERR_NONE when no failure is recorded for the URL's host and port, including after
// AllowTunnel has cleared it for a new attempt.
cef_errorcode_t WebKitEngine::TunnelFailureFor(const std::string& url) {
  std::lock_guard<std::mutex> lock(tunnelMutex_);
  auto it = tunnelFailures_.find(HostPortOf(url));
  return it == tunnelFailures_.end() ? ERR_NONE : it->second;
}

void WebKitEngine::Forget(int id) {
  std::lock_guard<std::mutex> lock(browsersMutex_);
  browsers_.erase(id);
}

// Registers both window classes once. It is called from CreateBrowserSync, which runs only on the
// UI thread, and childClassRegistered_ is not locked.
void WebKitEngine::EnsureChildClass() {
  if (childClassRegistered_) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = kChildClass;
  // The browser's window: its view window follows its size.
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    auto windows = Windows();
    // On WM_SIZE, lParam packs the new client width in its low word and the height in its high
    // word, and the first child (the view window) is resized to match. Minimizing is skipped, so
    // the view keeps its size.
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
  // The view window does only default handling.
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    return Windows()->DefWindowProcW(h, m, w, l);
  };
  windows_->RegisterClassExW(&wc);
  childClassRegistered_ = true;
}

// Returns the browser with the highest id, the ordered map's last entry. The proxy callbacks use
// it because they are given no browser.
CefRefPtr<WebKitBrowser> WebKitEngine::AnyBrowser() {
  std::lock_guard<std::mutex> lock(browsersMutex_);
  if (browsers_.empty()) return nullptr;
  return browsers_.rbegin()->second;
}

// Answers in order: the Not Found page without a browser, client or request handler; 502 when no
// resource handler is offered; Not Found when the handler did not complete or gave no response;
// otherwise the handler's answer.
ProxyResponse WebKitEngine::Serve(const ProxyRequest& r) {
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
  // A status of 0 or less becomes 200. An empty status text becomes "OK" for 200 and "Status"
  // otherwise, so a 404 with no text goes out as "404 Status".
  out.status = answer.response->GetStatus() > 0 ? answer.response->GetStatus() : 200;
  out.statusText = answer.response->GetStatusText().ToString();
  if (out.statusText.empty()) out.statusText = out.status == 200 ? "OK" : "Status";
  out.mimeType = answer.response->GetMimeType().ToString();
  CefResponse::HeaderMap headers;
  answer.response->GetHeaderMap(headers);
  for (const auto& [k, v] : headers) out.headers.emplace_back(k.ToString(), v.ToString());
  out.body = std::move(answer.body);
  // Subframe loads record their status by URL.
  if (auto* sub = dynamic_cast<SubFrame*>(frame.get())) sub->SetStatus(r.url, out.status);
  handler->OnResourceResponse(browser.get(), frame, request, answer.response);
  return out;
}

// Decides whether a tunnel to host:port may go to the network. It is refused without a browser or
// client and allowed without a request handler. Otherwise it is allowed only when the handler has
// no resource handler for that address.
bool WebKitEngine::AllowTunnel(const std::string& host, int port) {
  t_onIoThread = true;
  {
    // A new attempt: an earlier failure no longer stands for the host.
    std::lock_guard<std::mutex> lock(tunnelMutex_);
    tunnelFailures_.erase(host + ":" + std::to_string(port));
  }
  CefRefPtr<WebKitBrowser> browser = AnyBrowser();
  if (!browser || !browser->client()) return false;
  auto handler = browser->client()->GetRequestHandler();
  if (!handler) return true;
  CefRefPtr<CefRequest> request = CefRequest::Create();
  // The port is part of what the allow-list judges: an allowed host is no licence for its other services.
  request->SetURL("https://" + host + (port == 443 ? "" : ":" + std::to_string(port)) + "/");
  // No handler for the host's address: the engine may load it (the allow-list passed it).
  return handler->GetResourceHandler(browser.get(), browser->GetMainFrame(), request) == nullptr;
}

// The test hook can only refuse. Admission also needs the executable behind /proc/pid/exe to have
// the last path component WebKitNetworkProcess. A failed readlink, for example when the process is
// gone, refuses.
bool WebKitEngine::AdmitChild(int pid) {
  std::function<bool(int)> hook;
  {
    std::lock_guard<std::mutex> lock(admissionMutex_);
    // The hook is copied under the lock and called outside it, so a hook may call SetAdmissionHook
    // itself without deadlocking.
    hook = admissionHook_;
  }
  if (hook && !hook(pid)) return false;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  const std::string path(exe, static_cast<std::size_t>(n));
  return path.substr(path.rfind('/') + 1) == "WebKitNetworkProcess";
}

void WebKitEngine::SetAdmissionHook(std::function<bool(int)> hook) {
  std::lock_guard<std::mutex> lock(admissionMutex_);
  admissionHook_ = std::move(hook);
}

// UI thread only; a PEM that does not parse is ignored without a message.
void WebKitEngine::AllowCertificateOnUi(const std::string& host, const std::string& pem) {
  if (!context_) return;  // shut down meanwhile
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &err);
  if (!cert) {
    g_clear_error(&err);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context_, cert, host.c_str());
  g_object_unref(cert);
}

// Called from a proxy thread. Blocks until the UI thread has added the allowance and the network
// process has answered, or until 5 seconds pass. Returns false on time-out or when no UI work is
// taken.
bool WebKitEngine::AllowCertificate(const std::string& host, const std::string& pem) {
  if (!TakesUiWork()) return false;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  struct Call {
    WebKitEngine* self;
    std::string host;
    std::string pem;
    std::shared_ptr<std::promise<void>> done;
  };
  PostToUiLoop(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->self->AllowCertificateOnUi(c->host, c->pem);
        // After Shutdown has released the manager there is no channel to wait on, so completion is
        // signalled at once.
        if (!c->self->dataManager_) {
          c->done->set_value();
          return G_SOURCE_REMOVE;
        }
        // The network process takes the allowance as a message that can come after the handshake has begun
        // (the engine then refuses the certificate); a fetch on the same channel is answered only once it
        // was taken, and the proxy waits for that answer.
        webkit_website_data_manager_fetch(
            c->self->dataManager_, WEBKIT_WEBSITE_DATA_COOKIES, nullptr,
            [](GObject* manager, GAsyncResult* result, gpointer answered) {
              // Each pending fetch holds its own shared_ptr copy, so the promise stays valid even
              // after the waiting thread has given up.
              auto* promise = static_cast<std::shared_ptr<std::promise<void>>*>(answered);
              GList* items = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result,
                                                                       nullptr);
              // The fetched cookies serve only as a round-trip marker and are freed unread.
              g_list_free_full(items, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
              (*promise)->set_value();
              delete promise;
            },
            new std::shared_ptr<std::promise<void>>(c->done));
        return G_SOURCE_REMOVE;
      },
      new Call{this, host, pem, done}, [](gpointer data) { delete static_cast<Call*>(data); });
  // Refuse the connection rather than wait on a UI thread that does not answer.
  return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// The worker runs tasks one at a time in posting order, releasing the lock while a task runs so
// that PostTask can queue more meanwhile. It exits when ioRunning_ is false and the queue is
// empty.
void WebKitEngine::StartIo() {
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

void WebKitEngine::StopIo() {
  {
    std::lock_guard<std::mutex> lock(ioMutex_);
    ioRunning_ = false;
    // Tasks still pending at shutdown are dropped without running.
    ioTasks_.clear();
    ioCv_.notify_all();
  }
  // The join is skipped when StopIo runs on the worker itself, as it would from a task that calls
  // Shutdown, because a thread cannot join itself.
  if (ioThread_.joinable() && ioThread_.get_id() != std::this_thread::get_id()) ioThread_.join();
}

// The null checks let it run after a partial Initialize or a second time.
void WebKitEngine::ReleaseWebKit() {
  if (context_) g_object_unref(context_);
  if (dataManager_) g_object_unref(dataManager_);
  context_ = nullptr;
  dataManager_ = nullptr;
}

// The engine is created on first use, and its heap holder is never deleted, so it outlives static
// destructors.
std::shared_ptr<WebKitEngine>& TheEngine() {
  static auto* engine = new std::shared_ptr<WebKitEngine>(std::make_shared<WebKitEngine>());
  return *engine;
}

// Runs fn inline on the UI thread. Otherwise it posts fn and waits up to 5 seconds, returning
// false on time-out, when fn may still run later, or when the UI thread takes no work.
bool RunOnUi(CefRefPtr<CefBase> owner, std::function<void()> fn) {
  auto engine = TheEngine();
  if (engine->OnUiThread()) {
    fn();
    return true;
  }
  if (!engine->TakesUiWork()) return false;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The queued call holds its owner: after a time-out here it still runs, later, on a live object.
  struct Call {
    CefRefPtr<CefBase> owner;
    std::function<void()> fn;
    std::shared_ptr<std::promise<void>> done;
  };
  PostToUiLoop(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->fn();
        c->done->set_value();
        return G_SOURCE_REMOVE;
      },
      new Call{std::move(owner), std::move(fn), done}, [](gpointer data) { delete static_cast<Call*>(data); });
  return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

}  // namespace cef_webkit

namespace cef_internal {
// The generic layer's default engine is the shared WebKit engine.
std::shared_ptr<Engine> CreateDefaultEngine() { return cef_webkit::TheEngine(); }
}  // namespace cef_internal

namespace cef_webkit {
// Test hook: an https host whose tunnel goes to a local server instead.
void MapTunnelForTesting(const std::string& host, const std::string& toHost, int toPort) {
  TheEngine()->MapTunnel(host, toHost, toPort);
}
// Test hook: asked before the proxy admits a child process of the engine; false refuses it.
void SetAdmissionHookForTesting(std::function<bool(int pid)> hook) {
  TheEngine()->SetAdmissionHook(std::move(hook));
}
}  // namespace cef_webkit
