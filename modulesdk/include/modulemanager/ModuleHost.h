// Olvet::ModuleHost<M>: runs one module inside the current process the way a module manager would: makes the
// module, hands it a name, properties, an adapter and a bus client of its own, and calls its life-cycle
// operations. Used from one thread; the host does not enforce the order of the operations.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "logging/Logging.h"
#include "modulesdk/BaseModule.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/ModuleStatus.h"

namespace Olvet {

// The adapter's unload callback: a module cannot ask this host to unload it.
inline std::uint32_t unload(void*, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  ETW_LOG(2, L"ModuleHost", L"Olvet::unload", L"Unload is not required from modulehost");
  return Orvex::MODULE_STATUS_NOT_SUPPORTED;
}

template <class M>
class ModuleHost {
 public:
  // Makes the bus that initialize hands to the module; empty when none could be made.
  using BusFactory = std::function<std::unique_ptr<Orvex::MessageBus>()>;
  // Makes the module in its default form (a module whose constructor takes what it may be given makes it
  // with nothing given).
  using ModuleFactory = std::function<std::shared_ptr<M>()>;

  // busFactory defaults to MessageBusClient::getInstance; moduleFactory to M's default construction, and is
  // required when M has none (std::invalid_argument).
  ModuleHost(std::wstring name, std::wstring secondName, Orvex::ModuleProperties properties,
             BusFactory busFactory = nullptr, ModuleFactory moduleFactory = nullptr)
      : name_(std::move(name)),
        secondName_(std::move(secondName)),
        properties_(std::move(properties)),
        busFactory_(busFactory ? std::move(busFactory) : BusFactory(&Orvex::MessageBusClient::getInstance)),
        module_(moduleFactory ? moduleFactory() : makeDefault()) {
    if (!module_) throw std::invalid_argument("ModuleHost: no module");
  }
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Bus, adapter, base initialization, then the module's own initialize. 0x80000002 without a bus (the
  // module is then not touched); otherwise the first failing status.
  std::uint32_t initialize() {
    constexpr const wchar_t* kFn = L"Olvet::ModuleHost::initialize";
    std::unique_ptr<Orvex::MessageBus> made = busFactory_();
    if (!made) {
      ETW_LOG(4, L"ModuleHost", kFn, L"Failed to instantiate messagebus. Returning");
      return Orvex::MODULE_STATUS_UNSUCCESSFUL;
    }
    bus_ = std::move(made);
    manager_ = std::make_shared<Orvex::internal::ModuleManagerShim>(nullptr, &Olvet::unload);
    const std::uint32_t base =
        module_->baseInitialize(name_, secondName_, properties_, std::move(manager_), std::move(bus_));
    if (base != 0) {
      ETW_LOG(4, L"ModuleHost", kFn, L"Failed to base initialize. Returning error %lu", base);
      return base;
    }
    const std::uint32_t status = module_->initialize();
    if (status != 0) ETW_LOG(4, L"ModuleHost", kFn, L"Failed to initialize. Returning error %lu", status);
    return status;
  }
  std::uint32_t start() { return module_->start(); }
  std::uint32_t stop() { return module_->stop(); }
  std::uint32_t uninitialize() { return module_->uninitialize(); }

  const std::shared_ptr<M>& module() const { return module_; }

 private:
  static std::shared_ptr<M> makeDefault() {
    if constexpr (std::is_default_constructible_v<M>)
      return std::make_shared<M>();
    else
      return nullptr;
  }

  // Destroyed in reverse: the module first, then the adapter and the bus, the properties and the names.
  std::wstring name_;
  std::wstring secondName_;
  Orvex::ModuleProperties properties_;
  BusFactory busFactory_;
  std::shared_ptr<Orvex::MessageBus> bus_;
  std::shared_ptr<Orvex::internal::ModuleManagerShim> manager_;
  std::shared_ptr<M> module_;
};

}  // namespace Olvet
