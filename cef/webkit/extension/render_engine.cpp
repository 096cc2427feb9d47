// The render side of the WebKitGTK engine: the web process extension. Its start plays the render process's
// start (it loads the delegate module, whose CefExecuteProcess attaches the application), and it maps the
// render-process handler onto the web process: pages are browsers, window-object-cleared in the default world
// creates a frame's script context, natives declared by extension scripts are JavaScriptCore functions, and
// user messages of the page carry process messages. Everything runs on the web process's main thread.
#include <dlfcn.h>
#include <libsoup/soup.h>
#include <webkit2/webkit-web-extension.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cef/internal/cef_engine.h"
#include "cef/internal/cef_extension_script.h"
#include "cef/webkit/delegate_entry.h"
#include "cef/webkit/user_message_codec.h"

namespace cef_webkit_render {
namespace {

class RenderEngine;
class RenderBrowser;
class RenderFrame;
class RenderContext;

RenderEngine& Render();

// ---- values ------------------------------------------------------------------------------------------------

class RenderException final : public CefV8Exception {
 public:
  RenderException(std::string message, std::string source, int line)
      : message_(std::move(message)), source_(std::move(source)), line_(line) {}
  CefString GetMessage() override { return message_; }
  CefString GetSourceLine() override { return CefString(); }
  CefString GetScriptResourceName() override { return source_; }
  int GetLineNumber() override { return line_; }

 private:
  std::string message_;
  std::string source_;
  int line_;
  IMPLEMENT_REFCOUNTING(RenderException);
};

struct StackEntry {
  std::string script;
  std::string function;
  int line = 0;
  int column = 0;
};

class RenderStackFrame final : public CefV8StackFrame {
 public:
  explicit RenderStackFrame(StackEntry entry) : entry_(std::move(entry)) {}
  bool IsValid() override { return true; }
  CefString GetScriptName() override { return entry_.script; }
  CefString GetFunctionName() override { return entry_.function; }
  int GetLineNumber() override { return entry_.line; }
  int GetColumn() override { return entry_.column; }

 private:
  StackEntry entry_;
  IMPLEMENT_REFCOUNTING(RenderStackFrame);
};

class RenderStackTrace final : public CefV8StackTrace {
 public:
  explicit RenderStackTrace(std::vector<StackEntry> entries) : entries_(std::move(entries)) {}
  bool IsValid() override { return true; }
  int GetFrameCount() override { return static_cast<int>(entries_.size()); }
  CefRefPtr<CefV8StackFrame> GetFrame(int index) override {
    if (index < 0 || index >= GetFrameCount()) return nullptr;
    return new RenderStackFrame(entries_[static_cast<std::size_t>(index)]);
  }

