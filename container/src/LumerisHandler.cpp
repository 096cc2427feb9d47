// The browser client of a container window: browser life span, mouse input for the container window, page
// titles, pop-ups, the context menu, loading and sub-frame events, error pages and render-process loss, and the
// entries of the page bridge, which forward to its own object (LumerisBridge.cpp).
#include "container/LumerisHandler.h"

#include <cmath>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "AnalyticsAPI/Catalogue.h"
#include "PageText.h"
#include "cef/cef_app.h"
#include "cef/cef_parser.h"
#include "cef/cef_task.h"
#include "cef/wrapper/cef_closure_task.h"
#include "container/LumerisImpl.h"
#include "logging/Logging.h"
#include "modulesdk/MessageBusClient.h"
#include "platform/DebugOutput.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "platform/window/WindowSystem.h"

namespace Orvex::Internal {
namespace {

// Component name passed as the log source by every ETW_LOG call in this file.
constexpr const wchar_t* kLogFile = L"LumerisHandler";

// A reader/writer lock and its scoped holders in a form clang's thread-safety analysis follows.
class CAPABILITY("mutex") ReaderWriterLock {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() THREAD_ANNOTATION(acquire_shared_capability()) { m_.lock_shared(); }
  void unlock_shared() THREAD_ANNOTATION(release_shared_capability()) { m_.unlock_shared(); }

