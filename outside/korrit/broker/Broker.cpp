#include "Broker.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "../src/Folder.h"
#include "platform/Session.h"

namespace korrit {
namespace {

constexpr std::uint32_t kFlagReply = 1u << 0;
constexpr std::uint32_t kFlagWantsReply = 1u << 1;
constexpr std::uint32_t kFlagDelivered = 1u << 3;
constexpr std::uint64_t kLongestTimeoutMs = 1ull << 42;
// What one peer may send in one turn of the loop before the others get theirs.
constexpr std::size_t kReadPerTurn = 256u << 10;
// What may wait for one reader that has stopped reading (and so no longer holds its publishers); past it the
// reader is dropped.
constexpr std::size_t kHardQueueLimit = 32u << 20;
// A reader whose queue is full and that takes nothing for this long no longer holds its publishers.
constexpr auto kStallGrace = std::chrono::seconds(1);
// Lines of one kind about one process: the first of an interval is written, the others counted.
constexpr auto kRepeatInterval = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// When standard error is a file that reaches this size, it becomes FILE.1 (replacing an older one) and a new
// file is begun; when it cannot be moved, it is cut.
constexpr off_t kLogLimit = 1 << 20;

void KeepLogSmall() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kLogLimit) return;
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/fd/2", path, sizeof path - 1);
  struct stat named {};
  if (n > 0 && path[0] == '/') {
    path[n] = '\0';
    const std::string old = std::string(path) + ".1";
    if (::lstat(path, &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino &&
        ::rename(path, old.c_str()) == 0) {
      const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        return;
      }
    }
  }
  [[maybe_unused]] const int cut = ::ftruncate(STDERR_FILENO, 0);
}

