// The module base: base initialization and the forwarding bus face.
#include "modulesdk/BaseModule.h"

#include "logging/Logging.h"
#include "modulesdk/ModuleStatus.h"

namespace Orvex {

namespace internal {

// The second argument is dropped and 0 is passed to the callback in its place; context_ always
// goes first. Without a registered callback nothing can be unloaded, so the call reports
// INVALID_PARAMETER instead of calling through a null pointer.
std::uint32_t ModuleManagerShim::unload(std::uintptr_t first, std::uintptr_t /*second*/, std::uintptr_t third) {
  if (unloadCallback_ == nullptr) return MODULE_STATUS_INVALID_PARAMETER;
  return unloadCallback_(context_, first, 0, third);
}

}  // namespace internal

// A null container is replaced by a new empty one, so ioc_ is never null after construction and
// baseInitialize can register the bus without checking it.
BaseModule::BaseModule(std::shared_ptr<Fendral::IOCContainer> ioc) : ioc_(std::move(ioc)) {
  if (!ioc_) ioc_ = std::make_shared<Fendral::IOCContainer>();
}

BaseModule::~BaseModule() {
  // Container, bus and manager go first, then properties and names.
  ioc_.reset();
  // bus_ and manager_ are reset explicitly, so they are released right after the container and
  // before the remaining members are destroyed.
  bus_.reset();
  manager_.reset();
}

// The name, second name and properties are stored before anything is checked, so they are kept
// even when this call fails. The manager is checked before the bus: a null manager leaves both
// manager_ and bus_ unset, while a valid manager with a null bus keeps manager_ but leaves bus_
// null.
std::uint32_t BaseModule::baseInitialize(const std::wstring& name, const std::wstring& secondName,
                                         const ModuleProperties& properties,
                                         std::shared_ptr<internal::ModuleManagerShim> manager,
                                         std::shared_ptr<MessageBus> bus) {
  name_ = name;
  secondName_ = secondName;
  properties_ = properties;
  // When this check fails, manager_ is left as it was and bus_ is never set, so every bus call
  // below keeps returning MODULE_STATUS_INVALID_STATE.
  if (!manager) {
    ETW_LOG(4, L"BaseModule", L"Orvex::BaseModule::baseInitialize",
            L"Invalid module manager object passed to base initialize.");
    return MODULE_STATUS_INVALID_PARAMETER;
  }
  manager_ = std::move(manager);
  // By this point manager_ has already been replaced, so a failure here leaves the module with a
  // manager but no bus.
  if (!bus) {
    ETW_LOG(4, L"BaseModule", L"Orvex::BaseModule::baseInitialize",
            L"Invalid message bus object passed to base initialize.");
    return MODULE_STATUS_INVALID_PARAMETER;
  }
  bus_ = std::move(bus);
  // The bus is registered in the container under the default name only on the success path, so
  // anything that resolves MessageBus from ioc_ gets the same bus as bus_.
  ioc_->registerInstance<MessageBus>(Fendral::kDefaultRegistrationName, bus_);
  return MODULE_STATUS_SUCCESS;
}

// Every bus operation goes to the host's bus; without one (no successful baseInitialize) the module is not
// in a state to use the bus.
#define FORWARD_TO_BUS(call)                              \
  do {                                                    \
    if (!bus_) return MODULE_STATUS_INVALID_STATE;        \
    return bus_->call;                                    \
  } while (0)

// Each bus method below goes through FORWARD_TO_BUS, so it returns the bus's own status unchanged,
// or INVALID_STATE before a successful baseInitialize.
std::uint32_t BaseModule::publish(const std::shared_ptr<Message>& message) { FORWARD_TO_BUS(publish(message)); }

std::uint32_t BaseModule::publishSecondary(const std::shared_ptr<Message>& message) {
  FORWARD_TO_BUS(publishSecondary(message));
}

// The handler is moved into the bus call; the Reply overload below passes reply by reference so
// that the bus itself fills it in.
std::uint32_t BaseModule::request(const std::shared_ptr<Message>& message, ReplyHandler callback,
                                  const std::uint64_t& timeout) {
  FORWARD_TO_BUS(request(message, std::move(callback), timeout));
}

std::uint32_t BaseModule::request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                  const std::uint64_t& timeout) {
  FORWARD_TO_BUS(request(message, reply, timeout));
}

std::uint32_t BaseModule::requestSecondary(const std::shared_ptr<Message>& message, ReplyHandler callback,
                                           const std::uint64_t& timeout) {
  FORWARD_TO_BUS(requestSecondary(message, std::move(callback), timeout));
}

std::uint32_t BaseModule::requestSecondary(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                           const std::uint64_t& timeout) {
  FORWARD_TO_BUS(requestSecondary(message, reply, timeout));
}

// The two-argument overloads call the bus's two-argument forms and do not supply a name
// themselves. MessageBusClient then uses the alias as the name or pattern.
std::uint32_t BaseModule::subscribe(const std::wstring& name, const std::wstring& alias, MessageHandler handler) {
  FORWARD_TO_BUS(subscribe(name, alias, std::move(handler)));
}

std::uint32_t BaseModule::subscribe(const std::wstring& alias, MessageHandler handler) {
  FORWARD_TO_BUS(subscribe(alias, std::move(handler)));
}

std::uint32_t BaseModule::subscribeSession(const std::wstring& name, const std::wstring& alias,
                                           MessageHandler handler) {
  FORWARD_TO_BUS(subscribeSession(name, alias, std::move(handler)));
}

std::uint32_t BaseModule::subscribeSession(const std::wstring& alias, MessageHandler handler) {
  FORWARD_TO_BUS(subscribeSession(alias, std::move(handler)));
}

std::uint32_t BaseModule::subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                          MessageHandler handler) {
  FORWARD_TO_BUS(subscribeFilter(pattern, alias, std::move(handler)));
}

std::uint32_t BaseModule::subscribeFilter(const std::wstring& alias, MessageHandler handler) {
  FORWARD_TO_BUS(subscribeFilter(alias, std::move(handler)));
}

std::uint32_t BaseModule::subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                                 MessageHandler handler) {
  FORWARD_TO_BUS(subscribeFilterSession(pattern, alias, std::move(handler)));
}

std::uint32_t BaseModule::subscribeFilterSession(const std::wstring& alias, MessageHandler handler) {
  FORWARD_TO_BUS(subscribeFilterSession(alias, std::move(handler)));
}

// This removes every subscription the bus keeps under this alias, across all the subscribe forms
// above.
std::uint32_t BaseModule::unsubscribe(const std::wstring& alias) { FORWARD_TO_BUS(unsubscribe(alias)); }

#undef FORWARD_TO_BUS

}  // namespace Orvex