 private:
  // Writers hold this shared_mutex exclusively; readers share it, so several mouse hooks can look
  // up their handler at the same time.
  std::shared_mutex m_;
};
class SCOPED_CAPABILITY WriterLock {
 public:
  // Takes the exclusive lock for the holder's scope; the destructor releases it, so an early
  // return cannot leave the map locked.
  explicit WriterLock(ReaderWriterLock& l) ACQUIRE(l) : l_(l) { l_.lock(); }
  ~WriterLock() RELEASE() { l_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  ReaderWriterLock& l_;
};
class SCOPED_CAPABILITY ReaderLock {
 public:
  // Takes the shared lock for the holder's scope; any number of readers may hold it together while
  // no writer does.
  explicit ReaderLock(ReaderWriterLock& l) THREAD_ANNOTATION(acquire_shared_capability(l)) : l_(l) { l_.lock_shared(); }
  ~ReaderLock() RELEASE() { l_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  ReaderWriterLock& l_;
};

// Which handler owns the mouse hook of a thread (the thread of the main browser's windows).
struct ThreadMap {
  ReaderWriterLock lock;
  // Keyed by the thread id of the hooked window, so each thread holds at most one entry and
  // therefore one installed hook.
  std::unordered_map<DWORD, LumerisHandler*> handlers GUARDED_BY(lock);
};
// A function-local static, built on first use with thread-safe initialisation and shared by every
// handler in the process.
ThreadMap& threadMap() {
  static ThreadMap map;
  return map;
}

// A text shorter than the prefix never matches; otherwise only the first prefix.size() characters
// are compared, ignoring A–Z case, so "ABOUT:blank" matches "about:".
bool startsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && plat::EqualsNoCaseAZ(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// Delegates to the full constructor, handing the bridge the process-wide bus client from
// MessageBusClient::getInstance().
LumerisHandler::LumerisHandler(LumerisImpl* owner, const std::shared_ptr<ResourceManager>& resources,
                               HWND containerWindow, double zoomScale, bool developerTools)
    : LumerisHandler(owner, resources, containerWindow, zoomScale, developerTools, MessageBusClient::getInstance()) {}

// windows_ is read from containerWindows() once, at construction; if none is installed it stays
// null, and the hook and message-box calls then do nothing.
LumerisHandler::LumerisHandler(LumerisImpl* owner, const std::shared_ptr<ResourceManager>& resources,
                               HWND containerWindow, double zoomScale, bool developerTools,
                               std::shared_ptr<MessageBus> bridgeBus)
    : owner_(owner),
      resources_(resources),
      windows_(containerWindows()),
      containerWindow_(containerWindow),
      developerTools_(developerTools),
      zoomScale_(zoomScale),
      // The hooks reach this handler's virtual operations; the bridge is closed before the handler goes.
      bridge_(std::make_shared<LumerisBridge>(
          LumerisBridge::Container{[this] { return bridgeWindowId(); }, [this] { bridgeHideWindow(); },
                                   [this] { bridgeCloseWindow(); },
                                   [this](const std::wstring& text, const std::wstring& caption) {
                                     // Error boxes from the bridge use the same task-modal,
                                     // topmost box as the handler's own ShowCriticalErrorBox.
                                     ShowCriticalErrorBox(text, caption);
                                   }},
          resources, std::move(bridgeBus), developerTools)) {}

LumerisHandler::~LumerisHandler() {
  // The bridge is closed first because its hooks capture this; after Close they no longer reach a
  // handler that is being destroyed.
  bridge_->Close();
  // The hook is removed and the browser references are dropped under browserLock_, the same lock
  // OnAfterCreated and MouseHookProc use for these fields.
  plat::MutexLock lock(browserLock_);
  RemoveMouseHook();
  browserList_.clear();
  mainBrowser_ = nullptr;
}

// The status comes entirely from the bridge.
std::uint32_t LumerisHandler::getStatus() { return bridge_->getStatus(); }

CefRefPtr<CefBrowser> LumerisHandler::getMainBrowser() {
  plat::MutexLock lock(browserLock_);
  // Returns a reference copy taken under the lock; it is null before the first browser is created
  // and after the main browser closes.
  return mainBrowser_;
}

// ----- life span

void LumerisHandler::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
  // A null browser changes nothing, including browserCount_.
  if (!browser) return;
  plat::MutexLock lock(browserLock_);
  // The first browser created becomes the main one; later browsers are kept only in
  // developer-tools mode, where they are DevTools windows opened with this handler as client.
  if (!mainBrowser_) {
    mainBrowser_ = browser;
    bridge_->Attach(browser);
    mainBrowserId_ = browser->GetIdentifier();
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    // With no host, browserWindow_ stays null and InstallMouseHook returns at once.
    browserWindow_ = host ? host->GetWindowHandle() : nullptr;
    InstallMouseHook(browserWindow_);
  } else if (developerTools_) {
    browserList_.push_back(browser);
  }
  // browserCount_ counts every browser, main included, but only in developer-tools mode;
  // OnBeforeClose uses it to decide when the message loop ends.
  if (developerTools_) ++browserCount_;
}

// The hook is set on the thread of the browser window's first child, the window that receives the
// page's mouse input.
void LumerisHandler::InstallMouseHook(HWND browserWindow) {
  if (!windows_ || browserWindow == nullptr) return;
  HWND child = windows_->GetWindow(browserWindow, GW_CHILD);
  if (child == nullptr) return;
  // Drag-and-drop registration is revoked twice; any result other than success or "not registered"
  // abandons the hook before anything is recorded.
  for (int i = 0; i < 2; ++i) {
    const HRESULT revoked = windows_->RevokeDragDrop(child);
    if (revoked != S_OK && revoked != DRAGDROP_E_NOTREGISTERED) return;
  }
  const DWORD thread = windows_->GetWindowThreadProcessId(child, nullptr);
  WriterLock lock(threadMap().lock);
  // The first handler to claim a thread owns its hook; a second handler on the same thread gets no
  // hook and leaves mouseHook_ null.
  auto [entry, inserted] = threadMap().handlers.emplace(thread, this);
  if (!inserted) return;  // the thread has its hook already
  // A thread-specific WH_MOUSE hook with no module handle, limited to that one thread of this
  // process.
  HHOOK hook = windows_->SetWindowsHookExW(WH_MOUSE, &LumerisHandler::MouseHookProc, nullptr, thread);
  if (hook == nullptr) {
    // On failure the claim is withdrawn so the map never names a handler that has no hook.
    threadMap().handlers.erase(entry);
    return;
  }
  mouseHook_ = hook;
  hookThread_ = thread;
}

void LumerisHandler::RemoveMouseHook() {
  // Without an installed hook there is nothing to remove and no map entry of this handler's to
  // erase.
  if (mouseHook_ == nullptr || !windows_) return;
  windows_->UnhookWindowsHookEx(mouseHook_);
  mouseHook_ = nullptr;
  // The entry goes even when the hook was gone already, so that no entry outlives its handler.
  WriterLock lock(threadMap().lock);
  auto entry = threadMap().handlers.find(hookThread_);
  // The entry is erased only when it still names this handler, so another handler's entry for the
  // same thread is never removed.
  if (entry != threadMap().handlers.end() && entry->second == this) threadMap().handlers.erase(entry);
}

// Runs on the hooked thread for each mouse message; a negative code skips the lookup and only
// passes the message on.
LRESULT LumerisHandler::MouseHookProc(int code, WPARAM wParam, LPARAM lParam) {
  LumerisHandler* handler = nullptr;
  if (code >= 0) {
    ReaderLock lock(threadMap().lock);
    auto entry = threadMap().handlers.find(plat::WindowSystem::GetCurrentThreadId());
    if (entry != threadMap().handlers.end()) handler = entry->second;
  }
  // Without a handler, the process-wide window system is still used so the chain continues through
  // CallNextHookEx.
  std::shared_ptr<plat::WindowSystem> windows = handler ? handler->windows_ : containerWindows();
  const UINT message = static_cast<UINT>(wParam);
  // Only mouse moves, left-button down and up, and right-button down are forwarded; other messages
  // go straight down the chain.
  const bool forwarded = message == WM_MOUSEMOVE || message == WM_LBUTTONDOWN || message == WM_LBUTTONUP ||
                         message == WM_RBUTTONDOWN;
  if (handler != nullptr && forwarded && lParam != 0) {
    const auto* info = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lParam);
    HWND browserWindow = nullptr;
    {
      // browserWindow_ is written under browserLock_ on the browser's thread, so it is read here
      // under the same lock.
      plat::MutexLock lock(handler->browserLock_);
      browserWindow = handler->browserWindow_;
    }
    bool inside = false;
    // The walk starts at the target's parent, so a message aimed at the browser window itself is
    // not counted as inside; only its descendants are.
    for (HWND w = info->hwnd ? windows->GetParent(info->hwnd) : nullptr; w != nullptr && !inside;
         w = windows->GetParent(w)) {
      inside = w == browserWindow;
    }
    if (inside) {
      POINT point = info->pt;
      // Screen coordinates from the hook are converted to the browser window's client area before
      // the container window sees them.
      windows->ScreenToClient(browserWindow, &point);
      // MAKELPARAM packs the point into two 16-bit words. If the container window's procedure
      // returns nonzero, the hook returns 0 without calling the rest of the chain.
      if (windows->SendMessageW(handler->containerWindow_, message, 0, MAKELPARAM(point.x, point.y)) != 0) return 0;
    }
  }
  // Returns 0 only when no window system exists at all.
  return windows ? windows->CallNextHookEx(nullptr, code, wParam, lParam) : 0;
}

bool LumerisHandler::DoClose(CefRefPtr<CefBrowser> browser) {
  if (!browser) return false;
  // The main-browser test is made under its own short lock, and the lock is taken again below.
  const bool main = [&] {
    plat::MutexLock lock(browserLock_);
    return mainBrowser_ && browser->GetIdentifier() == mainBrowserId_;
  }();
  // In developer-tools mode a non-main browser (a DevTools window) always gets false.
  if (developerTools_ && !main) return false;
  plat::MutexLock lock(browserLock_);
  if (main) {
    // Closing the main browser marks the whole container as closing before returning false.
    closing_.store(true);
    return false;
  }
  // In all remaining cases the result is true until closing_ is set, either by the main browser's
  // close or by CloseBrowsers.
  return !closing_.load();
}

void LumerisHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
  if (!browser) return;
  bool quit = false;
  bool mainClosed = false;
  {
    plat::MutexLock lock(browserLock_);
    // The main browser's end removes the hook while browserWindow_ is still consistent, and clears
    // mainBrowser_ so later callbacks see no main browser.
    if (mainBrowser_ && browser->IsSame(mainBrowser_)) {
      RemoveMouseHook();
      mainBrowser_ = nullptr;
      mainClosed = true;
    } else if (developerTools_ && browser->IsPopup()) {
      for (auto it = browserList_.begin(); it != browserList_.end(); ++it) {
        if ((*it)->IsSame(browser)) {
          browserList_.erase(it);
          break;
        }
      }
    }
    // Without developer tools, every close ends the loop. With them, a main browser plus one
    // DevTools window gives a count of 2, so the first close leaves 1 and the second reaches 0 and
    // quits.
    quit = !developerTools_ || --browserCount_ == 0;
  }
  // Outside the browser lock: closing waits for the bridge's running bus callbacks.
  if (mainClosed) bridge_->Close();
  // Ends CefRunMessageLoop in LumerisImpl::ExecutionThread, which then runs endOfWindow.
  if (quit) CefQuitMessageLoop();
}

void LumerisHandler::CloseBrowsers() {
  // Called from another thread, it re-posts itself to the UI thread; the captured CefRefPtr keeps
  // the handler alive until the task runs.
  if (!CefCurrentlyOn(TID_UI)) {
    CefRefPtr<LumerisHandler> self(this);
    CefPostTask(TID_UI, CefCreateClosureTask([self] { self->CloseBrowsers(); }));
    return;
  }
  std::vector<CefRefPtr<CefBrowser>> browsers;
  {
    plat::MutexLock lock(browserLock_);
    // Setting closing_ first makes DoClose stop returning true for the browsers about to be
    // closed.
    closing_.store(true);
    // The browsers are copied under the lock, and the close calls below run after it is released.
    if (developerTools_) browsers = browserList_;
    if (mainBrowser_) browsers.push_back(mainBrowser_);
  }
  for (auto& browser : browsers) {
    // force_close is true for every browser, DevTools windows first and the main browser last.
    if (CefRefPtr<CefBrowserHost> host = browser->GetHost()) host->CloseBrowser(true);
  }
}

// ----- display

void LumerisHandler::OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& /*title*/) {
  if (!browser) return;
  if (developerTools_) {
    plat::MutexLock lock(browserLock_);
    // In developer-tools mode only the main browser's title is handled, so DevTools windows keep
    // their own titles.
    if (browser->GetIdentifier() != mainBrowserId_) return;
  }
  CefRefPtr<CefBrowserHost> host = browser->GetHost();
  // Whatever the page title, the browser host window's text is set to empty.
  if (host && windows_) windows_->SetWindowTextW(host->GetWindowHandle(), L"");
}

bool LumerisHandler::OnConsoleMessage(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*message*/,
                                      const CefString& /*source*/, int /*line*/) {
  // Returns true, which stops the engine's console output, unless a debugger is attached.
  return !plat::IsDebuggerPresent();
}

// ----- pop-ups

bool LumerisHandler::OnBeforePopup(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                   const CefString& target_url, const CefString& /*target_frame_name*/,
                                   WindowOpenDisposition /*target_disposition*/, bool /*user_gesture*/) {
  // Only a web address goes to the user's browser; the opener's result is not examined.
  CefURLParts parts;
  // Only a URL that parses with an http or https scheme is opened, in its canonical form; any
  // other target is dropped silently.
  if (CefParseURL(target_url.ToWString(), parts) && (parts.scheme == "http" || parts.scheme == "https"))
    (void)plat::OpenInDefaultBrowser(parts.canonical.ToWString());
  // Returning true cancels every pop-up, so no pop-up browser is ever created here.
  return true;  // never a pop-up browser
}

// ----- context menu

void LumerisHandler::OnBeforeContextMenu(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                         CefRefPtr<CefContextMenuParams> /*params*/, CefRefPtr<CefMenuModel> model) {
  // An empty or null model is left untouched.
  if (!model || model->GetCount() == 0) return;
  // Without developer tools the menu is emptied, so no context menu items remain.
  if (!developerTools_) {
    model->Clear();
    return;
  }
  // A menu already starting with the DevTools item is kept; any other menu is replaced by that
  // single item.
  if (model->GetLabelAt(0) != CefString(kShowDevToolsLabel)) {
    model->Clear();
    model->AddItem(kShowDevToolsCommand, kShowDevToolsLabel);
  }
}

bool LumerisHandler::OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> /*frame*/,
                                          CefRefPtr<CefContextMenuParams> /*params*/, int command_id,
                                          int /*event_flags*/) {
  // Only the DevTools command does anything, and only in developer-tools mode.
  if (developerTools_ && command_id == kShowDevToolsCommand && browser) {
    ETW_LOG(1, kLogFile, L"Orvex::Internal::LumerisHandler::OnContextMenuCommand", L"Opening Developer Tools.");
    CefWindowInfo info;
    info.style = 0x16CF0000;
    info.x = CW_USEDEFAULT_POSITION;
    info.y = CW_USEDEFAULT_POSITION;
    // The window size follows the zoom scale: at 1.5 it is lround(1350) by lround(900).
    info.width = static_cast<int>(std::lround(zoomScale_.load() * 900));
    info.height = static_cast<int>(std::lround(zoomScale_.load() * 600));
    info.window_name = L"Development Tools";
    if (CefRefPtr<CefBrowserHost> host = browser->GetHost()) {
      // This handler is the DevTools browser's client, which is why OnAfterCreated and
      // OnBeforeClose see it as an extra browser.
      host->ShowDevTools(info, this, CefBrowserSettings(), CefPoint{0, 0});
    }
  }
  // Every command is reported as handled, including those that did nothing.
  return true;
}

