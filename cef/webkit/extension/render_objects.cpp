// Browsers, frames and script contexts of the render side.
#include "render_internal.h"

namespace cef_webkit_render {

bool RenderBrowser::SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) {
  if (target != PID_BROWSER || !message || !page_) return false;
  // A message that no other precedes in this pass of the loop leaves at once; the ones that follow it in the
  // same pass (a page's burst of calls) leave together at its end. The engine's own messages, and a full
  // outbox, leave at once.
  const std::string name = message->GetName().ToString();
  const bool first = outbox_.Add(name, *message->GetArgumentList());
  if (outbox_.Full() || cef_webkit::IsEngineMessage(name)) {
    FlushOutbox();
  } else if (first && !flushQueued_) {
    FlushOutbox();
    flushQueued_ = true;
    AddRef();
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* browser = static_cast<RenderBrowser*>(data);
          browser->flushQueued_ = false;
          browser->FlushOutbox();
          return G_SOURCE_REMOVE;
        },
        this, [](gpointer data) { static_cast<RenderBrowser*>(data)->Release(); });
  }
  return true;
}

void RenderBrowser::FlushOutbox() {
  GVariant* parameters = outbox_.Take();
  if (!parameters) return;
  if (page_)
    webkit_web_page_send_message_to_view(page_, webkit_user_message_new(cef_webkit::kBatchMessage, parameters),
                                         nullptr, nullptr, nullptr);
  g_variant_unref(parameters);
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

CefRefPtr<CefFrame> RenderFrame::GetParent() {
  if (main_) return nullptr;
  if (parentId_ != 0) {
    FrameState* state = Render().Frame(parentId_);
    if (state && state->cefFrame) return state->cefFrame.get();
    return new RenderFrame(browser_, parentId_, false);
  }
  if (CefRefPtr<CefFrame> main = browser_->GetMainFrame()) return main;
  return new RenderFrame(browser_, 0, true);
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

}  // namespace cef_webkit_render
