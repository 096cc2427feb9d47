// The browser and its main frame: loads, messages, the cursor, closing and the web inspector.
#include <cmath>
#include <utility>

#include "cef/webkit/user_message_codec.h"
#include "platform/window/GtkWindowSystem.h"
#include "webkit_internal.h"

namespace cef_webkit {


// Valid while the atomic browser pointer is set; the lookup is repeated on each call because
// another thread may clear it.
bool MainFrame::IsValid() { return browser_.load() != nullptr; }
// The browser's id sits in the high 32 bits and 1 in the low bits, so browser 3 gives 0x300000001.
// A detached frame gives 0.
std::int64_t MainFrame::GetIdentifier() {
  WebKitBrowser* b = browser_.load();
  return b ? (static_cast<std::int64_t>(b->GetIdentifier()) << 32) | 1 : 0;
}
CefString MainFrame::GetURL() {
  WebKitBrowser* b = browser_.load();
  return b ? CefString(b->url()) : CefString();
}
CefRefPtr<CefBrowser> MainFrame::GetBrowser() { return browser_.load(); }
// The start line is ignored. The strings are copied before the hop to the UI thread, and the
// browser is looked up again there because it may be gone by then. The result and any error are
// discarded.
void MainFrame::ExecuteJavaScript(const CefString& code, const CefString& script_url, int) {
  const std::string js = code.ToString();
  const std::string source = script_url.ToString();
  RunOnUi(this, [this, js, source] {
    WebKitBrowser* b = browser_.load();
    if (b && b->view())
      webkit_web_view_evaluate_javascript(b->view(), js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                          source.empty() ? nullptr : source.c_str(), nullptr, nullptr, nullptr);
  });
}
void MainFrame::LoadString(const CefString& string_val, const CefString& url) {
  const std::string html = string_val.ToString();
  const std::string base = url.ToString();
  RunOnUi(this, [this, html, base] {
    WebKitBrowser* b = browser_.load();
    if (b && b->view()) b->LoadHtml(html, base);
  });
}
// Like LoadString, the browser is looked up again on the UI thread, and the load goes through Load
// so that it is tracked as the asked-for load.
void MainFrame::LoadURL(const CefString& url) {
  const std::string u = url.ToString();
  RunOnUi(this, [this, u] {
    WebKitBrowser* b = browser_.load();
    if (b && b->view()) b->Load(u);
  });
}

// Only messages for the renderer are accepted. On the UI thread a view must exist; on another
// thread the engine must be taking UI work. Sending at once happens only on the UI thread.
// Messages from other threads, engine messages among them, always wait for the posted flush. The
// first message of a pass posts a high-priority flush that holds a reference until its source is
// destroyed.
bool WebKitBrowser::SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) {
  if (target != PID_RENDERER || !message) return false;
  // From another thread only while the UI loop takes work, which sends it.
  const bool onUi = engine_->OnUiThread();
  if (onUi ? view_ == nullptr : !engine_->TakesUiWork()) return false;
  // A copy travels, so the caller may change or reuse its message at once. It leaves at the end of the UI
  // loop's pass with the others sent meanwhile; the engine's own frame messages, and a full outbox, at once.
  const std::string name = message->GetName().ToString();
  const bool first = outbox_.Add(name, *message->GetArgumentList());
  if (onUi && (outbox_.Full() || cef_webkit::IsEngineMessage(name))) {
    FlushOutbox();
  } else if (first) {
    AddRef();
    PostToUiLoop(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          static_cast<WebKitBrowser*>(data)->FlushOutbox();
          return G_SOURCE_REMOVE;
        },
        this, [](gpointer data) { static_cast<WebKitBrowser*>(data)->Release(); });
  }
  return true;
}

// With no view, the taken messages are dropped. The reference that Take returned is released in
// either case.
void WebKitBrowser::FlushOutbox() {
  GVariant* parameters = outbox_.Take();
  if (!parameters) return;
  if (view_)
    webkit_web_view_send_message_to_page(view_, webkit_user_message_new(cef_webkit::kBatchMessage, parameters),
                                         nullptr, nullptr, nullptr);
  g_variant_unref(parameters);
}

