// Routing of publishes, requests and replies between the connections of this process.
#include "Router.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "Folder.h"

#include "platform/Session.h"

namespace korrit {

namespace {

// These are the bits of KorritHeader::flags that the router reads or sets. stamp passes every
// other bit through from the sender unchanged.
constexpr std::uint32_t kFlagReply = 1u << 0;
constexpr std::uint32_t kFlagWantsReply = 1u << 1;
constexpr std::uint32_t kFlagDelivered = 1u << 3;
constexpr std::size_t kOldHeaderSize = 100;
// Time-outs beyond this (about 139 years) never pass; this keeps clock arithmetic far from overflow.
constexpr std::uint64_t kLongestTimeoutMs = 1ull << 42;
constexpr std::uint32_t kInvalidBufferSize = Orvex::MODULE_STATUS_INVALID_BUFFER_SIZE;

// What a message adds to a frame besides its texts: the frame's own fields, the time-out and the header.
constexpr std::size_t kFrameOverhead = 4 + 1 + 8 + sizeof(KorritHeader) + 3 * 4;

// Each UTF-16 unit takes two bytes. Example: a 10-unit name, an empty sender and a 100-unit
// payload need kFrameOverhead + 220 bytes, and that total must not exceed wire::kMaxFrameBytes.
bool FitsInFrame(const std::u16string& n, const std::u16string& s, const std::u16string& p) {
  return kFrameOverhead + 2 * (n.size() + s.size() + p.size()) <= wire::kMaxFrameBytes;
}

// The bytes a queued broker delivery adds to remoteBacklog_: the Delivery object plus its three
// texts at two bytes per unit.
std::size_t Footprint(const std::u16string& n, const std::u16string& s, const std::u16string& p) {
  return sizeof(Delivery) + 2 * (n.size() + s.size() + p.size());
}

// Only the exact value "1" turns the broker off; "true", "yes" or "0" leave it on.
bool NoBroker() {
  const char* v = std::getenv(kNoBrokerVariable);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// A null text becomes empty, which makes sender and payload optional. Callers reject a null name
// before calling this.
std::u16string Text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// When the session cannot be read, 0 is stamped into every header's sessionId.
std::uint32_t ReadSession() {
  std::uint32_t session = 0;
  if (!plat::ProcessIdToSessionId(plat::CurrentProcessId(), session)) session = 0;
  return session;
}

// Each connection has one such thread. It runs the connection's queued deliveries one at a time in
// queue order, and lets the connection mutex go around each callback so publishers and unsubscribe
// are not blocked. It returns as soon as stopping is set, leaving anything still queued.
void DeliveryLoop(std::shared_ptr<Connection> c, std::atomic<std::size_t>* backlog) {
  Lock lock(c->mutex);
  for (;;) {
    // A delivery the broker link's thread runs for this connection goes first.
    while (!c->stopping && (c->deliveries.empty() || c->runningSubscription != 0)) lock.wait(c->deliveryReady);
    if (c->stopping) return;
    Delivery d = std::move(c->deliveries.front());
    c->deliveries.pop_front();
    // Once a broker delivery leaves the queue, its bytes no longer count toward the backlog.
    if (d.remoteBytes != 0) backlog->fetch_sub(d.remoteBytes, std::memory_order_relaxed);
    // These marks let unsubscribe and release wait for this callback to finish. They also let a
    // callback that unsubscribes or releases on this thread skip waiting for itself.
    c->runningSubscription = d.subscriptionId;
    c->deliveryRunner = std::this_thread::get_id();
    lock.unlock();
    d.callback(d.context, &d.header, d.name.c_str(), d.sender.c_str(), d.payload.c_str());
    lock.lock();
    c->runningSubscription = 0;
    c->deliveryRunner = {};
    // Wakes any waiters in release, unsubscribe or cancelRequests that are waiting for the running
    // callback to end.
    c->idle.notify_all();
  }
}

void RunReply(ReplyItem& r) {
  // Only a success carries a message. A timeout or refusal calls back with a null header and null
  // texts, plus the status.
  const bool withMessage = r.status == kSuccess;
  r.callback(r.context, r.index, withMessage ? &r.header : nullptr, withMessage ? r.name.c_str() : nullptr,
             withMessage ? r.sender.c_str() : nullptr, withMessage ? r.payload.c_str() : nullptr, r.status);
}

// The reply counterpart of DeliveryLoop: it runs replies one at a time in queue order.
// runningReply holds the callback pointer so cancelRequests can wait for the callback it cancels.
void ReplyLoop(std::shared_ptr<Connection> c) {
  Lock lock(c->mutex);
  for (;;) {
    while (!c->stopping && (c->replies.empty() || c->runningReply != nullptr)) lock.wait(c->replyReady);
    if (c->stopping) return;
    ReplyItem r = std::move(c->replies.front());
    c->replies.pop_front();
    c->runningReply = r.callback;
    c->replyRunner = std::this_thread::get_id();
    lock.unlock();
    RunReply(r);
    lock.lock();
    c->runningReply = nullptr;
    c->replyRunner = {};
    c->idle.notify_all();
  }
}

}  // namespace

// The router is created on first use and never destroyed, so the detached timer thread never sees
// it torn down.
Router& Router::instance() {
  static Router* router = new Router();
  return *router;
}

Router::Router() : processId_(plat::CurrentProcessId()), sessionId_(ReadSession()) {}

// Handles are connection ids cast to pointers. An id that was never issued, or was already
// released, gives null.
std::shared_ptr<Connection> Router::findLocked(void* handle) {
  auto it = connections_.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle)));
  return it == connections_.end() ? nullptr : it->second;
}