__attribute__((format(printf, 1, 2))) void Log(const char* format, ...) {
  KeepLogSmall();
  std::fprintf(stderr, "korrit-broker[%d]: ", static_cast<int>(::getpid()));
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Bytes sent to a socket that its reader has not taken yet.
std::size_t Unread(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 && n >= 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

struct Broker::Link {
  int fd = -1;
  std::uint64_t number = 0;
  pid_t pid = 0;
  uid_t uid = 0;
  std::uint32_t session = 0;
  std::string in, out;
  std::size_t outSent = 0;
  std::uint32_t events = 0;  // what epoll watches for it
  bool writing = false;      // waiting for the socket to take more
  bool dropped = false;
  bool hungUp = false;              // closed by the peer while paused: out of epoll, read to its end on resuming
  std::uint64_t pausedOn = 0;       // the reader whose full queue keeps this link from being read
  std::vector<std::uint64_t> waiting;  // links paused on this one's queue
  Clock::time_point lastTaken;      // when its reader last took something (or the queue was empty)
  std::size_t unreadSeen = 0;       // the socket's unread bytes when last looked at, with the queue waiting
  bool stalled = false;             // took nothing for kStallGrace: holds no publisher until it catches up
  struct Sub {
    bool pattern;
    std::u16string text;
  };
  std::map<std::uint32_t, Sub> subs;
  PatternSet patterns;
  std::unordered_map<std::uint64_t, std::uint64_t> requests;  // own request id -> broker request id

  std::size_t queued() const { return out.size() - outSent; }
};

Broker::Broker(Options options) : options_(std::move(options)), idleSince_(Clock::now()) {}

Broker::~Broker() {
  for (auto& [number, link] : links_) ::close(link->fd);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (epollFd_ >= 0) ::close(epollFd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool Broker::listen(bool& alreadyRunning) {
  alreadyRunning = false;
  std::string error;
  if (!PrepareBusFolder(options_.folder, error)) {
    Log("%s", error.c_str());
    return false;
  }
  // Held for the broker's life: a second broker of the same folder stops here.
  const std::string lockPath = options_.folder + "/broker.lock";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) {
    Log("cannot open %s: %s", lockPath.c_str(), std::strerror(errno));
    return false;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    alreadyRunning = true;
    return false;
  }
  socketPath_ = SocketPath(options_.folder);
  sockaddr_un addr{};
  if (socketPath_.size() >= sizeof addr.sun_path) {
    Log("socket path too long: %s", socketPath_.c_str());
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  ::unlink(socketPath_.c_str());  // left by a broker that died; the lock says none runs
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const mode_t oldMask = ::umask(0177);
  const bool bound = listenFd_ >= 0 && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(oldMask);
  if (!bound || ::listen(listenFd_, 128) != 0) {
    Log("cannot listen on %s: %s", socketPath_.c_str(), std::strerror(errno));
    return false;
  }
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  return true;
}

void Broker::announce() {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd_, 0) == 0) [[maybe_unused]] auto n = ::pwrite(lockFd_, pid.data(), pid.size(), 0);
  Log("listening on %s", socketPath_.c_str());
}

void Broker::run(volatile const int& stop) {
  epoll_event events[64];
  while (!stop) {
    const int n = ::epoll_wait(epollFd_, events, 64, nextTimeoutMs());
    for (int i = 0; i < n; ++i) {
      const std::uint64_t number = events[i].data.u64;
      if (number == 0) {
        accept();
        continue;
      }
      auto it = links_.find(number);
      if (it == links_.end() || it->second->dropped) continue;
      Link& link = *it->second;
      const bool hangUp = (events[i].events & (EPOLLHUP | EPOLLERR)) != 0;
      if (link.pausedOn != 0 && hangUp) {
        // Gone while paused: what it sent before is still read, in turn, once it may go on.
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, link.fd, nullptr);
        link.hungUp = true;
        continue;
      }
      if (link.pausedOn == 0 && (hangUp || (events[i].events & EPOLLIN))) onReadable(link);
      if (!link.dropped && (events[i].events & EPOLLOUT)) onWritable(link);
    }
    checkStalled();
    closeDropped();
    resumeWaiting();
    closeDropped();
    expireRequests();
    writeRepeated(false);
    if (links_.empty() && options_.idleExit.count() > 0 && Clock::now() - idleSince_ >= options_.idleExit) {
      writeRepeated(true);
      Log("no peers for %lld ms: ending", static_cast<long long>(options_.idleExit.count()));
      return;
    }
  }
  writeRepeated(true);
}

int Broker::nextTimeoutMs() const {
  auto next = Clock::time_point::max();
  if (!resumed_.empty()) return 0;
  for (const auto& [number, link] : links_) {
    if (link->dropped || (link->waiting.empty() && link->queued() < kHighWater)) continue;
    const auto after = link->stalled ? options_.stallLimit : std::min<std::chrono::milliseconds>(kStallGrace, options_.stallLimit);
    next = std::min(next, link->lastTaken + after);
  }
  if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
  for (const auto& [key, repeated] : repeated_) next = std::min(next, repeated.since + kRepeatInterval);
  if (links_.empty() && options_.idleExit.count() > 0) next = std::min(next, idleSince_ + options_.idleExit);
  if (next == Clock::time_point::max()) return -1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

void Broker::accept() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the listening socket stays readable and is tried again
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ::geteuid() && cred.uid != 0)) {
      char line[96];
      std::snprintf(line, sizeof line, "refused a peer of uid %u (process %d)", static_cast<unsigned>(cred.uid),
                    static_cast<int>(cred.pid));
      logRepeated("refused peer", cred.pid, line);
      ::close(fd);
      continue;
    }
    auto link = std::make_unique<Link>();
    link->fd = fd;
    link->number = nextLinkNumber_++;
    link->pid = cred.pid;
    link->uid = cred.uid;
    std::uint32_t session = 0;
    if (!plat::ProcessIdToSessionId(static_cast<std::uint32_t>(cred.pid), session)) session = 0;
    link->session = session;
    link->lastTaken = Clock::now();
    link->events = EPOLLIN;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = link->number;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    Link& added = *link;
    links_.emplace(link->number, std::move(link));
    send(added, wire::Writer(wire::Type::kWelcome).u32(wire::kProtocolVersion).u32(static_cast<std::uint32_t>(added.number)).take());
  }
}

void Broker::onReadable(Link& link) {
  if (!handleBuffered(link)) return;
  std::size_t taken = 0;
  while (taken < kReadPerTurn) {
    char chunk[65536];
    const ssize_t n = ::read(link.fd, chunk, sizeof chunk);
    if (n == 0) return drop(link, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return drop(link, nullptr);
    }
    taken += static_cast<std::size_t>(n);
    link.in.append(chunk, static_cast<std::size_t>(n));
    if (!handleBuffered(link)) return;
    // A short read emptied the socket: epoll says when more comes, without a read that finds nothing. A hung-up
    // link, out of epoll, is read to its end.
    if (static_cast<std::size_t>(n) < sizeof chunk && !link.hungUp) return;
  }
  // A hung-up link is out of epoll: its turn comes again with the resumed ones.
  if (link.hungUp) resumed_.push_back(link.number);
}