// hold=true records the window's current cursor as the one to show and starts watching cursor
// changes on that window. Moving to another window stops watching the old one, and a weak pointer
// clears cursorWindow_ if the window dies. hold=false drops the held cursor and applies the cursor
// the page asked for meanwhile, if any. The watch stays connected.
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
  // restoringCursor_ keeps OnCursorChanged from treating this change as one more request from the
  // page.
  if (askedPending_ && window && window == cursorWindow_) {
    restoringCursor_ = true;
    gdk_window_set_cursor(window, askedCursor_);
    restoringCursor_ = false;
  }
  askedPending_ = false;
  if (askedCursor_) g_object_unref(std::exchange(askedCursor_, nullptr));
}

// Disconnects every handler on the watched window whose data is this browser and removes the weak
// pointer. Both stored cursors are released, and any pending request is forgotten.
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

// Acts only while cursorChangeDisabled_ is set and the change did not come from this code. A
// change back to the held cursor is ignored. Any other change is recorded as the page's request
// and replaced by the held cursor.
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

// Each view signal gets `this` as its data, so Destroyed can disconnect them all with one call.
void WebKitBrowser::Connect() {
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
    auto* b = static_cast<WebKitBrowser*>(self);
    // The browser's address follows the view on every load event.
    b->setUrl(webkit_web_view_get_uri(v));
    // asked_ tracks a load requested through Load or LoadHtml: it is marked started here and
    // dropped once committed. After that, a lost web process no longer counts as losing that load.
    if (e == WEBKIT_LOAD_STARTED) {
      if (b->asked_) b->asked_->started = true;
    } else if (e == WEBKIT_LOAD_COMMITTED) {
      b->asked_.reset();
    }
    auto load = b->client_ ? b->client_->GetLoadHandler() : nullptr;
    if (!load) {
      // Frames are dropped on commit even when no load handler exists.
      if (e == WEBKIT_LOAD_COMMITTED) b->DropFrames();
      return;
    }
    if (e == WEBKIT_LOAD_STARTED) {
      load->OnLoadingStateChange(b, true, webkit_web_view_can_go_back(v), webkit_web_view_can_go_forward(v));
    } else if (e == WEBKIT_LOAD_COMMITTED) {
      b->DropFrames();
      load->OnLoadStart(b, b->frame_.get());
    } else if (e == WEBKIT_LOAD_FINISHED) {
      // A successful finish makes the next engine fault earn a reload again. When the finish comes
      // after a failure, the flag stays set, so a reload that failure caused still counts as the
      // second try.
      if (!b->loadFailed_) b->reloadedAfterFault_ = false;
      b->refused_ = false;  // a refusal of a resource of the page is no fault of the next load
      // Stays 0 when there is no main resource or no response.
      int status = 0;
      if (WebKitWebResource* main = webkit_web_view_get_main_resource(v)) {
        if (WebKitURIResponse* r = webkit_web_resource_get_response(main)) status = static_cast<int>(webkit_uri_response_get_status_code(r));
      }
      // A failed load already got OnLoadError, so OnLoadEnd is skipped. The loading state is
      // reported either way, and loadFailed_ is reset for the next load.
      if (!b->loadFailed_) load->OnLoadEnd(b, b->frame_.get(), status);
      b->loadFailed_ = false;
      load->OnLoadingStateChange(b, false, webkit_web_view_can_go_back(v), webkit_web_view_can_go_forward(v));
    }
  }), this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) -> gboolean {
                     auto* b = static_cast<WebKitBrowser*>(self);
                     b->loadFailed_ = true;
                     const std::string url = uri ? uri : "";
                     // LoadFailed runs first, so asked_ is settled before any reload or error
                     // report.
                     b->LoadFailed(url);
                     auto load = b->client_ ? b->client_->GetLoadHandler() : nullptr;
                     cef_errorcode_t code = LoadErrorCode(url, error);
                     // A fault of the engine itself costs a reload of the page, once; the second is the load's
                     // error.
                     if (const char* fault = b->EngineFault(error)) {
                       // On the first fault, nothing reaches the client; LoadAgain schedules the
                       // same address on a later pass of the loop.
                       if (b->FirstFault(fault, url)) {
                         b->LoadAgain(url);
                         return TRUE;
                       }
                       if (code == ERR_ABORTED) code = ERR_PROXY_CONNECTION_FAILED;  // the refusal ended the load
                     }
                     if (load) load->OnLoadError(b, b->frame_.get(), code, ErrorText(code), url);
                     // The client shows what it wants (an error page of its own, or the old page): the engine's
                     // own error page would replace it.
                     return TRUE;
                   }),
                   this);
  // A certificate the engine refused ends the load like any other failure, with the certificate's error.
  g_signal_connect(view_, "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags,
                                  gpointer self) -> gboolean {
                     // A certificate failure never takes the engine-fault reload path, because it
                     // reports its error at once.
                     auto* b = static_cast<WebKitBrowser*>(self);
                     b->loadFailed_ = true;
                     b->LoadFailed(uri ? uri : "");
                     auto load = b->client_ ? b->client_->GetLoadHandler() : nullptr;
                     const cef_errorcode_t code = CertificateErrorCode(flags);
                     if (load) load->OnLoadError(b, b->frame_.get(), code, ErrorText(code), uri ? uri : "");
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "notify::is-loading", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer self) {
    // A stop in loading may mean a lost asked-for load, and LoadingStopped checks for that a pass
    // later.
    if (!webkit_web_view_is_loading(v)) static_cast<WebKitBrowser*>(self)->LoadingStopped();
  }), this);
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
                     // The client is told and decides what to load (WebKit loads nothing by itself): a page asked
                     // for and not yet shown is the frame's address then.
                     if (b->asked_) b->setUrl(b->asked_->url.c_str());
                     b->asked_.reset();
                     auto req = b->client_ ? b->client_->GetRequestHandler() : nullptr;
                     // Any reason not matched below stays an abnormal termination.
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
                     auto* b = static_cast<WebKitBrowser*>(self);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                       // An answer the proxy made to refuse the engine never becomes the page (load-failed
                       // follows).
                       auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                       // Only the main document of the main frame is examined; every other
                       // response keeps the default handling.
                       if (!webkit_response_policy_decision_is_main_frame_main_resource(answer)) return FALSE;
                       WebKitURIResponse* response = webkit_response_policy_decision_get_response(answer);
                       SoupMessageHeaders* headers =
                           response ? webkit_uri_response_get_http_headers(response) : nullptr;
                       const char* marker =
                           headers ? soup_message_headers_get_one(headers, lumeris::proxy::kRefusalField) : nullptr;
                       // A tunnelled answer is the remote server's own.
                       if (!marker || std::string(marker) != lumeris::proxy::kRefusalValue ||
                           ThroughTunnel(webkit_uri_response_get_uri(response)))
                         return FALSE;
                       // refused_ makes the failure that follows count as an engine fault in
                       // EngineFault.
                       b->refused_ = true;
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // Decisions other than new windows keep the default handling. A new window's
                     // address and target name reach OnBeforePopup, and the request is then
                     // ignored whatever the client answers.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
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
                     // The browser is held by a reference while the batch runs, so a handler that
                     // closes it cannot free it mid-batch.
                     CefRefPtr<WebKitBrowser> b = static_cast<WebKitBrowser*>(self);
                     bool handled = false;
                     const bool read = cef_webkit::ForEachMessage(
                         webkit_user_message_get_name(um), webkit_user_message_get_parameters(um),
                         [&](CefRefPtr<CefProcessMessage> message) {
                           // Frame reports are handled by the browser itself and never reach the
                           // client.
                           if (message->GetName().ToString() == kFrameReport) {
                             b->FrameReport(message->GetArgumentList());
                             handled = true;
                           } else if (b->client_ && b->client_->OnProcessMessageReceived(b, PID_RENDERER, message)) {
                             handled = true;
                           }
                         });
                     // TRUE only when the whole batch decoded and at least one of its messages was
                     // handled.
                     return read && handled ? TRUE : FALSE;
                   }),
                   this);
  // Failures and answers of the page's resources: sub-frame documents are matched by address.
  g_signal_connect(view_, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer self) {
                     // The resource handlers get the browser's id, not its pointer: a resource may
                     // outlive the browser, and the engine's lookup then finds nothing.
                     const int id = static_cast<WebKitBrowser*>(self)->id_;
                     g_signal_connect(resource, "failed", G_CALLBACK(+[](WebKitWebResource* r, GError* error, gpointer data) {
                       // "finished" follows; the failure is the answer (a refused certificate told it already).
                       if (g_object_get_data(G_OBJECT(r), "cef-failed")) return;
                       // The "cef-failed" mark makes a resource report at most one failure, and
                       // keeps "finished" from reporting it as a success.
                       g_object_set_data(G_OBJECT(r), "cef-failed", GINT_TO_POINTER(1));
                       CefRefPtr<WebKitBrowser> b = TheEngine()->Browser(GPOINTER_TO_INT(data));
                       // The main resource is skipped, because its failure is reported through
                       // load-failed.
                       if (!b || !b->view() || webkit_web_view_get_main_resource(b->view()) == r) return;
                       const std::string uri = webkit_web_resource_get_uri(r) ? webkit_web_resource_get_uri(r) : "";
                       b->ResourceFailed(uri, LoadErrorCode(uri, error));
                     }), GINT_TO_POINTER(id));
                     // A certificate the engine refused: the failure is the certificate's.
                     g_signal_connect(resource, "failed-with-tls-errors",
                                      G_CALLBACK(+[](WebKitWebResource* r, GTlsCertificate*, GTlsCertificateFlags flags,
                                                     gpointer data) {
                       g_object_set_data(G_OBJECT(r), "cef-failed", GINT_TO_POINTER(1));
                       CefRefPtr<WebKitBrowser> b = TheEngine()->Browser(GPOINTER_TO_INT(data));
                       if (!b || !b->view() || webkit_web_view_get_main_resource(b->view()) == r) return;
                       const char* uri = webkit_web_resource_get_uri(r);
                       b->ResourceFailed(uri ? uri : "", CertificateErrorCode(flags));
                     }), GINT_TO_POINTER(id));
                     g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer data) {
                       CefRefPtr<WebKitBrowser> b = TheEngine()->Browser(GPOINTER_TO_INT(data));
                       WebKitURIResponse* response = webkit_web_resource_get_response(r);
                       const char* uri = webkit_web_resource_get_uri(r);
                       // A response and an address are required, and any failure mark blocks the
                       // report.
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
                     // TRUE when ContextMenu handled the menu, which stops the engine's own menu.
                     return static_cast<WebKitBrowser*>(self)->ContextMenu(menu, event) ? TRUE : FALSE;
                   }),
                   this);
  // The proxy admits the engine's network process without asking: a challenge means it was refused. Nobody is
  // asked (the engine's own dialog would wait for a user): the load ends, as a fault of the engine. Later
  // refusals come without a challenge, as the proxy's answer (see decide-policy).
  g_signal_connect(view_, "authenticate",
                   G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) -> gboolean {
                     // Challenges from servers keep the default handling; only proxy challenges
                     // are cancelled here.
                     if (!webkit_authentication_request_is_for_proxy(request)) return FALSE;
                     static_cast<WebKitBrowser*>(self)->refused_ = true;
                     webkit_authentication_request_cancel(request);
                     return TRUE;
                   }),
                   this);
}

