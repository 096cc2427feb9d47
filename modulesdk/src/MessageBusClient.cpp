// The message bus client: subscription table, pending requests and the reply double publish.
#include "modulesdk/MessageBusClient.h"

#include <cstring>
#include <new>

#include "logging/Logging.h"
#include "modulesdk/MessageBusLib.h"
#include "modulesdk/ModuleException.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/message/ReplyImpl.h"

namespace Orvex {

namespace {
// The component tag passed to every log line of this file.
constexpr const wchar_t* kFile = L"MessageBusClient";
// Filters only need to test for a match, so nosubs skips capture groups and optimize makes each
// match faster. Each pattern is compiled once, when it is subscribed.
constexpr auto kRegexFlags =
    std::regex_constants::ECMAScript | std::regex_constants::nosubs | std::regex_constants::optimize;
}  // namespace

// A null shim throws ModuleException, which getInstance catches. A null process service is
// replaced by a default ProcessAPI. replyFunction_ captures this, and sendRequest hands its
// address to the shim, so every reply for this client is routed into replyCallback.
MessageBusClient::MessageBusClient(std::shared_ptr<MessageBusShim> shim, std::shared_ptr<ProcessAPI> processApi)
    : shim_(std::move(shim)), processApi_(std::move(processApi)) {
  if (!shim_) throw ModuleException("Invalid message bus shim");
  if (!processApi_) processApi_ = std::make_shared<ProcessAPI>();
  replyFunction_ = [this](std::uint64_t index, const std::shared_ptr<Message>& reply, std::uint32_t status) {
    return replyCallback(index, reply, status);
  };
  const std::uint32_t pid = processApi_->getCurrentProcessId();
  std::uint32_t session = 0;
  // If the lookup fails, the session falls back to 0, and subscribeSession and
  // subscribeFilterSession then subscribe without any session filter.
  if (processApi_->processIdToSessionId(pid, session)) {
    ETW_LOG(1, kFile, L"Orvex::MessageBusClient::MessageBusClient", L"Found session id %ld for process %ld", session,
            pid);
    processSessionId_ = session;
  } else {
    ETW_LOG(4, kFile, L"Orvex::MessageBusClient::MessageBusClient",
            L"Failed to get the session id for process %ld - defaulting to %ld", pid, 0);
    processSessionId_ = 0;
  }
}

MessageBusClient::MessageBusClient() : MessageBusClient(std::make_shared<MessageBusLib>(nullptr, nullptr), nullptr) {}

// Subscriptions are removed before pending requests are cancelled. Exceptions are swallowed so
// that destruction never throws.
MessageBusClient::~MessageBusClient() {
  try {
    unsubscribeAll();
    shim_->cancelRequests();
  } catch (...) {
  }
}

// Every failure during construction is logged at level 4 and yields nullptr, so callers must check
// the result for null.
std::unique_ptr<MessageBus> MessageBusClient::getInstance() {
  constexpr const wchar_t* kFn = L"Orvex::MessageBusClient::getInstance";
  try {
    return std::make_unique<MessageBusClient>();
  } catch (const ModuleException& e) {
    ETW_LOG(4, kFile, kFn, L"Failed to create message bus client. Caught ModuleException - what: %hs.", e.what());
  } catch (const std::bad_alloc&) {
    ETW_LOG(4, kFile, kFn, L"Failed to create message bus client. Caught bad_alloc - Failed to alllocate resources.");
  } catch (const std::exception& e) {
    ETW_LOG(4, kFile, kFn, L"Faield to create message bus client. Caught standard exception - what: %hs.", e.what());
  } catch (...) {
    ETW_LOG(4, kFile, kFn, L"Failed to create message bus client. Caught unexpected exception.");
  }
  return nullptr;
}

std::uint32_t MessageBusClient::publish(const std::shared_ptr<Message>& message) {
  return internalPublish(message, false);
}

std::uint32_t MessageBusClient::publishSecondary(const std::shared_ptr<Message>& message) {
  return internalPublish(message, true);
}

// A reply that did not come from the bus and has not been copied yet is published twice. The first
// copy goes out as a reply; the second goes out without its reply flag and reply-to, so plain
// subscribers of the name receive it too. The flags are changed on the caller's own header.
std::uint32_t MessageBusClient::internalPublish(const std::shared_ptr<Message>& message, bool secondary) {
  if (!message) return MODULE_STATUS_INVALID_PARAMETER;
  MessageHeader* header = message->getHeader();
  const bool twice = Message::testFlag(header, Message::kFlagReply) != 0 &&
                     Message::testFlag(header, Message::kFlagBus) == 0 &&
                     Message::testFlag(header, Message::kFlagReplyCopied) == 0;
  // The copied flag is set before the first publish, so publishing this same message again later
  // is never doubled. The flag stays set even if that publish fails.
  if (twice) Message::setFlag(header, Message::kFlagReplyCopied);
  const std::uint32_t status = shim_->publish(message, secondary);
  if (status != MODULE_STATUS_SUCCESS) {
    ETW_LOG(4, kFile, L"Orvex::MessageBusClient::internalPublish", L"Failed to publish message. Error code %lu.",
            status);
    return status;
  }
  // A failure of the second publish is logged only at level 2, and the call still returns success
  // because the reply itself has already gone out.
  if (twice) {
    // The same message again as a plain one, so that plain subscribers of the reply's name receive it too.
    Message::clearFlag(header, Message::kFlagReply);
    Message::clearReplyTo(header);
    const std::uint32_t second = shim_->publish(message, secondary);
    if (second != MODULE_STATUS_SUCCESS) {
      ETW_LOG(2, kFile, L"Orvex::MessageBusClient::internalPublish",
              L"Failed to publish non-reply copy of the message. Error code %lu.", second);
    }
  }
  return MODULE_STATUS_SUCCESS;
}

// Indexes come from requestCounter_ under requestMutex_, so concurrent requests get distinct
// indexes. An index that is still pending is refused instead of overwritten. With a callback, the
// completion builds a ReplyImpl with timeout 0 on the shared future, waits for it and then calls
// the callback. It runs in replyCallback after the promise has been set.
bool MessageBusClient::addPending(ReplyHandler callback, std::uint64_t& index,
                                  std::shared_future<std::shared_ptr<Message>>& future) {
  std::lock_guard<std::mutex> lock(requestMutex_);
  index = requestCounter_++;
  if (pendingRequests_.count(index) != 0) {
    ETW_LOG(4, kFile, L"Orvex::MessageBusClient::internalRequest", L"Unable to create reply promise. Returning.");
    return false;
  }
  PendingRequest entry;
  future = entry.promise.get_future().share();
  if (callback) {
    entry.completion = [future, callback = std::move(callback)]() {
      auto reply = std::make_shared<ReplyImpl>(future, 0);
      reply->wait();
      callback(reply);
    };
  }
  pendingRequests_.emplace(index, std::move(entry));
  return true;
}

// The entry is added before the request is sent, so a reply that arrives during shim_->request
// finds it. On failure the entry is erased, so its callback never runs.
std::uint32_t MessageBusClient::sendRequest(const std::shared_ptr<Message>& message, std::uint64_t index,
                                            const std::uint64_t& timeout, bool secondary) {
  // No lock is held here: the reply may arrive before the call returns.
  const std::uint32_t status = shim_->request(message, index, &replyFunction_, timeout, secondary);
  if (status != MODULE_STATUS_SUCCESS) {
    {
      std::lock_guard<std::mutex> lock(requestMutex_);
      pendingRequests_.erase(index);
    }
    ETW_LOG(4, kFile, L"Orvex::MessageBusClient::internalRequest", L"Failed to make request. Error code %lu.",
            status);
  }
  return status;
}

// The reply object is made only after a successful send, using the caller's timeout; on failure
// reply is left untouched and the pending entry is already gone.
std::uint32_t MessageBusClient::internalRequest(const std::shared_ptr<Message>& message,
                                                std::shared_ptr<Reply>& reply, const std::uint64_t& timeout,
                                                bool secondary) {
  std::uint64_t index = 0;
  std::shared_future<std::shared_ptr<Message>> future;
  if (!addPending(nullptr, index, future)) return MODULE_STATUS_UNSUCCESSFUL;
  const std::uint32_t status = sendRequest(message, index, timeout, secondary);
  if (status != MODULE_STATUS_SUCCESS) return status;
  reply = std::make_shared<ReplyImpl>(std::move(future), timeout);
  return MODULE_STATUS_SUCCESS;
}

// No reply object is handed back here: the callback stored by addPending delivers the result when
// replyCallback runs.
std::uint32_t MessageBusClient::internalRequest(const std::shared_ptr<Message>& message, ReplyHandler callback,
                                                const std::uint64_t& timeout, bool secondary) {
  std::uint64_t index = 0;
  std::shared_future<std::shared_ptr<Message>> future;
  if (!addPending(std::move(callback), index, future)) return MODULE_STATUS_UNSUCCESSFUL;
  return sendRequest(message, index, timeout, secondary);
}

std::uint32_t MessageBusClient::request(const std::shared_ptr<Message>& message, ReplyHandler callback,
                                        const std::uint64_t& timeout) {
  return internalRequest(message, std::move(callback), timeout, false);
}

std::uint32_t MessageBusClient::request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                        const std::uint64_t& timeout) {
  return internalRequest(message, reply, timeout, false);
}

