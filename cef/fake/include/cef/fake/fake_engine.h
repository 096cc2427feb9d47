// The fake back-end: an engine of plain C++ objects on which the container and the delegate run without a
// display. Browsers, frames and hosts record what is asked of them; a loopback router carries process messages
// between the browser side's client and the render side's handler, both in this process; a small script value
// model stands in for V8. A test drives it: it pumps the task queues (or lets CefRunMessageLoop run the UI
// queue), fires load, title, pop-up, menu and resource events, calls natives as page script would, and
// switches on the failures the system handles.
//
// Threads: the UI queue runs in CefRunMessageLoop (or is pumped with RunPendingTasks); the IO queue has a
// worker thread while the engine is initialised; the render queue is pumped by the test. Handler callbacks
// run without any lock of the engine held. Every method is safe from any thread.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cef/cef_app.h"
#include "cef/cef_client.h"
#include "cef/fake/fake_task_queue.h"
#include "cef/internal/cef_engine.h"
#include "cef/internal/cef_v8_stack.h"

namespace cef_fake {

class FakeBrowser;
class FakeEngine;
class FakeFrame;
class FakeV8Context;
struct BrowserState;

// What a frame was asked to do, in order.
struct FrameCall {
  enum Kind { kExecuteJavaScript, kLoadString, kLoadURL } kind;
  std::string text;  // the script, the document or the address
  std::string url;   // script address (ExecuteJavaScript) or document address (LoadString)
  int start_line = 0;
};

// A process message as it was sent.
struct SentMessage {
  CefProcessId target;
  int browser_id;
  CefRefPtr<CefProcessMessage> message;  // a read-only copy
};

// A frame, shared by both sides of its browser.
class FakeFrame final : public CefFrame {
 public:
  bool IsValid() override;
  bool IsMain() override;
  std::int64_t GetIdentifier() override { return id_; }
  CefString GetName() override;
  CefString GetURL() override;
  CefRefPtr<CefFrame> GetParent() override;
  CefRefPtr<CefBrowser> GetBrowser() override;
  void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) override;
  void LoadString(const CefString& string_val, const CefString& url) override;
  void LoadURL(const CefString& url) override;
  CefRefPtr<CefV8Context> GetV8Context() override;

  // Test side.
  std::vector<FrameCall> calls();
  // The document shown (the body of the last load, or the text of LoadString).
  std::string document();
  CefRefPtr<FakeV8Context> context();

 private:
  friend class FakeEngine;
  friend class FakeBrowser;
  FakeFrame(std::weak_ptr<BrowserState> browser, std::int64_t id, std::string name, CefRefPtr<FakeFrame> parent);

  std::weak_ptr<BrowserState> browser_;
  const std::int64_t id_;
  const std::string name_;
  const CefRefPtr<FakeFrame> parent_;
  // Guarded by the engine's mutex.
  std::string url_;
  std::string document_;
  bool valid_ = true;
  std::vector<FrameCall> calls_;
  CefRefPtr<FakeV8Context> context_;
  IMPLEMENT_REFCOUNTING(FakeFrame);
};

// One side (browser process or render process) of a browser. The browser-process side also carries the host
// and the test's controls.
class FakeBrowser final : public CefBrowser, public CefBrowserHost {
 public:
  // CefBrowser
  CefRefPtr<CefBrowserHost> GetHost() override;
  int GetIdentifier() override;
  bool IsSame(CefRefPtr<CefBrowser> that) override;
  bool IsPopup() override;
  CefRefPtr<CefFrame> GetMainFrame() override;
  bool SendProcessMessage(CefProcessId target_process, CefRefPtr<CefProcessMessage> message) override;

  // CefBrowserHost
  CefRefPtr<CefBrowser> GetBrowser() override { return this; }
  void CloseBrowser(bool force_close) override;
  CefWindowHandle GetWindowHandle() override;
  void ShowDevTools(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefBrowserSettings& settings,
                    const CefPoint& inspect_element_at) override;
  double GetZoomLevel() override;
  void SetZoomLevel(double zoomLevel) override;
  void SetMouseCursorChangeDisabled(bool disabled) override;
  bool IsMouseCursorChangeDisabled() override;

