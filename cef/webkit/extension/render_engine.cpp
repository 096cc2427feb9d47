// The render side's engine and the web process extension's entry.
#include <dlfcn.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "cef/internal/cef_extension_script.h"
#include "cef/webkit/delegate_entry.h"
#include "cef/webkit/user_message_codec.h"
#include "render_internal.h"
#include "stack_text.h"

namespace cef_webkit_render {

// Only records the application and its render process handler and returns 0; nothing runs here.
// Start reads handler_ only after LoadDelegate has run.
int RenderEngine::ExecuteProcess(const CefMainArgs&, CefRefPtr<CefApp> application) {
  app_ = application;
  if (app_) handler_ = app_->GetRenderProcessHandler();
  return 0;
}

// Only renderer-thread tasks are accepted. The task is held by a heap CefRefPtr so that it stays
// alive until the destroy notify deletes it, and runs once on the default main context.
bool RenderEngine::PostTask(CefThreadId thread, CefRefPtr<CefTask> task) {
  if (thread != TID_RENDERER || !task) return false;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<CefRefPtr<CefTask>*>(data))->Execute();
        return G_SOURCE_REMOVE;
      },
      new CefRefPtr<CefTask>(task), [](gpointer data) { delete static_cast<CefRefPtr<CefTask>*>(data); });
  return true;
}

bool RenderEngine::CurrentlyOn(CefThreadId thread) {
  // renderThread_ is set in Start; before that no thread matches.
  return thread == TID_RENDERER && std::this_thread::get_id() == renderThread_;
}

CefRefPtr<CefBrowser> RenderEngine::CreateBrowserSync(const CefWindowInfo&, CefRefPtr<CefClient>, const CefString&,
                                        const CefBrowserSettings&) {
  // No browser is ever created on the render side; callers always get null.
  return nullptr;
}

bool RenderEngine::RegisterExtension(const CefString&, const CefString& javascript_code,
                       CefRefPtr<CefV8Handler> handler) {
  // Extensions are accepted only on the render thread. They are stored and installed by
  // ContextCreated into each context created later; contexts that already exist do not get them.
  if (!CurrentlyOn(TID_RENDERER)) return false;
  extensions_.push_back({javascript_code.ToString(), cef_internal::ParseNativeDeclarations(javascript_code),
                         handler});
  return true;
}

CefRefPtr<CefV8Context> RenderEngine::GetCurrentContext() {
  // The innermost entered context wins. Otherwise the engine's current JSC context is matched
  // against each frame's context, and null means it belongs to none.
  if (!entered_.empty()) return entered_.back().get();
  JSCContext* current = jsc_context_get_current();
  if (!current) return nullptr;
  for (auto& [id, state] : frames_) {
    if (state.context && state.context->jsc() == current) return state.context.get();
  }
  return nullptr;
}

CefRefPtr<CefV8Value> RenderEngine::CreateBool(bool value) {
  CefRefPtr<RenderValue> v = new RenderValue(RenderValue::Kind::kBool);
  v->bool_ = value;
  // Returned through get() so that the caller's pointer takes its own reference before v releases
  // this one.
  return v.get();
}

CefRefPtr<CefV8Value> RenderEngine::CreateString(const CefString& value) {
  CefRefPtr<RenderValue> v = new RenderValue(RenderValue::Kind::kString);
  v->string_ = value.ToString();
  return v.get();
}

CefRefPtr<CefV8Value> RenderEngine::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  CefRefPtr<RenderValue> v = new RenderValue(RenderValue::Kind::kFunction);
  v->functionName_ = name.ToString();
  v->handler_ = handler;
  return v.get();
}