// The id is taken under the router mutex, then both threads are started and the link is joined.
// Only after that is the connection entered in connections_, so no other call can find a
// half-built connection.
std::uint32_t Router::open(void** handle) {
  if (handle == nullptr) return kInvalidParameter;
  std::shared_ptr<Connection> c;
  {
    Lock lock(mutex_);
    c = std::make_shared<Connection>(nextConnectionId_++);
  }
  try {
    // The loops begin by taking this mutex, so neither can run before both thread objects are
    // assigned.
    Lock lock(c->mutex);
    c->deliveryThread = std::thread(DeliveryLoop, c, &remoteBacklog_);
    c->replyThread = std::thread(ReplyLoop, c);
  } catch (const std::system_error&) {
    {
      Lock lock(c->mutex);
      // If a thread fails to start, any thread already started is stopped and joined. The
      // connection was never entered, so nothing else refers to it.
      c->stopping = true;
    }
    c->deliveryReady.notify_all();
    if (c->deliveryThread.joinable()) c->deliveryThread.join();
    return kUnsuccessful;
  }
  // With KORRIT_NO_BROKER=1 the connection stays unlinked, and all of its traffic stays inside the
  // process.
  if (!NoBroker()) {
    link_.connectionOpened();
    c->linked = true;
  }
  {
    Lock lock(mutex_);
    connections_.emplace(c->id, c);
  }
  *handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(c->id));
  return kSuccess;
}

// The connection, its subscriptions and its pending requests are first removed from the router, so
// new publishes, replies and time-outs no longer reach it. Then its queues are stopped and running
// callbacks are waited out. After that the broker is told, and finally the threads end.
std::uint32_t Router::release(void* handle) {
  std::shared_ptr<Connection> c;
  std::vector<std::uint32_t> subscriptionIds;
  std::vector<std::uint64_t> requestIds;
  {
    Lock lock(mutex_);
    c = findLocked(handle);
    if (!c) return kInvalidHandle;
    connections_.erase(c->id);
    // Each removed pattern subscription lowers patternCount_, which keeps it equal to the number
    // of pattern subscriptions in subscriptions_.
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      if (it->second->connection != c) {
        ++it;
        continue;
      }
      subscriptionIds.push_back(it->first);
      if (it->second->pattern) --patternCount_;
      it = subscriptions_.erase(it);
    }
    rebuildSnapshotLocked();
    // next is taken first because erasePendingLocked invalidates it.
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto next = std::next(it);
      if (it->second.connectionId == c->id) {
        requestIds.push_back(it->first);
        erasePendingLocked(it);
      }
      it = next;
    }
  }
  const auto self = std::this_thread::get_id();
  {
    Lock lock(c->mutex);
    c->stopping = true;
    // Dropped broker deliveries give their bytes back to remoteBacklog_ through dropQueued.
    dropQueued(*c, [](const Delivery&) { return true; });
    c->replies.clear();
    // A callback of this connection that the broker link's thread runs ends before release returns, unless it
    // is the caller.
    while ((c->runningSubscription != 0 && c->deliveryRunner != self) ||
           (c->runningReply != nullptr && c->replyRunner != self)) {
      lock.wait(c->idle);
    }
  }
  // Only linked connections were counted by connectionOpened, so only they release the link. They
  // do so after withdrawing their subscriptions and requests from the broker.
  if (c->linked) {
    for (std::uint32_t id : subscriptionIds) link_.unsubscribed(id);
    link_.forget(requestIds);
    link_.connectionReleased();
  }
  // Both loops wake, see stopping and return.
  c->deliveryReady.notify_all();
  c->replyReady.notify_all();
  // A thread of this connection that releases it cannot wait for itself: it ends when its callback returns.
  for (std::thread* t : {&c->deliveryThread, &c->replyThread}) {
    if (t->get_id() == self) {
      t->detach();
    } else if (t->joinable()) {
      t->join();
    }
  }
  return kSuccess;
}

