// LumerisHost: shows one container window per process, configured by its command line (see LumerisHost.h).
#include <string>
#include <vector>

#include "container/LumerisImpl.h"
#include "container/common/DelayLoadedChromiumDLLs.h"
#include "host/LumerisClient.h"
#include "host/LumerisHost.h"
#include "logging/SystemLibraries.h"
#include "modulemanager/ModuleHost.h"
#include "modulesdk/MessageBusClient.h"
#include "platform/window/GtkWindowSystem.h"

namespace {

// The container in the host's own process, through the module host.
class HostedLumeris : public Orvex::host::HostedContainer {
 public:
  explicit HostedLumeris(const std::wstring& moduleName)
      : host_(moduleName, L"", {}, nullptr,
              [] {
                // The container's windows are the program's GTK windows, in which the engine draws.
                return std::make_shared<Orvex::LumerisImpl>(nullptr, nullptr, plat::GetGtkWindowSystem());
              }) {}
  std::uint32_t initialize() override { return host_.initialize(); }
  std::uint32_t start() override { return host_.start(); }
  std::uint32_t stop() override { return host_.stop(); }
  std::uint32_t uninitialize() override { return host_.uninitialize(); }
  bool running() override { return host_.module()->running(); }

 private:
  Olvet::ModuleHost<Orvex::LumerisImpl> host_;
};

}  // namespace

int main(int argc, char** argv) {
  // The program path is not an argument: an absolute path begins with "/", an option prefix.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  Orvex::host::HostServices services;
  services.initializeSecureDllLoading = [] { return Orvex::initializeSecureDllLoading(); };
  services.createUID = [](std::wstring& id) { return Orvex::host::createUID(id); };
  services.importLibcef = [] { return Orvex::importLibcef(); };
  services.makeContainer = [](const std::wstring& moduleName) -> std::unique_ptr<Orvex::host::HostedContainer> {
    return std::make_unique<HostedLumeris>(moduleName);
  };
  services.makeClient = [] { return Orvex::LumerisClient::getInstance(); };
  services.makeBus = [] { return Orvex::MessageBusClient::getInstance(); };
  return static_cast<int>(Orvex::host::runLumerisHost(arguments, services));
}
