// The render side of the WebKitGTK engine: the web process extension. Its start plays the render process's
// start (it loads the delegate module, whose CefExecuteProcess attaches the application), and it maps the
// render-process handler onto the web process: pages are browsers, window-object-cleared in the default world
// creates a frame's script context, natives declared by extension scripts are JavaScriptCore functions, and
// user messages of the page carry process messages. Everything runs on the web process's main thread.
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <cmath>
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
  CefRefPtr<CefV8Value> ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> object,
                                                   const CefV8ValueList& arguments) override;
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
};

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
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(s)"))) g_variant_get(data, "(&s)", &delegate);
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
    if (!browser || !handler_) return false;
    CefRefPtr<CefProcessMessage> message =
        cef_webkit::MessageFromParts(webkit_user_message_get_name(um), webkit_user_message_get_parameters(um));
    if (!message) return false;
    return handler_->OnProcessMessageReceived(browser.get(), PID_BROWSER, message);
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
            FrameState* s = Render().Frame(static_cast<std::int64_t>(GPOINTER_TO_SIZE(id)));
            if (!s || s->frame != reinterpret_cast<WebKitFrame*>(gone)) return;
            s->frame = nullptr;
            Render().ContextReleased(static_cast<std::int64_t>(GPOINTER_TO_SIZE(id)), 0);
          },
          GSIZE_TO_POINTER(static_cast<gsize>(frameId)));
    }
    state.cefFrame = new RenderFrame(browser, frame);
    if (state.cefFrame->IsMain()) browser->SetMainFrame(frameId);
    JSCContext* jsc = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
    CefRefPtr<RenderContext> context = new RenderContext(browser, state.cefFrame, jsc, ++serial_);
    state.context = context;
    WatchPageHide(frame, frameId, context->serial());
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
  // The frame's old document reports its pagehide from a private world that page script cannot see.
  void WatchPageHide(WebKitFrame* frame, std::int64_t frameId, unsigned serial) {
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, isolated_);
    if (!ctx) return;
    struct Watch {
      std::int64_t frameId;
      unsigned serial;
    };
    JSCValue* released = jsc_value_new_function_variadic(
        ctx, "released",
        G_CALLBACK(+[](GPtrArray*, gpointer data) {
          auto* w = static_cast<Watch*>(data);
          Render().ContextReleased(w->frameId, w->serial);
        }),
        new Watch{frameId, serial}, [](gpointer data) { delete static_cast<Watch*>(data); }, G_TYPE_NONE);
    JSCValue* install = jsc_context_evaluate(
        ctx, "(function(released) { addEventListener('pagehide', function() { released(); }); })", -1);
    if (install && jsc_value_is_function(install)) {
      JSCValue* r = jsc_value_function_call(install, JSC_TYPE_VALUE, released, G_TYPE_NONE);
      if (r) g_object_unref(r);
    }
    if (install) g_object_unref(install);
    g_object_unref(released);
    g_object_unref(ctx);
  }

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

CefRefPtr<CefV8Value> RenderValue::ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                              CefRefPtr<CefV8Value> object,
                                                              const CefV8ValueList& arguments) {
  if (!context || !context->IsValid() || !context->Enter()) return nullptr;
  CefRefPtr<CefV8Value> result = ExecuteFunction(object, arguments);
  context->Exit();
  return result;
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
  if (!state || !state->context || !state->context->IsValid()) return CefString();
  JSCValue* name = jsc_context_evaluate(state->context->jsc(), "window.name", -1);
  if (!name) return CefString();
  char* s = jsc_value_to_string(name);
  CefString out(s ? s : "");
  g_free(s);
  g_object_unref(name);
  return out;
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