 private:
  std::vector<StackEntry> entries_;
  IMPLEMENT_REFCOUNTING(RenderStackTrace);
};

// JavaScriptCore's stack text ("name@url:line:column" a line, innermost first) as stack frames. Top-level code
// has no function name, as in CEF.
std::vector<StackEntry> ParseStack(const std::string& stack) {
  std::vector<StackEntry> out;
  std::size_t start = 0;
  while (start < stack.size()) {
    std::size_t end = stack.find('\n', start);
    if (end == std::string::npos) end = stack.size();
    const std::string line = stack.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    StackEntry entry;
    std::string location = line;
    const std::size_t at = line.find('@');
    if (at != std::string::npos) {
      entry.function = line.substr(0, at);
      location = line.substr(at + 1);
    }
    if (entry.function == "global code" || entry.function == "module code" || entry.function == "eval code") {
      entry.function.clear();
    }
    // url:line:column; native frames have no location.
    const std::size_t c2 = location.rfind(':');
    const std::size_t c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : location.rfind(':', c2 - 1);
    if (c1 != std::string::npos && location.find_first_not_of("0123456789", c1 + 1) == c2 &&
        c2 + 1 < location.size() && location.find_first_not_of("0123456789", c2 + 1) == std::string::npos) {
      entry.script = location.substr(0, c1);
      entry.line = std::atoi(location.c_str() + c1 + 1);
      entry.column = std::atoi(location.c_str() + c2 + 1);
    } else if (location != "[native code]") {
      entry.script = location;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// A script value: a JSCValue of some context, or a value made by Create* before it reaches a context.
class RenderValue final : public CefV8Value {
 public:
  enum class Kind { kJsc, kUndefined, kNull, kBool, kNumber, kString, kFunction };

  explicit RenderValue(JSCValue* value) : kind_(Kind::kJsc), value_(JSC_VALUE(g_object_ref(value))) {}
  explicit RenderValue(Kind kind) : kind_(kind) {}
  ~RenderValue() override {
    if (value_) g_object_unref(value_);
  }

  static CefRefPtr<RenderValue> Number(double d) {
    CefRefPtr<RenderValue> v = new RenderValue(Kind::kNumber);
    v->number_ = d;
    return v;
  }

  // A JSCValue for `context` (new reference).
  JSCValue* ToJsc(JSCContext* context);

  bool IsValid() override { return true; }
  bool IsUndefined() override { return kind_ == Kind::kUndefined || (value_ && jsc_value_is_undefined(value_)); }
  bool IsNull() override { return kind_ == Kind::kNull || (value_ && jsc_value_is_null(value_)); }
  bool IsBool() override { return kind_ == Kind::kBool || (value_ && jsc_value_is_boolean(value_)); }
  bool IsDouble() override { return kind_ == Kind::kNumber || (value_ && jsc_value_is_number(value_)); }
  bool IsInt() override {
    if (!IsDouble()) return false;
    const double d = GetDoubleValue();
    return std::isfinite(d) && std::trunc(d) == d && d >= std::numeric_limits<std::int32_t>::min() &&
           d <= std::numeric_limits<std::int32_t>::max();
  }
  bool IsUInt() override {
    if (!IsDouble()) return false;
    const double d = GetDoubleValue();
    return std::isfinite(d) && std::trunc(d) == d && d >= 0 && d <= std::numeric_limits<std::uint32_t>::max();
  }
  bool IsString() override { return kind_ == Kind::kString || (value_ && jsc_value_is_string(value_)); }
  bool IsFunction() override { return kind_ == Kind::kFunction || (value_ && jsc_value_is_function(value_)); }
  bool IsSame(CefRefPtr<CefV8Value> that) override {
    auto* other = static_cast<RenderValue*>(that.get());
    if (!other) return false;
    if (other == this) return true;
    // Objects are the same when script sees them as identical.
    if (!value_ || !other->value_ || !jsc_value_is_object(value_)) return false;
    JSCContext* ctx = jsc_value_get_context(value_);
    JSCValue* same = jsc_context_evaluate(ctx, "(function(a, b) { return a === b; })", -1);
    JSCValue* result = jsc_value_function_call(same, JSC_TYPE_VALUE, value_, JSC_TYPE_VALUE, other->value_,
                                               G_TYPE_NONE);
    const bool equal = result && jsc_value_to_boolean(result);
    if (result) g_object_unref(result);
    g_object_unref(same);
    return equal;
  }

  bool GetBoolValue() override {
    if (kind_ == Kind::kBool) return bool_;
    return value_ && jsc_value_is_boolean(value_) && jsc_value_to_boolean(value_);
  }
  std::int32_t GetIntValue() override {
    if (kind_ == Kind::kNumber) return ToInt32(number_);
    return value_ && jsc_value_is_number(value_) ? jsc_value_to_int32(value_) : 0;
  }
  std::uint32_t GetUIntValue() override { return static_cast<std::uint32_t>(GetIntValue()); }
  double GetDoubleValue() override {
    if (kind_ == Kind::kNumber) return number_;
    return value_ && jsc_value_is_number(value_) ? jsc_value_to_double(value_) : 0.0;
  }
  CefString GetStringValue() override {
    if (kind_ == Kind::kString) return string_;
    if (!value_ || !jsc_value_is_string(value_)) return CefString();
    char* s = jsc_value_to_string(value_);
    CefString out(s ? s : "");
    g_free(s);
    return out;
  }

  CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) override;
  bool HasException() override { return exception_ != nullptr; }
  CefRefPtr<CefV8Exception> GetException() override { return exception_; }
  bool ClearException() override {
    exception_ = nullptr;
    return true;
  }

  Kind kind_;
  JSCValue* value_ = nullptr;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::string functionName_;
  CefRefPtr<CefV8Handler> handler_;

 private:
  static std::int32_t ToInt32(double d) {
    if (!std::isfinite(d)) return 0;
    const double wrapped = std::fmod(std::trunc(d), 4294967296.0);
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::int64_t>(wrapped < 0 ? wrapped + 4294967296.0 : wrapped)));
  }

  CefRefPtr<CefV8Exception> exception_;
  IMPLEMENT_REFCOUNTING(RenderValue);
};

// ---- browsers, frames, contexts ----------------------------------------------------------------------------

class RenderBrowser final : public CefBrowser {
 public:
  explicit RenderBrowser(WebKitWebPage* page) : page_(page), id_(static_cast<int>(webkit_web_page_get_id(page))) {}
  CefRefPtr<CefBrowserHost> GetHost() override { return nullptr; }
  int GetIdentifier() override { return id_; }
  bool IsSame(CefRefPtr<CefBrowser> that) override { return that && that->GetIdentifier() == id_; }
  bool IsPopup() override { return false; }
  CefRefPtr<CefFrame> GetMainFrame() override;
  bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override {
    if (target != PID_BROWSER || !message || !page_) return false;
    GVariant* parameters = cef_webkit::ListToVariant(*message->GetArgumentList());
    webkit_web_page_send_message_to_view(page_, webkit_user_message_new(message->GetName().ToString().c_str(),
                                                                        parameters),
                                         nullptr, nullptr, nullptr);
    return true;
  }
  WebKitWebPage* page() const { return page_; }
  void Detach() { page_ = nullptr; }
  void SetMainFrame(std::int64_t id) { mainFrameId_ = id; }

