// Synchronous driver of a resource handler.
#include "cef/internal/cef_resource_runner.h"

#include <condition_variable>
#include <mutex>

namespace cef_internal {
namespace {

// Counts Continue calls and remembers a Cancel; the runner waits on it.
class WaitingCallback final : public CefCallback {
 public:
  // Each Continue raises a counter instead of setting a flag, so the runner can tell a new
  // Continue from an earlier one.
  void Continue() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++continues_;
    cv_.notify_all();
  }
  void Cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // Waits for one more Continue than `seen`; false on cancel or time-out.
  bool WaitPast(int seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock, which covers spurious wake-ups and a Continue that
    // arrived before the wait began.
    cv_.wait_until(lock, deadline, [&] { return cancelled_ || continues_ > seen; });
    // Checked again after a time-out. A cancel wins even if a Continue also arrived.
    return !cancelled_ && continues_ > seen;
  }
  int continues() {
    std::lock_guard<std::mutex> lock(mutex_);
    return continues_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int continues_ = 0;
  bool cancelled_ = false;
  IMPLEMENT_REFCOUNTING(WaitingCallback);
};

}  // namespace

ResourceAnswer RunResourceHandler(CefRefPtr<CefResourceHandler> handler, CefRefPtr<CefRequest> request,
                                  std::chrono::milliseconds wait) {
  ResourceAnswer answer;
  if (!handler || !request) return answer;
  // One deadline covers the whole exchange, not each read separately.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  CefRefPtr<WaitingCallback> callback(new WaitingCallback());
  // The handler must accept the request and call Continue at least once before the deadline.
  // Otherwise it is cancelled and the answer comes back with no response and completed false.
  if (!handler->ProcessRequest(request, callback.get()) || !callback->WaitPast(0, deadline)) {
    handler->Cancel();
    return answer;
  }
  answer.response = CefResponse::Create();
  std::int64_t length = -1;
  // A length of -1 means unknown. A known length only reserves room in the body and does not limit
  // the reads.
  handler->GetResponseHeaders(answer.response, length, answer.redirect_url);
  if (length >= 0) answer.body.reserve(static_cast<std::size_t>(length));
  char buffer[64 * 1024];
  for (;;) {
    // The count is taken before the read, so a Continue made during ReadResponse or after it
    // counts as new in WaitPast.
    const int seen = callback->continues();
    int read = 0;
    // ReadResponse returning false is the normal end of the body.
    if (!handler->ReadResponse(buffer, static_cast<int>(sizeof buffer), read, callback.get())) break;
    if (read > 0) {
      answer.body.append(buffer, static_cast<std::size_t>(read));
      continue;
    }
    // True with zero bytes means data is still pending, so the runner waits for the next Continue.
    // On a time-out or cancel it cancels the handler and returns the partial body with completed
    // false.
    if (!callback->WaitPast(seen, deadline)) {
      handler->Cancel();
      return answer;
    }
  }
  answer.completed = true;
  return answer;
}

}  // namespace cef_internal
