// FakeEngine: process start and loop, tasks, browser creation and closing, loads and the message router (the
// render process is in fake_render.cpp).
#include "cef/fake/fake_engine.h"

#include <condition_variable>
#include <future>

#include "cef/internal/cef_errors.h"
#include "cef/internal/cef_resource_runner.h"
#include "cef/wrapper/cef_closure_task.h"
#include "fake_internal.h"

namespace cef_fake {

namespace {

// Scheme registrar handed to OnRegisterCustomSchemes during Initialize; it accepts every scheme
// and stores nothing.
class RecordingRegistrar final : public CefSchemeRegistrar {
 public:
  bool AddCustomScheme(const CefString&, bool, bool, bool) override { return true; }
};

// True when s begins with prefix, since rfind starting at position 0 can only match there; for
// example, StartsWith("data:x", "data:") is true.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// ---- engine ------------------------------------------------------------------------------------------------

std::shared_ptr<FakeEngine> FakeEngine::Create() { return std::shared_ptr<FakeEngine>(new FakeEngine()); }

// Stops the IO worker and closes all three queues before touching browser state. FinishClose and
// Shutdown never remove entries from all_browsers_, so the loop also reaches browsers they have
// already closed.
FakeEngine::~FakeEngine() {
  io_.StopWorker();
  ui_.Close();
  renderer_.Close();
  // Frames and their contexts refer to each other: break that for browsers still open.
  for (auto& state : all_browsers_) {
    state->client = nullptr;
    for (auto& frame : state->frames) frame->context_ = nullptr;
  }
}

// Any thread id other than TID_UI and TID_IO maps to the renderer queue.
TaskQueue& FakeEngine::Queue(CefThreadId thread_id) {
  switch (thread_id) {
    case TID_UI:
      return ui_;
    case TID_IO:
      return io_;
    default:
      return renderer_;
  }
}

// Scans argv for --type=, and the last one wins; for example, "--type=renderer" yields "renderer",
// because substr(7) drops the seven characters of the prefix. Without a type it returns -1 and
// does nothing else.
int FakeEngine::ExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application) {
  std::string type;
  for (int i = 1; i < args.argc && args.argv; ++i) {
    const std::string arg = args.argv[i] ? args.argv[i] : "";
    if (StartsWith(arg, "--type=")) type = arg.substr(7);
  }
  if (type.empty()) return -1;
  CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
  line->InitFromArgv(args.argc, args.argv);
  if (application) application->OnBeforeCommandLineProcessing(type, line);
  // The run hook is copied under the lock and called outside it, so the hook may call back into
  // the engine.
  std::function<int(CefRefPtr<CefApp>)> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    subprocess_command_line_ = line;
    run = subprocess_run_;
  }
  // A renderer subprocess attaches its application as the render process before the hook runs.
  // With no hook the result is 0.
  if (type == "renderer") AttachRenderProcess(application);
  return run ? run(application) : 0;
}

// Refuses when told to fail, when already initialized, or, under RefuseReinitialize, once any
// Shutdown has run. initialized_ is set before the work below, so a concurrent second call fails
// too.
bool FakeEngine::Initialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_initialize_ || initialized_ || (refuse_reinitialize_ && shutdown_count_ > 0)) return false;
    initialized_ = true;
    ++initialize_count_;
    settings_ = settings;
    app_ = application;
  }
  // The calling thread becomes the UI thread, so CurrentlyOn(TID_UI) and CreateBrowserSync succeed
  // only from it; IO tasks run on a worker from here on.
  ui_.Open();
  ui_.BindCurrentThread();
  io_.StartWorker();
  CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
  if (args.argc > 0 && args.argv) line->InitFromArgv(args.argc, args.argv);
  if (application) {
    // The browser process gets an empty process type, unlike the --type value that ExecuteProcess
    // passes.
    application->OnBeforeCommandLineProcessing(CefString(), line);
    RecordingRegistrar registrar;
    application->OnRegisterCustomSchemes(&registrar);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored only after the application has had its chance to edit it.
    browser_command_line_ = line;
  }
  if (application) {
    if (CefRefPtr<CefBrowserProcessHandler> handler = application->GetBrowserProcessHandler()) {
      // Called synchronously on the initializing thread, before Initialize returns.
      handler->OnContextInitialized();
    }
  }
  return true;
}