// Builds the header that every receiver sees. The caller's first 100 bytes are copied, then the
// fields the router owns are overwritten: size, flags, format, origin (process id, connection id
// and publish sequence), request id and session.
KorritHeader Router::stamp(const Connection& from, const KorritHeader& given, std::uint64_t requestId,
                           const std::u16string& name, const std::u16string& sender, const std::u16string& payload) {
  KorritHeader h{};
  // Only the first 100 bytes: an older sender's header ends there.
  std::memcpy(&h, &given, kOldHeaderSize);
  h.version = 1;
  // The size counts the header plus the three texts with their terminating nulls, at two bytes per
  // unit. Example: name 3, sender 0, payload 5 gives sizeof(KorritHeader) + 2 * 11 =
  // sizeof(KorritHeader) + 22, capped at the uint32 maximum.
  const std::uint64_t total = sizeof(KorritHeader) + 2 * (name.size() + sender.size() + payload.size() + 3);
  h.totalSize = total > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                   : static_cast<std::uint32_t>(total);
  // The sender's own wants-reply and delivered bits are ignored. Delivered is always set;
  // wants-reply is set only for a nonzero requestId, which only request passes.
  h.flags = (given.flags & ~(kFlagWantsReply | kFlagDelivered)) | kFlagDelivered |
            (requestId != 0 ? kFlagWantsReply : 0u);
  h.format = 2;
  std::memset(h.originAddress, 0, sizeof(h.originAddress));
  // The process id is written from offset 0 and the connection id from offset 8; the bytes left
  // over stay zero.
  std::memcpy(h.originAddress, &processId_, sizeof(processId_));
  std::memcpy(h.originAddress + 8, &from.id, sizeof(from.id));
  std::memset(h.originExtra, 0, sizeof(h.originExtra));
  std::memcpy(h.originExtra, &from.publishSequence, sizeof(from.publishSequence));
  h.requestId = requestId;
  h.attributeKind = 11;
  h.attributeSize = 8;
  h.sessionId = sessionId_;
  return h;
}

// The list is never changed in place, so a publisher iterates its own copy while subscribe and
// unsubscribe install a new one. A removed subscription may therefore still appear, which is why
// fanOut checks removed.
std::shared_ptr<const Router::Snapshot> Router::snapshot() {
  Lock lock(mutex_);
  return snapshot_;
}

// The list is rebuilt under mutex_ after every change to subscriptions_. The old list lives on for
// as long as some fanOut still holds it.
void Router::rebuildSnapshotLocked() {
  auto next = std::make_shared<Snapshot>();
  next->reserve(subscriptions_.size());
  for (const auto& [id, s] : subscriptions_) next->push_back(s);
  snapshot_ = std::move(next);
}

