// The message bus client: the one implementation of Orvex::MessageBus. It keeps the subscription table and
// the pending requests and hands every operation to a bus binding (MessageBusShim), normally the bus library.
// getInstance makes a new, independent client with its own bus connection on every call.
//
// Threads: every operation may be called from any thread. Handlers run one at a time, in publish order, on a
// bus library thread: the delivery thread of this client's connection, or for a message from another process
// the library's link thread when none is queued or running; reply callbacks likewise on the connection's
// reply thread or the link thread.
// No client lock is held while a handler or reply callback runs. unsubscribe returns only when no handler
// of that alias is still running on another thread; the destructor likewise waits for running handlers and
// reply callbacks.
//
// What a handler may do on its own client:
//  - publish, and request in either form; waiting on a reply handle is fine when the request is answered
//    by another client (replies arrive on another thread than the handler's);
//  - unsubscribe its own alias, as its last action: the call returns at once from inside the handler and
//    destroys the handler object, so nothing the handler captured may be touched after it.
// What it must not do on its own client:
//  - wait for a reply that only a subscription of this same client would give: that delivery queues behind
//    the running handler, so the wait ends in a time-out;
//  - subscribe, or unsubscribe another alias, while another thread may be unsubscribing this handler or
//    destroying the client: the other thread holds the subscription lock while it waits for the handler;
//  - destroy the client (or drop the last reference to it).
// A reply callback (callback form of request) may do everything a handler may, and may wait on replies.
#pragma once
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "modulesdk/MessageBus.h"
#include "modulesdk/MessageBusShim.h"
#include "modulesdk/wrappers/ProcessAPI.h"

namespace Orvex {

class MessageBusClient : public MessageBus {
 public:
  // The shim must not be empty (ModuleException); a default ProcessAPI is made when none is given.
  MessageBusClient(std::shared_ptr<MessageBusShim> shim, std::shared_ptr<ProcessAPI> processApi);
  // Over a new connection to the bus library (MessageBusLib); throws what that constructor throws.
  MessageBusClient();
  // Unsubscribes everything and cancels the pending requests; a reply handle still waiting ends as invalid.
  ~MessageBusClient() override;
  MessageBusClient(const MessageBusClient&) = delete;
  MessageBusClient& operator=(const MessageBusClient&) = delete;

  // A new client, or empty after logging why none could be made.
  static std::unique_ptr<MessageBus> getInstance();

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

  // Run by the binding once per request: the reply (status 0) or a failure status. 0x8000000A when the
  // index is not pending (already answered, or never made).
  std::uint32_t replyCallback(std::uint64_t index, const std::shared_ptr<Message>& reply, std::uint32_t status);
  // Drops every subscription of the client.
  void unsubscribeAll();
  // Calls, on this thread and under the subscription lock, every handler whose plain name equals the
  // message's name exactly, then every pattern that matches the whole name, alias by alias; returns 0. A
  // handler's exception leaves the call (the lock is released). Handlers must not subscribe or unsubscribe
  // on this client. Defined only in the module library.
  std::uint32_t deliverLocal(const std::shared_ptr<Message>& message);

  std::uint32_t sessionId() const { return processSessionId_; }

 protected:
  struct PlainSubscription {
    std::uint32_t subscriptionId = 0;
    std::wstring name;
    std::shared_ptr<MessageHandler> handler;
  };
  struct PatternSubscription {
    std::uint32_t subscriptionId = 0;
    std::wstring pattern;
    std::wregex compiled;
    std::shared_ptr<MessageHandler> handler;
  };
  struct SubscriptionSet {
    std::vector<PlainSubscription> plain;
    std::vector<PatternSubscription> patterns;
  };
  struct PendingRequest {
    std::promise<std::shared_ptr<Message>> promise;
    std::function<void()> completion;  // empty for requests made with a reply handle
  };

  std::uint32_t internalPublish(const std::shared_ptr<Message>& message, bool secondary);
  std::uint32_t internalRequest(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                const std::uint64_t& timeout, bool secondary);
  std::uint32_t internalRequest(const std::shared_ptr<Message>& message, ReplyHandler callback,
                                const std::uint64_t& timeout, bool secondary);
  // Wraps a handler so that it drops messages from another session (the client's session is captured by
  // value: the wrapper never keeps the client alive).
  MessageHandler sessionFiltered(MessageHandler handler) const;

  std::shared_ptr<MessageBusShim> shim_;
  std::shared_ptr<ProcessAPI> processApi_;
  std::mutex subscriptionMutex_;
  std::unordered_map<std::wstring, SubscriptionSet> subscriptions_;
  std::uint64_t requestCounter_ = 0;
  ReplyFunction replyFunction_;
  std::mutex requestMutex_;
  std::unordered_map<std::uint64_t, PendingRequest> pendingRequests_;
  std::uint32_t processSessionId_ = 0;

 private:
  // Takes an index and records a pending request; false when the index is already in use.
  // With a callback, the entry's completion hands the settled handle to it.
  bool addPending(ReplyHandler callback, std::uint64_t& index, std::shared_future<std::shared_ptr<Message>>& future);
  std::uint32_t sendRequest(const std::shared_ptr<Message>& message, std::uint64_t index,
                            const std::uint64_t& timeout, bool secondary);
};

}  // namespace Orvex
