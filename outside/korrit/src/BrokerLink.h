// This process's link to the user's broker: one socket for all connections of the process, opened with the
// first connection and closed with the last. An I/O thread reads what the broker delivers and hands it to the
// router; publishers write their frames themselves while the socket takes them, the I/O thread the rest.
// When the broker goes away the link reconnects (starting a broker when none runs) and subscribes again;
// what was in flight meanwhile is lost.
#pragma once
#include <atomic>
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
  // one closes it.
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

 private:
  void run() EXCLUDES(mutex_);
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
  bool readFrames(int fd) EXCLUDES(mutex_);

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
  std::uint64_t nextToken_ GUARDED_BY(mutex_) = 0, syncedToken_ GUARDED_BY(mutex_) = 0;
  std::string lastError_ GUARDED_BY(mutex_);
  std::thread::id ioThread_ GUARDED_BY(mutex_);  // runs reply callbacks too: it never waits for itself
  int wakeFd_ = -1;  // set before the I/O thread starts

  std::string in_;  // the I/O thread's alone
};

}  // namespace korrit