// Returns at once if not initialized; otherwise it blocks serving the UI queue until
// QuitMessageLoop. loop_running_ tells RunUntilIdle and RunOnUi to leave the UI queue to this
// loop.
void FakeEngine::RunMessageLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return;
    loop_running_ = true;
  }
  // Reopened because an earlier loop or Shutdown may have closed it.
  ui_.Open();
  ui_.RunUntilQuit();
  // The loop has ended: nothing may be queued to it any more.
  ui_.Close();
  std::lock_guard<std::mutex> lock(mutex_);
  loop_running_ = false;
}

void FakeEngine::QuitMessageLoop() { ui_.Quit(); }

void FakeEngine::SetUiIdle(std::function<void()> idle) { ui_.SetIdle(std::move(idle)); }

void FakeEngine::WakeUi() { ui_.Wake(); }

// Does nothing unless initialized. Open browsers are moved out of browsers_ and marked closed
// without OnBeforeClose or OnBrowserDestroyed. Their clients and script contexts move into locals
// that are destroyed only when the method returns, after the mutex is released, so any destructor
// they trigger runs without the lock held.
void FakeEngine::Shutdown() {
  std::vector<std::shared_ptr<BrowserState>> browsers;
  CefRefPtr<CefApp> app;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return;
    initialized_ = false;
    ++shutdown_count_;
    browsers.swap(browsers_);
    app.swap(app_);
  }
  ui_.Close();
  io_.StopWorker();
  // Break the links from browsers to their clients and contexts, as the engine releases them at shutdown.
  std::vector<CefRefPtr<CefClient>> clients;
  std::vector<CefRefPtr<FakeV8Context>> contexts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& state : browsers) {
      state->closed = true;
      clients.push_back(std::move(state->client));
      for (auto& frame : state->frames) {
        if (frame->context_) {
          frame->context_->valid_ = false;
          contexts.push_back(std::move(frame->context_));
        }
      }
    }
  }
}

void FakeEngine::EnableHighDPISupport() {
  std::lock_guard<std::mutex> lock(mutex_);
  highdpi_ = true;
}

void FakeEngine::SetOSModalLoop(bool osModalLoop) {
  std::lock_guard<std::mutex> lock(mutex_);
  modal_calls_.push_back(osModalLoop);
}

bool FakeEngine::PostTask(CefThreadId thread_id, CefRefPtr<CefTask> task) { return Queue(thread_id).Post(task); }

bool FakeEngine::CurrentlyOn(CefThreadId thread_id) { return Queue(thread_id).IsCurrentThread(); }

// ---- browsers ----------------------------------------------------------------------------------------------

CefRefPtr<CefBrowser> FakeEngine::CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                    const CefString& url, const CefBrowserSettings& settings) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns null before initialization, while FailBrowserCreation is set, or when called off the
    // UI thread.
    if (!initialized_ || fail_browser_creation_) return nullptr;
  }
  if (!CurrentlyOn(TID_UI)) return nullptr;
  // The returned browser has no document yet, because the first load is only queued on the UI
  // queue.
  return NewBrowser(windowInfo, client, url.ToString(), settings, false).get();
}