// ----- loading

void LumerisHandler::OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool /*canGoBack*/,
                                          bool /*canGoForward*/) {
  static constexpr const wchar_t* kFunction = L"Orvex::Internal::LumerisHandler::OnLoadingStateChange";
  // pageLoading_ goes true when loading starts and false only once a load has finished.
  if (isLoading) pageLoading_.store(true);
  // The zoom level is reapplied on every loading-state change, start and finish alike.
  DoZoomLevelAdjustment(browser);
  CefRefPtr<CefFrame> main = browser ? browser->GetMainFrame() : nullptr;
  const std::wstring url = main ? main->GetURL().ToWString() : std::wstring();
  if (isLoading) {
    ETW_LOG(1, kLogFile, kFunction, L"Page is loading: %ls", url);
    return;
  }
  ETW_LOG(1, kLogFile, kFunction, L"Page finished loading: %ls", url);
  pageLoading_.store(false);
  // A show requested before the page finished is carried out only now, after the load ends.
  if (owner_ != nullptr && owner_->showRequested()) owner_->showWindow();
}

void LumerisHandler::DoZoomLevelAdjustment(CefRefPtr<CefBrowser> browser) {
  static constexpr const wchar_t* kFunction = L"Orvex::Internal::LumerisHandler::DoZoomLevelAdjustment";
  if (!browser) return;
  CefRefPtr<CefFrame> main = browser->GetMainFrame();
  ETW_LOG(1, kLogFile, kFunction, L"%ls", main ? main->GetURL().ToWString() : std::wstring());
  CefRefPtr<CefBrowserHost> host = browser->GetHost();
  if (!host) return;
  // The previous and confirmed levels are read for logging only on the UI thread; on any other
  // thread the level is just set.
  const bool onUi = CefCurrentlyOn(TID_UI);
  if (onUi) ETW_LOG(1, kLogFile, kFunction, L"About to set Zoom Level - previous is %f", host->GetZoomLevel());
  // zoomLevel_ is atomic, so it is read without browserLock_.
  const double level = zoomLevel_.load();
  host->SetZoomLevel(level);
  ETW_LOG(1, kLogFile, kFunction, L"Set Zoom Level to %f", level);
  if (onUi) ETW_LOG(1, kLogFile, kFunction, L"Confirming Zoom Level - %f", host->GetZoomLevel());
}

