// The render side of the WebKitGTK engine (the web process extension): what its files share. Its start plays
// the render process's start (it loads the delegate module, whose CefExecuteProcess attaches the application),
// and it maps the render-process handler onto the web process: pages are browsers, window-object-cleared in the
// default world creates a frame's script context, natives declared by extension scripts are JavaScriptCore
// functions, and user messages of the page carry process messages. Everything runs on the web process's main
// thread.
#pragma once
#include <webkit2/webkit-web-extension.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cef/internal/cef_engine.h"
#include "cef/internal/cef_v8_stack.h"
#include "cef/webkit/user_message_codec.h"

namespace cef_webkit_render {

class RenderEngine;
class RenderBrowser;
class RenderFrame;
class RenderContext;

RenderEngine& Render();
std::shared_ptr<RenderEngine>& TheEngine();

using cef_internal::ScriptException;
using cef_internal::ScriptStackTrace;
using cef_internal::StackFrameInfo;

// ---- values ------------------------------------------------------------------------------------------------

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
  // The message leaves at the end of the loop's pass with the others sent meanwhile, or at once when the
  // outbox is full.
  bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override;
  WebKitWebPage* page() const { return page_; }
  void Detach() { page_ = nullptr; }
  void SetMainFrame(std::int64_t id) { mainFrameId_ = id; }

 private:
  void FlushOutbox();

  WebKitWebPage* page_;
  int id_;
  std::int64_t mainFrameId_ = 0;
  cef_webkit::Outbox outbox_;
  bool flushQueued_ = false;  // a flush at the end of this pass of the loop is queued
  IMPLEMENT_REFCOUNTING(RenderBrowser);
};

class RenderFrame final : public CefFrame {
 public:
  RenderFrame(CefRefPtr<RenderBrowser> browser, WebKitFrame* frame, std::int64_t parentId)
      : browser_(std::move(browser)),
        id_(static_cast<std::int64_t>(webkit_frame_get_id(frame))),
        main_(webkit_frame_is_main_frame(frame)),
        parentId_(main_ ? 0 : parentId) {
    const char* uri = webkit_frame_get_uri(frame);
    url_ = uri ? uri : "";
  }
  // A frame known only by its id: the parent of a sub-frame whose own frame is not (or no longer) known here.
  RenderFrame(CefRefPtr<RenderBrowser> browser, std::int64_t id, bool main)
      : browser_(std::move(browser)), id_(id), main_(main), parentId_(0) {}
  bool IsValid() override;
  bool IsMain() override { return main_; }
  std::int64_t GetIdentifier() override { return id_; }
  CefString GetName() override;
  CefString GetURL() override;
  // Null for the main frame only: every sub-frame has a parent, known by id or not.
  CefRefPtr<CefFrame> GetParent() override;
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_.get(); }
  void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) override;
  void LoadString(const CefString&, const CefString&) override {}
  void LoadURL(const CefString&) override {}
  CefRefPtr<CefV8Context> GetV8Context() override;

 private:
  CefRefPtr<RenderBrowser> browser_;
  std::int64_t id_;
  bool main_;
  std::int64_t parentId_;  // 0: the page's main frame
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
  int ExecuteProcess(const CefMainArgs&, CefRefPtr<CefApp> application) override;
  bool Initialize(const CefMainArgs&, const CefSettings&, CefRefPtr<CefApp>) override { return false; }
  void RunMessageLoop() override {}
  void QuitMessageLoop() override {}
  void Shutdown() override {}
  void EnableHighDPISupport() override {}
  void SetOSModalLoop(bool) override {}
  bool PostTask(CefThreadId thread, CefRefPtr<CefTask> task) override;
  bool CurrentlyOn(CefThreadId thread) override;

  CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo&, CefRefPtr<CefClient>, const CefString&,
                                          const CefBrowserSettings&) override;

  bool RegisterExtension(const CefString&, const CefString& javascript_code,
                         CefRefPtr<CefV8Handler> handler) override;
  CefRefPtr<CefV8Context> GetCurrentContext() override;

  CefRefPtr<CefV8Value> CreateUndefined() override { return new RenderValue(RenderValue::Kind::kUndefined); }
  CefRefPtr<CefV8Value> CreateNull() override { return new RenderValue(RenderValue::Kind::kNull); }
  CefRefPtr<CefV8Value> CreateBool(bool value) override;
  CefRefPtr<CefV8Value> CreateNumber(double value) override { return RenderValue::Number(value).get(); }
  CefRefPtr<CefV8Value> CreateString(const CefString& value) override;
  CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) override;

  // ---- the extension's life ----
  void Start(WebKitWebExtension* extension, GVariant* data);

  bool Enter(RenderContext* context);
  bool Exit(RenderContext* context);
  FrameState* Frame(std::int64_t id);

 private:
  void LoadDelegate(const std::string& path);
  CefRefPtr<RenderBrowser> BrowserFor(WebKitWebPage* page);

  void PageCreated(WebKitWebPage* page);
  void PageGone(int id);

  bool MessageReceived(WebKitWebPage* page, WebKitUserMessage* um);

  // Script or a navigation for a sub-frame, asked by the browser side.
  void FrameCommand(const std::string& name, CefRefPtr<CefListValue> args);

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
  void SendRequest(WebKitWebPage* page, WebKitURIRequest* request);

  // Requests that the browser's proxy answers itself: every plain http one and https for the virtual hosts
  // (the header never travels further).
  bool Proxied(const std::string& url) const;
  void ContextCreated(WebKitWebPage* page, WebKitFrame* frame);

 public:
  // serial 0: whatever context the frame has; else only the context of that serial.
  void ContextReleased(std::int64_t frameId, unsigned serial);

  // A call of a native from script.
  JSCValue* CallNative(std::int64_t frameId, unsigned serial, const std::string& name, CefV8Handler* handler,
                       GPtrArray* args);

  JSCValue* MakeFunction(JSCContext* ctx, const std::string& name, CefRefPtr<CefV8Handler> handler,
                         std::int64_t frameId, unsigned serial);
  std::int64_t FrameOfContext(JSCContext* ctx, unsigned* serial);

 private:
  // The frame's private world, which page script cannot see: it reports the old document's pagehide (the
  // context is released), a sub-frame's load event, and exceptions that page script did not catch; it finds
  // iframe elements by address and tells a sub-frame's parent and name. Returns the parent's id ("0": the main
  // frame, or a parent that the frame's script may not reach) and sets *name for a sub-frame.
  std::string InstallPrivateWorld(WebKitFrame* frame, std::int64_t frameId, unsigned serial, std::string* name);
  // The frame whose window is `frame`'s parent, found by identity of the window objects in the private world
  // (which works across origins); 0 when it is the main frame or not known.
  std::int64_t ParentByWindow(WebKitWebPage* page, WebKitFrame* frame);

 public:
  void FrameLoaded(std::int64_t frameId, unsigned serial);

  // An exception that reached the frame's window: message, script, line, column, stack text.
  void Uncaught(std::int64_t frameId, unsigned serial, GPtrArray* args);

 private:
  // Runs an extension's script in the context with each `native function NAME();` bound to a JavaScriptCore
  // function of the handler. The natives reach the script through a block-scoped constant, so only the
  // script's own code can call them.
  void InstallExtension(RenderContext* context, std::int64_t frameId, const Extension& extension);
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

}  // namespace cef_webkit_render