// Each subscription in the list is matched against the name, and every match is queued on its
// connection. When a claim is passed, the first match whose connection is idle is handed to the
// caller to run on this thread instead of being queued.
void Router::fanOut(const Snapshot& subscriptions, bool remote, const KorritHeader& header, const std::u16string& name,
                    const std::u16string& sender, const std::u16string& payload, Claimed* claim) {
  std::string matchName;
  bool haveMatchName = false;
  for (const auto& s : subscriptions) {
    bool match = false;
    if (s->pattern) {
      // The MatchText conversion happens at most once per call, and only when some subscription is
      // a pattern.
      if (!haveMatchName) {
        matchName = MatchText(name);
        haveMatchName = true;
      }
      match = s->pattern->matchesWhole(matchName);
    } else {
      // A plain subscription matches only the exact same name, compared unit by unit.
      match = s->name == name;
    }
    if (!match) continue;
    const std::shared_ptr<Connection>& to = s->connection;
    // Only broker deliveries count toward remoteBacklog_; local ones use a footprint of 0.
    const std::size_t footprint = remote ? Footprint(name, sender, payload) : 0;
    {
      Lock lock(s->connection->mutex);
      // These flags are checked under the connection mutex, which unsubscribe and release also
      // hold while setting them. So once either of them has finished, nothing more is queued for
      // it.
      if (s->removed || s->connection->stopping) continue;
      // A delivery is claimed only when its connection has nothing queued and nothing running, so
      // it cannot overtake earlier deliveries. After the first claim, claim->connection is set, so
      // at most one delivery is claimed per call.
      if (claim != nullptr && !claim->connection && s->connection->deliveries.empty() &&
          s->connection->runningSubscription == 0) {
        // Counts as running: the connection's thread and unsubscribe wait for it as for their own.
        s->connection->runningSubscription = s->id;
        s->connection->deliveryRunner = std::this_thread::get_id();
        claim->connection = to;
        claim->delivery = Delivery{s->id, 0, s->context, s->callback, header, name, sender, payload};
        continue;
      }
      s->connection->deliveries.push_back(
          Delivery{s->id, footprint, s->context, s->callback, header, name, sender, payload});
      if (footprint != 0) remoteBacklog_.fetch_add(footprint, std::memory_order_relaxed);
    }
    // The notify comes after the connection mutex is let go. A claimed delivery skips it through
    // the continue above.
    to->deliveryReady.notify_one();
  }
}

// Runs the claimed delivery on the broker link's thread between inlineBegin and inlineEnd, then
// clears the running marks. The connection's own thread held back while runningSubscription was
// set, so it is woken if deliveries queued up meanwhile.
void Router::runClaimedDelivery(Claimed& claimed) {
  Delivery& d = claimed.delivery;
  Connection& c = *claimed.connection;
  link_.inlineBegin();
  d.callback(d.context, &d.header, d.name.c_str(), d.sender.c_str(), d.payload.c_str());
  link_.inlineEnd();
  bool more = false;
  {
    Lock lock(c.mutex);
    c.runningSubscription = 0;
    c.deliveryRunner = {};
    more = !c.deliveries.empty();
    c.idle.notify_all();
  }
  if (more) c.deliveryReady.notify_one();
}

// A stopping connection drops the reply, so a time-out for a released connection reaches no one.
void Router::postReply(Connection& to, ReplyItem item) {
  {
    Lock lock(to.mutex);
    if (to.stopping) return;
    to.replies.push_back(std::move(item));
  }
  to.replyReady.notify_one();
}

// The caller holds to.mutex. A true result means the caller runs the reply on its own thread;
// false means it was queued, or dropped because the connection is stopping.
bool Router::claimOrQueueReply(Connection& to, ReplyItem& item, bool here) {
  if (to.stopping) return false;
  if (here && to.replies.empty() && to.runningReply == nullptr) {
    to.runningReply = item.callback;
    to.replyRunner = std::this_thread::get_id();
    return true;
  }
  // Behind what is queued: the connection's replies keep their order and run one at a time.
  to.replies.push_back(std::move(item));
  return false;
}

// Same steps as runClaimedDelivery, applied to a reply.
void Router::runClaimedReply(Connection& to, ReplyItem& item) {
  link_.inlineBegin();
  RunReply(item);
  link_.inlineEnd();
  bool more = false;
  {
    Lock lock(to.mutex);
    to.runningReply = nullptr;
    to.replyRunner = {};
    more = !to.replies.empty();
    to.idle.notify_all();
  }
  if (more) to.replyReady.notify_one();
}

// Keeps deadlines_ and pending_ in step: a request's deadline entry is removed together with the
// request.
void Router::erasePendingLocked(std::unordered_map<std::uint64_t, Pending>::iterator it) {
  if (it->second.hasDeadline) deadlines_.erase(it->second.deadline);
  pending_.erase(it);
}

std::shared_ptr<Connection> Router::find(void* handle) {
  Lock lock(mutex_);
  return findLocked(handle);
}