void LumerisHandler::NotifyParentFrame(CefRefPtr<CefFrame> frame, std::wstring_view url, std::wstring_view eventName,
                                       const std::wstring& data) {
  // Only a subframe can notify; a main frame has no parent and returns here.
  if (!frame) return;
  CefRefPtr<CefFrame> parent = frame->GetParent();
  if (!parent) return;
  const std::wstring name = frame->GetName().ToWString();
  if (name.empty() || name.starts_with(L'<')) return;  // unnamed frames get engine names beginning with "<"
  // data: and about: loads are skipped in any letter case.
  if (startsWithNoCase(url, L"data:") || startsWithNoCase(url, L"about:")) return;
  // Every text is a JSON string literal, and the frame is found by comparing names, not through a selector.
  const std::wstring script =
      L"(function() { var custom_event = document.createEvent('UIEvent'); custom_event.initEvent('" +
      std::wstring(eventName) + L"', true, true); custom_event.data = { " + data + L" }; var name = " +
      jsonStringLiteral(name) +
      L"; var frames = document.getElementsByTagName('iframe'); for (var i = 0; i < frames.length; ++i) { "
      L"if (frames[i].name === name) { frames[i].dispatchEvent(custom_event); break; } } })();";
  ETW_LOG(3, kLogFile, L"Orvex::Internal::LumerisHandler::NotifyParentFrame", L"JS code : %ls", script);
  parent->ExecuteJavaScript(script, "", 0);
}