// Browser ids, frame ids and window handles come from counters read under the mutex, and each
// window handle is 0x10 above the previous one. The main frame starts with an empty URL and a null
// parent, which is how Load recognises the main frame. The state goes into browsers_ for open
// browsers and into all_browsers_ for the destructor.
CefRefPtr<FakeBrowser> FakeEngine::NewBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client,
                                              const std::string& url, const CefBrowserSettings& settings,
                                              bool popup) {
  auto state = std::make_shared<BrowserState>();
  bool render = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state->engine = weak_from_this();
    state->id = next_browser_id_++;
    state->popup = popup;
    state->info = info;
    state->settings = settings;
    state->window = reinterpret_cast<CefWindowHandle>(next_window_);
    next_window_ += 0x10;
    state->client = client;
    state->browser_side = new FakeBrowser(state, state->id, false);
    state->render_side = new FakeBrowser(state, state->id, true);
    state->frames.push_back(new FakeFrame(state, next_frame_id_++, std::string(), nullptr));
    browsers_.push_back(state);
    all_browsers_.push_back(state);
    render = render_app_ != nullptr;
  }
  // OnAfterCreated runs synchronously, so it precedes every load callback; those arrive later from
  // the UI queue.
  if (client) {
    if (CefRefPtr<CefLifeSpanHandler> handler = client->GetLifeSpanHandler()) {
      handler->OnAfterCreated(state->browser_side.get());
    }
  }
  // OnBrowserCreated is posted only when a render process is attached. AttachRenderProcess sends
  // it for browsers created earlier.
  if (render) {
    CefRefPtr<CefRenderProcessHandler> handler = RenderHandler();
    CefRefPtr<FakeBrowser> renderSide = state->render_side;
    if (handler) renderer_.Post(Task([handler, renderSide] { handler->OnBrowserCreated(renderSide.get()); }));
  }
  StartLoad(state, state->frames.front(), url, std::nullopt);
  return state->browser_side;
}

// The task holds a weak engine pointer, so a load left in the queue after the engine is gone does
// nothing. It holds a strong BrowserState pointer, so the state outlives the call.
void FakeEngine::StartLoad(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame,
                           const std::string& url, std::optional<std::string> document) {
  std::weak_ptr<FakeEngine> weak = weak_from_this();
  ui_.Post(Task([weak, state, frame, url, document] {
    if (auto engine = weak.lock()) engine->Load(state, frame, url, document);
  }));
}

// Runs from the UI queue and is skipped for a closed browser. A supplied document commits with
// status 200; about: and data: URLs are not fetched and commit the default resource; anything else
// goes through Fetch. On error only the frame URL changes and OnLoadError fires, so the old
// document and context stay.
void FakeEngine::Load(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame, const std::string& url,
                      std::optional<std::string> document) {
  CefRefPtr<CefClient> client;
  CefRefPtr<FakeBrowser> browser;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state->closed) return;
    client = state->client;
    browser = state->browser_side;
  }
  CefRefPtr<CefLoadHandler> handler = client ? client->GetLoadHandler() : nullptr;
  // A frame without a parent is the main frame, and only the main frame brackets the load with
  // OnLoadingStateChange true, then false.
  const bool main = frame->parent_ == nullptr;
  if (main && handler) handler->OnLoadingStateChange(browser.get(), true, false, false);
  FakeBrowser::Resource resource;
  if (document) {
    resource.status = 200;
    resource.body = *document;
  } else if (!StartsWith(url, "about:") && !StartsWith(url, "data:")) {
    resource = Fetch(state, frame, url);
  }
  if (resource.error != ERR_NONE) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame->url_ = url;
    }
    if (handler) {
      handler->OnLoadError(browser.get(), frame.get(), resource.error, cef_internal::ErrorText(resource.error), url);
    }
  } else {
    // The document is committed, and its context queued, before OnLoadStart and OnLoadEnd run.
    CommitDocument(state, frame, url, resource.body);
    if (handler) {
      handler->OnLoadStart(browser.get(), frame.get());
      handler->OnLoadEnd(browser.get(), frame.get(), resource.status);
    }
  }
  if (main && handler) handler->OnLoadingStateChange(browser.get(), false, false, false);
}