std::uint32_t Router::publish(void* handle, const KorritHeader* header, const char16_t* name,
                              const char16_t* sender, const char16_t* payload) {
  if (header == nullptr || name == nullptr) return kInvalidParameter;
  std::u16string n = Text(name), s = Text(sender), p = Text(payload);
  if (n.size() > kMaxNameLength) return kInvalidParameter;
  if (!FitsInFrame(n, s, p)) return kInvalidBufferSize;
  auto from = find(handle);
  if (!from) return kInvalidHandle;
  // publishMutex is held through the sequence bump, the stamp, the fan-out and the send. So
  // messages from one connection get increasing sequence numbers and reach the broker in that
  // order.
  Lock publishLock(from->publishMutex);
  ++from->publishSequence;
  const KorritHeader stamped = stamp(*from, *header, 0, n, s, p);
  // Local subscribers get the message first. If the broker then does not take it in time, the
  // caller sees kTimeout even though local delivery already happened.
  if ((header->flags & kFlagReply) == 0) {
    fanOut(*snapshot(), false, stamped, n, s, p);
    if (from->linked && !link_.sendMessage(stamped, n, s, p, 0)) return kTimeout;
    return kSuccess;
  }
  // A reply goes to its requester only, in this process or through the broker; a late, second or unknown one
  // is dropped.
  const std::uint64_t replyToId = header->replyToId;  // a copy: the header is packed
  // Ids with kBrokerRequestBit set name requests that came through the broker; any other id names
  // a request of this process, which is completed directly.
  if ((replyToId & wire::kBrokerRequestBit) != 0) {
    if (from->linked) link_.sendReply(stamped, n, s, p);
    return kSuccess;
  }
  // A reply is never fanned out to subscribers.
  completeRequest(replyToId, kSuccess, stamped, std::move(n), std::move(s), std::move(p));
  return kSuccess;
}

// Whichever of reply, time-out or cancel first takes the pending entry under mutex_ wins. Those
// that come later find nothing and return, so each request completes at most once.
void Router::completeRequest(std::uint64_t requestId, std::uint32_t status, const KorritHeader& header,
                             std::u16string name, std::u16string sender, std::u16string payload, bool here) {
  std::shared_ptr<Connection> to;
  ReplyItem item;
  bool runHere = false;
  {
    // The reply is queued or claimed before the router's mutex is let go: a cancel that takes the mutex after
    // this finds it and waits for it.
    Lock lock(mutex_);
    auto it = pending_.find(requestId);
    // 0 is the request id stamp uses for plain publishes, so it never completes anything.
    if (it == pending_.end() || requestId == 0) return;
    to = it->second.connection.lock();
    item = ReplyItem{it->second.index,   it->second.context, it->second.callback, header,
                     std::move(name),    std::move(sender),  std::move(payload),  status};
    erasePendingLocked(it);
    // If the requester was released meanwhile, the entry is already gone and the answer is
    // dropped.
    if (!to) return;
    Lock connectionLock(to->mutex);
    runHere = claimOrQueueReply(*to, item, here);
  }
  if (runHere) {
    runClaimedReply(*to, item);
  } else {
    to->replyReady.notify_one();
  }
}

// Messages with the reply flag and names longer than kMaxNameLength are not delivered to
// subscribers.
void Router::deliverRemote(wire::Message m) {
  if (m.name.size() > kMaxNameLength || (m.header.flags & kFlagReply) != 0) return;
  Claimed claimed;
  // A claim is offered only while a standby thread is ready to read on, so a callback run here
  // cannot stall reading from the broker.
  fanOut(*snapshot(), true, m.header, m.name, m.sender, m.payload, link_.mayRunInline() ? &claimed : nullptr);
  if (claimed.connection) runClaimedDelivery(claimed);
}

void Router::answerRemote(std::uint64_t requestId, wire::Message m) {
  completeRequest(requestId, kSuccess, m.header, std::move(m.name), std::move(m.sender), std::move(m.payload),
                  link_.mayRunInline());
}

void Router::refuseRemote(std::uint64_t requestId, std::uint32_t status) {
  // A refusal never looks like success: kSuccess becomes kUnsuccessful, so the callback gets null
  // texts together with a failure status.
  if (status == kSuccess) status = kUnsuccessful;
  completeRequest(requestId, status, {}, {}, {}, {}, link_.mayRunInline());
}

