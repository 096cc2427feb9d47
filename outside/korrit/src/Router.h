// The process's router: connections, subscriptions, open requests and their time-outs. Lock order: a
// connection's publish mutex, the router's mutex, a connection's mutex; no callback runs under any of them.
// What comes from another process runs on the broker link's thread when the connection it is for has nothing
// of that kind queued or running (no hand-off to the connection's thread): a delivery when the connection's
// delivery thread is idle, an answer when its reply thread is; otherwise it queues for that thread like the
// rest. Either way one connection runs one delivery and one reply at a time, in order. The link lets another
// thread read on when such a callback blocks (see BrokerLink.h).
// Names are matched outside the router's mutex, against a snapshot of the subscriptions.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BrokerLink.h"
#include "Locks.h"
#include "NamePattern.h"
#include "Wire.h"
#include "korrit/Korrit.h"
#include "modulesdk/ModuleStatus.h"

namespace korrit {

inline constexpr std::uint32_t kSuccess = Orvex::MODULE_STATUS_SUCCESS;
inline constexpr std::uint32_t kUnsuccessful = Orvex::MODULE_STATUS_UNSUCCESSFUL;
inline constexpr std::uint32_t kInvalidHandle = Orvex::MODULE_STATUS_INVALID_HANDLE;
inline constexpr std::uint32_t kInvalidParameter = Orvex::MODULE_STATUS_INVALID_PARAMETER;
inline constexpr std::uint32_t kNotFound = Orvex::MODULE_STATUS_NOT_FOUND;
inline constexpr std::uint32_t kTimeout = Orvex::MODULE_STATUS_TIMEOUT;
inline constexpr std::uint32_t kUnknownException = Orvex::MODULE_STATUS_UNKNOWN_EXCEPTION;

using Clock = std::chrono::steady_clock;

// One delivery or one reply, with its own copies of header and texts.
struct Delivery {
  std::uint32_t subscriptionId = 0;
  std::size_t remoteBytes = 0;  // what it counts in the backlog from other processes
  void* context = nullptr;
  KorritDeliveryCallback callback = nullptr;
  KorritHeader header{};
  std::u16string name, sender, payload;
};

struct ReplyItem {
  std::uint64_t index = 0;
  void* context = nullptr;
  KorritReplyCallback callback = nullptr;
  KorritHeader header{};
  std::u16string name, sender, payload;
  std::uint32_t status = 0;
};

class Connection {
 public:
  explicit Connection(std::uint64_t id) : id(id) {}
  const std::uint64_t id;
  bool linked = false;  // counted as a user of the broker link
  // Held while one publish of this connection is stamped and queued, so that its publishes keep their order.
  Mutex publishMutex ACQUIRED_BEFORE(mutex);
  std::uint64_t publishSequence GUARDED_BY(publishMutex) = 0;

  Mutex mutex;
  std::condition_variable deliveryReady, replyReady, idle;
  std::deque<Delivery> deliveries GUARDED_BY(mutex);
  std::deque<ReplyItem> replies GUARDED_BY(mutex);
  std::uint32_t runningSubscription GUARDED_BY(mutex) = 0;
  KorritReplyCallback runningReply GUARDED_BY(mutex) = nullptr;
  // The threads running them: the connection's own or the broker link's.
  std::thread::id deliveryRunner GUARDED_BY(mutex);
  std::thread::id replyRunner GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;

  // Set once at start, before the connection is handed out.
  std::thread deliveryThread, replyThread;
};

class Router {
 public:
  // The process's router; never destroyed (threads may run until the process ends).
  static Router& instance();

  std::uint32_t open(void** handle);
  std::uint32_t release(void* handle);
  std::uint32_t publish(void* handle, const KorritHeader* header, const char16_t* name, const char16_t* sender,
                        const char16_t* payload);
  std::uint32_t request(void* handle, std::uint64_t index, void* context, KorritReplyCallback callback,
                        const KorritHeader* header, const char16_t* name, const char16_t* sender,
                        const char16_t* payload, std::uint64_t timeoutMs);
  std::uint32_t subscribe(void* handle, void* context, KorritDeliveryCallback callback, const char16_t* text,
                          bool pattern);
  std::uint32_t unsubscribe(void* handle, std::uint32_t subscriptionId);
  std::uint32_t cancelRequests(void* handle, KorritReplyCallback callback);

  std::uint32_t sessionId() const { return sessionId_; }