// Resolves a URL on the IO thread and blocks the caller until the answer is ready. Called on the
// IO thread it runs inline; if the IO queue refuses the task, it also runs inline on the caller.
FakeBrowser::Resource FakeEngine::Fetch(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame,
                                        const std::string& url) {
  auto work = [this, state, frame, url]() {
    CefRefPtr<CefClient> client;
    CefRefPtr<FakeBrowser> browser;
    std::optional<NetworkAnswer> network;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client = state->client;
      browser = state->browser_side;
      // There is no break, so the last matching entry wins; a later SetNetworkResponse or
      // SetNetworkError for the same URL overrides earlier ones.
      for (const auto& [address, answer] : network_) {
        if (address == url) network = answer;
      }
    }
    FakeBrowser::Resource result;
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    CefRefPtr<CefRequestHandler> handler = client ? client->GetRequestHandler() : nullptr;
    CefRefPtr<CefResourceHandler> resourceHandler =
        handler ? handler->GetResourceHandler(browser.get(), frame.get(), request) : nullptr;
    CefRefPtr<CefResponse> response;
    // Priority goes to a client resource handler, then the network table, then
    // ERR_NAME_NOT_RESOLVED. A resource handler that does not complete yields ERR_ABORTED and no
    // body.
    if (resourceHandler) {
      result.handled = true;
      cef_internal::ResourceAnswer answer = cef_internal::RunResourceHandler(resourceHandler, request);
      if (!answer.completed) {
        result.error = ERR_ABORTED;
        response = CefResponse::Create();
        response->SetError(ERR_ABORTED);
      } else {
        response = answer.response;
        result.body = std::move(answer.body);
      }
    } else if (network) {
      response = CefResponse::Create();
      response->SetStatus(network->status);
      response->SetMimeType(network->mime_type);
      response->SetError(network->error);
      result.error = network->error;
      result.body = network->body;
    } else {
      response = CefResponse::Create();
      response->SetError(ERR_NAME_NOT_RESOLVED);
      result.error = ERR_NAME_NOT_RESOLVED;
    }
    // Status, status text, MIME type and headers are read back from the response in every branch,
    // and OnResourceResponse sees that same response object.
    result.status = response->GetStatus();
    result.status_text = response->GetStatusText().ToString();
    result.mime_type = response->GetMimeType().ToString();
    response->GetHeaderMap(result.headers);
    if (handler) handler->OnResourceResponse(browser.get(), frame.get(), request, response);
    return result;
  };
  if (io_.IsCurrentThread()) return work();
  auto promise = std::make_shared<std::promise<FakeBrowser::Resource>>();
  std::future<FakeBrowser::Resource> future = promise->get_future();
  // The promise is shared so the posted task can still set it while this frame waits on the
  // future.
  if (!io_.Post(Task([promise, work] { promise->set_value(work()); }))) return work();
  return future.get();
}

// Releasing before the swap and creating after it means the renderer queue gets OnContextReleased
// for the old document before OnContextCreated for the new one.
void FakeEngine::CommitDocument(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame,
                                const std::string& url, const std::string& document) {
  ReleaseContext(state, frame);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame->url_ = url;
    frame->document_ = document;
  }
  CreateContext(state, frame);
}

// Swapping the context out under the lock makes a second call return at once. The handler sees the
// context while it is still valid, and it is invalidated after the callback. If the renderer queue
// refuses the task, the context is invalidated at once with no callback.
void FakeEngine::ReleaseContext(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame) {
  CefRefPtr<FakeV8Context> context;
  CefRefPtr<FakeBrowser> renderSide;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context.swap(frame->context_);
    renderSide = state->render_side;
  }
  if (!context) return;
  CefRefPtr<CefRenderProcessHandler> handler = RenderHandler();
  auto release = [handler, renderSide, frame, context] {
    if (handler) handler->OnContextReleased(renderSide.get(), frame.get(), context.get());
    context->valid_ = false;
  };
  if (!renderer_.Post(Task(release))) context->valid_ = false;
}