 private:
  WebKitWebPage* page_;
  int id_;
  std::int64_t mainFrameId_ = 0;
  IMPLEMENT_REFCOUNTING(RenderBrowser);
};

class RenderFrame final : public CefFrame {
 public:
  RenderFrame(CefRefPtr<RenderBrowser> browser, WebKitFrame* frame)
      : browser_(std::move(browser)),
        id_(static_cast<std::int64_t>(webkit_frame_get_id(frame))),
        main_(webkit_frame_is_main_frame(frame)) {
    const char* uri = webkit_frame_get_uri(frame);
    url_ = uri ? uri : "";
  }
  bool IsValid() override;
  bool IsMain() override { return main_; }
  std::int64_t GetIdentifier() override { return id_; }
  CefString GetName() override;
  CefString GetURL() override;
  CefRefPtr<CefFrame> GetParent() override { return nullptr; }
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_.get(); }
  void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) override;
  void LoadString(const CefString&, const CefString&) override {}
  void LoadURL(const CefString&) override {}
  CefRefPtr<CefV8Context> GetV8Context() override;

 private:
  CefRefPtr<RenderBrowser> browser_;
  std::int64_t id_;
  bool main_;
  std::string url_;  // the document's address when its context was made
  IMPLEMENT_REFCOUNTING(RenderFrame);
};

class RenderContext final : public CefV8Context {
 public:
  RenderContext(CefRefPtr<RenderBrowser> browser, CefRefPtr<RenderFrame> frame, JSCContext* context,
                unsigned serial)
      : browser_(std::move(browser)), frame_(std::move(frame)), context_(context), serial_(serial) {}
  ~RenderContext() override { Invalidate(); }
  bool IsValid() override { return context_ != nullptr; }
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_.get(); }
  CefRefPtr<CefFrame> GetFrame() override { return frame_.get(); }
  bool Enter() override;
  bool Exit() override;
  bool IsSame(CefRefPtr<CefV8Context> that) override { return that.get() == this; }

  JSCContext* jsc() const { return context_; }
  unsigned serial() const { return serial_; }
  void Invalidate() {
    if (context_) g_object_unref(context_);
    context_ = nullptr;
  }

 private:
  CefRefPtr<RenderBrowser> browser_;
  CefRefPtr<RenderFrame> frame_;
  JSCContext* context_;
  unsigned serial_;
  IMPLEMENT_REFCOUNTING(RenderContext);
};

struct Extension {
  std::string script;
  std::vector<std::string> natives;
  CefRefPtr<CefV8Handler> handler;
};

struct FrameState {
  WebKitFrame* frame = nullptr;  // weak: cleared when the frame object goes
  CefRefPtr<RenderFrame> cefFrame;
  CefRefPtr<RenderContext> context;
  std::string name;  // sub-frames: the iframe's name attribute, or the engine's name ("<...") without one
};

// The browser side learns about sub-frames from reports of this name: [kind, frame id, parent id, name, url]
// (ids as decimal text, parent "0" for the main frame). Kinds: "request" (an iframe element's document is
// requested; no frame id yet), "start" (a document was committed), "end" (its load event), "gone".
constexpr const char kFrameReport[] = "cef-internal-frame";
// Browser to render: [frame id, code, script url, line] runs script in a sub-frame; [frame id, url] loads.
constexpr const char kFrameExecute[] = "cef-internal-frame-execute";
constexpr const char kFrameLoad[] = "cef-internal-frame-load";
// Requests for an iframe's document carry the requesting iframe ("<parent id> <escaped name>") to the proxy.
constexpr const char kFrameHeader[] = "X-Cef-Frame";