void LumerisHandler::OnLoadStart(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> frame) {
  if (!frame) return;
  const std::wstring url = frame->GetURL().ToWString();
  // The event data is a single field, url:"…", holding the frame's URL as a JSON string.
  NotifyParentFrame(frame, url, L"iframe-nav-started", L"url:" + jsonStringLiteral(url));
}

void LumerisHandler::OnLoadEnd(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> frame, int httpStatusCode) {
  if (!frame) return;
  const std::wstring url = frame->GetURL().ToWString();
  // A status above 399 gives isSuccess:false, so 404 yields isSuccess:false,http_code:404, while
  // 200 or 0 yields isSuccess:true.
  NotifyParentFrame(frame, url, L"iframe-nav-complete",
                    L"url:" + jsonStringLiteral(url) + L",isSuccess:" + (httpStatusCode > 399 ? L"false" : L"true") +
                        L",http_code:" + std::to_wstring(httpStatusCode));
}

void LumerisHandler::OnLoadError(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> frame, ErrorCode errorCode,
                                 const CefString& errorText, const CefString& failedUrl) {
  if (!frame) return;
  const std::wstring failed = failedUrl.ToWString();
  const std::wstring text = errorText.ToWString();
  // A subframe's failure only notifies its parent; the error page is used only for the main frame.
  if (frame->GetParent()) {
    NotifyParentFrame(frame, failed, L"iframe-nav-error",
                      L"url:" + jsonStringLiteral(failed) + L",error_code:" + std::to_wstring(errorCode) +
                          L", http_code:0,error_text:" + jsonStringLiteral(text));
    return;
  }
  if (errorCode == ERR_ABORTED) return;  // a new navigation replaced this one
  ETW_LOG(2, kLogFile, L"Orvex::Internal::LumerisHandler::OnLoadError", L"Failed to load URL: %ls", failed);
  // The error page is loaded under the failed URL, so the frame keeps showing the address that
  // failed.
  frame->LoadString(errorPageHtml(failed, text, errorCode), failedUrl);
}