// Creates nothing when no render process is attached or the frame is invalid. The context is
// stored on the frame before OnContextCreated is posted, so a later ReleaseContext finds it even
// before the renderer queue runs.
void FakeEngine::CreateContext(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame) {
  CefRefPtr<FakeV8Context> context;
  CefRefPtr<FakeBrowser> renderSide;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!render_app_ || !frame->valid_) return;
    renderSide = state->render_side;
    context = new FakeV8Context(weak_from_this(), renderSide, frame);
    frame->context_ = context;
  }
  CefRefPtr<CefRenderProcessHandler> handler = RenderHandler();
  if (handler) {
    renderer_.Post(Task([handler, renderSide, frame, context] {
      handler->OnContextCreated(renderSide.get(), frame.get(), context.get());
    }));
  }
}

// The force flag is ignored, and closing blocks a second close while one is pending. If DoClose
// returns true, the close is held back and closing is reset. With a window closer and a parent
// window, the closer receives the parent and FinishClose is not called here; ParentWindowDestroyed
// finishes browsers for a parent. Otherwise the browser closes at once.
void FakeEngine::BeginClose(const std::shared_ptr<BrowserState>& state, bool /*force*/) {
  CefRefPtr<CefClient> client;
  CefRefPtr<FakeBrowser> browser;
  std::function<void(CefWindowHandle)> closer;
  CefWindowHandle parent = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state->closed || state->closing) return;
    state->closing = true;
    client = state->client;
    browser = state->browser_side;
    closer = window_closer_;
    parent = state->info.parent_window;
  }
  CefRefPtr<CefLifeSpanHandler> handler = client ? client->GetLifeSpanHandler() : nullptr;
  if (handler && handler->DoClose(browser.get())) {
    std::lock_guard<std::mutex> lock(mutex_);
    state->closing = false;  // held back; a later request may try again
    return;
  }
  if (closer && parent) {
    closer(parent);
  } else {
    FinishClose(state);
  }
}

// Runs once per browser, guarded by closed. The browser leaves browsers_, so browsers() and
// browser(id) stop returning it, but it stays in all_browsers_.
void FakeEngine::FinishClose(const std::shared_ptr<BrowserState>& state) {
  CefRefPtr<CefClient> client;
  CefRefPtr<FakeBrowser> browser;
  CefRefPtr<FakeBrowser> renderSide;
  std::vector<CefRefPtr<FakeFrame>> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state->closed) return;
    state->closed = true;
    std::erase(browsers_, state);
    client = state->client;
    browser = state->browser_side;
    renderSide = state->render_side;
    frames = state->frames;
  }
  // Reverse order releases child frames before the main frame, which is first in frames.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) ReleaseContext(state, *it);
  if (CefRefPtr<CefRenderProcessHandler> handler = RenderHandler()) {
    renderer_.Post(Task([handler, renderSide] { handler->OnBrowserDestroyed(renderSide.get()); }));
  }
  // OnBrowserDestroyed is only queued, while OnBeforeClose runs now on the calling thread, before
  // the client reference is dropped.
  if (CefRefPtr<CefLifeSpanHandler> handler = client ? client->GetLifeSpanHandler() : nullptr) {
    handler->OnBeforeClose(browser.get());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  client = nullptr;
  state->client = nullptr;
}

// Matches are copied under the lock and closed after it is released, since FinishClose locks the
// same std::mutex, which cannot be taken twice by one thread.
void FakeEngine::ParentWindowDestroyed(CefWindowHandle parent) {
  std::vector<std::shared_ptr<BrowserState>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& state : browsers_) {
      if (state->info.parent_window == parent) matching.push_back(state);
    }
  }
  for (const auto& state : matching) FinishClose(state);
}