// ---- the engine --------------------------------------------------------------------------------------------

class RenderEngine final : public cef_internal::Engine {
 public:
  int ExecuteProcess(const CefMainArgs&, CefRefPtr<CefApp> application) override {
    app_ = application;
    if (app_) handler_ = app_->GetRenderProcessHandler();
    return 0;
  }
  bool Initialize(const CefMainArgs&, const CefSettings&, CefRefPtr<CefApp>) override { return false; }
  void RunMessageLoop() override {}
  void QuitMessageLoop() override {}
  void Shutdown() override {}
  void EnableHighDPISupport() override {}
  void SetOSModalLoop(bool) override {}

  bool PostTask(CefThreadId thread, CefRefPtr<CefTask> task) override {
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
  bool CurrentlyOn(CefThreadId thread) override {
    return thread == TID_RENDERER && std::this_thread::get_id() == renderThread_;
  }

  CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo&, CefRefPtr<CefClient>, const CefString&,
                                          const CefBrowserSettings&) override {
    return nullptr;
  }

  bool RegisterExtension(const CefString&, const CefString& javascript_code,
                         CefRefPtr<CefV8Handler> handler) override {
    if (!CurrentlyOn(TID_RENDERER)) return false;
    extensions_.push_back({javascript_code.ToString(), cef_internal::ParseNativeDeclarations(javascript_code),
                           handler});
    return true;
  }

  CefRefPtr<CefV8Context> GetCurrentContext() override {
    if (!entered_.empty()) return entered_.back().get();
    JSCContext* current = jsc_context_get_current();
    if (!current) return nullptr;
    for (auto& [id, state] : frames_) {
      if (state.context && state.context->jsc() == current) return state.context.get();
    }
    return nullptr;
  }

