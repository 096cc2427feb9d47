// Reply handles: waiting on the request's future up to its deadline.
#include "modulesdk/message/ReplyImpl.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "logging/Logging.h"
#include "modulesdk/ModuleStatus.h"

namespace Orvex {

namespace {

// The maximum value stands for a deadline that never arrives; SaturatingAdd clamps to it.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
// Longest single wait on the future; longer waits loop, so no clock arithmetic can overflow.
constexpr std::uint64_t kWaitSliceMs = 24ull * 60 * 60 * 1000;

// For example, SaturatingAdd(kNever - 5, 10) gives kNever instead of wrapping to 4.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kNever - b ? kNever : a + b; }

bool IsReady(const std::shared_future<std::shared_ptr<Message>>& f) {
  // A zero-length wait serves as a readiness poll that does not block.
  return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

// Waits until the future is ready or `ms` have passed; true when ready.
bool WaitReady(const std::shared_future<std::shared_ptr<Message>>& f, std::uint64_t ms) {
  // With ms of 0, the readiness at this moment is returned without waiting.
  const std::uint64_t start = monotonicMilliseconds();
  const std::uint64_t end = SaturatingAdd(start, ms);
  for (;;) {
    const std::uint64_t now = monotonicMilliseconds();
    if (now >= end) return IsReady(f);
    // Each slice is at most one day. The loop reads the clock again after every slice, so early or
    // spurious returns do not shorten the total wait.
    const std::uint64_t slice = std::min(end - now, kWaitSliceMs);
    if (f.wait_for(std::chrono::milliseconds(slice)) == std::future_status::ready) return true;
  }
}

}  // namespace

std::uint64_t monotonicMilliseconds() {
  // The steady clock is used so that changes to the wall clock do not move deadlines.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::exception_ptr makeReplyFailure(std::uint32_t busStatus) {
  // A bus timeout becomes operation_canceled, which getReplyMessage reports as kTimedOut. Any
  // other status becomes no_message_available, which is reported as kInvalid.
  const auto code = busStatus == MODULE_STATUS_TIMEOUT ? std::errc::operation_canceled : std::errc::no_message_available;
  return std::make_exception_ptr(std::system_error(std::make_error_code(code)));
}

ReplyImpl::ReplyImpl(std::shared_future<std::shared_ptr<Message>> future, const std::uint64_t& timeout)
    : future_(std::move(future)), deadline_(SaturatingAdd(SaturatingAdd(monotonicMilliseconds(), timeout), 1000)) {}

ReplyImpl::ReplyImpl(std::future<std::shared_ptr<Message>> future, const std::uint64_t& timeout)
    : ReplyImpl(future.valid() ? future.share() : std::shared_future<std::shared_ptr<Message>>(), timeout) {}

// A message is exposed only after a kReceived status; pending or failed replies give null.
std::shared_ptr<Message> ReplyImpl::getMessage() { return status_ == kReceived ? message_ : nullptr; }

std::uint32_t ReplyImpl::getReplyMessage() {
  if (!future_.valid()) {
    ETW_LOG(4, L"ReplyImpl", L"Orvex::ReplyImpl::getReplyMessage", L"Reply future is in an invalid state. Returning.");
    return kInvalid;
  }
  while (!IsReady(future_)) {
    const std::uint64_t now = monotonicMilliseconds();
    // The deadline is checked on every pass, so the call still times out if waiting went past the
    // deadline. For example, at now 100 with deadline 200 the wait lasts 101 ms, ends at 201 and
    // exceeds the deadline.
    if (now > deadline_) {
      ETW_LOG(4, L"ReplyImpl", L"Orvex::ReplyImpl::getReplyMessage",
              L"Reply future did not get fulfilled on time. Returning.");
      return kTimedOut;
    }
    // +1: a wait of the whole remaining time ends past the deadline, not on it.
    WaitReady(future_, deadline_ - now + (deadline_ == kNever ? 0 : 1));
  }
  try {
    // get() rethrows any exception stored in the future. A null message counts as invalid.
    message_ = future_.get();
    return message_ ? kReceived : kInvalid;
  } catch (const std::system_error& e) {
    return e.code() == std::errc::operation_canceled ? kTimedOut : kInvalid;
  } catch (...) {
    return kInvalid;
  }
}

std::uint32_t ReplyImpl::wait() {
  // The first final status is cached; later calls return it without waiting.
  if (status_ != kPending) return status_;
  status_ = getReplyMessage();
  return status_;
}

std::uint32_t ReplyImpl::waitFor(const std::uint64_t& milliseconds) {
  if (!future_.valid()) {
    ETW_LOG(4, L"ReplyImpl", L"Orvex::ReplyImpl::waitFor", L"Reply future is in an invalid state. Returning.");
    status_ = kInvalid;
    return status_;
  }
  // A timeout here leaves status_ unchanged, so a later wait or waitFor can still pick up the
  // reply.
  if (!WaitReady(future_, milliseconds)) {
    ETW_LOG(2, L"ReplyImpl", L"Orvex::ReplyImpl::waitFor", L"Reply waitFor timed out. Returning.");
    return status_;
  }
  // Unlike wait, this call computes the status again even when one is already final.
  status_ = getReplyMessage();
  return status_;
}

}  // namespace Orvex