bool LumerisHandler::OnResourceResponse(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> frame,
                                        CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response) {
  // Returns false on every path, leaving the request and response untouched; it only notifies.
  if (!frame || !request || !response) return false;
  const int status = response->GetStatus();
  // No event is sent when there is no error and the status is between 1 and 399; status 0, a
  // status of 400 or more, or any error sends iframe-res-error.
  if (response->GetError() == ERR_NONE && status != 0 && status <= 399) return false;
  const std::wstring url = request->GetURL().ToWString();
  NotifyParentFrame(frame, url, L"iframe-res-error",
                    L"url:" + jsonStringLiteral(url) + L",error_code:" + std::to_wstring(response->GetError()) +
                        L", http_code:" + std::to_wstring(status) +
                        L",error_text:" + jsonStringLiteral(response->GetStatusText().ToWString()));
  return false;
}

// ----- render process

void LumerisHandler::OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, TerminationStatus status) {
  static constexpr const wchar_t* kFunction = L"Orvex::Internal::LumerisHandler::OnRenderProcessTerminated";
  // The lost process's page subscriptions end here: its pages can no longer end them.
  bridge_->DropPageSubscriptions();
  CefRefPtr<CefFrame> main = browser ? browser->GetMainFrame() : nullptr;
  std::wstring url;
  std::wstring trigger;
  // Without a main frame or a URL there is nothing to reload, so the window is closed.
  if (!main) {
    ETW_LOG(4, kLogFile, kFunction, L"Could not obtain pointer to browser main frame.");
    if (owner_ != nullptr) owner_->closeWindow();
    trigger = L"null frame";
  } else {
    url = main->GetURL().ToWString();
    trigger = url;
    if (url.empty()) {
      ETW_LOG(4, kLogFile, kFunction, L"Could not obtain the most recent url to display.");
      if (owner_ != nullptr) owner_->closeWindow();
      trigger = L"empty";
    }
  }
  // The trigger (a URL, "null frame" or "empty") is URI-encoded before it is sent to analytics.
  const std::wstring encoded = CefURIEncode(trigger, false).ToWString();
  const Analytics::EventDefinition* event = nullptr;
  // Only abnormal termination, a killed process and a crash send an event; any other status only
  // logs and continues.
  switch (status) {
    case TS_ABNORMAL_TERMINATION:
      ETW_LOG(4, kLogFile, kFunction, L"Delegate process terminated abnormally.");
      event = &Analytics::Events::DelegateAbnormalTermination;
      break;
    case TS_PROCESS_WAS_KILLED:
      ETW_LOG(4, kLogFile, kFunction, L"Delegate process was killed.");
      event = &Analytics::Events::DelegateKilled;
      break;
    case TS_PROCESS_CRASHED:
      ETW_LOG(4, kLogFile, kFunction, L"Delegate process crashed.");
      event = &Analytics::Events::DelegateCrashed;
      break;
    default:
      break;
  }
  if (event != nullptr) Analytics::SendEvent(*event, {{L"Trigger", encoded}});
  // The window was already closed above for an empty URL, so no reload is tried.
  if (url.empty()) return;

  // A page whose process keeps ending is not reloaded for ever: past the cap it gets the error page.
  const auto time = now();
  while (!reloads_.empty() && time - reloads_.front() >= kReloadWindow) reloads_.pop_front();
  // Timestamps older than kReloadWindow were dropped just above. If kMaxReloads reloads still fall
  // inside the window, this termination gets the error page instead of another reload.
  if (static_cast<int>(reloads_.size()) >= kMaxReloads) {
    main->LoadString(errorPageHtml(url, L"the page's process ended repeatedly", ERR_FAILED), url);
    return;
  }
  reloads_.push_back(time);
  ETW_LOG(4, kLogFile, kFunction, L"Reloading url=%ls.", url);
  // The time is recorded before reloading, so this reload counts against the cap.
  main->LoadURL(url);
}

