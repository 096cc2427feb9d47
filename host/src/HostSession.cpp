// The host's session with its container: start, window set-up, the wait and the stop; the two bus handlers.
#include "host/HostSession.h"

#include <chrono>

#include "logging/Logging.h"
#include "modulesdk/JSONFormatter.h"
#include "modulesdk/ModuleStatus.h"

namespace Orvex::host {

namespace {
constexpr const wchar_t* kFile = L"LumerisHost";
constexpr const wchar_t* kMain = L"wWinMain";

// How long the wait still listens for the destroyed event once the container's thread has ended, and how
// often it looks at that thread.
constexpr auto kEndedGrace = std::chrono::seconds(2);
constexpr auto kThreadPoll = std::chrono::milliseconds(100);
}  // namespace

// Events for other windows return success and change nothing; only a malformed payload is an
// error. The key is "windowID" with a capital D, unlike the "windowId" of the context query.
std::uint32_t onContainerDestroyed(const std::shared_ptr<Message>& message, const std::wstring& windowId,
                                   HostWaitState& state) {
  constexpr const wchar_t* kFn = L"onContainerDestroyed";
  JSONFormatter payload;
  if (!payload.parse(message->getPayload())) {
    ETW_LOG(4, kFile, kFn, L"Failed to parse the message payload %ls.", message->getPayload());
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  std::wstring destroyed;
  if (!payload.getString(L"windowID", destroyed)) {
    ETW_LOG(4, kFile, kFn, L"Failed to parse window id from destroy message %ls.", message->getPayload());
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  if (destroyed == windowId) {
    // The flag is set and the waiters are woken under the mutex. A waiter that checks the flag
    // under that mutex therefore cannot miss the change between its check and its sleep.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.windowDestroyed = true;
    state.condition.notify_all();
  }
  return MODULE_STATUS_SUCCESS;
}

std::uint32_t onContextRequest(const std::shared_ptr<Message>& message, MessageBus& bus, const std::wstring& context,
                               const std::wstring& windowId) {
  constexpr const wchar_t* kFn = L"onContextRequest";
  JSONFormatter payload;
  if (!payload.parse(message->getPayload())) {
    ETW_LOG(4, kFile, kFn, L"Failed to parse payload %ls from message %ls", message->getPayload(),
            L"LumerisHost.Context");
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  std::wstring asked;
  if (!payload.getString(L"windowId", asked)) {
    ETW_LOG(4, kFile, kFn, L"Failed to parse windowId from message payload %ls", message->getPayload());
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  // A query for another window is logged at level 2 and gets no reply.
  if (asked != windowId) {
    ETW_LOG(2, kFile, kFn, L"Unique id %ls doesn't matches with windowId %ls received in message.", windowId, asked);
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  JSONFormatter answer;
  answer.setString(L"windowId", asked);
  answer.setString(L"context", context);
  // The reply is built from the query message itself, with sender "LumerisHost"; the publish
  // status becomes the handler's status.
  auto reply = message->createReply(L"LumerisHost.Context.Reply", L"LumerisHost", answer.toString());
  return bus.publish(reply);
}

bool waitForWindowDestroyed(std::unique_lock<std::mutex>& lock, HostWaitState& state,
                            const std::function<bool()>& containerRunning) {
  // Runs with the lock held; wait_for releases it while sleeping and retakes it on return, so the
  // flag is only read under the mutex. Each pass sleeps at most 100 ms and wakes early on the
  // flag. An empty containerRunning never ends the wait without the flag.
  while (!state.windowDestroyed) {
    if (state.condition.wait_for(lock, kThreadPoll, [&] { return state.windowDestroyed; })) break;
    if (containerRunning && !containerRunning()) {
      // The event is published as the thread ends; give its delivery a moment.
      return state.condition.wait_for(lock, kEndedGrace, [&] { return state.windowDestroyed; });
    }
  }
  // Reached only with the flag set, either through the loop's condition or through the break.
  return true;
}

// Members are initialized in declaration order, not list order. moduleName_ reads requestedId_,
// because the parameter has already been moved from, and container_ reads moduleName_, so these
// fields must stay declared in this order. Id "abc" makes the module "LumerisHost.abc".
HostSession::HostSession(std::wstring requestedId, const HostServices& services)
    : services_(services),
      requestedId_(std::move(requestedId)),
      moduleName_(L"LumerisHost." + requestedId_),
      container_(services_.makeContainer(moduleName_)) {}

bool HostSession::start() {
  // The destroyed handler listens before the window can exist, so that no end of the window goes unseen.
  subscriber_ = services_.makeBus();
  if (!subscriber_) {
    ETW_LOG(4, kFile, kMain, L"Failed to get the message bus instance. Exising.");
    return false;
  }
  // The result is not looked at: without the event the wait still ends when the window's thread does.
  (void)subscriber_->subscribeSession(L"UiContainer.Destroyed",
                                      [this](std::shared_ptr<Message> message) -> std::uint32_t {
                                        return onContainerDestroyed(message, requestedId_, waitState_);
                                      });
  // Each step runs only when the one before it returned 0; the client is made last, after the
  // container has started.
  std::uint32_t status = container_->initialize();
  if (status != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to initialize lumeris. Exiting. Error: %lu", status);
    return false;
  }
  status = container_->start();
  if (status != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to start lumeris. Exiting. Error: %lu", status);
    return false;
  }
  client_ = services_.makeClient();
  if (!client_) {
    ETW_LOG(4, kFile, kMain, L"Failed to get an instance of the Lumeris Client. Exiting.");
    return false;
  }
  return true;
}

// Every later request uses windowId_, which createWindow writes, so it must run first. Only
// creation, bundle attachment, the start page, the size and the show are fatal. Centering,
// location, focus, top and drag failures are logged and set-up goes on.
bool HostSession::setUpWindow(const HostOptions& options) {
  if (!createWindow(options)) return false;
  answerContextQueries(options);
  if (!openStartPage(options) || !sizeWindow(options)) return false;
  placeWindow(options);
  if (!presentWindow(options)) return false;
  setDragRegion(options);
  return true;
}

// The window is asked for with requestedId_, and windowId_ receives the id the container reports.
bool HostSession::createWindow(const HostOptions& options) {
  const bool taskBarEntry = options.flag(L"taskBarEntry", true);
  if (!client_->createWindow(windowId_, moduleName_, options.title(), requestedId_, taskBarEntry,
                             kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to create Lumeris window.");
    return false;
  }
  // Without a pam option the empty text is still sent, and a refused attach ends the set-up.
  const std::wstring pam = options.value(L"pam");
  if (!client_->attachResourceBundle(windowId_, pam, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to attach resource bundle %ls.", pam);
    return false;
  }
  return true;
}

void HostSession::answerContextQueries(const HostOptions& options) {
  if (!options.has(L"context")) return;
  // context_ is written before the subscription, so the handler never reads it unset. The handler
  // answers on the same subscriber bus through a raw pointer the session owns, and matches queries
  // against requestedId_.
  context_ = options.value(L"context");
  MessageBus* bus = subscriber_.get();
  (void)subscriber_->subscribe(L"LumerisHost.Context", [this, bus](std::shared_ptr<Message> message) {
    return onContextRequest(message, *bus, context_, requestedId_);
  });
}

bool HostSession::openStartPage(const HostOptions& options) {
  const std::wstring address = options.startAddress();
  if (!client_->openURL(windowId_, address, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to open URL %ls.", address);
    return false;
  }
  return true;
}

// Height is set before width, and a refusal of either is logged and fatal. With neither option the
// window is asked for 600 high and 900 wide.
bool HostSession::sizeWindow(const HostOptions& options) {
  const std::uint32_t height = options.height();
  if (!client_->setWindowHeight(windowId_, height, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to set window height %lu. Exiting.", height);
    return false;
  }
  const std::uint32_t width = options.width();
  if (!client_->setWindowWidth(windowId_, width, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to set window width %lu. Exiting.", width);
    return false;
  }
  return true;
}

// Both can be sent: centering first, then the location, which is sent even when it read as 0.
void HostSession::placeWindow(const HostOptions& options) {
  if (options.center() && !client_->centerWindow(windowId_, kRequestTimeout))
    ETW_LOG(4, kFile, kMain, L"Failed to center window.");
  if (const std::optional<std::uint32_t> location = options.location();
      location && !client_->setWindowLocation(windowId_, *location, kRequestTimeout))
    ETW_LOG(4, kFile, kMain, L"Failed to set window location %lu.", *location);
}

// Only a hide value of exactly "true" hides the window. When hidden, no show is sent, yet focus
// and bring-to-top are still sent by default.
bool HostSession::presentWindow(const HostOptions& options) {
  const bool hidden = options.flag(L"hide", false);
  if (options.has(L"hide")) ETW_LOG(1, kFile, kMain, L"hideWindow is set as %lu", hidden ? 1u : 0u);
  if (!hidden && !client_->showWindow(windowId_, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to show window. Exiting.");
    return false;
  }
  if (options.flag(L"setFocus", true) && !client_->setFocusToWindow(windowId_, kRequestTimeout))
    ETW_LOG(4, kFile, kMain, L"Failed to set focus to window.");
  if (options.flag(L"bringWindowToTop", true) && !client_->bringWindowToTop(windowId_, kRequestTimeout))
    ETW_LOG(4, kFile, kMain, L"Failed to bring window to top.");
  return true;
}

void HostSession::setDragRegion(const HostOptions& options) {
  const std::optional<DragRegion> region = options.dragRegion();
  // The client takes width then height, while the log line names the height first.
  if (region && !client_->setDragRegion(windowId_, region->width, region->height, kRequestTimeout))
    ETW_LOG(4, kFile, kMain, L"Failed to set drag region using dragHeight %lu dragWidth %lu", region->height,
            region->width);
}

bool HostSession::waitForEnd() {
  // The lock is taken here and handed to the wait, which calls container_->running() with it held
  // about every 100 ms.
  std::unique_lock<std::mutex> lock(waitState_.mutex);
  if (!waitForWindowDestroyed(lock, waitState_, [this] { return container_->running(); })) {
    ETW_LOG(4, kFile, kMain, L"The window ended without a destroyed event. Exiting.");
    return false;
  }
  return true;
}

std::uint32_t HostSession::stop() {
  // Uninitialize runs only after a successful stop; any failing status becomes exit code 1, and
  // success gives 0.
  std::uint32_t status = container_->stop();
  if (status != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to stop lumeris. Exiting. Error: %lu", status);
    return 1;
  }
  status = container_->uninitialize();
  if (status != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to uninitialize lumeris. Exiting. Error: %lu", status);
    return 1;
  }
  return 0;
}

}  // namespace Orvex::host