void RenderEngine::Start(WebKitWebExtension* extension, GVariant* data) {
  renderThread_ = std::this_thread::get_id();
  const char* delegate = nullptr;
  // The user data is either "(sas)" (delegate module path plus the virtual hosts served over
  // https) or "(s)" (path only). Any other shape loads no delegate. The "&s" strings are borrowed
  // from data and are only valid while it lives.
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(sas)"))) {
    GVariantIter* hosts = nullptr;
    g_variant_get(data, "(&sas)", &delegate, &hosts);
    const char* host = nullptr;
    while (g_variant_iter_next(hosts, "&s", &host)) virtualHosts_.insert(host);
    g_variant_iter_free(hosts);
  } else if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(s)"))) {
    g_variant_get(data, "(&s)", &delegate);
  }
  // The delegate is loaded before OnWebKitInitialized, so that call reaches the handler the
  // delegate's start left in place.
  if (delegate && *delegate) LoadDelegate(delegate);
  if (handler_) handler_->OnWebKitInitialized();
  // A separate, named script world for this engine's own script; it gets its own JSC context per
  // frame, apart from the page's default world.
  isolated_ = webkit_script_world_new_with_name("cef-render-private");
  // A new global object in the default world means a new document context, handled by
  // ContextCreated; pages are registered by PageCreated.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(+[](WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
                     Render().ContextCreated(page, frame);
                   }),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                     Render().PageCreated(page);
                   }),
                   nullptr);
}

bool RenderEngine::Enter(RenderContext* context) {
  if (!context->IsValid()) return false;
  // Contexts form a stack; Exit pops only the top one.
  entered_.push_back(context);
  return true;
}

bool RenderEngine::Exit(RenderContext* context) {
  // An Exit that does not match the top of the stack is refused and changes nothing.
  if (entered_.empty() || entered_.back().get() != context) return false;
  entered_.pop_back();
  return true;
}

FrameState* RenderEngine::Frame(std::int64_t id) {
  auto it = frames_.find(id);
  // The pointer stays valid until that entry is erased from frames_ (ContextReleased erases
  // entries).
  return it == frames_.end() ? nullptr : &it->second;
}

void RenderEngine::LoadDelegate(const std::string& path) {
  // RTLD_LOCAL keeps the module's symbols out of the global namespace. On any load failure a
  // warning is logged and app_ and handler_ stay as they were.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    g_warning("delegate module %s cannot be loaded: %s", path.c_str(), dlerror());
    return;
  }
  auto entry = reinterpret_cast<CefWebKitDelegateMainFunction>(dlsym(module, CEF_WEBKIT_DELEGATE_ENTRY));
  if (!entry) {
    g_warning("delegate module %s has no entry %s", path.c_str(), CEF_WEBKIT_DELEGATE_ENTRY);
    return;
  }
  std::string arg0 = path;
  std::string arg1 = "--type=renderer";
  // argv is NUL-terminated with argc 2, a program path and the renderer type switch.
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const int code = entry(2, argv);
  if (code != 0) {
    // The delegate refused to run: the process carries no application.
    g_warning("delegate module %s ended its start with %d", path.c_str(), code);
    app_ = nullptr;
    handler_ = nullptr;
  }
  // The module stays loaded for the life of the process.
}

// A page is found only if its RenderBrowser identifier equals WebKit's page id, since PageCreated
// keys browsers_ by that identifier.
CefRefPtr<RenderBrowser> RenderEngine::BrowserFor(WebKitWebPage* page) {
  const int id = static_cast<int>(webkit_web_page_get_id(page));
  auto it = browsers_.find(id);
  if (it != browsers_.end()) return it->second;
  return nullptr;
}

void RenderEngine::PageCreated(WebKitWebPage* page) {
  CefRefPtr<RenderBrowser> browser = new RenderBrowser(page);
  browsers_[browser->GetIdentifier()] = browser;
  // Returning TRUE tells WebKit the message was handled. send-request returns FALSE, so the
  // request always proceeds after SendRequest has edited its headers.
  g_signal_connect(page, "user-message-received",
                   G_CALLBACK(+[](WebKitWebPage* p, WebKitUserMessage* message, gpointer) -> gboolean {
                     return Render().MessageReceived(p, message) ? TRUE : FALSE;
                   }),
                   nullptr);
  g_signal_connect(page, "send-request",
                   G_CALLBACK(+[](WebKitWebPage* p, WebKitURIRequest* request, WebKitURIResponse*, gpointer) -> gboolean {
                     Render().SendRequest(p, request);
                     return FALSE;
                   }),
                   nullptr);
  // When the page object is finalized, PageGone runs with the identifier captured here.
  g_object_weak_ref(
      G_OBJECT(page), [](gpointer id, GObject*) { Render().PageGone(GPOINTER_TO_INT(id)); },
      GINT_TO_POINTER(browser->GetIdentifier()));
  if (handler_) handler_->OnBrowserCreated(browser.get());
}