// Handles the whole frames read so far; false when the link was dropped or paused.
bool Broker::handleBuffered(Link& link) {
  std::size_t offset = 0;
  bool bad = false;
  while (link.pausedOn == 0) {
    auto frame = wire::NextFrame(link.in, offset, bad);
    if (!frame) break;
    if (!handleFrame(link, frame->type, frame->body)) {
      drop(link, "sent a malformed frame");
      return false;
    }
    if (link.dropped) return false;
  }
  link.in.erase(0, offset);
  if (bad) {
    drop(link, "sent a frame over the size limit");
    return false;
  }
  if (link.pausedOn != 0) {
    updateEvents(link);
    return false;
  }
  return true;
}

void Broker::updateEvents(Link& link) {
  if (link.hungUp || link.dropped) return;
  const std::uint32_t events = (link.pausedOn == 0 ? EPOLLIN : 0u) | (link.writing ? EPOLLOUT : 0u);
  if (events == link.events) return;
  link.events = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = link.number;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, link.fd, &ev);
}

void Broker::onWritable(Link& link) {
  while (link.outSent < link.out.size()) {
    const ssize_t n = ::send(link.fd, link.out.data() + link.outSent, link.out.size() - link.outSent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      link.outSent += static_cast<std::size_t>(n);
      link.lastTaken = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      link.unreadSeen = Unread(link.fd);  // what its reader takes from here on shows that it reads
      break;
    }
    return drop(link, nullptr);
  }
  const bool more = link.outSent < link.out.size();
  if (!more) {
    link.out.clear();
    link.outSent = 0;
  } else if (link.outSent > (1u << 20)) {
    link.out.erase(0, link.outSent);
    link.outSent = 0;
  }
  link.writing = more;
  updateEvents(link);
  if (link.queued() < kLowWater) {
    link.stalled = false;  // caught up
    resume(link);
  }
}

void Broker::send(Link& link, const std::string& frame) {
  if (link.dropped) return;
  if (link.queued() + frame.size() > kHardQueueLimit) {
    char why[96];
    std::snprintf(why, sizeof why, "does not read: its queue passed the limit of %zu MiB", kHardQueueLimit >> 20);
    return drop(link, why);
  }
  if (link.queued() == 0) link.lastTaken = Clock::now();
  link.out += frame;
  if (!link.writing) onWritable(link);
}

void Broker::resume(Link& reader) {
  for (std::uint64_t number : reader.waiting) {
    auto it = links_.find(number);
    if (it == links_.end() || it->second->pausedOn != reader.number) continue;
    it->second->pausedOn = 0;
    resumed_.push_back(number);
  }
  reader.waiting.clear();
}

void Broker::resumeWaiting() {
  while (!resumed_.empty()) {
    std::vector<std::uint64_t> now;
    now.swap(resumed_);
    for (std::uint64_t number : now) {
      auto it = links_.find(number);
      if (it == links_.end() || it->second->dropped || it->second->pausedOn != 0) continue;
      Link& link = *it->second;
      updateEvents(link);
      if (link.hungUp) {
        onReadable(link);
      } else {
        handleBuffered(link);  // what it sent meanwhile waits in its socket for the next turn
      }
    }
  }
}

void Broker::checkStalled() {
  const auto now = Clock::now();
  for (auto& [number, l] : links_) {
    Link& link = *l;
    if (link.dropped || (link.waiting.empty() && link.queued() < kHighWater)) continue;
    const auto idle = now - link.lastTaken;
    if (idle < std::min<std::chrono::milliseconds>(kStallGrace, options_.stallLimit) ||
        (link.stalled && idle < options_.stallLimit)) {
      continue;
    }
    // Its socket may have given some to the reader without room enough yet to say it is writable.
    if (const std::size_t unread = Unread(link.fd); unread < link.unreadSeen) {
      link.unreadSeen = unread;
      link.lastTaken = now;
      continue;
    }
    if (idle >= options_.stallLimit && link.queued() >= kHighWater) {
      char why[96];
      std::snprintf(why, sizeof why, "read nothing for %lld ms while its queue was full",
                    static_cast<long long>(options_.stallLimit.count()));
      drop(link, why);
    } else if (!link.stalled) {
      // It holds up the publishers that feed it no longer: what comes for it is queued, up to the limit.
      link.stalled = true;
      char line[160];
      std::snprintf(line, sizeof line,
                    "connection %llu (process %d) read nothing for %lld ms: its messages are queued up to %zu MiB "
                    "without holding up their publishers",
                    static_cast<unsigned long long>(link.number), static_cast<int>(link.pid),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()),
                    kHardQueueLimit >> 20);
      logRepeated("stalled", link.pid, line);
      resume(link);
    }
  }
}

