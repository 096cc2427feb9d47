// The bus binding the client talks to: one operation per entry of the bus library's table.
// Threads: implementations are called from any client thread and from the library's delivery threads at once.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "modulesdk/message/Message.h"

namespace Orvex {

// The client's reply function; its address is the context of every request. Called exactly once per
// request index with the reply (status 0) or a failure status and an empty message.
using ReplyFunction = std::function<std::uint32_t(std::uint64_t, const std::shared_ptr<Message>&, std::uint32_t)>;

class MessageBusShim {
 public:
  virtual ~MessageBusShim() = default;
  virtual std::uint32_t publish(const std::shared_ptr<Message>& message, bool secondary) = 0;
  // `context` is a ReplyFunction*; it must stay valid until cancelRequests returns.
  virtual std::uint32_t request(const std::shared_ptr<Message>& message, std::uint64_t index, void* context,
                                std::uint64_t timeout, bool secondary) = 0;
  virtual std::uint32_t cancelRequests() = 0;
  // `context` is a MessageHandler* (see MessageBus.h) valid until the unsubscribe of the returned id
  // returns. Result: the subscription id, 0 on failure.
  virtual std::uint32_t subscribe(const std::wstring& name, void* context) = 0;
  virtual std::uint32_t subscribeFilter(const std::wstring& pattern, void* context) = 0;
  virtual std::uint32_t unsubscribe(std::uint32_t subscriptionId) = 0;
};

}  // namespace Orvex