  CefRefPtr<CefV8Value> CreateUndefined() override { return new RenderValue(RenderValue::Kind::kUndefined); }
  CefRefPtr<CefV8Value> CreateNull() override { return new RenderValue(RenderValue::Kind::kNull); }
  CefRefPtr<CefV8Value> CreateBool(bool value) override {
    CefRefPtr<RenderValue> v = new RenderValue(RenderValue::Kind::kBool);
    v->bool_ = value;
    return v.get();
  }
  CefRefPtr<CefV8Value> CreateNumber(double value) override { return RenderValue::Number(value).get(); }
  CefRefPtr<CefV8Value> CreateString(const CefString& value) override {
    CefRefPtr<RenderValue> v = new RenderValue(RenderValue::Kind::kString);
    v->string_ = value.ToString();
    return v.get();
  }
  CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) override {
    CefRefPtr<RenderValue> v = new RenderValue(RenderValue::Kind::kFunction);
    v->functionName_ = name.ToString();
    v->handler_ = handler;
    return v.get();
  }

  // ---- the extension's life ----

  void Start(WebKitWebExtension* extension, GVariant* data) {
    renderThread_ = std::this_thread::get_id();
    const char* delegate = nullptr;
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(sas)"))) {
      GVariantIter* hosts = nullptr;
      g_variant_get(data, "(&sas)", &delegate, &hosts);
      const char* host = nullptr;
      while (g_variant_iter_next(hosts, "&s", &host)) virtualHosts_.insert(host);
      g_variant_iter_free(hosts);
    } else if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(s)"))) {
      g_variant_get(data, "(&s)", &delegate);
    }
    if (delegate && *delegate) LoadDelegate(delegate);
    if (handler_) handler_->OnWebKitInitialized();
    isolated_ = webkit_script_world_new_with_name("cef-render-private");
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

  bool Enter(RenderContext* context) {
    if (!context->IsValid()) return false;
    entered_.push_back(context);
    return true;
  }
  bool Exit(RenderContext* context) {
    if (entered_.empty() || entered_.back().get() != context) return false;
    entered_.pop_back();
    return true;
  }

  FrameState* Frame(std::int64_t id) {
    auto it = frames_.find(id);
    return it == frames_.end() ? nullptr : &it->second;
  }

 private:
  void LoadDelegate(const std::string& path) {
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

  CefRefPtr<RenderBrowser> BrowserFor(WebKitWebPage* page) {
    const int id = static_cast<int>(webkit_web_page_get_id(page));
    auto it = browsers_.find(id);
    if (it != browsers_.end()) return it->second;
    return nullptr;
  }

  void PageCreated(WebKitWebPage* page) {
    CefRefPtr<RenderBrowser> browser = new RenderBrowser(page);
    browsers_[browser->GetIdentifier()] = browser;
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
    g_object_weak_ref(
        G_OBJECT(page), [](gpointer id, GObject*) { Render().PageGone(GPOINTER_TO_INT(id)); },
        GINT_TO_POINTER(browser->GetIdentifier()));
    if (handler_) handler_->OnBrowserCreated(browser.get());
  }

  void PageGone(int id) {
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

  bool MessageReceived(WebKitWebPage* page, WebKitUserMessage* um) {
    CefRefPtr<RenderBrowser> browser = BrowserFor(page);
    if (!browser) return false;
    CefRefPtr<CefProcessMessage> message =
        cef_webkit::MessageFromParts(webkit_user_message_get_name(um), webkit_user_message_get_parameters(um));
    if (!message) return false;
    const std::string name = message->GetName().ToString();
    if (name == kFrameExecute || name == kFrameLoad) {
      FrameCommand(name, message->GetArgumentList());
      return true;
    }
    if (!handler_) return false;
    return handler_->OnProcessMessageReceived(browser.get(), PID_BROWSER, message);
  }

  // Script or a navigation for a sub-frame, asked by the browser side.
  void FrameCommand(const std::string& name, CefRefPtr<CefListValue> args) {
    FrameState* state = Frame(std::strtoll(args->GetString(0).ToString().c_str(), nullptr, 10));
    if (!state || !state->frame || !state->cefFrame) return;
    if (name == kFrameExecute) {
      state->cefFrame->ExecuteJavaScript(args->GetString(1), args->GetString(2), args->GetInt(3));
      return;
    }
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

  static void Report(CefRefPtr<CefBrowser> browser, const char* kind, const std::string& frameId,
                     const std::string& parentId, const std::string& name, const std::string& url) {
    if (!browser) return;
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(kFrameReport);
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    args->SetString(0, kind);
    args->SetString(1, frameId);
    args->SetString(2, parentId);
    args->SetString(3, name);
    args->SetString(4, url);
    browser->SendProcessMessage(PID_BROWSER, message);
  }

  // A request of the page: when it asks for the document of an iframe element of one of its frames, the
  // browser side is told which iframe it is, and a request that the proxy answers carries it along.
  void SendRequest(WebKitWebPage* page, WebKitURIRequest* request) {
    // Only this side names the requesting iframe: a header that page script set is dropped.
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    if (headers) soup_message_headers_remove(headers, kFrameHeader);
    // Only documents are looked for: their requests accept HTML first (sub-resources and fetch do not).
    const char* accept = headers ? soup_message_headers_get_one(headers, "Accept") : nullptr;
    if (!accept || std::strncmp(accept, "text/html", 9) != 0) return;
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri) return;
    std::string url = uri;
    if (const auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
    const int pageId = static_cast<int>(webkit_web_page_get_id(page));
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
      const std::string parentId = state.cefFrame->IsMain() ? "0" : std::to_string(id);
      if (Proxied(url)) {
        char* escaped = g_uri_escape_string(name.c_str(), nullptr, FALSE);
        const std::string value = parentId + " " + escaped;
        g_free(escaped);
        if (headers) soup_message_headers_replace(headers, kFrameHeader, value.c_str());
      }
      Report(state.cefFrame->GetBrowser(), "request", "", parentId, name, url);
      return;
    }
  }

  // Requests that the browser's proxy answers itself: every plain http one and https for the virtual hosts
  // (the header never travels further).
  bool Proxied(const std::string& url) const {
    if (url.rfind("http://", 0) == 0) return true;
    if (url.rfind("https://", 0) != 0) return false;
    const std::size_t hostStart = 8;
    const std::size_t hostEnd = url.find_first_of(":/?", hostStart);
    return virtualHosts_.count(url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos
                                                                                  : hostEnd - hostStart)) != 0;
  }

  void ContextCreated(WebKitWebPage* page, WebKitFrame* frame) {
    CefRefPtr<RenderBrowser> browser = BrowserFor(page);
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
      g_object_weak_ref(
          G_OBJECT(frame),
          [](gpointer id, GObject* gone) {
            const auto goneId = static_cast<std::int64_t>(GPOINTER_TO_SIZE(id));
            FrameState* s = Render().Frame(goneId);
            if (!s || s->frame != reinterpret_cast<WebKitFrame*>(gone)) return;
            s->frame = nullptr;
            if (s->cefFrame && !s->cefFrame->IsMain()) {
              Report(s->cefFrame->GetBrowser(), "gone", std::to_string(goneId), "", "", "");
            }
            Render().ContextReleased(goneId, 0);
          },
          GSIZE_TO_POINTER(static_cast<gsize>(frameId)));
    }
    state.cefFrame = new RenderFrame(browser, frame);
    if (state.cefFrame->IsMain()) browser->SetMainFrame(frameId);
    JSCContext* jsc = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
    CefRefPtr<RenderContext> context = new RenderContext(browser, state.cefFrame, jsc, ++serial_);
    state.context = context;
    const std::string parentId = InstallPrivateWorld(frame, frameId, context->serial(), &state.name);
    if (!state.cefFrame->IsMain()) {
      Report(browser.get(), "start", std::to_string(frameId), parentId, state.name, state.cefFrame->GetURL());
    }
    for (const Extension& extension : extensions_) InstallExtension(context.get(), frameId, extension);
    if (handler_) handler_->OnContextCreated(browser.get(), state.cefFrame.get(), context.get());
  }

 public:
  // serial 0: whatever context the frame has; else only the context of that serial.
  void ContextReleased(std::int64_t frameId, unsigned serial) {
    FrameState* state = Frame(frameId);
    if (!state) return;
    if (!state->context) {
      if (!state->frame) frames_.erase(frameId);
      return;
    }
    if (serial != 0 && state->context->serial() != serial) return;
    CefRefPtr<RenderContext> context = state->context;
    state->context = nullptr;
    if (handler_ && context->IsValid()) {
      handler_->OnContextReleased(context->GetBrowser(), context->GetFrame(), context.get());
    }
    for (auto it = entered_.begin(); it != entered_.end();) {
      it = it->get() == context.get() ? entered_.erase(it) : it + 1;
    }
    context->Invalidate();
    if (!state->frame) frames_.erase(frameId);
  }

  // A call of a native from script.
  JSCValue* CallNative(std::int64_t frameId, unsigned serial, const std::string& name, CefV8Handler* handler,
                       GPtrArray* args) {
    FrameState* state = Frame(frameId);
    JSCContext* current = jsc_context_get_current();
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
    entered_.push_back(context);
    const bool handled = handler->Execute(name, nullptr, arguments, retval, exception);
    Exit(context.get());
    if (!exception.empty()) {
      jsc_context_throw(ctx, exception.ToString().c_str());
      return jsc_value_new_undefined(ctx);
    }
    if (!handled || !retval) return jsc_value_new_undefined(ctx);
    return static_cast<RenderValue*>(retval.get())->ToJsc(ctx);
  }

  JSCValue* MakeFunction(JSCContext* ctx, const std::string& name, CefRefPtr<CefV8Handler> handler,
                         std::int64_t frameId, unsigned serial) {
    struct Binding {
      std::string name;
      CefRefPtr<CefV8Handler> handler;
      std::int64_t frameId;
      unsigned serial;
    };
    return jsc_value_new_function_variadic(
        ctx, name.c_str(),
        G_CALLBACK(+[](GPtrArray* args, gpointer data) -> JSCValue* {
          auto* b = static_cast<Binding*>(data);
          return Render().CallNative(b->frameId, b->serial, b->name, b->handler.get(), args);
        }),
        new Binding{name, handler, frameId, serial}, [](gpointer data) { delete static_cast<Binding*>(data); },
        JSC_TYPE_VALUE);
  }

  std::int64_t FrameOfContext(JSCContext* ctx, unsigned* serial) {
    for (auto& [id, state] : frames_) {
      if (state.context && state.context->jsc() == ctx) {
        *serial = state.context->serial();
        return id;
      }
    }
    return 0;
  }

 private:
  // The frame's private world, which page script cannot see: it reports the old document's pagehide (the
  // context is released), a sub-frame's load event, and exceptions that page script did not catch; it finds
  // iframe elements by address and tells a sub-frame's parent and name. Returns the parent's id ("0": the main
  // frame) and sets *name for a sub-frame.
  std::string InstallPrivateWorld(WebKitFrame* frame, std::int64_t frameId, unsigned serial, std::string* name) {
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, isolated_);
    if (!ctx) return "0";
    struct Watch {
      std::int64_t frameId;
      unsigned serial;
    };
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
        if (nl != std::string::npos && !main) *name = info.substr(nl + 1);
      }
      if (r) g_object_unref(r);
    }
    if (JSCException* e = jsc_context_get_exception(ctx)) {
      g_warning("private world script failed: %s", jsc_exception_get_message(e));
      jsc_context_clear_exception(ctx);
    }
    if (install) g_object_unref(install);
    g_object_unref(released);
    g_object_unref(loaded);
    g_object_unref(uncaught);
    g_object_unref(ctx);
    return result;
  }

 public:
  void FrameLoaded(std::int64_t frameId, unsigned serial) {
    FrameState* state = Frame(frameId);
    if (!state || !state->context || state->context->serial() != serial || !state->cefFrame) return;
    Report(state->cefFrame->GetBrowser(), "end", std::to_string(frameId), "", state->name,
           state->cefFrame->GetURL());
  }

  // An exception that reached the frame's window: message, script, line, column, stack text.
  void Uncaught(std::int64_t frameId, unsigned serial, GPtrArray* args) {
    FrameState* state = Frame(frameId);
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
    std::vector<StackEntry> stack = ParseStack(text(4));
    if (stack.empty()) stack.push_back({script, "", line, column});
    CefRefPtr<RenderContext> context = state->context;
    CefRefPtr<CefV8Exception> exception = new RenderException(message, script, line);
    entered_.push_back(context);
    handler_->OnUncaughtException(context->GetBrowser(), context->GetFrame(), context.get(), exception,
                                  new RenderStackTrace(std::move(stack)));
    Exit(context.get());
  }

 private:
  // Runs an extension's script in the context with each `native function NAME();` bound to a JavaScriptCore
  // function of the handler. The natives reach the script through a block-scoped constant, so only the
  // script's own code can call them.
  void InstallExtension(RenderContext* context, std::int64_t frameId, const Extension& extension) {
    JSCContext* ctx = context->jsc();
    JSCValue* natives = jsc_value_new_object(ctx, nullptr, nullptr);
    for (const std::string& name : extension.natives) {
      JSCValue* fn = MakeFunction(ctx, name, extension.handler, frameId, context->serial());
      jsc_value_object_set_property(natives, name.c_str(), fn);
      g_object_unref(fn);
    }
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

  CefRefPtr<CefApp> app_;
  CefRefPtr<CefRenderProcessHandler> handler_;
  std::thread::id renderThread_;
  WebKitScriptWorld* isolated_ = nullptr;
  std::set<std::string> virtualHosts_;
  std::vector<Extension> extensions_;
  std::map<int, CefRefPtr<RenderBrowser>> browsers_;
  std::map<std::int64_t, FrameState> frames_;
  std::vector<CefRefPtr<RenderContext>> entered_;
  unsigned serial_ = 0;
};