void Broker::logRepeated(const char* kind, pid_t pid, const std::string& line) {
  auto [it, first] = repeated_.try_emplace({kind, pid});
  if (first) {
    it->second.since = Clock::now();
    Log("%s", line.c_str());
    return;
  }
  ++it->second.count;
  it->second.last = line;
}

void Broker::writeRepeated(bool all) {
  const auto now = Clock::now();
  for (auto it = repeated_.begin(); it != repeated_.end();) {
    Repeated& r = it->second;
    if (!all && now - r.since < kRepeatInterval) {
      ++it;
      continue;
    }
    if (r.count > 0) {
      Log("%s (and %llu more like it in %lld s)", r.last.c_str(), static_cast<unsigned long long>(r.count),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - r.since).count()));
    }
    if (r.count == 0 || all) {
      it = repeated_.erase(it);  // quiet for a whole interval: the next one is written at once
    } else {
      r.since = now;
      r.count = 0;
      ++it;
    }
  }
}

void Broker::drop(Link& link, const char* why) {
  if (link.dropped) return;
  if (why != nullptr) {
    char line[192];
    std::snprintf(line, sizeof line, "dropped connection %llu (process %d): %s",
                  static_cast<unsigned long long>(link.number), static_cast<int>(link.pid), why);
    logRepeated(why, link.pid, line);
  }
  link.dropped = true;
  dropped_.push_back(link.number);
  resume(link);
}

void Broker::closeDropped() {
  if (dropped_.empty()) return;  // the idle time runs from the last peer's leaving, not from every wake-up
  for (std::uint64_t number : dropped_) {
    auto it = links_.find(number);
    if (it == links_.end()) continue;
    Link& link = *it->second;
    if (!link.hungUp) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, link.fd, nullptr);
    ::close(link.fd);
    for (const auto& [id, sub] : link.subs) {
      if (sub.pattern) continue;
      auto e = exact_.find(sub.text);
      if (e != exact_.end()) {
        e->second.erase(number);
        if (e->second.empty()) exact_.erase(e);
      }
    }
    patternLinks_.erase(number);
    for (const auto& [own, global] : link.requests) {
      if (auto p = pending_.find(global); p != pending_.end()) erasePending(p);
    }
    links_.erase(it);
  }
  dropped_.clear();
  if (links_.empty()) idleSince_ = Clock::now();
}

void Broker::erasePending(std::unordered_map<std::uint64_t, Pending>::iterator it) {
  if (it->second.hasDeadline) deadlines_.erase(it->second.deadline);
  pending_.erase(it);
}

void Broker::expireRequests() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    auto it = pending_.find(deadlines_.begin()->second);
    if (it == pending_.end()) {
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    if (auto r = links_.find(it->second.requesterLink); r != links_.end()) {
      r->second->requests.erase(it->second.requesterId);
    }
    erasePending(it);
  }
}

std::uint64_t Broker::newRequestId() {
  for (;;) {
    if (randomIds_.empty()) {
      randomIds_.resize(256);
      const std::size_t bytes = randomIds_.size() * sizeof(std::uint64_t);
      std::size_t got = 0;
      while (got < bytes) {
        const ssize_t n = ::getrandom(reinterpret_cast<char*>(randomIds_.data()) + got, bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) std::abort();  // no randomness: no safe ids
      }
    }
    const std::uint64_t id = wire::kBrokerRequestBit | randomIds_.back();
    randomIds_.pop_back();
    if (id != wire::kBrokerRequestBit && pending_.count(id) == 0) return id;
  }
}

