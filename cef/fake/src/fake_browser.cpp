// FakeBrowser (both sides of a browser, with its host) and FakeFrame.
#include "cef/fake/fake_engine.h"
#include "cef/wrapper/cef_closure_task.h"
#include "fake_internal.h"

namespace cef_fake {

// ---- frames ------------------------------------------------------------------------------------------------

FakeFrame::FakeFrame(std::weak_ptr<BrowserState> browser, std::int64_t id, std::string name,
                     CefRefPtr<FakeFrame> parent)
    : browser_(std::move(browser)), id_(id), name_(std::move(name)), parent_(std::move(parent)) {}

namespace {
// Resolves the engine through the browser state's weak pointers; it yields null once either the
// state or the engine is gone, and every accessor below falls back to a default value or does
// nothing in that case.
std::shared_ptr<FakeEngine> EngineOf(const std::shared_ptr<BrowserState>& state) {
  return state ? state->engine.lock() : nullptr;
}
}  // namespace

// A frame stops being valid when the engine is gone, when RemoveFrame clears valid_ for it or one
// of its ancestors, or when its browser is closed.
bool FakeFrame::IsValid() {
  auto state = browser_.lock();
  auto engine = EngineOf(state);
  if (!engine) return false;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  return valid_ && !state->closed;
}

bool FakeFrame::IsMain() { return parent_ == nullptr; }

CefString FakeFrame::GetName() { return name_; }

// Without an engine there is no mutex to take, so the stored URL is returned as it is.
CefString FakeFrame::GetURL() {
  auto engine = EngineOf(browser_.lock());
  if (!engine) return url_;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  return url_;
}

CefRefPtr<CefFrame> FakeFrame::GetParent() { return parent_.get(); }

CefRefPtr<CefBrowser> FakeFrame::GetBrowser() {
  auto state = browser_.lock();
  auto engine = EngineOf(state);
  if (!engine) return nullptr;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  return state->browser_side.get();
}

// Script is only recorded for calls(), not run; with no engine the call is dropped without being
// recorded.
void FakeFrame::ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) {
  auto engine = EngineOf(browser_.lock());
  if (!engine) return;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  calls_.push_back({FrameCall::kExecuteJavaScript, code.ToString(), script_url.ToString(), start_line});
}

// The call is appended to calls() and the lock is released before the engine starts the load. The
// string is passed as the page content, whereas LoadURL passes nullopt.
void FakeFrame::LoadString(const CefString& string_val, const CefString& url) {
  auto state = browser_.lock();
  auto engine = EngineOf(state);
  if (!engine) return;
  {
    std::lock_guard<std::mutex> lock(engine->mutex_);
    calls_.push_back({FrameCall::kLoadString, string_val.ToString(), url.ToString(), 0});
  }
  engine->StartLoad(state, this, url.ToString(), string_val.ToString());
}

void FakeFrame::LoadURL(const CefString& url) {
  auto state = browser_.lock();
  auto engine = EngineOf(state);
  if (!engine) return;
  {
    std::lock_guard<std::mutex> lock(engine->mutex_);
    calls_.push_back({FrameCall::kLoadURL, url.ToString(), std::string(), 0});
  }
  engine->StartLoad(state, this, url.ToString(), std::nullopt);
}

CefRefPtr<CefV8Context> FakeFrame::GetV8Context() { return context().get(); }

// Returns a copy taken under the engine lock, so the caller can read it while the engine keeps
// appending.
std::vector<FrameCall> FakeFrame::calls() {
  auto engine = EngineOf(browser_.lock());
  if (!engine) return calls_;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  return calls_;
}

std::string FakeFrame::document() {
  auto engine = EngineOf(browser_.lock());
  if (!engine) return document_;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  return document_;
}

CefRefPtr<FakeV8Context> FakeFrame::context() {
  auto engine = EngineOf(browser_.lock());
  if (!engine) return nullptr;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  return context_;
}

// ---- browsers ----------------------------------------------------------------------------------------------

FakeBrowser::FakeBrowser(std::weak_ptr<BrowserState> state, int id, bool render_side)
    : state_(std::move(state)), id_(id), render_side_(render_side) {}

// Null once the shared browser state has been destroyed, which every method below checks through
// EngineOf.
std::shared_ptr<BrowserState> FakeBrowser::State() { return state_.lock(); }