std::uint32_t MessageBusClient::requestSecondary(const std::shared_ptr<Message>& message, ReplyHandler callback,
                                                 const std::uint64_t& timeout) {
  return internalRequest(message, std::move(callback), timeout, true);
}

std::uint32_t MessageBusClient::requestSecondary(const std::shared_ptr<Message>& message,
                                                 std::shared_ptr<Reply>& reply, const std::uint64_t& timeout) {
  return internalRequest(message, reply, timeout, true);
}

// The entry is moved out and erased under the lock, so a second reply with the same index gets
// NOT_FOUND. The promise is then fulfilled outside the lock. A non-success status becomes an
// exception from makeReplyFailure, which the caller sees when it reads the reply. Exceptions from
// the completion callback are swallowed so that they never reach the shim.
std::uint32_t MessageBusClient::replyCallback(std::uint64_t index, const std::shared_ptr<Message>& reply,
                                              std::uint32_t status) {
  PendingRequest entry;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    auto it = pendingRequests_.find(index);
    if (it == pendingRequests_.end()) {
      ETW_LOG(2, kFile, L"Orvex::MessageBusClient::replyCallback", L"Reply index not found. Returning");
      return MODULE_STATUS_NOT_FOUND;
    }
    entry = std::move(it->second);
    pendingRequests_.erase(it);
  }
  if (status == MODULE_STATUS_SUCCESS) {
    entry.promise.set_value(reply);
  } else {
    entry.promise.set_exception(makeReplyFailure(status));
  }
  if (entry.completion) {
    try {
      entry.completion();
    } catch (...) {
    }
  }
  return MODULE_STATUS_SUCCESS;
}