// refused_ is consumed, so one refusal marks just the next failure. It returns null when the
// failure is not the engine's own.
const char* WebKitBrowser::EngineFault(const GError* error) {
  if (std::exchange(refused_, false)) return "the resource proxy refused the engine";
  // WebKit's internal error: the network process went away under the load.
  static const GQuark kWebKitInternal = g_quark_from_static_string("WebKitErrorDomain");
  if (error && error->domain == kWebKitInternal && error->code == 300) return "the engine's network process ended";
  return nullptr;
}

// Alternates on reloadedAfterFault_. The first fault returns true to ask for a reload, and the
// second returns false and resets the flag. A third fault therefore earns a reload again.
bool WebKitBrowser::FirstFault(const char* fault, const std::string& url) {
  if (!std::exchange(reloadedAfterFault_, true)) {
    engine_->Log(LOGSEVERITY_ERROR, "%s while loading %s; loading it again", fault, url.c_str());
    return true;
  }
  engine_->Log(LOGSEVERITY_ERROR, "%s while loading %s again", fault, url.c_str());
  reloadedAfterFault_ = false;
  return false;
}

// Runs fn on a later pass of the UI loop at default priority, below the outbox flush. A reference
// keeps the browser alive until the source is destroyed. fn is skipped once the view is gone.
void WebKitBrowser::Later(std::function<void()> fn) {
  AddRef();
  PostToUiLoop(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<std::pair<WebKitBrowser*, std::function<void()>>*>(data);
        if (later->first->view()) later->second();
        return G_SOURCE_REMOVE;
      },
      new std::pair<WebKitBrowser*, std::function<void()>>(this, std::move(fn)),
      [](gpointer data) {
        auto* later = static_cast<std::pair<WebKitBrowser*, std::function<void()>>*>(data);
        later->first->Release();
        delete later;
      });
}

