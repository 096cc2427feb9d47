// The window requests a container answers (subscribed on its own bus client, replies on the host bus), the
// resource-bundle and open-URL operations, and the property setters of UI_CONTAINER.SET_WINDOW_PROPERTIES.
#include <algorithm>
#include <limits>

#include "AnalyticsAPI/Catalogue.h"
#include "container/LumerisImpl.h"
#include "logging/Logging.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/performance/PerfTimer.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/window/WindowSystem.h"
#include "LumerisInternal.h"

namespace Orvex {

namespace {
// Status code this file's handlers return on failure; 0 means success.
constexpr std::uint32_t kFailed = 0x80000002;
namespace Key = WindowPropertyKeys;
}  // namespace

// A record with no window id is never a target. Ids are compared after plat::ToLowerAZ is applied
// to both.
bool LumerisImpl::isTargetWindow(Record& record) {
  std::wstring id;
  return record.getWindowID(id) && plat::ToLowerAZ(id) == plat::ToLowerAZ(instanceId());
}

// Parse, target check, operation, reply "status", "windowID" and the operation's extra keys.
std::uint32_t LumerisImpl::answer(const std::shared_ptr<Message>& request, const Operation& operation) {
  // An unparsable payload fails without a reply. A request for another window returns 0, also
  // without a reply.
  Record in;
  if (!in.parse(request->getPayload())) return kFailed;
  if (!isTargetWindow(in)) return 0;
  std::function<void(Record&)> extra;
  const bool status = operation(in, extra);
  Record out;
  out.setStatus(status);
  out.setWindowID(instanceId());
  if (extra) extra(out);
  // The reply name is the request's name plus "_REPLY", for example "UI_CONTAINER.OPEN_URL_REPLY".
  // When the operation set extra, it adds its keys after status and windowID.
  return publishReply(request, request->getName() + L"_REPLY", out);
}

std::uint32_t LumerisImpl::publishReply(const std::shared_ptr<Message>& request, const std::wstring& name,
                                        Record& record) {
  auto reply = request->createReply(name, getName(), record.toString());
  if (!reply) return kFailed;
  return publish(reply);
}

void LumerisImpl::buildRequestHandlers() {
  // Cleared first so that building again does not add each name twice. Each entry pairs a bus name
  // with a member handler bound to this, so the container must outlive any use of the list.
  requestHandlers_.clear();
  auto add = [this](const wchar_t* name, std::uint32_t (LumerisImpl::*handler)(std::shared_ptr<Message>)) {
    requestHandlers_.emplace_back(name, [this, handler](std::shared_ptr<Message> m) { return (this->*handler)(m); });
  };
  add(L"UI_CONTAINER.OPEN_URL", &LumerisImpl::openURLHandler);
  add(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", &LumerisImpl::attachResourceBundleHandler);
  add(L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID", &LumerisImpl::getResourceBundleIDHandler);
  add(L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", &LumerisImpl::removeResourceBundleHandler);
  add(L"UI_CONTAINER.CREATE_WINDOW", &LumerisImpl::createWindowHandler);
  add(L"UI_CONTAINER.DESTROY_WINDOW", &LumerisImpl::destroyWindowHandler);
  add(L"UI_CONTAINER.MINIMIZE_WINDOW", &LumerisImpl::minimizeWindowHandler);
  add(L"UI_CONTAINER.MAXIMIZE_WINDOW", &LumerisImpl::maximizeWindowHandler);
  add(L"UI_CONTAINER.RESTORE_WINDOW", &LumerisImpl::restoreWindowHandler);
  add(L"UI_CONTAINER.BRING_WINDOW_TO_TOP", &LumerisImpl::bringWindowToTopHandler);
  add(L"UI_CONTAINER.SEND_WINDOW_TO_BACK", &LumerisImpl::sendWindowToBackHandler);
  add(L"UI_CONTAINER.SET_FOCUS_TO_WINDOW", &LumerisImpl::setFocusToWindowHandler);
  add(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", &LumerisImpl::setWindowPropertiesHandler);
  add(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", &LumerisImpl::getWindowPropertiesHandler);
  add(L"UiContainer.Get.HighContrastMode.Status", &LumerisImpl::getHighContrastModeHandler);
  add(L"UI_CONTAINER.GET_WINDOW_IS_TOP", &LumerisImpl::getZOrderHandler);
}

// ----- resource bundles and addresses

bool LumerisImpl::openURL(const std::wstring& url) {
  internal::PerfTimer timer(L"Lumeris::openURL");
  // Each failure case names its reason in the analytics event. Only loading a nonempty URL into an
  // existing main frame succeeds.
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
  // The overlay id written by AttachOverlay is not used.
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
  // Ids above the int range are refused before the cast.
  if (id > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return false;
  const int overlay = static_cast<int>(id);
  // Overlays listed in startupOverlays_ cannot be removed.
  if (std::find(startupOverlays_.begin(), startupOverlays_.end(), overlay) != startupOverlays_.end()) return false;
  return resourceManager_->removeOverlay(overlay);
}

// ----- request handlers

std::uint32_t LumerisImpl::openURLHandler(std::shared_ptr<Message> message) {
  return answer(message, [this](Record& in, std::function<void(Record&)>&) {
    std::wstring url;
    // The URL must be present and must pass isInWhiteList before it is loaded.
    return in.getString(Key::kUrl, url) && isInWhiteList(url) && openURL(url);
  });
}

std::uint32_t LumerisImpl::attachResourceBundleHandler(std::shared_ptr<Message> message) {
  // Every container that receives it answers, so a requester never waits for a window it did not name.
  Record in;
  bool status = false;
  // Unlike answer, a request for another window gets a reply with status true, and an unparsable
  // payload still gets a reply with status false.
  if (in.parse(message->getPayload())) {
    if (!isTargetWindow(in)) {
      status = true;
    } else {
      std::wstring path;
      status = in.getPamFile(path) && attachResourceBundle(path);
    }
  }
  Record out;
  out.setStatus(status);
  out.setWindowID(instanceId());
  return publishReply(message, message->getName() + L"_REPLY", out);
}

std::uint32_t LumerisImpl::getResourceBundleIDHandler(std::shared_ptr<Message> message) {
  return answer(message, [this](Record& in, std::function<void(Record&)>& extra) {
    std::wstring path;
    std::uint64_t id = 0;
    if (!in.getPamFile(path) || !getResourceBundleID(path, id)) return false;
    // The bundle id is added to the reply only on success.
    extra = [id](Record& out) { out.setBundleID(id); };
    return true;
  });
}

std::uint32_t LumerisImpl::removeResourceBundleHandler(std::shared_ptr<Message> message) {
  return answer(message, [this](Record& in, std::function<void(Record&)>&) {
    // An id beyond the overlay ids' range names no overlay: never narrowed onto one that exists.
    std::uint64_t id = 0;
    // Example: an id of 2^32 would narrow to 0, so it fails here instead.
    return in.getBundleID(id) && id <= std::numeric_limits<std::uint32_t>::max() &&
           removeResourceBundle(static_cast<std::uint32_t>(id));
  });
}

// Matched by module name rather than window id. The id in the request, if present, becomes this
// container's instance id before anything else runs.
std::uint32_t LumerisImpl::createWindowHandler(std::shared_ptr<Message> message) {
  Record in;
  if (!in.parse(message->getPayload())) return kFailed;
  std::wstring moduleName;
  if (!in.getString(Key::kModuleName, moduleName)) return kFailed;
  if (plat::ToLowerAZ(moduleName) != plat::ToLowerAZ(getName())) return 0;
  std::wstring id;
  if (in.getWindowID(id)) setInstanceId(id);

  // The reply's status and windowID depend on the title alone; a failed style change is only
  // logged.
  std::uint32_t result = setWindowTitle(in);
  if (result != 0) {
    ETW_LOG(4, kLogFile, L"Orvex::LumerisImpl::createWindowHandler", L"Failed to set window title.");
  } else {
    bool taskBarEntry = true;
    // When getTaskBarEntry fails, styled is false and a style failure is logged.
    bool styled = in.getTaskBarEntry(taskBarEntry);
    if (styled && !taskBarEntry) {
      HWND window = window_.load();
      runOnWindowThread([&] {
        // The tool-window extended style keeps the window off the taskbar. SetWindowLongPtrW
        // returns the previous style, which may be 0, so the last error is cleared first and a 0
        // with no error counts as success.
        const LONG_PTR style = windows_->GetWindowLongPtrW(window, GWL_EXSTYLE);
        plat::SetLastError(0);
        styled = windows_->SetWindowLongPtrW(window, GWL_EXSTYLE, style | WS_EX_TOOLWINDOW) != 0 ||
                 plat::GetLastError() == 0;
      });
    }
    if (!styled) ETW_LOG(2, kLogFile, L"Orvex::LumerisImpl::createWindowHandler", L"Failed to set window styles.");
  }
  Record out;
  out.setStatus(result == 0);
  if (result == 0) out.setWindowID(instanceId());
  return publishReply(message, message->getName() + L"_REPLY", out);
}

std::uint32_t LumerisImpl::destroyWindowHandler(std::shared_ptr<Message> message) {
  Record in;
  if (!in.parse(message->getPayload())) return kFailed;
  if (!isTargetWindow(in)) return 0;
  // Cleared before the in-progress check, so a repeated request clears it too.
  blockClose_ = false;
  std::lock_guard<std::mutex> lock(destroyMutex_);
  // A thread that was started and not yet joined means a destroy is under way. The request is
  // answered at once with status false and the in-progress flag.
  if (destroyThread_.joinable()) {
    Record out;
    out.setStatus(false);
    out.setBool(Key::kInProgress, true);
    out.setWindowID(instanceId());
    return publishReply(message, message->getName() + L"_REPLY", out);
  }
  // The reply comes from the new thread after closeWindow returns, up to 15000 ms later.
  // destroyMutex_ keeps two requests from starting threads at once.
  destroyThread_ = std::thread(&LumerisImpl::destroyWindowThread, this, message);
  return 0;
}

void LumerisImpl::destroyWindowThread(std::shared_ptr<Message> request) {
  Record out;
  out.setStatus(closeWindow());
  out.setWindowID(instanceId());
  publishReply(request, request->getName() + L"_REPLY", out);
}

std::uint32_t LumerisImpl::minimizeWindowHandler(std::shared_ptr<Message> message) {
  return answer(message, [this](Record&, std::function<void(Record&)>&) { return minimizeWindow() == 0; });
}

std::uint32_t LumerisImpl::maximizeWindowHandler(std::shared_ptr<Message> message) {
  return answer(message, [this](Record&, std::function<void(Record&)>&) { return maximizeWindow(); });
}

std::uint32_t LumerisImpl::restoreWindowHandler(std::shared_ptr<Message> message) {
  return answer(message, [this](Record&, std::function<void(Record&)>&) { return restoreWindow(); });
}

std::uint32_t LumerisImpl::bringWindowToTopHandler(std::shared_ptr<Message> message) {
  return answer(message, [this](Record&, std::function<void(Record&)>&) {
    // Set before trying, so a window that is hidden or still loading is raised the next time
    // showWindowHere runs.
    pendingBringToTop_ = true;
    return bringWindowToTop();
  });
}

std::uint32_t LumerisImpl::sendWindowToBackHandler(std::shared_ptr<Message> message) {
  return answer(message, [this](Record&, std::function<void(Record&)>&) { return sendWindowToBack() == 0; });
}

std::uint32_t LumerisImpl::setFocusToWindowHandler(std::shared_ptr<Message> message) {
  return answer(message, [this](Record&, std::function<void(Record&)>&) {
    // As with bring-to-top, the pending focus is kept until setFocusToWindow succeeds.
    pendingFocus_ = true;
    return setFocusToWindow();
  });
}

std::uint32_t LumerisImpl::setWindowPropertiesHandler(std::shared_ptr<Message> message) {
  internal::PerfTimer timer(L"Lumeris::setWindowPropertiesHandler");
  // The payload is parsed again into a fresh record and every setter runs on it in order. Their
  // statuses are ignored, so the reply's status is true whenever the payload parses.
  return answer(message, [this, &message](Record&, std::function<void(Record&)>&) {
    Record properties;
    if (!properties.parse(message->getPayload())) return false;
    for (const PropertySetter& setter : propertySetters_) setter(properties);
    return true;
  });
}

std::uint32_t LumerisImpl::getWindowPropertiesHandler(std::shared_ptr<Message> message) {
  internal::PerfTimer timer(L"Lumeris::getWindowPropertiesHandler");
  Record in;
  if (!in.parse(message->getPayload())) return kFailed;
  if (!isTargetWindow(in)) return 0;
  Record out;
  int width = 0;
  int height = 0;
  // Example: a client width of 1500 at zoom 1.5 is reported as 1000.
  if (GetActualWindowSize(width, height)) {
    // Logical units, rounded to nearest so that a size read back is the size that was asked for.
    const double zoom = zoomScale_.load();
    out.setHeight(static_cast<std::uint32_t>(height / zoom + 0.5));
    out.setWidth(static_cast<std::uint32_t>(width / zoom + 0.5));
  }
  int x = 0;
  int y = 0;
  if (getWindowPosition(x, y)) {
    out.setPositionX(x);
    out.setPositionY(y);
  }
  out.setWindowID(instanceId());
  {
    std::lock_guard<std::mutex> lock(titleMutex_);
    out.setTitle(title_);
  }
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    out.setProgressValue(progressValue_);
  }
  out.setBool(Key::kBlockClose, blockClose_.load());
  out.setMinimumHeight(minimumHeight_.load());
  out.setMaximumHeight(maximumHeight_.load());
  out.setMinimumWidth(minimumWidth_.load());
  out.setMaximumWidth(maximumWidth_.load());
  out.setDragRegionHeight(dragRegionHeight_.load());
  out.setDragRegionWidth(dragRegionWidth_.load());
  out.setIsShown(showRequested_.load());
  {
    std::lock_guard<std::mutex> lock(positionMutex_);
    out.setWindowLocation(placementId_);
  }
  // Replies under a "_RESPONSE" name rather than "_REPLY", built with createOrReply.
  auto reply = Message::createOrReply(message, L"UI_CONTAINER.GET_WINDOW_PROPERTIES_RESPONSE", getName(),
                                      out.toString());
  if (!reply || publish(reply) != 0) return kFailed;
  return 0;
}

std::uint32_t LumerisImpl::getHighContrastModeHandler(std::shared_ptr<Message> message) {
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::getHighContrastModeHandler";
  Record in;
  if (!in.parse(message->getPayload())) return kFailed;
  if (!isTargetWindow(in)) return 0;
  bool enabled = false;
  // A failed query returns kFailed with no reply.
  if (!getHighContrastMode(enabled)) {
    ETW_LOG(2, kLogFile, kFunction, L"Win32 API call to determine HighContrastStatus failed.");
    return kFailed;
  }
  std::uint32_t status = publishHighContrastStatus(enabled, message);
  if (status != 0)
    ETW_LOG(4, kLogFile, kFunction, L"Failed to publish new HighContrastStatus message. Error code %ls(%lu)",
            moduleStatusName(status), status);
  return status;
}

std::uint32_t LumerisImpl::getZOrderHandler(std::shared_ptr<Message> message) {
  Record in;
  // The payload is parsed here only to log a bad one; answer parses it again.
  if (!in.parse(message->getPayload())) {
    ETW_LOG(1, kLogFile, L"Orvex::LumerisImpl::getZOrderHandler", L"failed to decode data");
    return kFailed;
  }
  return answer(message, [this](Record&, std::function<void(Record&)>& extra) {
    bool onTop = false;
    const bool ok = isWindowOnTop(onTop) == 0;
    // onTop is added even when the query fails, in which case it is false.
    extra = [onTop](Record& out) { out.setBool(Key::kWindowIsTop, onTop); };
    return ok;
  });
}

// ----- property setters

void LumerisImpl::buildPropertySetters() {
  propertySetters_.clear();
  // Thirteen setters, run in this order by setWindowPropertiesHandler. Width and height come after
  // the limits, so limits from the same request apply to them, and shown comes last, so the window
  // appears at its final size and place.
  propertySetters_.reserve(13);
  // 1. blockClose
  propertySetters_.push_back([this](Record& r) -> std::uint32_t {
    internal::PerfTimer timer(L"Lumeris::setBlockClose");
    bool value = false;
    // Fails when the key is absent, leaving blockClose_ as it was.
    if (!r.getBool(Key::kBlockClose, value)) return kFailed;
    blockClose_ = value;
    return 0;
  });
  // 2. title
  propertySetters_.push_back([this](Record& r) { return setWindowTitle(r); });
  // 3. taskbar progress
  propertySetters_.push_back([this](Record& r) -> std::uint32_t {
    internal::PerfTimer timer(L"Lumeris::setProgressValue");
    double value = 0;
    if (!r.getProgressValue(value)) return kFailed;
    Internal::Taskbar& bar = Internal::taskbar();
    std::lock_guard<std::mutex> barLock(bar.mutex);
    // Before the taskbar object is ready, the value is dropped and success is reported. Once it is
    // ready, a missing object is a failure.
    if (!bar.ready) return 0;
    if (!bar.object) return kFailed;
    value = std::clamp(value, 0.0, 1.0);
    // The 0.005 covers values just under a whole percent: 0.29 * 100 comes out as 28.999..., which
    // still gives 29, while 0.999 gives 99.
    const auto percent = static_cast<std::uint32_t>(value * 100 + 0.005);
    {
      std::lock_guard<std::mutex> lock(progressMutex_);
      progressValue_ = value;
      // progressValue_ is updated even when the percent is unchanged, but the taskbar is called
      // only when the percent changes.
      if (percent == progressPercent_) return 0;
      progressPercent_ = percent;
    }
    if (HWND window = window_.load()) {
      // A percent of 0 removes the progress indicator rather than showing an empty one.
      if (percent != 0)
        bar.object->SetProgressValue(window, percent, 100);
      else
        bar.object->SetProgressState(window, TBPF_NOPROGRESS);
    }
    return 0;
  });
  // 4, 5. size limits
  propertySetters_.push_back([this](Record& r) -> std::uint32_t {
    internal::PerfTimer timer(L"Lumeris::setWindowMinimumSize");
    std::lock_guard<std::mutex> lock(sizeMutex_);
    std::uint32_t value = 0;
    // Only keys that are present are applied, and this setter always succeeds.
    if (r.getMinimumWidth(value)) minimumWidth_ = value;
    if (r.getMinimumHeight(value)) minimumHeight_ = value;
    return 0;
  });
  propertySetters_.push_back([this](Record& r) -> std::uint32_t {
    internal::PerfTimer timer(L"Lumeris::setWindowMaximumSize");
    std::lock_guard<std::mutex> lock(sizeMutex_);
    std::uint32_t value = 0;
    if (r.getMaximumWidth(value)) maximumWidth_ = value;
    if (r.getMaximumHeight(value)) maximumHeight_ = value;
    return 0;
  });
  // 6, 7. drag region
  auto dragSetter = [this](const wchar_t* timerName, const wchar_t* key, std::atomic<std::uint32_t>& member) {
    // member refers to a field of this, so the returned setter is valid only as long as the
    // container is.
    return [this, timerName, key, &member](Record& r) -> std::uint32_t {
      internal::PerfTimer timer(timerName);
      std::lock_guard<std::mutex> lock(sizeMutex_);
      std::uint32_t value = 0;
      if (!r.getUint(key, value)) return kFailed;
      member = value;
      return 0;
    };
  };
  propertySetters_.push_back(dragSetter(L"Lumeris::setWindowDragRegionWidth", Key::kDragRegionWidth, dragRegionWidth_));
  propertySetters_.push_back(
      dragSetter(L"Lumeris::setWindowDragRegionHeight", Key::kDragRegionHeight, dragRegionHeight_));
  // 8, 9. width and height within their limits, then a resize once both are known
  auto sizeSetter = [this](const wchar_t* timerName, const wchar_t* key, std::atomic<std::uint32_t>& member,
                           std::atomic<std::uint32_t>& minimum, std::atomic<std::uint32_t>& maximum) {
    return [this, timerName, key, &member, &minimum, &maximum](Record& r) -> std::uint32_t {
      internal::PerfTimer timer(timerName);
      std::lock_guard<std::mutex> lock(sizeMutex_);
      std::uint32_t value = 0;
      if (!r.getUint(key, value)) return kFailed;
      // No window is that large: refused rather than wrapped into a negative size.
      if (value > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return kFailed;
      // A limit of 0 is no limit; a value outside the limits is dropped and the old one stays.
      const std::uint32_t most = maximum.load();
      // Example: with minimum 200 and no maximum, 150 is dropped and the old width stays, while
      // 800 is stored.
      if (value >= minimum.load() && (most == 0 || value <= most)) member = value;
      // Once both sides are nonzero, the resize runs with the stored pair even when this value was
      // dropped. sizeMutex_ stays held while setWindowSize waits on the window's thread.
      if (width_.load() == 0 || height_.load() == 0) return 0;
      return setWindowSize(width_.load(), height_.load()) ? 0 : kFailed;
    };
  };
  propertySetters_.push_back(sizeSetter(L"Lumeris::setWindowWidth", Key::kWidth, width_, minimumWidth_, maximumWidth_));
  propertySetters_.push_back(
      sizeSetter(L"Lumeris::setWindowHeight", Key::kHeight, height_, minimumHeight_, maximumHeight_));
  // 10. position
  propertySetters_.push_back([this](Record& r) -> std::uint32_t {
    internal::PerfTimer timer(L"Lumeris::setWindowPosition");
    HWND window = window_.load();
    std::int32_t x = 0;
    std::int32_t y = 0;
    if (window == nullptr || !windows_->IsWindow(window) || !r.getPositionX(x) || !r.getPositionY(y)) return kFailed;
    return placed([&] {
             if (!moveWindow(x, y)) return false;
             // Placement 0 keeps whatever position the window has, so later resizes and shows
             // leave this position in place.
             placementId_ = 0;
             return true;
           })
               ? 0
               : kFailed;
  });
  // 11. window location
  propertySetters_.push_back([this](Record& r) -> std::uint32_t {
    std::int32_t id = 0;
    if (!r.getInt(Key::kWindowLocation, id)) return kFailed;
    return placed([&] {
             // The id is stored only when the placement succeeds; ids outside 0 to 5 fail.
             if (!applyPlacement(id)) return false;
             placementId_ = id;
             return true;
           })
               ? 0
               : kFailed;
  });
  // 12. centred, whatever the value
  propertySetters_.push_back([this](Record& r) -> std::uint32_t {
    bool value = false;
    // The value is required but not used: any value centres the window.
    if (!r.getBool(Key::kIsCentered, value)) return kFailed;
    bool ok = false;
    const bool ran = runOnWindowThread([&] {
      std::lock_guard<std::mutex> lock(positionMutex_);
      placementId_ = 1;
      ok = applyPlacement(1);
    });
    // If the window's thread could not run the task, the centre placement is still recorded so
    // that the next show applies it, though the setter reports failure.
    if (!ran) {
      std::lock_guard<std::mutex> lock(positionMutex_);
      placementId_ = 1;
    }
    return ran && ok ? 0 : kFailed;
  });
  // 13. shown
  propertySetters_.push_back([this](Record& r) -> std::uint32_t {
    bool shown = false;
    if (!r.getBool(Key::kIsShown, shown)) return kFailed;
    // The window is first resized to the stored width and height. If that fails, showRequested_ is
    // left unchanged.
    if (!setWindowSize(width_.load(), height_.load())) return kFailed;
    // Recorded before showing or hiding, so GET_WINDOW_PROPERTIES reports the request even if the
    // show or hide fails.
    showRequested_ = shown;
    return (shown ? showWindow() : hideWindow()) ? 0 : kFailed;
  });
}

}  // namespace Orvex