// Frame ids are collected first because ContextReleased can erase from frames_, which would break
// the loop. Contexts are released before Detach and before OnBrowserDestroyed.
void RenderEngine::PageGone(int id) {
  auto it = browsers_.find(id);
  if (it == browsers_.end()) return;
  CefRefPtr<RenderBrowser> browser = it->second;
  browsers_.erase(it);
  std::vector<std::int64_t> gone;
  for (auto& [frameId, state] : frames_) {
    if (state.cefFrame && state.cefFrame->GetBrowser()->GetIdentifier() == id) gone.push_back(frameId);
  }
  for (std::int64_t frameId : gone) ContextReleased(frameId, 0);
  browser->Detach();
  if (handler_) handler_->OnBrowserDestroyed(browser.get());
}

bool RenderEngine::MessageReceived(WebKitWebPage* page, WebKitUserMessage* um) {
  CefRefPtr<RenderBrowser> browser = BrowserFor(page);
  if (!browser) return false;
  bool handled = false;
  // One WebKit user message can carry several process messages. Frame commands are handled here,
  // all others go to the handler. The result is true only if decoding succeeded and at least one
  // message was handled.
  const bool read = cef_webkit::ForEachMessage(
      webkit_user_message_get_name(um), webkit_user_message_get_parameters(um),
      [&](CefRefPtr<CefProcessMessage> message) {
        const std::string name = message->GetName().ToString();
        if (name == kFrameExecute || name == kFrameLoad) {
          FrameCommand(name, message->GetArgumentList());
          handled = true;
        } else if (handler_ && handler_->OnProcessMessageReceived(browser.get(), PID_BROWSER, message)) {
          handled = true;
        }
      });
  return read && handled;
}