bool Broker::handleFrame(Link& link, wire::Type type, std::string_view body) {
  wire::Reader r(body);
  switch (type) {
    case wire::Type::kSubscribe: {
      const std::uint32_t id = r.u32();
      const bool pattern = r.u8() != 0;
      std::u16string text = r.text(kMaxNameLength);
      if (!r.done()) return false;
      return subscribe(link, id, pattern, std::move(text));
    }
    case wire::Type::kUnsubscribe: {
      const std::uint32_t id = r.u32();
      if (!r.done()) return false;
      unsubscribe(link, id);
      return true;
    }
    case wire::Type::kMessage: {
      const std::uint64_t timeoutMs = r.u64();
      wire::Message m;
      if (!wire::GetMessage(r, m, kMaxNameLength) || !r.done()) return false;
      if ((m.header.requestId & wire::kBrokerRequestBit) != 0) return false;
      route(link, m, timeoutMs);
      return true;
    }
    case wire::Type::kReply: {
      wire::Message m;
      if (!wire::GetMessage(r, m, kMaxNameLength) || !r.done()) return false;
      answer(link, m);
      return true;
    }
    case wire::Type::kForget: {
      const std::uint64_t own = r.u64();
      if (!r.done()) return false;
      if (auto it = link.requests.find(own); it != link.requests.end()) {
        if (auto p = pending_.find(it->second); p != pending_.end()) erasePending(p);
        link.requests.erase(it);
      }
      return true;
    }
    case wire::Type::kSync: {
      const std::uint64_t token = r.u64();
      if (!r.done()) return false;
      send(link, wire::Writer(wire::Type::kSynced).u64(token).take());
      return true;
    }
    default:
      return false;
  }
}

bool Broker::subscribe(Link& link, std::uint32_t id, bool pattern, std::u16string text) {
  if (link.subs.count(id) != 0) return true;  // sent again after a reconnect race: already in force
  const char* refusal = nullptr;
  if (link.subs.size() >= wire::kMaxSubscriptions) {
    refusal = "subscriptions";
  } else if (pattern && link.patterns.size() >= wire::kMaxPatterns) {
    refusal = "pattern subscriptions";
  }
  if (refusal != nullptr) {
    char line[160];
    std::snprintf(line, sizeof line, "refused a subscription of connection %llu (process %d): it holds the most %s allowed",
                  static_cast<unsigned long long>(link.number), static_cast<int>(link.pid), refusal);
    logRepeated(refusal, link.pid, line);
    return true;
  }
  if (pattern) {
    if (!link.patterns.add(id, text)) return false;
    patternLinks_.insert(link.number);
  } else {
    ++exact_[text][link.number];
  }
  link.subs.emplace(id, Link::Sub{pattern, std::move(text)});
  return true;
}

void Broker::unsubscribe(Link& link, std::uint32_t id) {
  auto it = link.subs.find(id);
  if (it == link.subs.end()) return;
  if (it->second.pattern) {
    link.patterns.remove(id);
    if (link.patterns.size() == 0) patternLinks_.erase(link.number);
  } else if (auto e = exact_.find(it->second.text); e != exact_.end()) {
    if (--e->second[link.number] <= 0) e->second.erase(link.number);
    if (e->second.empty()) exact_.erase(e);
  }
  link.subs.erase(it);
}

namespace {

// The fields that belong to the bus, from the sending peer's credentials; the rest is the sender's.
KorritHeader Stamp(const KorritHeader& given, std::uint32_t pid, std::uint32_t linkNumber, std::uint32_t session,
                   std::uint64_t requestId, const wire::Message& m) {
  KorritHeader h = given;
  h.version = 1;
  const std::uint64_t total = sizeof(KorritHeader) + 2 * (m.name.size() + m.sender.size() + m.payload.size() + 3);
  h.totalSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  h.flags = (given.flags & ~(kFlagWantsReply | kFlagDelivered)) | kFlagDelivered | (requestId != 0 ? kFlagWantsReply : 0u);
  h.format = 2;
  std::uint64_t connection = 0;  // the sending process's own connection, which it alone can tell
  std::memcpy(&connection, given.originAddress + 8, 8);
  std::memset(h.originAddress, 0, sizeof h.originAddress);
  std::memcpy(h.originAddress, &pid, 4);
  std::memcpy(h.originAddress + 4, &linkNumber, 4);
  std::memcpy(h.originAddress + 8, &connection, 8);
  h.requestId = requestId;
  h.attributeKind = 11;
  h.attributeSize = 8;
  h.sessionId = session;
  return h;
}

}  // namespace

