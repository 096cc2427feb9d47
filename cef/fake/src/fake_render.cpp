// FakeEngine's render process: attaching it, extensions and natives, script contexts and uncaught exceptions.
#include "cef/fake/fake_engine.h"
#include "cef/internal/cef_extension_script.h"
#include "cef/internal/cef_v8_stack.h"
#include "cef/wrapper/cef_closure_task.h"
#include "fake_internal.h"

namespace cef_fake {

// ---- render process ----------------------------------------------------------------------------------------

CefRefPtr<CefRenderProcessHandler> FakeEngine::RenderHandler() {
  // Returns null when no render process is attached or its application gives no handler. The
  // application is read under the lock and asked outside it.
  CefRefPtr<CefApp> app;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    app = render_app_;
  }
  return app ? app->GetRenderProcessHandler() : nullptr;
}

// Replaces any attached render process and resets natives and the context stack.
// OnWebKitInitialized is queued first. Then every open browser gets OnBrowserCreated, plus a
// context for each valid frame with a non-empty URL, which Load sets on both success and error.
void FakeEngine::AttachRenderProcess(CefRefPtr<CefApp> application) {
  std::vector<std::shared_ptr<BrowserState>> states;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    render_app_ = application;
    natives_.clear();
    context_stack_.clear();
    states = browsers_;
  }
  // Opened before posting, because TerminateRenderProcess closes this queue.
  renderer_.Open();
  CefRefPtr<CefRenderProcessHandler> handler = RenderHandler();
  if (handler) renderer_.Post(Task([handler] { handler->OnWebKitInitialized(); }));
  for (const auto& state : states) {
    std::vector<CefRefPtr<FakeFrame>> frames;
    CefRefPtr<FakeBrowser> renderSide;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames = state->frames;
      renderSide = state->render_side;
    }
    if (handler) renderer_.Post(Task([handler, renderSide] { handler->OnBrowserCreated(renderSide.get()); }));
    for (const auto& frame : frames) {
      bool hasDocument = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        hasDocument = frame->valid_ && !frame->url_.empty();
      }
      if (hasDocument) CreateContext(state, frame);
    }
  }
}

bool FakeEngine::HasRenderProcess() {
  std::lock_guard<std::mutex> lock(mutex_);
  return render_app_ != nullptr;
}

// Works only on the renderer thread, with a render process attached and FailExtensionRegistration
// unset. The extension name is ignored. Each native name parsed from the script is bound to
// handler, and a name already bound keeps its first handler.
bool FakeEngine::RegisterExtension(const CefString& /*extension_name*/, const CefString& javascript_code,
                                   CefRefPtr<CefV8Handler> handler) {
  if (!renderer_.IsCurrentThread()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fail_extension_ || !render_app_) return false;
  for (std::string& name : cef_internal::ParseNativeDeclarations(javascript_code)) {
    bool known = false;
    for (const auto& native : natives_) known = known || native.first == name;
    if (!known) natives_.emplace_back(std::move(name), handler);
  }
  return true;
}

std::vector<std::string> FakeEngine::natives() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& native : natives_) names.push_back(native.first);
  return names;
}

// An unknown name gives a ReferenceError text and null, and an invalid context gives null without
// text. The context is entered for the call, so GetCurrentContext returns it inside the handler. A
// thrown message wins over any return value, and an unhandled call or a null result gives
// undefined.
CefRefPtr<CefV8Value> FakeEngine::CallNative(CefRefPtr<CefV8Context> context, const std::string& name,
                                             const CefV8ValueList& arguments, std::string* exception) {
  CefRefPtr<CefV8Handler> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& native : natives_) {
      if (native.first == name) handler = native.second;
    }
  }
  if (!handler) {
    if (exception) *exception = "ReferenceError: " + name + " is not defined";
    return nullptr;
  }
  if (!context || !context->IsValid() || !EnterContext(context)) return nullptr;
  CefRefPtr<CefV8Value> retval;
  CefString thrown;
  const bool handled = handler->Execute(name, CreateUndefined(), arguments, retval, thrown);
  ExitContext(context.get());
  if (!thrown.empty()) {
    if (exception) *exception = thrown.ToString();
    return nullptr;
  }
  if (!handled || !retval) return CreateUndefined();
  return retval;
}

void FakeEngine::FireUncaughtException(CefRefPtr<CefV8Context> context, const std::string& message,
                                       const std::vector<StackFrameInfo>& stack) {
  CefRefPtr<CefRenderProcessHandler> handler = RenderHandler();
  if (!handler || !context) return;
  CefRefPtr<CefV8Exception> exception =
      new cef_internal::ScriptException(message, stack.empty() ? std::string() : stack.front().script,
                        stack.empty() ? 0 : stack.front().line);
  handler->OnUncaughtException(context->GetBrowser(), context->GetFrame(), context, exception,
                               new cef_internal::ScriptStackTrace(stack));
}

// Always succeeds; pushes onto the stack that GetCurrentContext reads.
bool FakeEngine::EnterContext(CefRefPtr<CefV8Context> context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_stack_.push_back(context);
  return true;
}

// Pops only when context is on top; otherwise it returns false and leaves the stack unchanged.
// popped is declared before the lock, so the released context is dropped after the mutex is
// unlocked.
bool FakeEngine::ExitContext(CefV8Context* context) {
  CefRefPtr<CefV8Context> popped;
  std::lock_guard<std::mutex> lock(mutex_);
  if (context_stack_.empty() || context_stack_.back().get() != context) return false;
  popped = std::move(context_stack_.back());
  context_stack_.pop_back();
  return true;
}

// Returns the innermost entered context, or null when none is entered.
CefRefPtr<CefV8Context> FakeEngine::GetCurrentContext() {
  std::lock_guard<std::mutex> lock(mutex_);
  return context_stack_.empty() ? nullptr : context_stack_.back();
}

}  // namespace cef_fake
