// The message bus interface every module and component talks through: publish, request with a reply
// (callback or handle), subscribe by name or whole-name pattern (optionally only for messages from the
// caller's own session), and drop every subscription made under one alias.
// Implementations are safe for concurrent use from any thread. Results are module status codes (0 success)
// or the bus library's codes passed through.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "modulesdk/message/Message.h"
#include "modulesdk/message/Reply.h"

namespace Orvex {

// A subscription handler; its result goes back to the bus as the delivery's result.
using MessageHandler = std::function<std::uint32_t(std::shared_ptr<Message>)>;
// Called once with the settled reply handle of a request made in callback form.
using ReplyHandler = std::function<void(std::shared_ptr<Reply>)>;

class MessageBus {
 public:
  virtual ~MessageBus() = default;

  virtual std::uint32_t publish(const std::shared_ptr<Message>& message) = 0;
  virtual std::uint32_t publishSecondary(const std::shared_ptr<Message>& message) = 0;
  virtual std::uint32_t request(const std::shared_ptr<Message>& message, ReplyHandler callback,
                                const std::uint64_t& timeout) = 0;
  virtual std::uint32_t request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                const std::uint64_t& timeout) = 0;
  virtual std::uint32_t requestSecondary(const std::shared_ptr<Message>& message, ReplyHandler callback,
                                         const std::uint64_t& timeout) = 0;
  virtual std::uint32_t requestSecondary(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                         const std::uint64_t& timeout) = 0;
  virtual std::uint32_t subscribe(const std::wstring& name, const std::wstring& alias, MessageHandler handler) = 0;
  virtual std::uint32_t subscribe(const std::wstring& alias, MessageHandler handler) = 0;
  virtual std::uint32_t subscribeSession(const std::wstring& name, const std::wstring& alias,
                                         MessageHandler handler) = 0;
  virtual std::uint32_t subscribeSession(const std::wstring& alias, MessageHandler handler) = 0;
  virtual std::uint32_t subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                        MessageHandler handler) = 0;
  virtual std::uint32_t subscribeFilter(const std::wstring& alias, MessageHandler handler) = 0;
  virtual std::uint32_t subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                               MessageHandler handler) = 0;
  virtual std::uint32_t subscribeFilterSession(const std::wstring& alias, MessageHandler handler) = 0;
  virtual std::uint32_t unsubscribe(const std::wstring& alias) = 0;
};

}  // namespace Orvex
