// This process's link to the user's broker: one socket for all connections of the process, opened with the
// first connection and closed with the last. An I/O thread reads what the broker delivers and hands it to the
// router; publishers write their frames themselves while the socket takes them, the I/O thread the rest.
// When the broker goes away the link reconnects (starting a broker when none runs) and subscribes again;
// what was in flight meanwhile is lost.
// The I/O thread runs callbacks of what it reads itself when their connection is idle (see Router.h). A second
// thread stands by: when such a callback makes a request (it may wait for the answer) or runs through two
// ticks of the standby's timer (it may wait for something else only the I/O thread would read), the standby
// becomes the I/O thread and reads on from the next frame; the other thread, once its callback returns,
// stands by in turn. While no thread stands by, nothing runs on the I/O thread.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Locks.h"
#include "Wire.h"

namespace korrit {

class Router;

class BrokerLink {
 public:
  explicit BrokerLink(Router& router);

  // The first opened connection starts the link and waits for its first attempt (bounded); the last released
  // one closes it once what was published is written (waiting for that unless it runs on the I/O thread).
  void connectionOpened() EXCLUDES(mutex_);
  void connectionReleased() EXCLUDES(mutex_);
  bool connected() EXCLUDES(mutex_);
  // Why the last attempt to reach a broker failed; empty after a success.
  std::string lastError();

  // False only when the broker did not take the frame in time (it reads from this process no faster than the
  // slowest reader of what the process sends); with the link down, messages stay inside the process.
  bool sendMessage(const KorritHeader& header, std::u16string_view name, std::u16string_view sender,
                   std::u16string_view payload, std::uint64_t timeoutMs);
  void sendReply(const KorritHeader& header, std::u16string_view name, std::u16string_view sender,
                 std::u16string_view payload);
  // Returns once the broker has taken the subscription (or the link is down, or after a bounded wait).
  void subscribed(std::uint32_t id, bool pattern, std::u16string_view text);
  void unsubscribed(std::uint32_t id);
  void forget(const std::vector<std::uint64_t>& requestIds);

  // Whether the I/O thread may run a callback itself (a thread stands by to read on if it blocks); asked by
  // the I/O thread only. The callback runs between inlineBegin and inlineEnd.
  bool mayRunInline() const { return standby_.load(); }
  void inlineBegin();
  void inlineEnd();
  // From a callback that may wait for what the I/O thread reads: when it runs on the I/O thread, the standby
  // takes over now.
  void mayWait();

 private:
  enum class Read { kOn, kBroken, kHandedOver };
  void threadMain(bool standing) EXCLUDES(mutex_);
  // Returns when this thread is no longer the I/O thread.
  void run() EXCLUDES(mutex_);
  // Returns when this thread has become the I/O thread.
  void standBy() EXCLUDES(mutex_);
  void armStandby(std::chrono::nanoseconds after);
  bool connectOnce(std::string& error) EXCLUDES(mutex_);
  int connectSocket(const std::string& folder);
  bool startBroker(const std::string& folder, std::string& error);
  void closeLocked() REQUIRES(mutex_);
  // Queues a frame and writes what the socket takes. A message waits (bounded) while the queue is full; a
  // control frame (subscriptions, forgotten requests, replies) is always queued, as they are few.
  enum class Queued { kYes, kLinkDown, kNoRoom };
  Queued queueLocked(Lock& lock, std::string frame, bool control) REQUIRES(mutex_);
  void flushLocked() REQUIRES(mutex_);
  void wake();
  Read readFrames(int fd) EXCLUDES(mutex_);
  Read dispatchBuffered() EXCLUDES(mutex_);

  Router& router_;
  Mutex mutex_;
  std::condition_variable changed_;
  int users_ GUARDED_BY(mutex_) = 0;
  std::uint64_t activation_ GUARDED_BY(mutex_) = 0;  // counts the times the link was started by a first connection
  std::uint64_t attempted_ GUARDED_BY(mutex_) = 0;   // the activation whose first attempt is done
  bool threadStarted_ GUARDED_BY(mutex_) = false;
  int fd_ GUARDED_BY(mutex_) = -1;  // set and closed by the I/O thread only
  bool connected_ GUARDED_BY(mutex_) = false;
  bool broken_ GUARDED_BY(mutex_) = false;  // the I/O thread is to close the socket and connect anew
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;  // counts connections made and lost
  std::string out_ GUARDED_BY(mutex_);  // frames not yet taken by the socket, from outSent_ on
  std::size_t outSent_ GUARDED_BY(mutex_) = 0;
  // With no users left: until when the I/O thread goes on writing out_ (moved on while the broker takes it).
  std::chrono::steady_clock::time_point drainUntil_ GUARDED_BY(mutex_);
  std::uint64_t nextToken_ GUARDED_BY(mutex_) = 0, syncedToken_ GUARDED_BY(mutex_) = 0;
  std::string lastError_ GUARDED_BY(mutex_);
  std::thread::id ioThread_ GUARDED_BY(mutex_);  // runs callbacks too: it never waits for itself
  int wakeFd_ = -1;  // set before the I/O thread starts
  int standbyTimer_ = -1;  // a timerfd, set before the standby thread starts

  std::atomic<bool> standby_{false};  // a thread stands by
  std::atomic<bool> standbyArmed_{false};  // its timer runs
  // Of the callback on the I/O thread: none, running, or running while the standby took over.
  enum InlineState { kNone, kRunning, kTakenOver };
  std::atomic<int> inlineState_{kNone};
  std::atomic<std::uint64_t> inlineCount_{0};  // callbacks begun on the I/O thread
  std::atomic<std::uint64_t> handOverAt_{0};  // the callback (by inlineCount_) that asked the standby to take over

  // The current I/O thread's alone: what was read and not yet handled, from inOffset_ on.
  std::string in_;
  std::size_t inOffset_ = 0;
};

}  // namespace korrit