std::shared_ptr<RenderEngine>& TheEngine() {
  static auto* engine = new std::shared_ptr<RenderEngine>(std::make_shared<RenderEngine>());
  return *engine;
}

RenderEngine& Render() { return *TheEngine(); }

// ---- out-of-line members -----------------------------------------------------------------------------------

JSCValue* RenderValue::ToJsc(JSCContext* context) {
  switch (kind_) {
    case Kind::kJsc: {
      // Primitives are made again in the target context; objects keep their identity.
      if (jsc_value_get_context(value_) == context || jsc_value_is_object(value_)) {
        return JSC_VALUE(g_object_ref(value_));
      }
      if (jsc_value_is_boolean(value_)) return jsc_value_new_boolean(context, jsc_value_to_boolean(value_));
      if (jsc_value_is_number(value_)) return jsc_value_new_number(context, jsc_value_to_double(value_));
      if (jsc_value_is_string(value_)) {
        char* s = jsc_value_to_string(value_);
        JSCValue* v = jsc_value_new_string(context, s);
        g_free(s);
        return v;
      }
      if (jsc_value_is_null(value_)) return jsc_value_new_null(context);
      return jsc_value_new_undefined(context);
    }
    case Kind::kUndefined: return jsc_value_new_undefined(context);
    case Kind::kNull: return jsc_value_new_null(context);
    case Kind::kBool: return jsc_value_new_boolean(context, bool_);
    case Kind::kNumber: return jsc_value_new_number(context, number_);
    case Kind::kString: return jsc_value_new_string(context, string_.c_str());
    case Kind::kFunction: {
      unsigned serial = 0;
      const std::int64_t frameId = Render().FrameOfContext(context, &serial);
      return Render().MakeFunction(context, functionName_, handler_, frameId, serial);
    }
  }
  return jsc_value_new_undefined(context);
}

