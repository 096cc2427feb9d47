// The reply handle over the shared future that the bus client's reply callback settles. The callback stores
// a std::system_error for a failed request: std::errc::operation_canceled when the bus reported a time-out,
// std::errc::no_message_available for any other failure (see makeReplyFailure).
// Threads: the bus library's thread settles the reply while the requester waits on any other thread; one
// thread at a time reads a reply handle.
#pragma once
#include <cstdint>
#include <exception>
#include <future>
#include <memory>

#include "modulesdk/message/Reply.h"

namespace Orvex {

// Milliseconds on the monotonic clock (the deadline clock of reply handles).
std::uint64_t monotonicMilliseconds();

// The failure a reply callback stores for a bus status other than 0.
std::exception_ptr makeReplyFailure(std::uint32_t busStatus);

class ReplyImpl : public Reply {
 public:
  // deadline = now + timeout + 1000 ms, saturating at the largest value (which never passes).
  ReplyImpl(std::shared_future<std::shared_ptr<Message>> future, const std::uint64_t& timeout);
  ReplyImpl(std::future<std::shared_ptr<Message>> future, const std::uint64_t& timeout);

  std::uint32_t getStatus() override { return status_; }
  std::shared_ptr<Message> getMessage() override;
  std::uint32_t wait() override;
  std::uint32_t waitFor(const std::uint64_t& milliseconds) override;

  // The waiting step of wait and waitFor; does not store the status.
  std::uint32_t getReplyMessage();

  std::uint64_t deadline() const { return deadline_; }

 private:
  std::uint32_t status_ = kPending;
  std::shared_ptr<Message> message_;
  std::shared_future<std::shared_ptr<Message>> future_;
  std::uint64_t deadline_ = 0;
};

}  // namespace Orvex
