// The handle of one pending request: wait for its reply, or read what has come. Used by one thread at a time.
#pragma once
#include <cstdint>
#include <memory>

#include "modulesdk/message/Message.h"

namespace Orvex {

class Reply {
 public:
  // Reply status values.
  static constexpr std::uint32_t kReceived = 0;  // getMessage returns the reply
  static constexpr std::uint32_t kPending = 1;   // nothing waited for yet, or waitFor ran out
  static constexpr std::uint32_t kTimedOut = 2;  // the deadline passed or the bus reported a time-out
  static constexpr std::uint32_t kInvalid = 3;   // no future, another failure, or completed without a message

  virtual ~Reply() = default;
  // The cached status; never waits.
  virtual std::uint32_t getStatus() = 0;
  // The reply message when the status is kReceived, else empty.
  virtual std::shared_ptr<Message> getMessage() = 0;
  // Waits up to the request's deadline while pending; a settled status is returned unchanged.
  virtual std::uint32_t wait() = 0;
  // Waits at most `milliseconds`; can be called again after any result.
  virtual std::uint32_t waitFor(const std::uint64_t& milliseconds) = 0;
};

}  // namespace Orvex
