// Direct delivery: a message the module manager hands over reaches the module bus's subscriptions on the
// caller's thread, without the bus library.
#include "logging/Logging.h"
#include "modulesdk/BaseModule.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/ModuleStatus.h"

namespace Orvex {

std::uint32_t BaseModule::directMessage(const std::shared_ptr<Message>& message) {
  auto client = std::dynamic_pointer_cast<MessageBusClient>(bus_);
  if (!client) {
    ETW_LOG(4, L"DirectMessage", L"Orvex::BaseModule::directMessage",
            L"Failed to process direct message. Invalid message bus client.");
    return MODULE_STATUS_INVALID_STATE;
  }
  return client->deliverLocal(message);
}

std::uint32_t MessageBusClient::deliverLocal(const std::shared_ptr<Message>& message) {
  std::shared_ptr<Message> held = message;
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  for (auto& [alias, set] : subscriptions_) {
    for (auto& plain : set.plain)
      if (plain.name == held->getName() && plain.handler) (*plain.handler)(held);
    for (auto& pattern : set.patterns)
      if (pattern.handler && std::regex_match(held->getName(), pattern.compiled)) (*pattern.handler)(held);
  }
  return 0;
}

}  // namespace Orvex
