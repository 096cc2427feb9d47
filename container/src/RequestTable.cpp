// The window requests: the table, the handlers, the resource-bundle and open-URL operations, and the
// container's thin handler entries.
#include "RequestTable.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "AnalyticsAPI/Catalogue.h"
#include "ContainerWindow.h"
#include "LumerisInternal.h"
#include "PropertySetters.h"
#include "logging/Logging.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/performance/PerfTimer.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/window/WindowSystem.h"

namespace Orvex::Internal {
namespace {
namespace Key = WindowPropertyKeys;
}  // namespace

// Each row becomes a callable holding a pointer to the container and a member-function pointer, so
// a request runs from its name to the LumerisImpl entry and back into this table through
// requests_. The callables must not outlive the container.
std::vector<std::pair<const wchar_t*, LumerisImpl::RequestHandler>> RequestTable::table() {
  using Entry = std::uint32_t (LumerisImpl::*)(std::shared_ptr<Message>);
  static constexpr std::pair<const wchar_t*, Entry> kTable[] = {
      {L"UI_CONTAINER.OPEN_URL", &LumerisImpl::openURLHandler},
      {L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", &LumerisImpl::attachResourceBundleHandler},
      {L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID", &LumerisImpl::getResourceBundleIDHandler},
      {L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", &LumerisImpl::removeResourceBundleHandler},
      {L"UI_CONTAINER.CREATE_WINDOW", &LumerisImpl::createWindowHandler},
      {L"UI_CONTAINER.DESTROY_WINDOW", &LumerisImpl::destroyWindowHandler},
      {L"UI_CONTAINER.MINIMIZE_WINDOW", &LumerisImpl::minimizeWindowHandler},
      {L"UI_CONTAINER.MAXIMIZE_WINDOW", &LumerisImpl::maximizeWindowHandler},
      {L"UI_CONTAINER.RESTORE_WINDOW", &LumerisImpl::restoreWindowHandler},
      {L"UI_CONTAINER.BRING_WINDOW_TO_TOP", &LumerisImpl::bringWindowToTopHandler},
      {L"UI_CONTAINER.SEND_WINDOW_TO_BACK", &LumerisImpl::sendWindowToBackHandler},
      {L"UI_CONTAINER.SET_FOCUS_TO_WINDOW", &LumerisImpl::setFocusToWindowHandler},
      {L"UI_CONTAINER.SET_WINDOW_PROPERTIES", &LumerisImpl::setWindowPropertiesHandler},
      {L"UI_CONTAINER.GET_WINDOW_PROPERTIES", &LumerisImpl::getWindowPropertiesHandler},
      {L"UiContainer.Get.HighContrastMode.Status", &LumerisImpl::getHighContrastModeHandler},
      {L"UI_CONTAINER.GET_WINDOW_IS_TOP", &LumerisImpl::getZOrderHandler},
  };
  std::vector<std::pair<const wchar_t*, LumerisImpl::RequestHandler>> out;
  out.reserve(std::size(kTable));
  for (const auto& row : kTable) {
    out.emplace_back(row.first, [container = &container_, entry = row.second](std::shared_ptr<Message> m) {
      return (container->*entry)(std::move(m));
    });
  }
  return out;
}

// ----- common handling

bool RequestTable::parse(const std::shared_ptr<Message>& request, Record& record) const {
  return record.parse(request->getPayload());
}

// Both ids go through the same ToLowerAZ before they are compared; a record without a windowID
// never targets this window.
bool RequestTable::isTarget(const Record& record) const {
  std::wstring id;
  return record.getWindowID(id) && plat::ToLowerAZ(id) == plat::ToLowerAZ(container_.instanceId());
}

// Callers test the optional itself, not its value, so a held 0 still ends the handler: a request
// for another window returns 0 and sends no reply.
std::optional<std::uint32_t> RequestTable::unanswered(const std::shared_ptr<Message>& request,
                                                     Record& record) const {
  if (!parse(request, record)) return kFailed;
  if (isTarget(record)) return std::nullopt;
  return 0;
}

// The reply gets status and windowID first, then the operation's extra keys. The handler returns
// the publish result, so a false status still returns 0 once the reply is sent. A payload that
// fails to parse or names another window gets no reply.
std::uint32_t RequestTable::answer(const std::shared_ptr<Message>& request, const Operation& operation) {
  Record in;
  if (std::optional<std::uint32_t> status = unanswered(request, in)) return *status;
  std::function<void(Record&)> extra;
  const bool status = operation(in, extra);
  Record out;
  out.setStatus(status);
  out.setWindowID(container_.instanceId());
  if (extra) extra(out);
  return reply(request, out);
}

std::uint32_t RequestTable::publishReply(const std::shared_ptr<Message>& request, const std::wstring& name,
                                         Record& record) {
  // The reply goes out under the container's name with the serialised record as payload. A reply
  // that cannot be created gives kFailed; otherwise publish's own status is returned.
  auto message = request->createReply(name, container_.getName(), record.toString());
  if (!message) return kFailed;
  return container_.publish(message);
}

std::uint32_t RequestTable::reply(const std::shared_ptr<Message>& request, Record& record) {
  return publishReply(request, request->getName() + L"_REPLY", record);
}

// ----- handlers

std::uint32_t RequestTable::openURL(const std::shared_ptr<Message>& message) {
  return answer(message, [this](Record& in, std::function<void(Record&)>&) {
    std::wstring url;
    // Evaluated in order: a missing url key, a url outside the white list or a failed load each
    // give status false, and a url outside the list is never opened.
    return in.getString(Key::kUrl, url) && container_.isInWhiteList(url) && container_.openURL(url);
  });
}

std::uint32_t RequestTable::attachResourceBundle(const std::shared_ptr<Message>& message) {
  // Every container that receives it answers, so a requester never waits for a window it did not name.
  Record in;
  // Unlike answer, a payload that fails to parse still gets a reply, with status false; a request
  // for another window gets status true.
  bool status = false;
  if (parse(message, in)) {
    if (!isTarget(in)) {
      status = true;
    } else {
      std::wstring path;
      status = in.getPamFile(path) && container_.attachResourceBundle(path);
    }
  }
  Record out;
  out.setStatus(status);
  out.setWindowID(container_.instanceId());
  return reply(message, out);
}

std::uint32_t RequestTable::getResourceBundleID(const std::shared_ptr<Message>& message) {
  return answer(message, [this](Record& in, std::function<void(Record&)>& extra) {
    std::wstring path;
    std::uint64_t id = 0;
    if (!in.getPamFile(path) || !container_.getResourceBundleID(path, id)) return false;
    // The closure copies id, so it outlives the operation. It is set only on success, so a failed
    // reply carries no bundle id.
    extra = [id](Record& out) { out.setBundleID(id); };
    return true;
  });
}

std::uint32_t RequestTable::removeResourceBundle(const std::shared_ptr<Message>& message) {
  return answer(message, [this](Record& in, std::function<void(Record&)>&) {
    // An id beyond the overlay ids' range names no overlay: never narrowed onto one that exists.
    std::uint64_t id = 0;
    // Example: 4294967296 is refused here instead of being narrowed to 0.
    return in.getBundleID(id) && id <= std::numeric_limits<std::uint32_t>::max() &&
           container_.removeResourceBundle(static_cast<std::uint32_t>(id));
  });
}

// The target is chosen by module name, not window id: a request whose moduleName differs from the
// container's name after ToLowerAZ returns 0 with no reply. An unparsable payload, or one without
// a moduleName, returns kFailed and also gets no reply.
std::uint32_t RequestTable::createWindow(const std::shared_ptr<Message>& message) {
  constexpr const wchar_t* kCreate = L"Orvex::LumerisImpl::createWindowHandler";
  Record in;
  if (!parse(message, in)) return kFailed;
  std::wstring moduleName;
  if (!in.getString(Key::kModuleName, moduleName)) return kFailed;
  if (plat::ToLowerAZ(moduleName) != plat::ToLowerAZ(container_.getName())) return 0;
  std::wstring id;
  // A windowID in the payload becomes the instance id first, so this reply and later requests are
  // matched against it.
  if (in.getWindowID(id)) container_.setInstanceId(id);

  // Only the title decides the reply's status. The style change is tried only after the title is
  // set, and a style failure is only logged.
  const std::uint32_t result = container_.setWindowTitle(in);
  if (result != 0) {
    ETW_LOG(4, kLogFile, kCreate, L"Failed to set window title.");
  } else {
    bool taskBarEntry = true;
    bool styled = in.getTaskBarEntry(taskBarEntry);
    if (styled && !taskBarEntry) {
      ContainerWindow& window = container_.window();
      // The lambda captures locals by reference and writes styled, which the check below reads
      // once the window's thread has run it.
      window.runOnWindowThread([&] {
        plat::WindowSystem& windows = window.windows();
        const LONG_PTR style = windows.GetWindowLongPtrW(window.handle(), GWL_EXSTYLE);
        // SetWindowLongPtrW returns the previous value, which can itself be 0, so the last error
        // is cleared first, and a 0 return with no error set still counts as success.
        // WS_EX_TOOLWINDOW keeps the window off the taskbar.
        plat::SetLastError(0);
        styled = windows.SetWindowLongPtrW(window.handle(), GWL_EXSTYLE, style | WS_EX_TOOLWINDOW) != 0 ||
                 plat::GetLastError() == 0;
      });
    }
    if (!styled) ETW_LOG(2, kLogFile, kCreate, L"Failed to set window styles.");
  }
  Record out;
  out.setStatus(result == 0);
  if (result == 0) out.setWindowID(container_.instanceId());
  return reply(message, out);
}

std::uint32_t RequestTable::destroyWindow(const std::shared_ptr<Message>& message) {
  Record in;
  if (std::optional<std::uint32_t> status = unanswered(message, in)) return *status;
  // The close block is lifted before the in-progress check, so even a refused request clears it.
  container_.window().setBlockClose(false);
  plat::MutexLock lock(container_.destroyMutex_);
  // A std::thread stays joinable after it finishes until it is joined, so while the earlier thread
  // is unjoined a request is refused with status false and inProgress true. The mutex stops two
  // concurrent requests from both starting a thread.
  if (container_.destroyThread_.joinable()) {
    Record out;
    out.setStatus(false);
    out.setBool(Key::kInProgress, true);
    out.setWindowID(container_.instanceId());
    return reply(message, out);
  }
  // The reply is sent from the new thread after closeWindow returns, while the handler returns 0
  // at once. The thread holds the request's shared_ptr, so the message lives until then.
  container_.destroyThread_ = std::thread(&LumerisImpl::destroyWindowThread, &container_, message);
  return 0;
}

void RequestTable::destroyWindowThread(const std::shared_ptr<Message>& request) {
  Record out;
  out.setStatus(container_.closeWindow());
  out.setWindowID(container_.instanceId());
  reply(request, out);
}

std::uint32_t RequestTable::minimizeWindow(const std::shared_ptr<Message>& message) {
  // minimizeWindow returns a status code with 0 meaning success, while maximize and restore return
  // bool.
  return answer(message,
                [this](Record&, std::function<void(Record&)>&) { return container_.minimizeWindow() == 0; });
}

std::uint32_t RequestTable::maximizeWindow(const std::shared_ptr<Message>& message) {
  return answer(message, [this](Record&, std::function<void(Record&)>&) { return container_.maximizeWindow(); });
}

std::uint32_t RequestTable::restoreWindow(const std::shared_ptr<Message>& message) {
  return answer(message, [this](Record&, std::function<void(Record&)>&) { return container_.restoreWindow(); });
}

std::uint32_t RequestTable::bringWindowToTop(const std::shared_ptr<Message>& message) {
  return answer(message, [this](Record&, std::function<void(Record&)>&) {
    // The flag is set in the window state before the call, whether or not the call then succeeds.
    container_.window().update([](WindowState& s) { s.pendingBringToTop = true; });
    return container_.bringWindowToTop();
  });
}

std::uint32_t RequestTable::sendWindowToBack(const std::shared_ptr<Message>& message) {
  return answer(message,
                [this](Record&, std::function<void(Record&)>&) { return container_.sendWindowToBack() == 0; });
}

std::uint32_t RequestTable::setFocusToWindow(const std::shared_ptr<Message>& message) {
  return answer(message, [this](Record&, std::function<void(Record&)>&) {
    container_.window().update([](WindowState& s) { s.pendingFocus = true; });
    return container_.setFocusToWindow();
  });
}

std::uint32_t RequestTable::setWindowProperties(const std::shared_ptr<Message>& message) {
  internal::PerfTimer timer(L"Lumeris::setWindowPropertiesHandler");
  return answer(message, [this](Record& properties, std::function<void(Record&)>&) {
    // All setters of one payload are one change on the window's thread; their results are not reported.
    ContainerWindow& window = container_.window();
    window.runOnWindowThread([&] {
      window.asOneChange([&] {
        // The setters run in makePropertySetters' order, so the size limits are stored before the
        // width and height setters check against them, and position and show come last.
        for (const LumerisImpl::PropertySetter& setter : container_.propertySetters_) setter(properties);
      });
    });
    // The status is true whatever runOnWindowThread or the setters report.
    return true;
  });
}

// This handler does not use answer: its reply is named
// UI_CONTAINER.GET_WINDOW_PROPERTIES_RESPONSE, made through createOrReply, and has no status key.
std::uint32_t RequestTable::getWindowProperties(const std::shared_ptr<Message>& message) {
  internal::PerfTimer timer(L"Lumeris::getWindowPropertiesHandler");
  Record in;
  if (std::optional<std::uint32_t> status = unanswered(message, in)) return *status;
  // One look at the window on its thread; the published state when the window's thread is gone.
  ContainerWindow& window = container_.window();
  WindowState state;
  bool sized = false;
  bool placed = false;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  // When the closure cannot run, the state comes from the published snapshot and sized and placed
  // stay false, so size and position are left out of the reply.
  if (!window.runOnWindowThread([&] {
        state = window.state();
        sized = window.clientSize(width, height);
        placed = window.position(x, y);
      }))
    state = window.snapshot();
  Record out;
  if (sized) {
    // Logical units, rounded to nearest so that a size read back is the size that was asked for.
    out.setHeight(static_cast<std::uint32_t>(height / state.zoomScale + 0.5));
    out.setWidth(static_cast<std::uint32_t>(width / state.zoomScale + 0.5));
  }
  if (placed) {
    out.setPositionX(x);
    out.setPositionY(y);
  }
  out.setWindowID(container_.instanceId());
  out.setTitle(state.title);
  out.setProgressValue(state.progressValue);
  out.setBool(Key::kBlockClose, window.blockClose());
  out.setMinimumHeight(state.minimumHeight);
  out.setMaximumHeight(state.maximumHeight);
  out.setMinimumWidth(state.minimumWidth);
  out.setMaximumWidth(state.maximumWidth);
  out.setDragRegionHeight(state.dragRegionHeight);
  out.setDragRegionWidth(state.dragRegionWidth);
  out.setIsShown(state.showRequested);
  out.setWindowLocation(state.placementId);
  auto response = Message::createOrReply(message, L"UI_CONTAINER.GET_WINDOW_PROPERTIES_RESPONSE",
                                         container_.getName(), out.toString());
  // A reply that cannot be created and any nonzero publish status both become kFailed.
  if (!response || container_.publish(response) != 0) return kFailed;
  return 0;
}

std::uint32_t RequestTable::getHighContrastMode(const std::shared_ptr<Message>& message) {
  constexpr const wchar_t* kContrast = L"Orvex::LumerisImpl::getHighContrastModeHandler";
  Record in;
  if (std::optional<std::uint32_t> status = unanswered(message, in)) return *status;
  bool enabled = false;
  // If the mode cannot be read, the request gets no reply and kFailed is returned; otherwise
  // publishHighContrastStatus sends the answer and its status is returned.
  if (!container_.getHighContrastMode(enabled)) {
    ETW_LOG(2, kLogFile, kContrast, L"Win32 API call to determine HighContrastStatus failed.");
    return kFailed;
  }
  const std::uint32_t status = container_.publishHighContrastStatus(enabled, message);
  if (status != 0)
    ETW_LOG(4, kLogFile, kContrast, L"Failed to publish new HighContrastStatus message. Error code %ls(%lu)",
            moduleStatusName(status), status);
  return status;
}

std::uint32_t RequestTable::getZOrder(const std::shared_ptr<Message>& message) {
  // The payload is decoded here only to log a failure; answer decodes it again and then returns
  // kFailed without replying.
  if (Record in; !in.parse(message->getPayload()))
    ETW_LOG(1, kLogFile, L"Orvex::LumerisImpl::getZOrderHandler", L"failed to decode data");
  return answer(message, [this](Record&, std::function<void(Record&)>& extra) {
    bool onTop = false;
    const bool ok = container_.isWindowOnTop(onTop) == 0;
    // extra is set even when isWindowOnTop fails, so a failed reply still carries the
    // window-is-top key, as false.
    extra = [onTop](Record& out) { out.setBool(Key::kWindowIsTop, onTop); };
    return ok;
  });
}

}  // namespace Orvex::Internal

namespace Orvex {

// ----- thin entries

void LumerisImpl::buildRequestHandlers() { requestHandlers_ = requests_->table(); }
// The setters keep a reference to *window_, taken when they are built.
void LumerisImpl::buildPropertySetters() { propertySetters_ = Internal::makePropertySetters(*window_); }
bool LumerisImpl::isTargetWindow(Record& record) { return requests_->isTarget(record); }

// Each entry forwards to the RequestTable member with the same role; table() binds the request
// names to these entries.
#define LUMERIS_HANDLER(entry, part) \
  std::uint32_t LumerisImpl::entry(std::shared_ptr<Message> message) { return requests_->part(message); }
LUMERIS_HANDLER(openURLHandler, openURL)
LUMERIS_HANDLER(attachResourceBundleHandler, attachResourceBundle)
LUMERIS_HANDLER(getResourceBundleIDHandler, getResourceBundleID)
LUMERIS_HANDLER(removeResourceBundleHandler, removeResourceBundle)
LUMERIS_HANDLER(createWindowHandler, createWindow)
LUMERIS_HANDLER(destroyWindowHandler, destroyWindow)
LUMERIS_HANDLER(minimizeWindowHandler, minimizeWindow)
LUMERIS_HANDLER(maximizeWindowHandler, maximizeWindow)
LUMERIS_HANDLER(restoreWindowHandler, restoreWindow)
LUMERIS_HANDLER(bringWindowToTopHandler, bringWindowToTop)
LUMERIS_HANDLER(sendWindowToBackHandler, sendWindowToBack)
LUMERIS_HANDLER(setFocusToWindowHandler, setFocusToWindow)
LUMERIS_HANDLER(setWindowPropertiesHandler, setWindowProperties)
LUMERIS_HANDLER(getWindowPropertiesHandler, getWindowProperties)
LUMERIS_HANDLER(getHighContrastModeHandler, getHighContrastMode)
LUMERIS_HANDLER(getZOrderHandler, getZOrder)
#undef LUMERIS_HANDLER

void LumerisImpl::destroyWindowThread(std::shared_ptr<Message> request) { requests_->destroyWindowThread(request); }

// ----- resource bundles and addresses

bool LumerisImpl::openURL(const std::wstring& url) {
  internal::PerfTimer timer(L"Lumeris::openURL");
  // The failure reasons are checked in order, and only the first one found is sent with the
  // analytics event. A true result only means the main frame was asked to load the url.
  const wchar_t* failure = nullptr;
  CefRefPtr<CefBrowser> current = browser();
  if (url.empty()) {
    failure = L"empty URL";
  } else if (!current) {
    failure = L"null browser";
  } else if (CefRefPtr<CefFrame> frame = current->GetMainFrame()) {
    frame->LoadURL(url);
    return true;
  } else {
    failure = L"null mainframe";
  }
  Analytics::SendEvent(Analytics::Events::FailedCefOpenUrl, {{L"Hit.Result", failure}});
  return false;
}

bool LumerisImpl::attachResourceBundle(const std::wstring& path) {
  internal::PerfTimer timer(L"Lumeris::attachResourceBundle");
  std::wstring copy = path;
  int overlay = 0;
  return resourceManager_->AttachOverlay(copy, &overlay);
}

bool LumerisImpl::getResourceBundleID(const std::wstring& path, std::uint64_t& id) {
  internal::PerfTimer timer(L"Lumeris::getResourceBundleID");
  int overlay = 0;
  if (!resourceManager_->getOverlayId(path, &overlay)) return false;
  id = static_cast<std::uint64_t>(overlay);
  return true;
}

bool LumerisImpl::removeResourceBundle(std::uint32_t id) {
  internal::PerfTimer timer(L"Lumeris::removeResourceBundle");
  // Ids above INT_MAX are refused so that the cast to int is exact; for example 2147483648 gives
  // false. Overlays listed in startupOverlays_ are never removed here.
  if (id > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return false;
  const int overlay = static_cast<int>(id);
  if (std::find(startupOverlays_.begin(), startupOverlays_.end(), overlay) != startupOverlays_.end()) return false;
  return resourceManager_->removeOverlay(overlay);
}

}  // namespace Orvex