CefRefPtr<CefV8Value> RenderValue::ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) {
  exception_ = nullptr;
  CefRefPtr<CefV8Context> current = Render().GetCurrentContext();
  if (!current || !current->IsValid()) {
    exception_ = new RenderException("no script context is entered", "", 0);
    return nullptr;
  }
  if (kind_ == Kind::kFunction) {
    CefRefPtr<CefV8Value> retval;
    CefString thrown;
    const bool handled = handler_ && handler_->Execute(functionName_, object, arguments, retval, thrown);
    if (!thrown.empty()) {
      exception_ = new RenderException(thrown.ToString(), "", 0);
      return nullptr;
    }
    return handled && retval ? retval : Render().CreateUndefined();
  }
  if (!value_ || !jsc_value_is_function(value_)) return nullptr;
  JSCContext* ctx = jsc_value_get_context(value_);
  std::vector<JSCValue*> args;
  if (object) args.push_back(static_cast<RenderValue*>(object.get())->ToJsc(ctx));
  for (const auto& a : arguments) {
    args.push_back(a ? static_cast<RenderValue*>(a.get())->ToJsc(ctx) : jsc_value_new_undefined(ctx));
  }
  JSCValue* result = object ? jsc_value_object_invoke_methodv(value_, "call", args.size(), args.data())
                            : jsc_value_function_callv(value_, args.size(), args.data());
  for (JSCValue* a : args) g_object_unref(a);
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    const char* uri = jsc_exception_get_source_uri(e);
    exception_ = new RenderException(jsc_exception_get_message(e) ? jsc_exception_get_message(e) : "",
                                     uri ? uri : "", static_cast<int>(jsc_exception_get_line_number(e)));
    jsc_context_clear_exception(ctx);
    if (result) g_object_unref(result);
    return nullptr;
  }
  if (!result) return nullptr;
  CefRefPtr<CefV8Value> out = new RenderValue(result);
  g_object_unref(result);
  return out;
}