void WebKitBrowser::LoadAgain(const std::string& url) {
  Later([this, url] { Load(url); });
}

// Each request gets a new serial and starts unstarted. A pending AskedLoadLost for an older
// request then finds a different serial and does nothing.
void WebKitBrowser::Load(const std::string& url) {
  asked_ = AskedLoad{++askSerial_, url, "", false, false};
  webkit_web_view_load_uri(view_, url.c_str());
}

// The HTML is kept so that a load lost with its web process can be repeated exactly.
void WebKitBrowser::LoadHtml(const std::string& html, const std::string& base) {
  asked_ = AskedLoad{++askSerial_, base, html, true, false};
  webkit_web_view_load_html(view_, html.c_str(), base.c_str());
}

// For example, with B asked for while A is still loading: A's failure names A's address while B
// has not started, so B stays tracked.
void WebKitBrowser::LoadFailed(const std::string& url) {
  // Before its own load began, a failure is that of an older load the one asked for cancelled.
  if (asked_ && (asked_->started || asked_->url == url)) asked_.reset();
}

// The check is deferred a pass; if the same request is still tracked by then, it neither committed
// nor failed and counts as lost.
void WebKitBrowser::LoadingStopped() {
  // The end of a load (failed, or committed and finished) may follow in the same turn of the loop.
  if (!asked_ || !asked_->started) return;
  const std::uint64_t serial = asked_->serial;
  Later([this, serial] { AskedLoadLost(serial); });
}