std::uint32_t MessageBusClient::subscribe(const std::wstring& name, const std::wstring& alias,
                                          MessageHandler handler) {
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  // operator[] creates the alias entry. If the subscription fails, that empty entry remains, and
  // unsubscribe later simply erases it.
  auto& set = subscriptions_[alias];
  // The handler is kept in a shared_ptr inside the record, so the raw pointer given to the shim
  // stays valid until the record is dropped by unsubscribe or unsubscribeAll.
  set.plain.push_back({0, name, std::make_shared<MessageHandler>(std::move(handler))});
  auto& record = set.plain.back();
  const std::uint32_t id = shim_->subscribe(name, record.handler.get());
  // An id of 0 means the shim refused the subscription; the record just added is removed, so no
  // entry without an id stays in the table.
  if (id == 0) {
    ETW_LOG(4, kFile, L"Orvex::MessageBusClient::subscribe", L"Failed to subscribe. Alias: %ls Message name: %ls",
            alias.c_str(), name.c_str());
    set.plain.pop_back();
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  record.subscriptionId = id;
  return MODULE_STATUS_SUCCESS;
}

// The alias also serves as the message name.
std::uint32_t MessageBusClient::subscribe(const std::wstring& alias, MessageHandler handler) {
  return subscribe(alias, alias, std::move(handler));
}

std::uint32_t MessageBusClient::subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                                MessageHandler handler) {
  std::wregex compiled;
  try {
    // The pattern is compiled before the lock is taken. An invalid pattern returns
    // INVALID_PARAMETER and records nothing. The shim receives the pattern text, and the compiled
    // copy is stored with the record.
    compiled = std::wregex(pattern, kRegexFlags);
  } catch (const std::regex_error& e) {
    ETW_LOG(4, kFile, L"Orvex::MessageBusClient::subscribeFilter",
            L"subscribeFilter failed. Regex error with regex \"%ls\" [caught: %hs]", pattern.c_str(), e.what());
    return MODULE_STATUS_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  auto& set = subscriptions_[alias];
  set.patterns.push_back({0, pattern, std::move(compiled), std::make_shared<MessageHandler>(std::move(handler))});
  auto& record = set.patterns.back();
  const std::uint32_t id = shim_->subscribeFilter(pattern, record.handler.get());
  if (id == 0) {
    ETW_LOG(4, kFile, L"Orvex::MessageBusClient::subscribeFilter",
            L"Failed to subscribeFilter. Alias: %ls Message nameRegex: %ls", alias.c_str(), pattern.c_str());
    set.patterns.pop_back();
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  record.subscriptionId = id;
  return MODULE_STATUS_SUCCESS;
}

std::uint32_t MessageBusClient::subscribeFilter(const std::wstring& alias, MessageHandler handler) {
  return subscribeFilter(alias, alias, std::move(handler));
}

// A message carrying the session attribute is dropped, reported as success without calling the
// handler, when the sender's session is non-zero and differs from this process's. For example,
// with process session 2, sender 3 is dropped while senders 0 and 2 are delivered. Null messages
// and messages without the attribute always reach the handler.
MessageHandler MessageBusClient::sessionFiltered(MessageHandler handler) const {
  return [session = processSessionId_, handler = std::move(handler)](std::shared_ptr<Message> message) -> std::uint32_t {
    if (message) {
      if (const std::uint8_t* attribute = Message::getSessionAttribute(message->getHeader(), Message::kSessionAttribute)) {
        std::uint32_t sender = 0;
        // The sender's session is read from bytes 4 to 7 of the attribute; memcpy is used so the
        // value may sit at any alignment.
        std::memcpy(&sender, attribute + 4, sizeof(sender));
        if (sender != 0 && sender != session) return MODULE_STATUS_SUCCESS;
      }
    }
    return handler(std::move(message));
  };
}

std::uint32_t MessageBusClient::subscribeSession(const std::wstring& name, const std::wstring& alias,
                                                 MessageHandler handler) {
  // Session 0, which is also the fallback when the lookup failed, subscribes the handler
  // unwrapped, so no message is filtered by session.
  if (processSessionId_ == 0) return subscribe(name, alias, std::move(handler));
  return subscribe(name, alias, sessionFiltered(std::move(handler)));
}

std::uint32_t MessageBusClient::subscribeSession(const std::wstring& alias, MessageHandler handler) {
  return subscribeSession(alias, alias, std::move(handler));
}

std::uint32_t MessageBusClient::subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                                       MessageHandler handler) {
  if (processSessionId_ == 0) return subscribeFilter(pattern, alias, std::move(handler));
  return subscribeFilter(pattern, alias, sessionFiltered(std::move(handler)));
}

std::uint32_t MessageBusClient::subscribeFilterSession(const std::wstring& alias, MessageHandler handler) {
  return subscribeFilterSession(alias, alias, std::move(handler));
}

// An unknown alias is logged at level 2 but still reports success. Every plain and pattern
// subscription under the alias is removed from the shim before the records, and with them their
// handlers, are freed.
std::uint32_t MessageBusClient::unsubscribe(const std::wstring& alias) {
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  auto it = subscriptions_.find(alias);
  if (it == subscriptions_.end()) {
    ETW_LOG(2, kFile, L"Orvex::MessageBusClient::unsubscribe", L"Subscription not found. Alias: %ls.", alias.c_str());
    return MODULE_STATUS_SUCCESS;
  }
  for (const auto& s : it->second.plain) shim_->unsubscribe(s.subscriptionId);
  for (const auto& s : it->second.patterns) shim_->unsubscribe(s.subscriptionId);
  subscriptions_.erase(it);
  return MODULE_STATUS_SUCCESS;
}

// Each subscription is removed from the shim before the table is cleared. rehash(8) then asks for
// at least 8 buckets, which lets the emptied table give up a larger bucket array.
void MessageBusClient::unsubscribeAll() {
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  for (const auto& [alias, set] : subscriptions_) {
    for (const auto& s : set.plain) shim_->unsubscribe(s.subscriptionId);
    for (const auto& s : set.patterns) shim_->unsubscribe(s.subscriptionId);
  }
  subscriptions_.clear();
  subscriptions_.rehash(8);
}

}  // namespace Orvex