void RenderEngine::FrameCommand(const std::string& name, CefRefPtr<CefListValue> args) {
  // Argument 0 is the frame id as decimal text. An unknown id, or a frame whose WebKit or CEF
  // object is gone, ignores the command.
  FrameState* state = Frame(std::strtoll(args->GetString(0).ToString().c_str(), nullptr, 10));
  if (!state || !state->frame || !state->cefFrame) return;
  if (name == kFrameExecute) {
    // Execute takes code, script URL and start line from arguments 1 to 3.
    state->cefFrame->ExecuteJavaScript(args->GetString(1), args->GetString(2), args->GetInt(3));
    return;
  }
  // Navigation runs in the private world as an assignment to location.href with the URL from
  // argument 1; any exception it raises is cleared.
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(state->frame, isolated_);
  if (!ctx) return;
  JSCValue* go = jsc_context_evaluate(ctx, "(function(url) { location.href = url; })", -1);
  if (go && jsc_value_is_function(go)) {
    JSCValue* r = jsc_value_function_call(go, G_TYPE_STRING, args->GetString(1).ToString().c_str(), G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  if (go) g_object_unref(go);
  jsc_context_clear_exception(ctx);
  g_object_unref(ctx);
}

void RenderEngine::SendRequest(WebKitWebPage* page, WebKitURIRequest* request) {
  // Only this side names the requesting iframe: a header that page script set is dropped.
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (headers) soup_message_headers_remove(headers, kFrameHeader);
  // Only documents are looked for: their requests accept HTML first (sub-resources and fetch do not).
  const char* accept = headers ? soup_message_headers_get_one(headers, "Accept") : nullptr;
  // Requests whose Accept header does not begin with text/html, such as sub-resources and fetch,
  // stop here.
  if (!accept || std::strncmp(accept, "text/html", 9) != 0) return;
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return;
  std::string url = uri;
  // The fragment is dropped so that the URL compares equal to an iframe src that __cefFindFrame
  // also cuts at '#'.
  if (const auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  const int pageId = static_cast<int>(webkit_web_page_get_id(page));
  // Each live frame of this page asks its private world whether one of its iframe elements has
  // this URL. The first that answers with a string names the requested child, and the search ends
  // there.
  for (auto& [id, state] : frames_) {
    if (!state.frame || !state.cefFrame || state.cefFrame->GetBrowser()->GetIdentifier() != pageId) continue;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(state.frame, isolated_);
    if (!ctx) continue;
    std::string name;
    bool found = false;
    JSCValue* find = jsc_context_get_value(ctx, "__cefFindFrame");
    if (find && jsc_value_is_function(find)) {
      JSCValue* r = jsc_value_function_call(find, G_TYPE_STRING, url.c_str(), G_TYPE_NONE);
      if (r && jsc_value_is_string(r)) {
        char* text = jsc_value_to_string(r);
        name = text ? text : "";
        g_free(text);
        found = true;
      }
      if (r) g_object_unref(r);
    }
    if (find) g_object_unref(find);
    jsc_context_clear_exception(ctx);
    g_object_unref(ctx);
    if (!found) continue;
    // A main frame reports parent id "0"; any other frame reports its own id.
    const std::string parentId = state.cefFrame->IsMain() ? "0" : std::to_string(id);
    if (Proxied(url)) {
      char* escaped = g_uri_escape_string(name.c_str(), nullptr, FALSE);
      // Header value "<parentId> <escaped name>", set only for requests that go through the proxy.
      const std::string value = parentId + " " + escaped;
      g_free(escaped);
      if (headers) soup_message_headers_replace(headers, kFrameHeader, value.c_str());
    }
    Report(state.cefFrame->GetBrowser(), "request", "", parentId, name, url);
    return;
  }
}

bool RenderEngine::Proxied(const std::string& url) const {
  if (url.rfind("http://", 0) == 0) return true;
  if (url.rfind("https://", 0) != 0) return false;
  const std::size_t hostStart = 8;
  const std::size_t hostEnd = url.find_first_of(":/?", hostStart);
  return virtualHosts_.count(url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos
                                                                                : hostEnd - hostStart)) != 0;
}

void RenderEngine::ContextCreated(WebKitWebPage* page, WebKitFrame* frame) {
  CefRefPtr<RenderBrowser> browser = BrowserFor(page);
  // A context can appear before page-created has been seen; the browser is then created here.
  if (!browser) {
    PageCreated(page);
    browser = BrowserFor(page);
  }
  const auto frameId = static_cast<std::int64_t>(webkit_frame_get_id(frame));
  // A new global object for a frame that still has one: its old document is gone.
  ContextReleased(frameId, 0);
  FrameState& state = frames_[frameId];
  if (state.frame != frame) {
    state.frame = frame;
    // The weak reference is added once per frame object, not once per document.
    g_object_weak_ref(
        G_OBJECT(frame),
        [](gpointer id, GObject* gone) {
          const auto goneId = static_cast<std::int64_t>(GPOINTER_TO_SIZE(id));
          FrameState* s = Render().Frame(goneId);
          // The entry may already belong to a new frame object with the same id; such a stale
          // notification is ignored.
          if (!s || s->frame != reinterpret_cast<WebKitFrame*>(gone)) return;
          s->frame = nullptr;
          if (s->cefFrame && !s->cefFrame->IsMain()) {
            Report(s->cefFrame->GetBrowser(), "gone", std::to_string(goneId), "", "", "");
          }
          Render().ContextReleased(goneId, 0);
        },
        GSIZE_TO_POINTER(static_cast<gsize>(frameId)));
  }
  // Each document gets a new serial. The callbacks capture it, so a late callback from a replaced
  // document no longer matches and is ignored.
  const unsigned serial = ++serial_;
  std::string parentId = InstallPrivateWorld(frame, frameId, serial, &state.name);
  // When the private script could not read the parent's id (it reported "0" for a subframe), the
  // parent is searched by window instead.
  if (!webkit_frame_is_main_frame(frame) && parentId == "0") {
    if (const std::int64_t byWindow = ParentByWindow(page, frame)) parentId = std::to_string(byWindow);
  }
  state.cefFrame = new RenderFrame(browser, frame, std::strtoll(parentId.c_str(), nullptr, 10));
  if (state.cefFrame->IsMain()) browser->SetMainFrame(frameId);
  JSCContext* jsc = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  CefRefPtr<RenderContext> context = new RenderContext(browser, state.cefFrame, jsc, serial);
  state.context = context;
  if (!state.cefFrame->IsMain()) {
    Report(browser.get(), "start", std::to_string(frameId), parentId, state.name, state.cefFrame->GetURL());
  }
  // Extensions are installed before OnContextCreated, so the handler already sees their functions.
  for (const Extension& extension : extensions_) InstallExtension(context.get(), frameId, extension);
  if (handler_) handler_->OnContextCreated(browser.get(), state.cefFrame.get(), context.get());
}

// Serial 0 releases whatever context the frame holds; any other serial releases only that exact
// document.
void RenderEngine::ContextReleased(std::int64_t frameId, unsigned serial) {
  FrameState* state = Frame(frameId);
  if (!state) return;
  if (!state->context) {
    // An entry is erased only once both its context and its frame object are gone, so a live frame
    // keeps its entry for its next document.
    if (!state->frame) frames_.erase(frameId);
    return;
  }
  if (serial != 0 && state->context->serial() != serial) return;
  CefRefPtr<RenderContext> context = state->context;
  state->context = nullptr;
  if (handler_ && context->IsValid()) {
    handler_->OnContextReleased(context->GetBrowser(), context->GetFrame(), context.get());
  }
  // All stack entries of this context are removed before it is invalidated.
  for (auto it = entered_.begin(); it != entered_.end();) {
    it = it->get() == context.get() ? entered_.erase(it) : it + 1;
  }
  context->Invalidate();
  if (!state->frame) frames_.erase(frameId);
}

JSCValue* RenderEngine::CallNative(std::int64_t frameId, unsigned serial, const std::string& name, CefV8Handler* handler,
                     GPtrArray* args) {
  FrameState* state = Frame(frameId);
  JSCContext* current = jsc_context_get_current();
  // A stale binding (frame gone or a newer document) returns undefined in the current context, or
  // null when there is none.
  if (!state || !state->context || state->context->serial() != serial) {
    return current ? jsc_value_new_undefined(current) : nullptr;
  }
  CefRefPtr<RenderContext> context = state->context;
  JSCContext* ctx = context->jsc();
  CefV8ValueList arguments;
  for (guint i = 0; args && i < args->len; ++i) {
    arguments.push_back(new RenderValue(JSC_VALUE(g_ptr_array_index(args, i))));
  }
  CefRefPtr<CefV8Value> retval;
  CefString exception;
  // The context is pushed for the handler call so that GetCurrentContext returns it meanwhile.
  entered_.push_back(context);
  const bool handled = handler->Execute(name, nullptr, arguments, retval, exception);
  Exit(context.get());
  // A non-empty exception text is thrown into JavaScript and takes precedence over any return
  // value.
  if (!exception.empty()) {
    jsc_context_throw(ctx, exception.ToString().c_str());
    return jsc_value_new_undefined(ctx);
  }
  if (!handled || !retval) return jsc_value_new_undefined(ctx);
  return static_cast<RenderValue*>(retval.get())->ToJsc(ctx);
}

JSCValue* RenderEngine::MakeFunction(JSCContext* ctx, const std::string& name, CefRefPtr<CefV8Handler> handler,
                       std::int64_t frameId, unsigned serial) {
  struct Binding {
    std::string name;
    CefRefPtr<CefV8Handler> handler;
    std::int64_t frameId;
    unsigned serial;
  };
  // The Binding is owned by the JSC function and freed by its destroy notify; it holds a reference
  // to the handler for as long as the function lives.
  return jsc_value_new_function_variadic(
      ctx, name.c_str(),
      G_CALLBACK(+[](GPtrArray* args, gpointer data) -> JSCValue* {
        auto* b = static_cast<Binding*>(data);
        return Render().CallNative(b->frameId, b->serial, b->name, b->handler.get(), args);
      }),
      new Binding{name, handler, frameId, serial}, [](gpointer data) { delete static_cast<Binding*>(data); },
      JSC_TYPE_VALUE);
}

// Returns 0 when no frame holds this context, and in that case leaves *serial untouched.
std::int64_t RenderEngine::FrameOfContext(JSCContext* ctx, unsigned* serial) {
  for (auto& [id, state] : frames_) {
    if (state.context && state.context->jsc() == ctx) {
      *serial = state.context->serial();
      return id;
    }
  }
  return 0;
}

std::string RenderEngine::InstallPrivateWorld(WebKitFrame* frame, std::int64_t frameId, unsigned serial, std::string* name) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, isolated_);
  if (!ctx) return "0";
  struct Watch {
    std::int64_t frameId;
    unsigned serial;
  };
  // Each callback owns its own Watch, freed by the destroy notify.
  auto make = [&](const char* fnName, GCallback cb) {
    return jsc_value_new_function_variadic(ctx, fnName, cb, new Watch{frameId, serial},
                                           [](gpointer data) { delete static_cast<Watch*>(data); },
                                           G_TYPE_NONE);
  };
  JSCValue* released = make("released", G_CALLBACK(+[](GPtrArray*, gpointer data) {
                              auto* w = static_cast<Watch*>(data);
                              Render().ContextReleased(w->frameId, w->serial);
                            }));
  JSCValue* loaded = make("loaded", G_CALLBACK(+[](GPtrArray*, gpointer data) {
                            auto* w = static_cast<Watch*>(data);
                            Render().FrameLoaded(w->frameId, w->serial);
                          }));
  JSCValue* uncaught = make("uncaught", G_CALLBACK(+[](GPtrArray* args, gpointer data) {
                              auto* w = static_cast<Watch*>(data);
                              Render().Uncaught(w->frameId, w->serial, args);
                            }));
  const bool main = webkit_frame_is_main_frame(frame);
  const std::string id = main ? "0" : std::to_string(frameId);
  static const char kInstall[] =
      "(function(id, main, released, loaded, uncaught) {\n"
      "  var generated = function(n) { return '<!--framePath //<!--frame' + n + '-->-->'; };\n"
      "  globalThis.__cefFrameId = id;\n"
      "  addEventListener('pagehide', function() { released(); });\n"
      "  if (!main) addEventListener('load', function() { loaded(); });\n"
      "  addEventListener('error', function(e) {\n"
      "    if (!(e instanceof ErrorEvent)) return;\n"
      "    var stack = '';\n"
      "    try { if (e.error && typeof e.error.stack === 'string') stack = e.error.stack; } catch (x) {}\n"
      "    uncaught(String(e.message), String(e.filename || ''), e.lineno || 0, e.colno || 0, stack);\n"
      "  });\n"
      "  globalThis.__cefFindFrame = function(url) {\n"
      "    var els = document.querySelectorAll('iframe,frame');\n"
      "    for (var i = 0; i < els.length; i++) {\n"
      "      if (String(els[i].src || '').split('#')[0] === url) return els[i].getAttribute('name') || generated(i);\n"
      "    }\n"
      "    return null;\n"
      "  };\n"
      "  var parentId = '0', name = null;\n"
      "  if (!main) {\n"
      "    try { if (typeof parent.__cefFrameId === 'string') parentId = parent.__cefFrameId; } catch (x) {}\n"
      "    try {\n"
      "      var el = frameElement;\n"
      "      if (el) name = el.getAttribute('name') ||\n"
      "          generated(Array.prototype.indexOf.call(el.ownerDocument.querySelectorAll('iframe,frame'), el));\n"
      "    } catch (x) {}\n"
      "    if (name === null) name = window.name || generated(id);\n"
      "  }\n"
      "  return parentId + '\\n' + (name || '');\n"
      "})";
  // Any failure leaves "0", meaning no parent found.
  std::string result = "0";
  JSCValue* install = jsc_context_evaluate(ctx, kInstall, -1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* r = jsc_value_function_call(install, G_TYPE_STRING, id.c_str(), G_TYPE_BOOLEAN, main, JSC_TYPE_VALUE,
                                          released, JSC_TYPE_VALUE, loaded, JSC_TYPE_VALUE, uncaught, G_TYPE_NONE);
    if (r && jsc_value_is_string(r)) {
      char* text = jsc_value_to_string(r);
      const std::string info = text ? text : "";
      g_free(text);
      const std::size_t nl = info.find('\n');
      result = info.substr(0, nl);
      // The script returns "parentId\nname". The name is taken only for subframes; one without a
      // name attribute gets a generated path from its element index, or from its own id.
      if (nl != std::string::npos && !main) *name = info.substr(nl + 1);
    }
    if (r) g_object_unref(r);
  }
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    g_warning("private world script failed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(ctx);
  }
  if (install) g_object_unref(install);
  // Only this code's references are dropped here; the listeners the script installed still hold
  // the callbacks.
  g_object_unref(released);
  g_object_unref(loaded);
  g_object_unref(uncaught);
  g_object_unref(ctx);
  return result;
}