// Only subscriptions of linked connections are listed; unlinked ones never reach the broker.
std::vector<Router::SubscriptionText> Router::subscriptionList() {
  Lock lock(mutex_);
  std::vector<SubscriptionText> list;
  for (const auto& [id, s] : subscriptions_) {
    if (s->connection->linked) list.push_back({id, s->pattern != nullptr, s->name});
  }
  return list;
}

// The caller holds c.mutex. Each dropped broker delivery gives its bytes back, which keeps
// remoteBacklog_ equal to what is still queued.
void Router::dropQueued(Connection& c, const std::function<bool(const Delivery&)>& which) {
  std::erase_if(c.deliveries, [&](const Delivery& d) {
    if (!which(d)) return false;
    if (d.remoteBytes != 0) remoteBacklog_.fetch_sub(d.remoteBytes, std::memory_order_relaxed);
    return true;
  });
}

std::uint32_t Router::request(void* handle, std::uint64_t index, void* context, KorritReplyCallback callback,
                              const KorritHeader* header, const char16_t* name, const char16_t* sender,
                              const char16_t* payload, std::uint64_t timeoutMs) {
  if (callback == nullptr || header == nullptr || name == nullptr) return kInvalidParameter;
  const std::u16string n = Text(name), s = Text(sender), p = Text(payload);
  if (n.size() > kMaxNameLength) return kInvalidParameter;
  if (!FitsInFrame(n, s, p)) return kInvalidBufferSize;
  auto from = find(handle);
  if (!from) return kInvalidHandle;
  // A callback on the broker link's thread that asks may wait for the answer: another thread reads it.
  if (from->linked) link_.mayWait();
  Lock publishLock(from->publishMutex);
  std::uint64_t requestId = 0;
  {
    Lock lock(mutex_);
    // A release between find and here has already cleared this connection's requests. Registering
    // one now would leave an entry that nothing cleans up.
    if (findLocked(handle) != from) return kInvalidHandle;  // released meanwhile
    requestId = nextRequestId_++;
    Pending pending{from, from->id, index, context, callback, false, {}};
    // A time-out above kLongestTimeoutMs gets no deadline, so the request waits until it is
    // answered or cancelled.
    if (timeoutMs <= kLongestTimeoutMs) {
      const auto due = Clock::now() + std::chrono::milliseconds(timeoutMs);
      pending.hasDeadline = true;
      pending.deadline = deadlines_.emplace(due, requestId);
      startTimerLocked();
      // The timer wakes only for a deadline before the one it sleeps until: with requests answered in time,
      // it wakes once per time-out, not once per request.
      if (due < timerDue_) timerWake_.notify_one();
    }
    pending_.emplace(requestId, std::move(pending));
  }
  ++from->publishSequence;
  // The answer may come on another thread before this returns.
  const KorritHeader stamped = stamp(*from, *header, requestId, n, s, p);
  // The pending entry exists before the message goes out, so a local responder that replies inside
  // this fanOut still finds it.
  fanOut(*snapshot(), false, stamped, n, s, p);
  if (from->linked && !link_.sendMessage(stamped, n, s, p, timeoutMs)) {
    // If the request was already answered locally, completeRequest finds nothing and the kTimeout
    // is dropped.
    completeRequest(requestId, kTimeout, {}, {}, {}, {});  // the broker did not take it in time
  }
  return kSuccess;
}

// Returns 0 for every failure, and a nonzero subscription id on success.
std::uint32_t Router::subscribe(void* handle, void* context, KorritDeliveryCallback callback, const char16_t* text,
                                bool pattern) {
  if (callback == nullptr || text == nullptr) return 0;
  auto s = std::make_shared<Subscription>();
  s->context = context;
  s->callback = callback;
  s->name = text;
  if (s->name.size() > kMaxNameLength) return 0;
  if (pattern) {
    s->pattern = NamePattern::Compile(s->name);
    if (!s->pattern) return 0;
  }
  Lock lock(mutex_);
  s->connection = findLocked(handle);
  if (!s->connection) return 0;
  // What the broker holds for this process is limited; so is what the process may ask of it.
  if (subscriptions_.size() >= wire::kMaxSubscriptions || (pattern && patternCount_ >= wire::kMaxPatterns)) return 0;
  if (pattern) ++patternCount_;
  while (nextSubscriptionId_ == 0 || subscriptions_.count(nextSubscriptionId_) != 0) ++nextSubscriptionId_;
  s->id = nextSubscriptionId_++;
  subscriptions_.emplace(s->id, s);
  rebuildSnapshotLocked();
  const std::uint32_t id = s->id;
  const bool linked = s->connection->linked;
  // mutex_ is let go before the link call, because subscribed may wait for the broker.
  lock.unlock();
  // In force for other processes once the broker has it.
  if (linked) link_.subscribed(id, pattern, s->name);
  return id;
}