  // From the broker link's thread: a message another process published, and the answer to a request of ours.
  void deliverRemote(wire::Message message);
  void answerRemote(std::uint64_t requestId, wire::Message message);
  // The broker did not take a request of ours: it is answered with `status`.
  void refuseRemote(std::uint64_t requestId, std::uint32_t status);
  // Bytes of deliveries from other processes waiting in this process's queues.
  std::size_t remoteBacklog() const { return remoteBacklog_.load(std::memory_order_relaxed); }
  struct SubscriptionText {
    std::uint32_t id;
    bool pattern;
    std::u16string text;
  };
  std::vector<SubscriptionText> subscriptionList();
  bool brokerConnected() { return link_.connected(); }
  std::string brokerError() { return link_.lastError(); }

 private:
  Router();

  struct Subscription {
    std::uint32_t id = 0;
    std::shared_ptr<Connection> connection;
    std::u16string name;
    std::shared_ptr<const NamePattern> pattern;  // null for an exact name
    void* context = nullptr;
    KorritDeliveryCallback callback = nullptr;
    bool removed GUARDED_BY(connection->mutex) = false;  // nothing is queued for it once set
  };
  using Snapshot = std::vector<std::shared_ptr<Subscription>>;
  struct Pending {
    std::weak_ptr<Connection> connection;
    std::uint64_t connectionId = 0;
    std::uint64_t index = 0;
    void* context = nullptr;
    KorritReplyCallback callback = nullptr;
    bool hasDeadline = false;
    std::multimap<Clock::time_point, std::uint64_t>::iterator deadline;
  };

  std::shared_ptr<Connection> findLocked(void* handle) REQUIRES(mutex_);
  std::shared_ptr<Connection> find(void* handle) EXCLUDES(mutex_);
  KorritHeader stamp(const Connection& from, const KorritHeader& given, std::uint64_t requestId,
                     const std::u16string& name, const std::u16string& sender, const std::u16string& payload)
      REQUIRES(from.publishMutex);
  std::shared_ptr<const Snapshot> snapshot() EXCLUDES(mutex_);
  void rebuildSnapshotLocked() REQUIRES(mutex_);
  // A delivery the calling thread runs itself, claimed from an idle connection.
  struct Claimed {
    std::shared_ptr<Connection> connection;
    Delivery delivery;
  };
  // With `claim` (from the broker link's thread), the first match on an idle connection is claimed into it
  // rather than queued.
  void fanOut(const Snapshot& subscriptions, bool remote, const KorritHeader& header, const std::u16string& name,
              const std::u16string& sender, const std::u16string& payload, Claimed* claim = nullptr);
  void runClaimedDelivery(Claimed& claimed);
  void dropQueued(Connection& c, const std::function<bool(const Delivery&)>& which) REQUIRES(c.mutex);
  // `here`: the caller (the broker link's thread) may run the reply callback itself.
  void completeRequest(std::uint64_t requestId, std::uint32_t status, const KorritHeader& header,
                       std::u16string name, std::u16string sender, std::u16string payload, bool here = false);
  void erasePendingLocked(std::unordered_map<std::uint64_t, Pending>::iterator it) REQUIRES(mutex_);
  static void postReply(Connection& to, ReplyItem item) EXCLUDES(to.mutex);
  // With the connection's mutex held: claims the reply callback for this thread (true) or queues the reply.
  static bool claimOrQueueReply(Connection& to, ReplyItem& item, bool here) REQUIRES(to.mutex);
  void runClaimedReply(Connection& to, ReplyItem& item) EXCLUDES(to.mutex);
  void startTimerLocked() REQUIRES(mutex_);
  void timerLoop();

  Mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections_ GUARDED_BY(mutex_);
  std::map<std::uint32_t, std::shared_ptr<Subscription>> subscriptions_ GUARDED_BY(mutex_);
  // In subscription order.
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(mutex_) = std::make_shared<Snapshot>();
  std::unordered_map<std::uint64_t, Pending> pending_ GUARDED_BY(mutex_);
  std::multimap<Clock::time_point, std::uint64_t> deadlines_ GUARDED_BY(mutex_);
  std::condition_variable timerWake_;
  bool timerStarted_ GUARDED_BY(mutex_) = false;
  // What the timer thread sleeps until (it may be later than the earliest deadline only while it is awake).
  Clock::time_point timerDue_ GUARDED_BY(mutex_) = Clock::time_point::max();
  std::uint64_t nextConnectionId_ GUARDED_BY(mutex_) = 1;
  std::uint64_t nextRequestId_ GUARDED_BY(mutex_) = 1;
  std::uint32_t nextSubscriptionId_ GUARDED_BY(mutex_) = 1;
  std::size_t patternCount_ GUARDED_BY(mutex_) = 0;  // pattern subscriptions in subscriptions_
  std::atomic<std::size_t> remoteBacklog_{0};
  BrokerLink link_{*this};
  const std::uint32_t processId_;
  const std::uint32_t sessionId_;
};

}  // namespace korrit