  // ---- test side (browser-process side) ----
  bool IsClosed();
  CefWindowHandle parent_window();
  CefWindowInfo window_info();
  CefBrowserSettings settings();
  CefRefPtr<CefClient> client();
  // The render-process side of this browser.
  CefRefPtr<FakeBrowser> render_side();
  // Close requests so far: (force_close) per call.
  std::vector<bool> close_requests();
  // Developer-tools windows opened through this host.
  std::vector<CefWindowInfo> devtools_requests();
  // Frames: the main frame first; sub-frames by name.
  CefRefPtr<FakeFrame> main_frame();
  CefRefPtr<FakeFrame> frame(const std::string& name);
  std::vector<CefRefPtr<FakeFrame>> frames();
  // Adds an iframe named `name` under `parent` (null: the main frame) showing `url`; its context is created
  // in the render process. An empty name gets an engine name beginning with "<".
  CefRefPtr<FakeFrame> AddFrame(const std::string& name, const std::string& url, CefRefPtr<FakeFrame> parent = nullptr);
  // Removes an iframe and its descendants; their contexts are released.
  void RemoveFrame(CefRefPtr<FakeFrame> frame);

  // Events, delivered on the calling thread (wrap in FakeEngine::RunOnUi to deliver them on the UI thread).
  void FireTitleChange(const std::string& title);
  bool FireConsoleMessage(const std::string& message, const std::string& source, int line);
  void FireLoadingStateChange(bool isLoading);
  void FireLoadStart(CefRefPtr<FakeFrame> frame);
  void FireLoadEnd(CefRefPtr<FakeFrame> frame, int httpStatusCode);
  void FireLoadError(CefRefPtr<FakeFrame> frame, cef_errorcode_t code, const std::string& text,
                     const std::string& failedUrl);
  // OnResourceResponse for a response of `frame` to `url`; returns the handler's result.
  bool FireResourceResponse(CefRefPtr<FakeFrame> frame, const std::string& url, int status,
                            const std::string& statusText, cef_errorcode_t error = ERR_NONE);
  // A page asks for a window: OnBeforePopup, and a pop-up browser when it is not cancelled.
  bool FirePopupRequest(const std::string& target_url, const std::string& target_frame_name = {},
                        bool user_gesture = true);
  // A right click: the engine's default menu goes through OnBeforeContextMenu; returns the menu shown.
  CefRefPtr<CefMenuModel> FireContextMenu(int x, int y);
  bool FireContextMenuCommand(int command_id, int event_flags = 0);

  // Asks the resource handler for `url` of `frame` (null: the main frame) on the IO thread, as the engine
  // does for every request, and gives the answer (ERR_* in error when it was not answered).
  struct Resource {
    bool handled = false;   // a resource handler answered
    cef_errorcode_t error = ERR_NONE;
    int status = 0;
    std::string status_text;
    std::string mime_type;
    CefResponse::HeaderMap headers;
    std::string body;
  };
  Resource RequestResource(const std::string& url, CefRefPtr<FakeFrame> frame = nullptr);

 private:
  friend class FakeEngine;
  friend class FakeFrame;
  FakeBrowser(std::weak_ptr<BrowserState> state, int id, bool render_side);
  std::shared_ptr<BrowserState> State();

  const std::weak_ptr<BrowserState> state_;
  const int id_;
  const bool render_side_;
  IMPLEMENT_REFCOUNTING(FakeBrowser);
};

// A script value: undefined, null, bool, number, string, or a function (native, C++ callable or a page's
// recorded callback).
class FakeV8Value final : public CefV8Value {
 public:
  struct Call {
    std::vector<CefRefPtr<CefV8Value>> arguments;
    CefRefPtr<CefV8Context> context;  // the context current during the call
  };
  using Callable = std::function<CefRefPtr<CefV8Value>(const CefV8ValueList& arguments)>;