CefRefPtr<CefFrame> RenderBrowser::GetMainFrame() {
  if (!page_ || mainFrameId_ == 0) return nullptr;
  FrameState* state = Render().Frame(mainFrameId_);
  return state && state->cefFrame ? state->cefFrame.get() : nullptr;
}

bool RenderFrame::IsValid() {
  FrameState* state = Render().Frame(id_);
  return state && state->frame != nullptr;
}

CefString RenderFrame::GetURL() {
  FrameState* state = Render().Frame(id_);
  // A frame whose document has gone (or is going) keeps that document's address.
  if (!state || !state->frame || state->cefFrame.get() != this || !state->context) return CefString(url_);
  const char* uri = webkit_frame_get_uri(state->frame);
  return CefString(uri ? uri : "");
}

CefString RenderFrame::GetName() {
  if (main_) return CefString();
  FrameState* state = Render().Frame(id_);
  return state ? CefString(state->name) : CefString();
}

void RenderFrame::ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) {
  FrameState* state = Render().Frame(id_);
  if (!state || !state->context || !state->context->IsValid()) return;
  JSCContext* ctx = state->context->jsc();
  const std::string js = code.ToString();
  const std::string uri = script_url.ToString();
  JSCValue* r = jsc_context_evaluate_with_source_uri(ctx, js.c_str(), -1, uri.empty() ? nullptr : uri.c_str(),
                                                     static_cast<guint>(start_line > 0 ? start_line : 1));
  if (r) g_object_unref(r);
  jsc_context_clear_exception(ctx);
}

CefRefPtr<CefV8Context> RenderFrame::GetV8Context() {
  FrameState* state = Render().Frame(id_);
  return state && state->context ? state->context.get() : nullptr;
}

bool RenderContext::Enter() { return Render().Enter(this); }
bool RenderContext::Exit() { return Render().Exit(this); }

}  // namespace
}  // namespace cef_webkit_render

namespace cef_internal {
std::shared_ptr<Engine> CreateDefaultEngine() { return cef_webkit_render::TheEngine(); }
}  // namespace cef_internal

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                GVariant* user_data) {
  cef_internal::InstallEngine(cef_webkit_render::TheEngine());
  cef_webkit_render::Render().Start(extension, user_data);
}
