// The host program's flow: one container window per process, configured by its command line through window
// requests on the bus, kept until the container reports the window destroyed. The flow takes its services
// from HostServices so that tests can run it over fakes; main passes the real ones.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/Lumeris.h"
#include "modulesdk/MessageBus.h"

namespace Orvex::host {

// The hosted container as the flow drives it (Olvet::ModuleHost over the container in the program).
class HostedContainer {
 public:
  virtual ~HostedContainer() = default;
  virtual std::uint32_t initialize() = 0;
  virtual std::uint32_t start() = 0;
  virtual std::uint32_t stop() = 0;
  virtual std::uint32_t uninitialize() = 0;
  // False once the container's window loop has ended (or never ran).
  virtual bool running() = 0;
};

struct HostServices {
  std::function<bool()> initializeSecureDllLoading;
  std::function<bool(std::wstring&)> createUID;
  // 0 when the engine library and all its imports are loaded.
  std::function<std::uint32_t()> importLibcef;
  // The module host for a container with this module name.
  std::function<std::unique_ptr<HostedContainer>(const std::wstring& moduleName)> makeContainer;
  // LumerisClient::getInstance and MessageBusClient::getInstance in the program.
  std::function<std::unique_ptr<Lumeris>()> makeClient;
  std::function<std::unique_ptr<MessageBus>()> makeBus;
};

// Every window request of the host waits this long for its reply.
inline constexpr std::uint64_t kRequestTimeout = 5000;

// Runs the host on its arguments (UTF-8, without the program path) and returns the exit code.
std::uint32_t runLumerisHost(const std::vector<std::string>& arguments, const HostServices& services);

// A new window id: 36 hexadecimal characters and dashes. False, id unchanged, when none could be made.
bool createUID(std::wstring& id);

// Decimal option values: the whole text read as by wcstol (leading white space and a sign accepted, digits
// up to the first other character, none giving 0) into a 64-bit number; outside the signed 32-bit range it
// is a range error and the value is clamped to that range. The result is the 32-bit value as unsigned.
struct DecimalValue {
  std::uint32_t value;
  bool rangeError;
};
DecimalValue readDecimal(const std::wstring& text);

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

}  // namespace Orvex::host
