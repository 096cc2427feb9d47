// Test bus: records what is published, requested and subscribed, and answers each request as a script says
// (a reply payload, no reply, or a refused send). Thread-safe.
#pragma once
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modulesdk/MessageBus.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/message/ReplyImpl.h"

namespace Orvex::testing {

// kReply carries the payload; the TimeOut and SendFails answers leave it empty, and it is not used
// for them.
struct Answer {
  enum Kind { kReply, kTimeOut, kSendFails } kind = kReply;
  std::wstring payload;
  static Answer Reply(std::wstring p) { return {kReply, std::move(p)}; }
  static Answer TimeOut() { return {kTimeOut, L""}; }
  static Answer SendFails() { return {kSendFails, L""}; }
};

// The recorded lists are guarded by mutex_, but script and subscribeResult are plain public fields
// read without it, so a test sets them before the code under test runs.
class ScriptedBus : public MessageBus {
 public:
  struct Subscription {
    std::wstring name;
    std::wstring alias;
    bool session = false;
    MessageHandler handler;
  };

  // Answers every request; the default replies {"status":true}.
  std::function<Answer(const Message&)> script = [](const Message&) { return Answer::Reply(L"{\"status\":true}"); };
  // Result of every subscribe call.
  std::uint32_t subscribeResult = 0;

  // Requests, Published and Subscriptions hand back copies taken under the lock, so a test can
  // read them while other threads keep adding.
  std::vector<std::shared_ptr<Message>> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::shared_ptr<Message>> Published() {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }
  std::vector<Subscription> Subscriptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
  }
  // Delivers a message to every subscription of that name, on the calling thread.
  void Deliver(const std::shared_ptr<Message>& message) {
    // It walks a copy, so a handler may subscribe or unsubscribe without deadlock. Only the name
    // is matched and the session flag is ignored, so an alias-only subscription matches a message
    // named like its alias.
    for (const auto& s : Subscriptions())
      if (s.name == message->getName()) s.handler(message);
  }

  std::uint32_t publish(const std::shared_ptr<Message>& m) override {
    std::lock_guard<std::mutex> lock(mutex_);
    published_.push_back(m);
    return 0;
  }
  // Secondary publishes land in the same list as publish, so a test cannot tell the two apart.
  std::uint32_t publishSecondary(const std::shared_ptr<Message>& m) override { return publish(m); }
  // The handler form is not scripted: it records nothing and returns
  // MODULE_STATUS_NOT_IMPLEMENTED. requestSecondary with a handler ends here too.
  std::uint32_t request(const std::shared_ptr<Message>&, ReplyHandler, const std::uint64_t&) override {
    return MODULE_STATUS_NOT_IMPLEMENTED;
  }
  // The request is recorded before the script runs, and the script runs outside the lock, so it
  // may call Requests or Published.
  std::uint32_t request(const std::shared_ptr<Message>& m, std::shared_ptr<Reply>& reply,
                        const std::uint64_t& timeout) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(m);
    }
    const Answer answer = script(*m);
    // A refused send leaves reply untouched, and nothing awaits it.
    if (answer.kind == Answer::kSendFails) return MODULE_STATUS_UNSUCCESSFUL;
    // The future is settled before ReplyImpl gets it, either with a reply message made from the
    // request's name, "ScriptedBus" and the payload, or at once with the MODULE_STATUS_TIMEOUT
    // failure. No waiting happens, and timeout is only handed on.
    std::promise<std::shared_ptr<Message>> promise;
    if (answer.kind == Answer::kReply)
      promise.set_value(Message::create(m->getName(), L"ScriptedBus", answer.payload));
    else
      promise.set_exception(makeReplyFailure(MODULE_STATUS_TIMEOUT));
    reply = std::make_shared<ReplyImpl>(promise.get_future(), timeout);
    return 0;
  }
  std::uint32_t requestSecondary(const std::shared_ptr<Message>& m, ReplyHandler h, const std::uint64_t& t) override {
    return request(m, std::move(h), t);
  }
  std::uint32_t requestSecondary(const std::shared_ptr<Message>& m, std::shared_ptr<Reply>& r,
                                 const std::uint64_t& t) override {
    return request(m, r, t);
  }
  std::uint32_t subscribe(const std::wstring& name, const std::wstring& alias, MessageHandler h) override {
    return add(name, alias, false, std::move(h));
  }
  std::uint32_t subscribe(const std::wstring& alias, MessageHandler h) override {
    return add(alias, alias, false, std::move(h));
  }
  std::uint32_t subscribeSession(const std::wstring& name, const std::wstring& alias, MessageHandler h) override {
    return add(name, alias, true, std::move(h));
  }
  std::uint32_t subscribeSession(const std::wstring& alias, MessageHandler h) override {
    return add(alias, alias, true, std::move(h));
  }
  std::uint32_t subscribeFilter(const std::wstring&, const std::wstring&, MessageHandler) override {
    return MODULE_STATUS_NOT_IMPLEMENTED;
  }
  std::uint32_t subscribeFilter(const std::wstring&, MessageHandler) override { return MODULE_STATUS_NOT_IMPLEMENTED; }
  std::uint32_t subscribeFilterSession(const std::wstring&, const std::wstring&, MessageHandler) override {
    return MODULE_STATUS_NOT_IMPLEMENTED;
  }
  std::uint32_t subscribeFilterSession(const std::wstring&, MessageHandler) override {
    return MODULE_STATUS_NOT_IMPLEMENTED;
  }
  // Every subscription with that alias is removed, duplicates included; an unknown alias still
  // returns 0.
  std::uint32_t unsubscribe(const std::wstring& alias) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(subscriptions_, [&](const Subscription& s) { return s.alias == alias; });
    return 0;
  }

 private:
  // A nonzero subscribeResult is returned without recording anything, so a refused subscription is
  // never delivered to.
  std::uint32_t add(const std::wstring& name, const std::wstring& alias, bool session, MessageHandler h) {
    if (subscribeResult != 0) return subscribeResult;
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.push_back({name, alias, session, std::move(h)});
    return 0;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Message>> requests_;
  std::vector<std::shared_ptr<Message>> published_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace Orvex::testing