// Only the browser-side object acts as a host; it returns itself, so the render side gets null.
CefRefPtr<CefBrowserHost> FakeBrowser::GetHost() { return render_side_ ? nullptr : this; }
int FakeBrowser::GetIdentifier() { return id_; }
// Compares identifiers only, so the browser side and render side of one browser count as the same;
// null never matches.
bool FakeBrowser::IsSame(CefRefPtr<CefBrowser> that) { return that && that->GetIdentifier() == id_; }

bool FakeBrowser::IsPopup() {
  auto state = State();
  return state && state->popup;
}

CefRefPtr<CefFrame> FakeBrowser::GetMainFrame() { return main_frame().get(); }

// Returns false when the engine is gone; otherwise it returns whatever Route decides for the
// target process.
bool FakeBrowser::SendProcessMessage(CefProcessId target_process, CefRefPtr<CefProcessMessage> message) {
  auto state = State();
  auto engine = EngineOf(state);
  return engine && engine->Route(state, target_process, message);
}

// The request is recorded at once, but closing always goes through the UI queue, even when called
// on the UI thread. The weak pointer lets the engine be destroyed before the task runs, in which
// case nothing happens. The render side ignores the call.
void FakeBrowser::CloseBrowser(bool force_close) {
  auto state = State();
  auto engine = EngineOf(state);
  if (!engine || render_side_) return;
  {
    std::lock_guard<std::mutex> lock(engine->mutex_);
    state->close_requests.push_back(force_close);
  }
  std::weak_ptr<FakeEngine> weak = engine;
  engine->ui_.Post(CefCreateClosureTask([weak, state, force_close] {
    if (auto e = weak.lock()) e->BeginClose(state, force_close);
  }));
}

CefWindowHandle FakeBrowser::GetWindowHandle() {
  auto state = State();
  return state ? state->window : nullptr;
}

// Refused on the render side or for a closed browser. The devtools browser is created at once on
// the UI thread and posted there from any other thread, and it shares the requested client and
// settings.
void FakeBrowser::ShowDevTools(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                               const CefBrowserSettings& settings, const CefPoint& /*inspect_element_at*/) {
  auto state = State();
  auto engine = EngineOf(state);
  if (!engine || render_side_) return;
  {
    std::lock_guard<std::mutex> lock(engine->mutex_);
    if (state->closed) return;
    state->devtools.push_back(windowInfo);
  }
  std::weak_ptr<FakeEngine> weak = engine;
  auto open = [weak, windowInfo, client, settings] {
    if (auto e = weak.lock()) e->NewBrowser(windowInfo, client, "devtools://devtools/inspector.html", settings, true);
  };
  if (engine->ui_.IsCurrentThread()) {
    open();
  } else {
    engine->ui_.Post(CefCreateClosureTask(open));
  }
}

// Reports a zoom level of 0 when the engine is gone.
double FakeBrowser::GetZoomLevel() {
  auto state = State();
  auto engine = EngineOf(state);
  if (!engine) return 0;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  return state->zoom;
}

void FakeBrowser::SetZoomLevel(double zoomLevel) {
  auto state = State();
  auto engine = EngineOf(state);
  if (!engine) return;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  state->zoom = zoomLevel;
}

void FakeBrowser::SetMouseCursorChangeDisabled(bool disabled) {
  auto state = State();
  auto engine = EngineOf(state);
  if (!engine) return;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  state->cursor_change_disabled = disabled;
}

bool FakeBrowser::IsMouseCursorChangeDisabled() {
  auto state = State();
  auto engine = EngineOf(state);
  if (!engine) return false;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  return state->cursor_change_disabled;
}

// ---- test side ---------------------------------------------------------------------------------------------

#define FAKE_READ(expr, fallback)                          \
  auto state = State();                                    \
  auto engine = EngineOf(state);                           \
  if (!engine) return fallback;                            \
  std::lock_guard<std::mutex> lock(engine->mutex_);        \
  return expr

// A browser whose engine is gone reports itself as closed.
bool FakeBrowser::IsClosed() { FAKE_READ(state->closed, true); }
CefWindowHandle FakeBrowser::parent_window() { FAKE_READ(state->info.parent_window, nullptr); }
CefWindowInfo FakeBrowser::window_info() { FAKE_READ(state->info, CefWindowInfo()); }
CefBrowserSettings FakeBrowser::settings() { FAKE_READ(state->settings, CefBrowserSettings()); }
CefRefPtr<CefClient> FakeBrowser::client() { FAKE_READ(state->client, nullptr); }
CefRefPtr<FakeBrowser> FakeBrowser::render_side() { FAKE_READ(state->render_side, nullptr); }
std::vector<bool> FakeBrowser::close_requests() { FAKE_READ(state->close_requests, {}); }
std::vector<CefWindowInfo> FakeBrowser::devtools_requests() { FAKE_READ(state->devtools, {}); }
CefRefPtr<FakeFrame> FakeBrowser::main_frame() { FAKE_READ(state->frames.front(), nullptr); }
std::vector<CefRefPtr<FakeFrame>> FakeBrowser::frames() { FAKE_READ(state->frames, {}); }

