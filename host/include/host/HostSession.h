// The host's session with its container: the run's objects in their release order, the container's start,
// the window set up by requests, the wait for the destroyed event and the container's stop; plus the two bus
// handlers and the wait they end. Threads: the session is driven by the main thread; the handlers run on the
// bus library's delivery threads.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/HostOptions.h"
#include "host/LumerisHost.h"

namespace Orvex::host {

// The wait of the main thread: the destroyed handler sets the flag under the mutex and wakes every waiter.
struct HostWaitState {
  std::mutex mutex;
  std::condition_variable condition;
  bool windowDestroyed = false;
};

// "UiContainer.Destroyed": sets the flag when the event names windowId exactly. 0x80000002 (and a line)
// for a payload that is no JSON object or has no text "windowID".
std::uint32_t onContainerDestroyed(const std::shared_ptr<Message>& message, const std::wstring& windowId,
                                   HostWaitState& state);

// "LumerisHost.Context": answers a query naming windowId in "windowId" with "LumerisHost.Context.Reply"
// {"windowId", "context"} on bus; the publish status, or 0x80000002 when the query is not for this window
// or cannot be read.
std::uint32_t onContextRequest(const std::shared_ptr<Message>& message, MessageBus& bus, const std::wstring& context,
                               const std::wstring& windowId);

// Called with state.mutex held through lock. Returns true when the window-destroyed flag is set; false when
// containerRunning reported the container ended and no destroyed event followed within a short grace time.
bool waitForWindowDestroyed(std::unique_lock<std::mutex>& lock, HostWaitState& state,
                            const std::function<bool()>& containerRunning);

class HostSession {
 public:
  // Makes the container (not yet initialized) for the module name "LumerisHost." + requestedId.
  HostSession(std::wstring requestedId, const HostServices& services);
  // Releases the subscriber bus client first (no handler runs after it), then the texts the handlers read,
  // the container client and the container.
  ~HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Listens for the destroyed event, then initializes and starts the container and makes the client.
  // False (with its level-4 line) on the first failing step.
  bool start();
  // Creates the window and sets it up as the options say. False when a fatal request fails.
  bool setUpWindow(const HostOptions& options);
  // Until the destroyed event of the window; false when the container ended without one.
  bool waitForEnd();
  // Stops and uninitializes the container: the exit code.
  std::uint32_t stop();

 private:
  bool createWindow(const HostOptions& options);
  void answerContextQueries(const HostOptions& options);
  bool openStartPage(const HostOptions& options);
  bool sizeWindow(const HostOptions& options);
  void placeWindow(const HostOptions& options);
  bool presentWindow(const HostOptions& options);
  void setDragRegion(const HostOptions& options);

  const HostServices& services_;
  // Destroyed in the reverse order: the wait state outlives every handler.
  HostWaitState waitState_;
  const std::wstring requestedId_;
  const std::wstring moduleName_;
  std::unique_ptr<HostedContainer> container_;
  std::unique_ptr<Lumeris> client_;
  std::wstring windowId_;
  std::wstring context_;
  std::unique_ptr<MessageBus> subscriber_;
};

}  // namespace Orvex::host