std::uint32_t Router::unsubscribe(void* handle, std::uint32_t subscriptionId) {
  std::shared_ptr<Connection> c;
  std::shared_ptr<Subscription> s;
  {
    Lock lock(mutex_);
    c = findLocked(handle);
    if (!c) return kInvalidHandle;
    auto it = subscriptions_.find(subscriptionId);
    if (it == subscriptions_.end() || it->second->connection != c) return kNotFound;
    s = it->second;
    if (s->pattern) --patternCount_;
    subscriptions_.erase(it);
    rebuildSnapshotLocked();
  }
  // A publish may still hold an older snapshot: once marked, nothing more is queued for it. Drop what is
  // queued and wait out a running delivery.
  if (c->linked) link_.unsubscribed(subscriptionId);
  // owner is the same connection as c, so this waits on that connection's idle.
  const std::shared_ptr<Connection>& owner = s->connection;  // c
  Lock lock(s->connection->mutex);
  s->removed = true;
  dropQueued(*s->connection, [&](const Delivery& d) { return d.subscriptionId == subscriptionId; });
  // A callback that unsubscribes itself on the thread running it does not wait for itself.
  if (std::this_thread::get_id() != s->connection->deliveryRunner) {
    while (s->connection->runningSubscription == subscriptionId) lock.wait(owner->idle);
  }
  return kSuccess;
}

std::uint32_t Router::cancelRequests(void* handle, KorritReplyCallback callback) {
  std::shared_ptr<Connection> c;
  std::vector<std::uint64_t> forgotten;
  {
    Lock lock(mutex_);
    c = findLocked(handle);
    if (!c) return kInvalidHandle;
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto next = std::next(it);
      // Only requests of this connection that were made with this exact callback are forgotten;
      // other callbacks' requests stay pending.
      if (it->second.connectionId == c->id && it->second.callback == callback) {
        forgotten.push_back(it->first);
        erasePendingLocked(it);
      }
      it = next;
    }
  }
  if (c->linked) link_.forget(forgotten);
  Lock lock(c->mutex);
  // Replies for this callback that are already queued are dropped too. A running one is waited out
  // below, unless this thread is the one running it.
  std::erase_if(c->replies, [&](const ReplyItem& r) { return r.callback == callback; });
  if (std::this_thread::get_id() != c->replyRunner) {
    while (c->runningReply == callback) lock.wait(c->idle);
  }
  return kSuccess;
}

// The timer thread starts with the first request that has a deadline, and runs for the rest of the
// process.
void Router::startTimerLocked() {
  if (timerStarted_) return;
  std::thread(&Router::timerLoop, this).detach();
  timerStarted_ = true;
}

// Holds mutex_ except while waiting. It sleeps until the earliest deadline and records it in
// timerDue_ so request wakes it only for an earlier one. Each request whose deadline has passed
// becomes a kTimeout reply.
void Router::timerLoop() {
  Lock lock(mutex_);
  for (;;) {
    if (deadlines_.empty()) {
      timerDue_ = Clock::time_point::max();
      lock.wait(timerWake_);
      continue;
    }
    const auto due = deadlines_.begin()->first;
    if (Clock::now() < due) {
      timerDue_ = due;
      lock.waitUntil(timerWake_, due);
      continue;
    }
    const std::uint64_t requestId = deadlines_.begin()->second;
    auto it = pending_.find(requestId);
    if (it == pending_.end()) {
      // A deadline whose request is no longer pending is dropped, and the next deadline is looked
      // at.
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    auto to = it->second.connection.lock();
    ReplyItem item{it->second.index, it->second.context, it->second.callback, {}, {}, {}, {}, kTimeout};
    erasePendingLocked(it);
    // Time-out replies always go through the connection's reply thread and never run on the timer
    // thread.
    if (to) postReply(*to, std::move(item));
  }
}

}  // namespace korrit