// Searches only subframes that are still valid, in creation order, so the main frame (no parent)
// is never returned and the first matching name wins.
CefRefPtr<FakeFrame> FakeBrowser::frame(const std::string& name) {
  auto state = State();
  auto engine = EngineOf(state);
  if (!engine) return nullptr;
  std::lock_guard<std::mutex> lock(engine->mutex_);
  for (const auto& frame : state->frames) {
    if (frame->parent_ && frame->name_ == name && frame->valid_) return frame;
  }
  return nullptr;
}

// A null parent means the main frame. Ids come from the engine-wide counter. An empty name is
// generated from the id: id 7 gives "<!--framePath //<!--frame7-->-->". The V8 context is created
// after the lock is released.
CefRefPtr<FakeFrame> FakeBrowser::AddFrame(const std::string& name, const std::string& url,
                                           CefRefPtr<FakeFrame> parent) {
  auto state = State();
  auto engine = EngineOf(state);
  if (!engine) return nullptr;
  CefRefPtr<FakeFrame> frame;
  {
    std::lock_guard<std::mutex> lock(engine->mutex_);
    if (!parent) parent = state->frames.front();
    const std::int64_t id = engine->next_frame_id_++;
    const std::string frameName = name.empty() ? "<!--framePath //<!--frame" + std::to_string(id) + "-->-->" : name;
    frame = new FakeFrame(state, id, frameName, parent);
    frame->url_ = url;
    state->frames.push_back(frame);
  }
  engine->CreateContext(state, frame);
  return frame;
}

// Removes the frame together with every descendant. The main frame and null are ignored.
void FakeBrowser::RemoveFrame(CefRefPtr<FakeFrame> frame) {
  auto state = State();
  auto engine = EngineOf(state);
  if (!engine || !frame || !frame->parent_) return;
  std::vector<CefRefPtr<FakeFrame>> removed;
  {
    std::lock_guard<std::mutex> lock(engine->mutex_);
    for (const auto& candidate : state->frames) {
      // Walks up from each candidate through its parents; the candidate is removed if the walk
      // reaches the target, which also catches the target itself.
      for (FakeFrame* f = candidate.get(); f; f = f->parent_.get()) {
        if (f == frame.get()) {
          removed.push_back(candidate);
          break;
        }
      }
    }
    for (const auto& f : removed) {
      f->valid_ = false;
      std::erase(state->frames, f);
    }
  }
  // Contexts are released in reverse list order. AddFrame appends each frame after the parent it
  // was given, so descendants are normally released before their ancestors.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) engine->ReleaseContext(state, *it);
}

namespace {
// Calls the given CefClient getter through a member pointer and yields null when there is no
// client.
template <class Handler>
CefRefPtr<Handler> HandlerOf(CefRefPtr<CefClient> client, CefRefPtr<Handler> (CefClient::*getter)()) {
  return client ? (client.get()->*getter)() : nullptr;
}
}  // namespace

// The Fire methods call the client's handlers synchronously on the calling thread. When the client
// or handler is missing, they do nothing or return false.
void FakeBrowser::FireTitleChange(const std::string& title) {
  if (auto handler = HandlerOf(client(), &CefClient::GetDisplayHandler)) handler->OnTitleChange(this, title);
}

bool FakeBrowser::FireConsoleMessage(const std::string& message, const std::string& source, int line) {
  auto handler = HandlerOf(client(), &CefClient::GetDisplayHandler);
  return handler && handler->OnConsoleMessage(this, message, source, line);
}

// The two trailing false arguments report that the browser can go neither back nor forward.
void FakeBrowser::FireLoadingStateChange(bool isLoading) {
  if (auto handler = HandlerOf(client(), &CefClient::GetLoadHandler)) {
    handler->OnLoadingStateChange(this, isLoading, false, false);
  }
}

void FakeBrowser::FireLoadStart(CefRefPtr<FakeFrame> frame) {
  if (auto handler = HandlerOf(client(), &CefClient::GetLoadHandler)) handler->OnLoadStart(this, frame.get());
}