// Runs in this frame's private world and tests each other live frame of the same page by passing
// in that frame's window and asking whether it is the parent. A match with the main frame gives 0,
// the same value as no match, since the main frame's parent id is "0".
std::int64_t RenderEngine::ParentByWindow(WebKitWebPage* page, WebKitFrame* frame) {
  const int pageId = static_cast<int>(webkit_web_page_get_id(page));
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, isolated_);
  if (!ctx) return 0;
  JSCValue* isParent = jsc_context_evaluate(
      ctx, "(function(w) { try { return parent !== window && parent === w; } catch (e) { return false; } })", -1);
  std::int64_t found = 0;
  for (auto& [id, state] : frames_) {
    if (!isParent || !jsc_value_is_function(isParent)) break;
    if (!state.frame || state.frame == frame || !state.cefFrame ||
        state.cefFrame->GetBrowser()->GetIdentifier() != pageId) {
      continue;
    }
    JSCContext* candidate = webkit_frame_get_js_context_for_script_world(state.frame, isolated_);
    if (!candidate) continue;
    JSCValue* window = jsc_context_evaluate(candidate, "window", -1);
    JSCValue* r = window ? jsc_value_function_call(isParent, JSC_TYPE_VALUE, window, G_TYPE_NONE) : nullptr;
    const bool match = r && jsc_value_is_boolean(r) && jsc_value_to_boolean(r);
    if (r) g_object_unref(r);
    if (window) g_object_unref(window);
    g_object_unref(candidate);
    if (match) {
      found = state.cefFrame->IsMain() ? 0 : id;
      break;
    }
  }
  if (isParent) g_object_unref(isParent);
  jsc_context_clear_exception(ctx);
  g_object_unref(ctx);
  return found;
}

