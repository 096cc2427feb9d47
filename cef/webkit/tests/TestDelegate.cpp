// A delegate module for the display tests: its render-process handler registers natives that report what they
// see, keeps a page callback and calls it on the browser's request, answers "ping" with "pong", and tells the
// browser about contexts created and released and about exceptions that page script did not catch.
#include <unistd.h>

#include <string>

#include "cef/cef_app.h"
#include "cef/webkit/delegate_entry.h"

namespace {

// Each wrapper forwards its arguments to a native of the same name, which lands in App::Execute;
// describe passes all of its arguments through apply, while the others pass only their first.
const char kScript[] =
    "var TestApi = (function() {\n"
    "  native function probe();\n"
    "  native function describe();\n"
    "  native function store();\n"
    "  native function report();\n"
    "  native function where();\n"
    "  return {\n"
    "    probe: function(kind) { return probe(kind); },\n"
    "    describe: function() { return describe.apply(null, arguments); },\n"
    "    store: function(callback) { return store(callback); },\n"
    "    report: function(text) { return report(text); },\n"
    "    where: function(kind) { return where(kind); }\n"
    "  };\n"
    "})();\n";

// Sends a message of strings and other items to the browser side of the frame's browser.
void Send(CefRefPtr<CefBrowser> browser, const std::string& name, const std::string& text, bool flag = false,
          int number = 0) {
  // The browser always gets three items: 0 the text, 1 the flag (false by default) and 2 the
  // number (0 by default).
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
  message->GetArgumentList()->SetString(0, text);
  message->GetArgumentList()->SetBool(1, flag);
  message->GetArgumentList()->SetInt(2, number);
  browser->SendProcessMessage(PID_BROWSER, message);
}

// One object serves as the app, the render-process handler and the native handler, so store, fire
// and context release share callback_ and context_.
class App : public CefApp, public CefRenderProcessHandler, public CefV8Handler {
 public:
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }

  // Passing this as the handler is what routes every native declared in kScript to Execute.
  void OnWebKitInitialized() override { CefRegisterExtension("v8/test", kScript, this); }