  // A page function that records its calls and returns undefined (or the value of SetReturnValue).
  static CefRefPtr<FakeV8Value> CreateRecordingFunction(const std::string& name);
  // A function that runs `callable` (a null result means undefined).
  static CefRefPtr<FakeV8Value> CreateCallable(const std::string& name, Callable callable);

  // Test side of functions.
  std::vector<Call> calls();
  void SetReturnValue(CefRefPtr<CefV8Value> value);
  // Later calls throw `message` (empty: they return again).
  void SetThrows(const std::string& message);

  bool IsValid() override { return true; }
  bool IsUndefined() override { return kind_ == Kind::kUndefined; }
  bool IsNull() override { return kind_ == Kind::kNull; }
  bool IsBool() override { return kind_ == Kind::kBool; }
  bool IsInt() override;
  bool IsUInt() override;
  bool IsDouble() override { return kind_ == Kind::kNumber; }
  bool IsString() override { return kind_ == Kind::kString; }
  bool IsFunction() override { return kind_ == Kind::kFunction; }
  bool IsSame(CefRefPtr<CefV8Value> that) override { return that.get() == this; }
  bool GetBoolValue() override { return kind_ == Kind::kBool && bool_; }
  std::int32_t GetIntValue() override;
  std::uint32_t GetUIntValue() override;
  double GetDoubleValue() override { return kind_ == Kind::kNumber ? number_ : 0.0; }
  CefString GetStringValue() override { return kind_ == Kind::kString ? string_ : CefString(); }
  CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) override;
  bool HasException() override;
  CefRefPtr<CefV8Exception> GetException() override;
  bool ClearException() override;

 private:
  friend class FakeEngine;
  enum class Kind { kUndefined, kNull, kBool, kNumber, kString, kFunction };
  explicit FakeV8Value(Kind kind) : kind_(kind) {}

  const Kind kind_;
  bool bool_ = false;
  double number_ = 0;
  CefString string_;
  std::string function_name_;
  CefRefPtr<CefV8Handler> handler_;
  Callable callable_;
  std::mutex mutex_;  // guards the function's records below
  std::vector<Call> calls_;
  CefRefPtr<CefV8Value> return_value_;
  std::string throws_;
  CefRefPtr<CefV8Exception> exception_;
  IMPLEMENT_REFCOUNTING(FakeV8Value);
};

// The script context of one document of a frame.
class FakeV8Context final : public CefV8Context {
 public:
  bool IsValid() override;
  CefRefPtr<CefBrowser> GetBrowser() override;
  CefRefPtr<CefFrame> GetFrame() override;
  bool Enter() override;
  bool Exit() override;
  bool IsSame(CefRefPtr<CefV8Context> that) override { return that.get() == this; }

 private:
  friend class FakeEngine;
  friend class FakeBrowser;
  FakeV8Context(std::weak_ptr<FakeEngine> engine, CefRefPtr<FakeBrowser> render_browser, CefRefPtr<FakeFrame> frame)
      : engine_(std::move(engine)), browser_(std::move(render_browser)), frame_(std::move(frame)) {}
  std::weak_ptr<FakeEngine> engine_;
  CefRefPtr<FakeBrowser> browser_;  // the render-side browser
  CefRefPtr<FakeFrame> frame_;
  std::atomic<bool> valid_{true};
  IMPLEMENT_REFCOUNTING(FakeV8Context);
};

using cef_internal::StackFrameInfo;

class FakeEngine final : public cef_internal::Engine, public std::enable_shared_from_this<FakeEngine> {
 public:
  static std::shared_ptr<FakeEngine> Create();
  ~FakeEngine() override;