// The message is copied, and that copy is both delivered and recorded. Route fails on a null
// message, a target set by FailSendTo, a closed browser, or a renderer target with no render
// process. Browser-bound messages run on the UI queue as coming from PID_RENDERER; renderer-bound
// ones run on the renderer queue as coming from PID_BROWSER. Only posted messages enter sent_.
bool FakeEngine::Route(const std::shared_ptr<BrowserState>& state, CefProcessId target,
                       CefRefPtr<CefProcessMessage> message) {
  if (!message) return false;
  CefRefPtr<CefProcessMessage> copy = message->CopyForDelivery();
  CefRefPtr<CefClient> client;
  CefRefPtr<FakeBrowser> browserSide;
  CefRefPtr<FakeBrowser> renderSide;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_send_[target] || state->closed) return false;
    client = state->client;
    browserSide = state->browser_side;
    renderSide = state->render_side;
    if (target == PID_RENDERER && !render_app_) return false;
  }
  bool posted = false;
  if (target == PID_BROWSER) {
    posted = ui_.Post(Task([client, browserSide, copy] {
      if (client) client->OnProcessMessageReceived(browserSide.get(), PID_RENDERER, copy);
    }));
  } else {
    CefRefPtr<CefRenderProcessHandler> handler = RenderHandler();
    posted = renderer_.Post(Task([handler, renderSide, copy] {
      if (handler) handler->OnProcessMessageReceived(renderSide.get(), PID_BROWSER, copy);
    }));
  }
  if (posted) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({target, state->id, copy});
  }
  return posted;
}

// ---- failures and the outside world -----------------------------------------------------------------------

void FakeEngine::FailInitialize(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_initialize_ = fail;
}
void FakeEngine::FailBrowserCreation(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_browser_creation_ = fail;
}
// Set per target process; Route checks it before every send.
void FakeEngine::FailSendTo(CefProcessId target, bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_send_[target] = fail;
}
// Checked by RegisterExtension.
void FakeEngine::FailExtensionRegistration(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_extension_ = fail;
}
// When set, Initialize fails once Shutdown has run at least once.
void FakeEngine::RefuseReinitialize(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_reinitialize_ = refuse;
}
// Hook run by ExecuteProcess for a subprocess; its return value becomes ExecuteProcess's result.
void FakeEngine::SetSubprocessRun(std::function<int(CefRefPtr<CefApp>)> run) {
  std::lock_guard<std::mutex> lock(mutex_);
  subprocess_run_ = std::move(run);
}

// Detaches the render process: natives and the context stack are cleared, every open browser's
// contexts are invalidated and taken from their frames without OnContextReleased, and the renderer
// queue is closed. Each open browser then gets OnRenderProcessTerminated through the UI queue.
// Browsers stay open, and AttachRenderProcess can give them a new render process.
void FakeEngine::TerminateRenderProcess(cef_termination_status_t status) {
  std::vector<std::shared_ptr<BrowserState>> states;
  CefRefPtr<CefApp> app;
  std::vector<CefRefPtr<FakeV8Context>> contexts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    app.swap(render_app_);
    natives_.clear();
    context_stack_.clear();
    states = browsers_;
    for (auto& state : states) {
      for (auto& frame : state->frames) {
        if (frame->context_) {
          frame->context_->valid_ = false;
          contexts.push_back(std::move(frame->context_));
        }
      }
    }
  }
  renderer_.Close();
  for (const auto& state : states) {
    CefRefPtr<CefClient> client;
    CefRefPtr<FakeBrowser> browser;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client = state->client;
      browser = state->browser_side;
    }
    ui_.Post(Task([client, browser, status] {
      CefRefPtr<CefRequestHandler> handler = client ? client->GetRequestHandler() : nullptr;
      if (handler) handler->OnRenderProcessTerminated(browser.get(), status);
    }));
  }
}

void FakeEngine::SetNetworkResponse(const std::string& url, int status, const std::string& mime_type,
                                    const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are appended, not replaced; Fetch uses the last entry for a URL.
  network_.emplace_back(url, NetworkAnswer{status, mime_type, body, ERR_NONE});
}

void FakeEngine::SetNetworkError(const std::string& url, cef_errorcode_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Answers with status 0, no MIME type and no body, and the error becomes the load's error.
  network_.emplace_back(url, NetworkAnswer{0, {}, {}, error});
}

void FakeEngine::SetWindowCloser(std::function<void(CefWindowHandle)> closer) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_closer_ = std::move(closer);
}

// ---- tasks and records -------------------------------------------------------------------------------------

