// The base class modules derive from: keeps the name, the properties, the module-manager adapter and the
// host's message bus handed over by baseInitialize, and is itself a MessageBus forwarding every operation
// to that bus. Before a successful baseInitialize there is no bus, and every bus operation returns
// MODULE_STATUS_INVALID_STATE. baseInitialize runs once on the host's thread before any other use; after it
// the members are only read and the bus face may be used from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "modulesdk/IOCContainer.h"
#include "modulesdk/MessageBus.h"
#include "modulesdk/Module.h"

namespace Orvex {

using ModuleProperties = std::unordered_map<std::wstring, std::wstring>;

namespace internal {

// The host's unload callback: (context, three pointer-sized arguments) -> status.
using ModuleUnloadCallback = std::uint32_t (*)(void* context, std::uintptr_t, std::uintptr_t, std::uintptr_t);

// The adapter through which a module could ask its host to unload it.
class ModuleManagerShim {
 public:
  ModuleManagerShim(void* context, ModuleUnloadCallback unloadCallback)
      : context_(context), unloadCallback_(unloadCallback) {}
  virtual ~ModuleManagerShim() = default;
  // unloadCallback(context, first, 0, third); the second argument is not passed on. Without a callback:
  // MODULE_STATUS_INVALID_PARAMETER, nothing called.
  virtual std::uint32_t unload(std::uintptr_t first, std::uintptr_t second, std::uintptr_t third);

 private:
  void* context_;
  ModuleUnloadCallback unloadCallback_;
};

}  // namespace internal

class BaseModule : public Module, public MessageBus {
 public:
  // Keeps the given container or makes a new one when it is empty.
  explicit BaseModule(std::shared_ptr<Fendral::IOCContainer> ioc = nullptr);
  ~BaseModule() override;

  std::uint32_t initialize() override { return 0; }
  std::uint32_t start() override { return 0; }
  std::uint32_t stop() override { return 0; }
  std::uint32_t uninitialize() override { return 0; }
  // Copies name, second name and properties, then stores the manager and the bus (0x80000008 and a level-4
  // line when either is empty; what was stored before the failing check stays).
  virtual std::uint32_t baseInitialize(const std::wstring& name, const std::wstring& secondName,
                                       const ModuleProperties& properties,
                                       std::shared_ptr<internal::ModuleManagerShim> manager,
                                       std::shared_ptr<MessageBus> bus);

  const std::wstring& getName() const { return name_; }
  const ModuleProperties& getProperties() const { return properties_; }

  std::uint32_t publish(const std::shared_ptr<Message>& message) override;
  std::uint32_t publishSecondary(const std::shared_ptr<Message>& message) override;
  std::uint32_t request(const std::shared_ptr<Message>& message, ReplyHandler callback,
                        const std::uint64_t& timeout) override;
  std::uint32_t request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                        const std::uint64_t& timeout) override;
  std::uint32_t requestSecondary(const std::shared_ptr<Message>& message, ReplyHandler callback,
                                 const std::uint64_t& timeout) override;
  std::uint32_t requestSecondary(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                 const std::uint64_t& timeout) override;
  std::uint32_t subscribe(const std::wstring& name, const std::wstring& alias, MessageHandler handler) override;
  std::uint32_t subscribe(const std::wstring& alias, MessageHandler handler) override;
  std::uint32_t subscribeSession(const std::wstring& name, const std::wstring& alias,
                                 MessageHandler handler) override;
  std::uint32_t subscribeSession(const std::wstring& alias, MessageHandler handler) override;
  std::uint32_t subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                MessageHandler handler) override;
  std::uint32_t subscribeFilter(const std::wstring& alias, MessageHandler handler) override;
  std::uint32_t subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                       MessageHandler handler) override;
  std::uint32_t subscribeFilterSession(const std::wstring& alias, MessageHandler handler) override;
  std::uint32_t unsubscribe(const std::wstring& alias) override;

  // Hands a message to the handlers subscribed on this module's bus, on the calling thread, as if the bus
  // had delivered it. 0, or 0x800000FF when the module's bus is no MessageBusClient (or there is none yet).
  // Defined only in the module library, whose DirectMessage entry calls it.
  std::uint32_t directMessage(const std::shared_ptr<Message>& message);

 protected:
  const std::shared_ptr<internal::ModuleManagerShim>& manager() const { return manager_; }
  const std::shared_ptr<MessageBus>& bus() const { return bus_; }
  const std::shared_ptr<Fendral::IOCContainer>& ioc() const { return ioc_; }

 private:
  std::wstring name_;
  std::wstring secondName_;
  ModuleProperties properties_;
  std::shared_ptr<internal::ModuleManagerShim> manager_;
  std::shared_ptr<MessageBus> bus_;
  std::shared_ptr<Fendral::IOCContainer> ioc_;
};

}  // namespace Orvex