void WebKitBrowser::AskedLoadLost(std::uint64_t serial) {
  if (!asked_ || asked_->serial != serial) return;  // it ended, or another load was asked for since
  const AskedLoad lost = *std::exchange(asked_, std::nullopt);
  // A second loss gives the client ERR_FAILED for the address that was asked for, and no further
  // reload.
  if (!FirstFault("the engine's web process ended", lost.url)) {
    if (auto load = client_ ? client_->GetLoadHandler() : nullptr)
      load->OnLoadError(this, frame_.get(), ERR_FAILED, ErrorText(ERR_FAILED), lost.url);
    return;
  }
  // A reload repeats the request as it was, so HTML is loaded again with its base address.
  if (lost.isHtml) {
    LoadHtml(lost.html, lost.url);
  } else {
    Load(lost.url);
  }
}

// The force flag is ignored, and closing_ makes this run once. When DoClose declines, WM_CLOSE
// goes to the parent of the browser's window. Destroyed runs at once in both cases.
void WebKitBrowser::CloseBrowser(bool) {
  RunOnUi(this, [this] {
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
  // Returning TRUE claims the attach request, so the inspector is never docked into the page's
  // view.
  g_signal_connect(inspector, "attach", G_CALLBACK(+[](WebKitWebInspector*, gpointer) -> gboolean { return TRUE; }),
                   this);
  g_signal_connect(inspector, "open-window", G_CALLBACK(+[](WebKitWebInspector* i, gpointer self) -> gboolean {
    auto* b = static_cast<WebKitBrowser*>(self);
    WebKitWebViewBase* inspectorView = webkit_web_inspector_get_web_view(i);
    // Only one inspector window exists at a time, and without an inspector view the default
    // handling runs.
    if (!inspectorView || b->inspectorWindow_) return FALSE;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), b->devTools_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), b->devTools_.width, b->devTools_.height);
    // The window is moved only when both coordinates were given.
    if (b->devTools_.x != CW_USEDEFAULT_POSITION && b->devTools_.y != CW_USEDEFAULT_POSITION) {
      gtk_window_move(GTK_WINDOW(window), b->devTools_.x, b->devTools_.y);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(inspectorView));
    // Closing the window closes the inspector instead, and its "closed" handler then destroys the
    // window.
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

// The order matters. The inspector and its handlers go first, then the cursor watch and the view's
// handlers. view_ is set to null so that deferred work and flushes do nothing. The frames are
// dropped and the main frame detached before OnBeforeClose. The engine forgets the id last, so
// resource handlers that look it up afterwards find nothing.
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

}  // namespace cef_webkit