int FakeEngine::RunPendingTasks(CefThreadId thread_id) {
  // Posts a marker task and waits for the worker to run it. The result is 1 whatever ran, or 0 if
  // the marker is refused.
  if (thread_id == TID_IO) {
    // Wait until the worker has run what is queued now.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    if (!io_.Post(Task([done] { done->set_value(); }))) return 0;
    future.wait();
    return 1;
  }
  // Other queues run their pending tasks on the calling thread.
  return Queue(thread_id).RunPending();
}

// Pumps the UI queue (when no loop serves it) and the renderer queue until a round runs nothing
// and neither queue has work left, which covers tasks that post more tasks. The 100000-round cap
// stops a queue that keeps refilling itself.
void FakeEngine::RunUntilIdle() {
  for (int round = 0; round < 100000; ++round) {
    // A running loop serves the UI queue on its own thread.
    const bool pumpUi = !message_loop_running();
    int ran = pumpUi ? ui_.RunPending() : 0;
    ran += renderer_.RunPending();
    if (ran == 0 && (!pumpUi || !ui_.HasPending()) && !renderer_.HasPending()) return;
  }
}

// Runs fn on the UI thread and waits for it. Off that thread it posts fn; if a message loop is
// running it waits in 50 ms steps, otherwise the caller pumps the UI queue itself, yielding when
// nothing ran. If the queue closes meanwhile, it returns whether fn finished; if the post is
// refused, it returns false without running fn.
bool FakeEngine::RunOnUi(const std::function<void()>& fn) {
  if (ui_.IsCurrentThread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  if (!ui_.Post(Task([fn, done] {
        fn();
        done->set_value();
      }))) {
    return false;
  }
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (message_loop_running()) {
      if (future.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
      continue;
    }
    if (ui_.RunPending() == 0) std::this_thread::yield();
    if (!ui_.IsOpen()) return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }
  return true;
}

bool FakeEngine::initialized() {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}
int FakeEngine::initialize_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialize_count_;
}
int FakeEngine::shutdown_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_count_;
}
bool FakeEngine::highdpi_enabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return highdpi_;
}
bool FakeEngine::message_loop_running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loop_running_;
}
std::vector<bool> FakeEngine::modal_loop_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return modal_calls_;
}
std::optional<CefSettings> FakeEngine::settings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}
CefRefPtr<CefCommandLine> FakeEngine::browser_command_line() {
  std::lock_guard<std::mutex> lock(mutex_);
  return browser_command_line_;
}
CefRefPtr<CefCommandLine> FakeEngine::subprocess_command_line() {
  std::lock_guard<std::mutex> lock(mutex_);
  return subprocess_command_line_;
}
// Lists only open browsers, because FinishClose and Shutdown remove browsers from browsers_.
std::vector<CefRefPtr<FakeBrowser>> FakeEngine::browsers() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CefRefPtr<FakeBrowser>> out;
  for (const auto& state : browsers_) out.push_back(state->browser_side);
  return out;
}
// Returns null for an unknown id or a closed browser.
CefRefPtr<FakeBrowser> FakeEngine::browser(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& state : browsers_) {
    if (state->id == id) return state->browser_side;
  }
  return nullptr;
}
// Returns a copy of the messages Route posted, in the order they were recorded.
std::vector<SentMessage> FakeEngine::sent_messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

// ---- scoped installation -----------------------------------------------------------------------------------

ScopedFakeEngine::ScopedFakeEngine()
    : engine_(FakeEngine::Create()), previous_(cef_internal::InstallEngine(engine_)) {}

// Shuts the engine down before reinstalling the engine that was in place before it.
ScopedFakeEngine::~ScopedFakeEngine() {
  engine_->Shutdown();
  cef_internal::InstallEngine(previous_);
}

}  // namespace cef_fake

namespace cef_internal {
// Makes a fresh FakeEngine the default engine.
std::shared_ptr<Engine> CreateDefaultEngine() { return cef_fake::FakeEngine::Create(); }
}  // namespace cef_internal