  // ---- cef_internal::Engine ----
  int ExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application) override;
  bool Initialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application) override;
  void RunMessageLoop() override;
  void QuitMessageLoop() override;
  void Shutdown() override;
  void EnableHighDPISupport() override;
  void SetOSModalLoop(bool osModalLoop) override;
  bool PostTask(CefThreadId thread_id, CefRefPtr<CefTask> task) override;
  bool CurrentlyOn(CefThreadId thread_id) override;
  CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                          const CefString& url, const CefBrowserSettings& settings) override;
  bool RegisterExtension(const CefString& extension_name, const CefString& javascript_code,
                         CefRefPtr<CefV8Handler> handler) override;
  CefRefPtr<CefV8Context> GetCurrentContext() override;
  CefRefPtr<CefV8Value> CreateUndefined() override;
  CefRefPtr<CefV8Value> CreateNull() override;
  CefRefPtr<CefV8Value> CreateBool(bool value) override;
  CefRefPtr<CefV8Value> CreateNumber(double value) override;
  CefRefPtr<CefV8Value> CreateString(const CefString& value) override;
  CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) override;

  // ---- failures the system handles ----
  void FailInitialize(bool fail);
  void FailBrowserCreation(bool fail);
  void FailSendTo(CefProcessId target, bool fail);
  void FailExtensionRegistration(bool fail);
  // After a shutdown, a second CefInitialize in this process fails (as with an engine that cannot restart).
  void RefuseReinitialize(bool refuse);
  // The exit code CefExecuteProcess gives a sub-process, or a run of the test's own (it may throw).
  void SetSubprocessRun(std::function<int(CefRefPtr<CefApp>)> run);
  // The render process ends with `status`: its side is dropped without callbacks, every browser's client
  // gets OnRenderProcessTerminated (on the UI queue). A later AttachRenderProcess starts a new one.
  void TerminateRenderProcess(cef_termination_status_t status);

  // ---- the outside world ----
  // What the network answers for an address that no resource handler takes (default: ERR_NAME_NOT_RESOLVED).
  void SetNetworkResponse(const std::string& url, int status, const std::string& mime_type, const std::string& body);
  void SetNetworkError(const std::string& url, cef_errorcode_t error);
  // Called with the parent window when a browser's close goes ahead (DoClose false): the window layer closes
  // that window and then calls ParentWindowDestroyed. Without a closer the browser closes at once.
  void SetWindowCloser(std::function<void(CefWindowHandle)> closer);
  // The window `parent` is gone: its browsers close (OnBeforeClose).
  void ParentWindowDestroyed(CefWindowHandle parent);

  // ---- render process ----
  // Starts the render side with `application` (as CefExecuteProcess does for "--type=renderer"):
  // OnWebKitInitialized, then OnBrowserCreated and OnContextCreated for what exists, on the render queue.
  void AttachRenderProcess(CefRefPtr<CefApp> application);
  bool HasRenderProcess();
  // Natives declared by registered extensions.
  std::vector<std::string> natives();
  // Page script calls native `name` in `context` (as the script declared it): the extension's handler runs
  // with `context` current. Returns the call's value: undefined when not handled, null when it threw (the
  // text is in `exception`) or when no such native is declared.
  CefRefPtr<CefV8Value> CallNative(CefRefPtr<CefV8Context> context, const std::string& name,
                                   const CefV8ValueList& arguments, std::string* exception = nullptr);
  // An exception that script of `context` did not catch reaches OnUncaughtException.
  void FireUncaughtException(CefRefPtr<CefV8Context> context, const std::string& message,
                             const std::vector<StackFrameInfo>& stack);

  // ---- tasks ----
  int RunPendingTasks(CefThreadId thread_id);
  // CefRunMessageLoop also calls `idle` between tasks and every few milliseconds (see TaskQueue::SetIdle).
  void SetUiIdle(std::function<void()> idle);
  // Makes a waiting CefRunMessageLoop call the idle function now (any thread).
  void WakeUi();
  // Pumps the render queue, and the UI queue unless CefRunMessageLoop serves it, until nothing is left.
  void RunUntilIdle();
  // Runs `fn` on the UI thread and waits: directly when called there, else posted (and pumped here when no
  // loop runs). False when the UI queue is closed.
  bool RunOnUi(const std::function<void()>& fn);

  // ---- what happened ----
  bool initialized();
  int initialize_count();
  int shutdown_count();
  bool highdpi_enabled();
  bool message_loop_running();
  std::vector<bool> modal_loop_calls();
  std::optional<CefSettings> settings();
  CefRefPtr<CefCommandLine> browser_command_line();
  CefRefPtr<CefCommandLine> subprocess_command_line();
  std::vector<CefRefPtr<FakeBrowser>> browsers();  // open browsers, browser-process side, in creation order
  CefRefPtr<FakeBrowser> browser(int id);
  std::vector<SentMessage> sent_messages();

 private:
  friend class FakeBrowser;
  friend class FakeFrame;
  friend class FakeV8Context;
  friend class FakeV8Value;
  FakeEngine() = default;

  struct NetworkAnswer {
    int status = 0;
    std::string mime_type;
    std::string body;
    cef_errorcode_t error = ERR_NONE;
  };

  TaskQueue& Queue(CefThreadId thread_id);
  CefRefPtr<FakeBrowser> NewBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url,
                                    const CefBrowserSettings& settings, bool popup);
  void StartLoad(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame, const std::string& url,
                 std::optional<std::string> document);
  void Load(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame, const std::string& url,
            std::optional<std::string> document);
  FakeBrowser::Resource Fetch(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame,
                              const std::string& url);
  void CommitDocument(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame, const std::string& url,
                      const std::string& document);
  void ReleaseContext(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame);
  void CreateContext(const std::shared_ptr<BrowserState>& state, CefRefPtr<FakeFrame> frame);
  void BeginClose(const std::shared_ptr<BrowserState>& state, bool force);
  void FinishClose(const std::shared_ptr<BrowserState>& state);
  bool Route(const std::shared_ptr<BrowserState>& state, CefProcessId target, CefRefPtr<CefProcessMessage> message);
  bool EnterContext(CefRefPtr<CefV8Context> context);
  bool ExitContext(CefV8Context* context);
  CefRefPtr<CefRenderProcessHandler> RenderHandler();

  std::mutex mutex_;
  TaskQueue ui_;
  TaskQueue io_;
  TaskQueue renderer_;
  bool initialized_ = false;
  bool loop_running_ = false;
  int initialize_count_ = 0;
  int shutdown_count_ = 0;
  bool highdpi_ = false;
  std::vector<bool> modal_calls_;
  std::optional<CefSettings> settings_;
  CefRefPtr<CefApp> app_;
  CefRefPtr<CefCommandLine> browser_command_line_;
  CefRefPtr<CefCommandLine> subprocess_command_line_;
  bool fail_initialize_ = false;
  bool fail_browser_creation_ = false;
  bool fail_send_[2] = {false, false};
  bool fail_extension_ = false;
  bool refuse_reinitialize_ = false;
  std::function<int(CefRefPtr<CefApp>)> subprocess_run_;
  std::function<void(CefWindowHandle)> window_closer_;
  std::vector<std::pair<std::string, NetworkAnswer>> network_;
  int next_browser_id_ = 1;
  std::int64_t next_frame_id_ = 1;
  std::uintptr_t next_window_ = 0x1000;
  std::vector<std::shared_ptr<BrowserState>> browsers_;      // open
  std::vector<std::shared_ptr<BrowserState>> all_browsers_;  // kept for the test's records after closing
  std::vector<SentMessage> sent_;
  // Render process.
  CefRefPtr<CefApp> render_app_;
  std::vector<std::pair<std::string, CefRefPtr<CefV8Handler>>> natives_;
  std::vector<CefRefPtr<CefV8Context>> context_stack_;
};

// Makes a fresh FakeEngine the process's engine for a scope (a test), then shuts it down and restores the
// previous one.
class ScopedFakeEngine {
 public:
  ScopedFakeEngine();
  ~ScopedFakeEngine();
  ScopedFakeEngine(const ScopedFakeEngine&) = delete;
  ScopedFakeEngine& operator=(const ScopedFakeEngine&) = delete;

  FakeEngine* operator->() const { return engine_.get(); }
  FakeEngine& operator*() const { return *engine_; }
  const std::shared_ptr<FakeEngine>& get() const { return engine_; }

 private:
  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<cef_internal::Engine> previous_;
};

}  // namespace cef_fake