void Broker::route(Link& from, wire::Message& m, std::uint64_t timeoutMs) {
  if ((m.header.flags & kFlagReply) != 0) return;  // replies travel as replies only
  std::vector<Link*> targets;
  auto add = [&](std::uint64_t number) {
    if (number == from.number) return;
    auto it = links_.find(number);
    if (it == links_.end() || it->second->dropped) return;
    if (std::find(targets.begin(), targets.end(), it->second.get()) == targets.end()) targets.push_back(it->second.get());
  };
  if (auto e = exact_.find(m.name); e != exact_.end()) {
    for (const auto& [number, count] : e->second) add(number);
  }
  if (!patternLinks_.empty()) {
    const std::string matchName = MatchText(m.name);
    for (std::uint64_t number : patternLinks_) {
      if (number == from.number) continue;
      auto it = links_.find(number);
      if (it == links_.end() || std::find(targets.begin(), targets.end(), it->second.get()) != targets.end()) continue;
      if (it->second->patterns.matchesAny(matchName)) add(number);
    }
  }
  if (targets.empty()) return;
  std::uint64_t global = 0;
  const std::uint64_t own = m.header.requestId;
  if (own != 0) {
    if (auto old = from.requests.find(own); old != from.requests.end()) {
      // The same id again: the earlier one can no longer be told apart.
      if (auto p = pending_.find(old->second); p != pending_.end()) erasePending(p);
      from.requests.erase(old);
    }
    if (from.requests.size() >= wire::kMaxOpenRequests) {
      char line[160];
      std::snprintf(line, sizeof line, "refused a request of connection %llu (process %d): it has the most open requests allowed",
                    static_cast<unsigned long long>(from.number), static_cast<int>(from.pid));
      logRepeated("refused request", from.pid, line);
      send(from, wire::Writer(wire::Type::kRefused).u64(own).u32(wire::kNoMemory).take());
      return;
    }
    global = newRequestId();
    Pending p{from.number, own, {}, false, {}};
    p.deliveredTo.reserve(targets.size());
    for (Link* t : targets) p.deliveredTo.push_back(t->pid);
    if (timeoutMs <= kLongestTimeoutMs) {
      // A little longer than the requester waits: its own timer answers it, this only frees the entry.
      p.hasDeadline = true;
      p.deadline = deadlines_.emplace(Clock::now() + std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(1),
                                      global);
    }
    pending_.emplace(global, std::move(p));
    from.requests[own] = global;
  }
  const KorritHeader h = Stamp(m.header, static_cast<std::uint32_t>(from.pid), static_cast<std::uint32_t>(from.number), from.session, global, m);
  wire::Writer w(wire::Type::kDeliver);
  const std::string frame = wire::PutMessage(w, h, m.name, m.sender, m.payload).take();
  for (Link* t : targets) {
    send(*t, frame);
    // A reader that falls behind holds up the publisher that feeds it, not the others; one that has stopped
    // reading holds up nobody.
    if (from.pausedOn == 0 && !t->dropped && !t->stalled && t->queued() >= kHighWater) {
      from.pausedOn = t->number;
      t->waiting.push_back(from.number);
    }
  }
}

void Broker::answer(Link& from, wire::Message& m) {
  const std::uint64_t global = m.header.replyToId;
  auto it = pending_.find(global);
  if (it == pending_.end() ||
      std::find(it->second.deliveredTo.begin(), it->second.deliveredTo.end(), from.pid) ==
          it->second.deliveredTo.end()) {
    // Answered, forgotten, expired, never asked, or asked of another process: dropped.
    char line[160];
    std::snprintf(line, sizeof line, "dropped an answer from connection %llu (process %d): no open request of that id was delivered to it",
                  static_cast<unsigned long long>(from.number), static_cast<int>(from.pid));
    logRepeated("forged answer", from.pid, line);
    return;
  }
  const std::uint64_t requesterLink = it->second.requesterLink, requesterId = it->second.requesterId;
  erasePending(it);
  auto r = links_.find(requesterLink);
  if (r == links_.end() || r->second->dropped) return;
  Link& requester = *r->second;
  requester.requests.erase(requesterId);
  KorritHeader h = Stamp(m.header, static_cast<std::uint32_t>(from.pid), static_cast<std::uint32_t>(from.number), from.session, 0, m);
  h.flags |= kFlagReply;
  h.replyToId = requesterId;
  wire::Writer w(wire::Type::kAnswer);
  w.u64(requesterId);
  send(requester, wire::PutMessage(w, h, m.name, m.sender, m.payload).take());
}

}  // namespace korrit