  void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefV8Context>) override {
    // The process id tells the browser which render process created the context.
    Send(browser, "created", frame->GetURL().ToString(), frame->IsMain(), static_cast<int>(getpid()));
  }

  void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefV8Context> context) override {
    // This is true only when the released context is the one the callback was stored in. Clearing
    // both makes a later "fire" return false instead of calling into a released context.
    const bool hadCallback = callback_ && context_ && context_->IsSame(context);
    if (hadCallback) {
      callback_ = nullptr;
      context_ = nullptr;
    }
    Send(browser, "released", frame->GetURL().ToString(), hadCallback);
  }

  // Reports the exception: [message, frame url, whether browser, frame and context agree, stack frames as
  // "script:line function" joined by "|"].
  void OnUncaughtException(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context,
                           CefRefPtr<CefV8Exception> exception, CefRefPtr<CefV8StackTrace> stackTrace) override {
    std::string stack;
    // The loop stops at the first missing frame, so fewer frames than the count may be reported.
    for (int i = 0; i < stackTrace->GetFrameCount(); ++i) {
      CefRefPtr<CefV8StackFrame> f = stackTrace->GetFrame(i);
      if (!f) break;
      if (i) stack += "|";
      stack += f->GetScriptName().ToString() + ":" + std::to_string(f->GetLineNumber()) + " " +
               f->GetFunctionName().ToString();
    }
    // The checks run in order and stop at the first failure, so a null context is never asked for
    // its frame or browser. The current context must also be the exception's own context.
    const bool agree = context && context->IsValid() && context->GetFrame()->GetIdentifier() == frame->GetIdentifier() &&
                       context->GetBrowser()->IsSame(browser) && CefV8Context::GetCurrentContext() &&
                       CefV8Context::GetCurrentContext()->IsSame(context);
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("uncaught");
    message->GetArgumentList()->SetString(0, exception->GetMessage());
    message->GetArgumentList()->SetString(1, frame->GetURL());
    message->GetArgumentList()->SetBool(2, agree);
    message->GetArgumentList()->SetString(3, stack);
    message->GetArgumentList()->SetString(4, exception->GetScriptResourceName().ToString() + ":" +
                                                 std::to_string(exception->GetLineNumber()));
    browser->SendProcessMessage(PID_BROWSER, message);
  }

  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source,
                                CefRefPtr<CefProcessMessage> message) override {
    // Only messages from the browser process are handled; anything else returns false.
    if (source != PID_BROWSER) return false;
    const std::string name = message->GetName().ToString();
    if (name == "ping") {
      CefRefPtr<CefProcessMessage> pong = CefProcessMessage::Create("pong");
      CefRefPtr<CefListValue> args = message->GetArgumentList();
      // Each item is echoed at the same index. Types not listed become null, so ["a", 2.5] comes
      // back as ["a", null].
      for (std::size_t i = 0; i < args->GetSize(); ++i) {
        switch (args->GetType(i)) {
          case VTYPE_INT: pong->GetArgumentList()->SetInt(i, args->GetInt(i)); break;
          case VTYPE_BOOL: pong->GetArgumentList()->SetBool(i, args->GetBool(i)); break;
          case VTYPE_STRING: pong->GetArgumentList()->SetString(i, args->GetString(i)); break;
          case VTYPE_LIST: pong->GetArgumentList()->SetList(i, args->GetList(i)); break;
          default: pong->GetArgumentList()->SetNull(i); break;
        }
      }
      return browser->SendProcessMessage(PID_BROWSER, pong);
    }
    if (name == "fire") {
      if (!callback_ || !context_) return false;
      // Item 0 of the message is the callback's single int argument. A null result means the call
      // failed or threw, and then false is returned.
      CefV8ValueList args{CefV8Value::CreateInt(message->GetArgumentList()->GetInt(0))};
      CefRefPtr<CefV8Value> result = callback_->ExecuteFunctionWithContext(context_, nullptr, args);
      return result != nullptr;
    }
    return false;
  }

  bool Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>& retval, CefString&) override {
    // Without a current context there is no frame or browser to report, so the call is left
    // unhandled.
    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    if (!context) return false;
    CefRefPtr<CefFrame> frame = context->GetFrame();
    CefRefPtr<CefBrowser> browser = context->GetBrowser();
    const std::string fn = name.ToString();
    if (fn == "probe") {
      const std::string kind = arguments.empty() ? "" : arguments[0]->GetStringValue().ToString();
      const std::string frameName = frame->GetName().ToString();
      Send(browser, "probe", kind + " " + frame->GetURL().ToString() + (frameName.empty() ? "" : " name=" + frameName),
           frame->IsMain());
      // Only the kinds "true" and "false" set a return value. Any other kind leaves retval unset
      // and reports the call unhandled after the message has been sent.
      if (kind == "true" || kind == "false") {
        retval = CefV8Value::CreateBool(kind == "true");
        return true;
      }
      return false;
    }
    if (fn == "describe") {
      std::string out;
      for (const auto& a : arguments) {
        if (!out.empty()) out += ",";
        if (a->IsInt()) out += "i";
        if (a->IsUInt()) out += "u";
        // An integer can match both IsInt and IsUInt, so describe(1, -1, 1.5, "a", true) gives
        // "iu,i,d,s:a,b:1". The guard stops integers from also being marked "d".
        if (!a->IsInt() && !a->IsUInt() && a->IsDouble()) out += "d";
        if (a->IsString()) out += "s:" + a->GetStringValue().ToString();
        if (a->IsBool()) out += a->GetBoolValue() ? "b:1" : "b:0";
        if (a->IsFunction()) out += "f";
        if (a->IsNull()) out += "n";
        if (a->IsUndefined()) out += "x";
      }
      retval = CefV8Value::CreateString(out);
      return true;
    }
    if (fn == "store") {
      // A function must be the first argument. A new store replaces any earlier callback, and the
      // calling context is kept so "fire" can run the callback in it.
      if (arguments.empty() || !arguments[0]->IsFunction()) return false;
      callback_ = arguments[0];
      context_ = context;
      Send(browser, "stored", frame->GetURL().ToString());
      retval = CefV8Value::CreateBool(true);
      return true;
    }
    // Where the calling frame sits: "KIND URL parent=none|main|PARENT-URL" and whether it is the main frame.
    if (fn == "where") {
      CefRefPtr<CefFrame> parent = frame->GetParent();
      const std::string kind = arguments.empty() ? "" : arguments[0]->GetStringValue().ToString();
      Send(browser, "where",
           kind + " " + frame->GetURL().ToString() + " parent=" +
               (!parent ? "none" : parent->IsMain() ? "main" : parent->GetURL().ToString()),
           frame->IsMain());
      // The return value is true only for a frame without a parent.
      retval = CefV8Value::CreateBool(!parent);
      return true;
    }
    if (fn == "report") {
      Send(browser, "report", arguments.empty() ? "" : arguments[0]->GetStringValue().ToString());
      retval = CefV8Value::CreateUndefined();
      return true;
    }
    return false;
  }

 private:
  // Set by store, cleared when its context is released, and run by "fire" only while both it and
  // context_ are set.
  CefRefPtr<CefV8Value> callback_;
  CefRefPtr<CefV8Context> context_;
  IMPLEMENT_REFCOUNTING(App);
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int CefWebKitDelegateMain(int argc, char* argv[]) {
  // The object is static, so one instance lasts for the life of the process. The entry point
  // returns what CefExecuteProcess returns.
  static CefRefPtr<App> app = new App();
  return CefExecuteProcess(CefMainArgs(argc, argv), app.get(), nullptr);
}
