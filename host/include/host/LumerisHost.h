// The host program's flow: one container window per process, configured by its command line through window
// requests on the bus, kept until the container reports the window destroyed. The flow takes its services
// from HostServices so that tests can run it over fakes; main passes the real ones. Its steps: the options
// (HostOptions.h), the session with the container (HostSession.h), the ending.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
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

}  // namespace Orvex::host