void RenderEngine::FrameLoaded(std::int64_t frameId, unsigned serial) {
  FrameState* state = Frame(frameId);
  // "end" is reported only for the frame's current document.
  if (!state || !state->context || state->context->serial() != serial || !state->cefFrame) return;
  Report(state->cefFrame->GetBrowser(), "end", std::to_string(frameId), "", state->name,
         state->cefFrame->GetURL());
}

void RenderEngine::Uncaught(std::int64_t frameId, unsigned serial, GPtrArray* args) {
  FrameState* state = Frame(frameId);
  // At least five arguments are required: message, file, line, column and stack.
  if (!handler_ || !state || !state->context || state->context->serial() != serial || !args || args->len < 5) {
    return;
  }
  auto text = [&](guint i) {
    char* s = jsc_value_to_string(JSC_VALUE(g_ptr_array_index(args, i)));
    std::string out = s ? s : "";
    g_free(s);
    return out;
  };
  std::string message = text(0);
  // The engine's message as CEF words it: "Uncaught Error: boom".
  if (message.rfind("Uncaught ", 0) != 0) message = "Uncaught " + message;
  const std::string script = text(1);
  const int line = jsc_value_to_int32(JSC_VALUE(g_ptr_array_index(args, 2)));
  const int column = jsc_value_to_int32(JSC_VALUE(g_ptr_array_index(args, 3)));
  std::vector<StackFrameInfo> stack = ParseStack(text(4));
  // An unparsable or empty stack falls back to a single frame built from the file, line and
  // column.
  if (stack.empty()) stack.push_back({script, "", line, column});
  CefRefPtr<RenderContext> context = state->context;
  CefRefPtr<CefV8Exception> exception = new ScriptException(message, script, line);
  entered_.push_back(context);
  handler_->OnUncaughtException(context->GetBrowser(), context->GetFrame(), context.get(), exception,
                                new ScriptStackTrace(std::move(stack)));
  Exit(context.get());
}