void FakeBrowser::FireLoadEnd(CefRefPtr<FakeFrame> frame, int httpStatusCode) {
  if (auto handler = HandlerOf(client(), &CefClient::GetLoadHandler)) {
    handler->OnLoadEnd(this, frame.get(), httpStatusCode);
  }
}

void FakeBrowser::FireLoadError(CefRefPtr<FakeFrame> frame, cef_errorcode_t code, const std::string& text,
                                const std::string& failedUrl) {
  if (auto handler = HandlerOf(client(), &CefClient::GetLoadHandler)) {
    handler->OnLoadError(this, frame.get(), code, text, failedUrl);
  }
}

// Builds a fresh request and response from the arguments for each call. The result is the
// handler's return value, or false without a handler.
bool FakeBrowser::FireResourceResponse(CefRefPtr<FakeFrame> frame, const std::string& url, int status,
                                       const std::string& statusText, cef_errorcode_t error) {
  auto handler = HandlerOf(client(), &CefClient::GetRequestHandler);
  if (!handler) return false;
  CefRefPtr<CefRequest> request = CefRequest::Create();
  request->SetURL(url);
  CefRefPtr<CefResponse> response = CefResponse::Create();
  response->SetStatus(status);
  response->SetStatusText(statusText);
  response->SetError(error);
  return handler->OnResourceResponse(this, frame.get(), request, response);
}

// OnBeforePopup returning true cancels the popup. Otherwise, including when there is no handler, a
// new browser is opened synchronously with default window info and the opener's client and
// settings. The return value is whether the popup was cancelled.
bool FakeBrowser::FirePopupRequest(const std::string& target_url, const std::string& target_frame_name,
                                   bool user_gesture) {
  CefRefPtr<CefClient> owner = client();
  auto handler = HandlerOf(owner, &CefClient::GetLifeSpanHandler);
  const bool cancelled = handler && handler->OnBeforePopup(this, GetMainFrame(), target_url, target_frame_name,
                                                           WOD_NEW_FOREGROUND_TAB, user_gesture);
  if (!cancelled) {
    auto engine = EngineOf(State());
    if (engine) engine->NewBrowser(CefWindowInfo(), owner, target_url, settings(), true);
  }
  return cancelled;
}

// The model starts with four fixed items and a separator, and the handler may edit it in place, so
// the returned model shows its changes. The params carry the main frame's URL and are stored so
// that FireContextMenuCommand reuses them.
CefRefPtr<CefMenuModel> FakeBrowser::FireContextMenu(int x, int y) {
  CefRefPtr<CefMenuModel> model = CefMenuModel::Create();
  model->AddItem(100, "&Back");
  model->AddItem(101, "&Forward");
  model->AddSeparator();
  model->AddItem(102, "Re&load");
  model->AddItem(132, "&View Source");
  CefRefPtr<CefFrame> frame = GetMainFrame();
  CefRefPtr<CefContextMenuParams> params =
      new MenuParamsHolder(x, y, frame ? frame->GetURL() : CefString());
  {
    auto state = State();
    auto engine = EngineOf(state);
    if (engine) {
      std::lock_guard<std::mutex> lock(engine->mutex_);
      state->last_menu_params = params;
    }
  }
  if (auto handler = HandlerOf(client(), &CefClient::GetContextMenuHandler)) {
    handler->OnBeforeContextMenu(this, frame, params, model);
  }
  return model;
}

// Uses the params of the last FireContextMenu. If no menu was fired, it uses empty params at (0,
// 0).
bool FakeBrowser::FireContextMenuCommand(int command_id, int event_flags) {
  CefRefPtr<CefContextMenuParams> params;
  {
    auto state = State();
    auto engine = EngineOf(state);
    if (engine) {
      std::lock_guard<std::mutex> lock(engine->mutex_);
      params = state->last_menu_params;
    }
  }
  if (!params) params = new MenuParamsHolder(0, 0, CefString());
  auto handler = HandlerOf(client(), &CefClient::GetContextMenuHandler);
  return handler && handler->OnContextMenuCommand(this, GetMainFrame(), params, command_id, event_flags);
}

// A null frame means the main frame. An empty Resource is returned when the engine is gone.
FakeBrowser::Resource FakeBrowser::RequestResource(const std::string& url, CefRefPtr<FakeFrame> frame) {
  auto state = State();
  auto engine = EngineOf(state);
  if (!engine) return {};
  if (!frame) frame = main_frame();
  return engine->Fetch(state, frame, url);
}

}  // namespace cef_fake