// ----- page bridge entries

bool LumerisHandler::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                              CefRefPtr<CefProcessMessage> message) {
  // This entry and the SendClientMessage overloads below forward unchanged to the bridge and
  // return its result.
  return bridge_->OnProcessMessageReceived(browser, source_process, message);
}
bool LumerisHandler::SendClientMessage(const std::string& name, int subscriptionId, const std::wstring& payload) {
  return bridge_->SendClientMessage(name, subscriptionId, payload);
}
bool LumerisHandler::SendClientMessage(const std::string& name, ProcessMessageType type, int promiseId,
                                       std::uint32_t status) {
  return bridge_->SendClientMessage(name, type, promiseId, status);
}
bool LumerisHandler::SendClientMessage(const std::string& name, ProcessMessageType type, bool flag, int promiseId,
                                       int value) {
  return bridge_->SendClientMessage(name, type, flag, promiseId, value);
}
bool LumerisHandler::SendClientMessage(const std::string& name, ProcessMessageType type, int promiseId) {
  return bridge_->SendClientMessage(name, type, promiseId);
}
bool LumerisHandler::SendClientMessage(const std::string& name, ProcessMessageType type, bool flag, int promiseId,
                                       const std::wstring& text) {
  return bridge_->SendClientMessage(name, type, flag, promiseId, text);
}

// Without an owner, the bridge gets an empty window id and the hide and close requests do nothing.
std::wstring LumerisHandler::bridgeWindowId() { return owner_ ? owner_->instanceId() : std::wstring(); }
void LumerisHandler::bridgeHideWindow() {
  if (owner_) owner_->hideWindow();
}
void LumerisHandler::bridgeCloseWindow() {
  if (owner_) owner_->closeWindow();
}
void LumerisHandler::ShowCriticalErrorBox(const std::wstring& text, const std::wstring& caption) {
  // The box has no owner window; it is task-modal, topmost and brought to the foreground, and has
  // only an OK button.
  if (windows_)
    windows_->MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST | MB_OK);
}

bool LumerisHandler::OnBeforePluginLoad(const CefString& /*mime_type*/, const CefString& /*plugin_url*/,
                                        bool /*is_main_frame*/, const CefString& /*top_origin_url*/,
                                        CefRefPtr<CefWebPluginInfo> /*plugin_info*/,
                                        PluginPolicy* /*plugin_policy*/) {
  // Returns true for every plugin without setting plugin_policy.
  return true;
}

}  // namespace Orvex::Internal