void RenderEngine::InstallExtension(RenderContext* context, std::int64_t frameId, const Extension& extension) {
  JSCContext* ctx = context->jsc();
  JSCValue* natives = jsc_value_new_object(ctx, nullptr, nullptr);
  for (const std::string& name : extension.natives) {
    JSCValue* fn = MakeFunction(ctx, name, extension.handler, frameId, context->serial());
    jsc_value_object_set_property(natives, name.c_str(), fn);
    g_object_unref(fn);
  }
  // Only declarations of the form "native function name();" whose name was parsed as a native are
  // rewritten; everything else is copied unchanged. Example: "native function foo();" becomes
  // "function foo() { return __cefNatives.foo.apply(this, arguments); }".
  static const std::regex kDeclaration(R"(\bnative\s+function\s+([A-Za-z_$][\w$]*)\s*\(\s*\)\s*;)");
  const std::set<std::string> declared(extension.natives.begin(), extension.natives.end());
  std::string body;
  auto last = extension.script.cbegin();
  for (std::sregex_iterator it(extension.script.begin(), extension.script.end(), kDeclaration), end; it != end;
       ++it) {
    const std::string name = (*it)[1].str();
    if (!declared.count(name)) continue;
    body.append(last, (*it)[0].first);
    body += "function " + name + "() { return __cefNatives." + name + ".apply(this, arguments); }";
    last = (*it)[0].second;
  }
  body.append(last, extension.script.cend());
  // The natives object is parked on a global named by serial, then read into a block-scoped
  // constant and deleted before the body runs, so the global does not outlast the evaluation.
  const std::string holder = "__cefNativesFor" + std::to_string(context->serial());
  jsc_context_set_value(ctx, holder.c_str(), natives);
  g_object_unref(natives);
  const std::string code = "{ const __cefNatives = globalThis." + holder + "; delete globalThis." + holder +
                           ";\n" + body + "\n}";
  JSCValue* result = jsc_context_evaluate_with_source_uri(ctx, code.c_str(), -1, "cef-extension", 1);
  if (result) g_object_unref(result);
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    g_warning("extension script failed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(ctx);
  }
}

std::shared_ptr<RenderEngine>& TheEngine() {
  // The shared pointer is allocated once and never freed, so the engine stays alive through static
  // destruction; CreateDefaultEngine hands out the same instance.
  static auto* engine = new std::shared_ptr<RenderEngine>(std::make_shared<RenderEngine>());
  return *engine;
}

RenderEngine& Render() { return *TheEngine(); }

}  // namespace cef_webkit_render

namespace cef_internal {
std::shared_ptr<Engine> CreateDefaultEngine() { return cef_webkit_render::TheEngine(); }
}  // namespace cef_internal

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                GVariant* user_data) {
  // The engine is installed before Start, so code that runs during Start can reach it.
  cef_internal::InstallEngine(cef_webkit_render::TheEngine());
  cef_webkit_render::Render().Start(extension, user_data);
}

