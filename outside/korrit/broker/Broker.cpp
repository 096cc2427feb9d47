#include "Broker.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

using Clock = std::chrono::steady_clock;

__attribute__((format(printf, 1, 2))) void Log(const char* format, ...) {
  std::fprintf(stderr, "korrit-broker[%d]: ", static_cast<int>(::getpid()));
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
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
  bool writing = false;  // waiting for the socket to take more
  bool dropped = false;
  struct Sub {
    bool pattern;
    std::u16string text;
  };
  std::map<std::uint32_t, Sub> subs;
  std::unordered_map<std::uint64_t, std::uint64_t> requests;  // own request id -> broker request id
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
  Log("listening on %s", socketPath_.c_str());
  return true;
}

void Broker::recordPid() {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd_, 0) == 0) [[maybe_unused]] auto n = ::pwrite(lockFd_, pid.data(), pid.size(), 0);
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
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) onReadable(link);
      if (!link.dropped && (events[i].events & EPOLLOUT)) onWritable(link);
    }
    closeDropped();
    expireRequests();
    if (links_.empty() && options_.idleExit.count() > 0 && Clock::now() - idleSince_ >= options_.idleExit) {
      Log("no peers for %lld ms: ending", static_cast<long long>(options_.idleExit.count()));
      return;
    }
  }
}

int Broker::nextTimeoutMs() const {
  auto next = Clock::time_point::max();
  if (!deadlines_.empty()) next = deadlines_.begin()->first;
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
      Log("refused a peer of uid %u (process %d)", static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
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
  std::size_t taken = 0;
  while (taken < kReadPerTurn) {
    char chunk[65536];
    const ssize_t n = ::read(link.fd, chunk, sizeof chunk);
    if (n == 0) return drop(link, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return drop(link, nullptr);
    }
    taken += static_cast<std::size_t>(n);
    link.in.append(chunk, static_cast<std::size_t>(n));
    std::size_t offset = 0;
    bool bad = false;
    while (auto frame = wire::NextFrame(link.in, offset, bad)) {
      if (!handleFrame(link, frame->type, frame->body)) return drop(link, "sent a malformed frame");
      if (link.dropped) return;
    }
    if (bad) return drop(link, "sent a frame over the size limit");
    link.in.erase(0, offset);
  }
}

void Broker::onWritable(Link& link) {
  while (link.outSent < link.out.size()) {
    const ssize_t n = ::send(link.fd, link.out.data() + link.outSent, link.out.size() - link.outSent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      link.outSent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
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
  if (more != link.writing) {
    link.writing = more;
    epoll_event ev{};
    ev.events = EPOLLIN | (more ? EPOLLOUT : 0u);
    ev.data.u64 = link.number;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, link.fd, &ev);
  }
}

void Broker::send(Link& link, const std::string& frame) {
  if (link.dropped) return;
  if (link.out.size() - link.outSent + frame.size() > wire::kMaxQueuedBytes) {
    return drop(link, "does not read: its queue passed the limit");
  }
  link.out += frame;
  if (!link.writing) onWritable(link);
}

void Broker::drop(Link& link, const char* why) {
  if (link.dropped) return;
  if (why != nullptr) Log("dropped connection %llu (process %d): %s", static_cast<unsigned long long>(link.number), static_cast<int>(link.pid), why);
  link.dropped = true;
  dropped_.push_back(link.number);
}

void Broker::closeDropped() {
  if (dropped_.empty()) return;  // the idle time runs from the last peer's leaving, not from every wake-up
  for (std::uint64_t number : dropped_) {
    auto it = links_.find(number);
    if (it == links_.end()) continue;
    Link& link = *it->second;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, link.fd, nullptr);
    ::close(link.fd);
    for (const auto& [id, sub] : link.subs) {
      if (sub.pattern) continue;
      auto e = exact_.find(sub.text);
      if (e != exact_.end()) {
        e->second.erase(number);
        if (e->second.empty()) exact_.erase(e);
      }
    }
    std::erase_if(patterns_, [&](const PatternEntry& p) { return p.link == number; });
    for (const auto& [own, global] : link.requests) pending_.erase(global);
    links_.erase(it);
  }
  dropped_.clear();
  if (links_.empty()) idleSince_ = Clock::now();
}

void Broker::expireRequests() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const std::uint64_t global = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    auto it = pending_.find(global);
    if (it == pending_.end() || it->second.deadline > now) continue;
    if (auto r = links_.find(it->second.requesterLink); r != links_.end()) r->second->requests.erase(it->second.requesterId);
    pending_.erase(it);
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
      if (link.subs.count(id) != 0) return true;  // sent again after a reconnect race: already in force
      if (pattern) {
        auto compiled = NamePattern::Compile(text);
        if (!compiled) return false;
        patterns_.push_back({link.number, id, std::move(compiled)});
      } else {
        ++exact_[text][link.number];
      }
      link.subs.emplace(id, Link::Sub{pattern, std::move(text)});
      return true;
    }
    case wire::Type::kUnsubscribe: {
      const std::uint32_t id = r.u32();
      if (!r.done()) return false;
      auto it = link.subs.find(id);
      if (it == link.subs.end()) return true;
      if (it->second.pattern) {
        std::erase_if(patterns_, [&](const PatternEntry& p) { return p.link == link.number && p.id == id; });
      } else if (auto e = exact_.find(it->second.text); e != exact_.end()) {
        if (--e->second[link.number] <= 0) e->second.erase(link.number);
        if (e->second.empty()) exact_.erase(e);
      }
      link.subs.erase(it);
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
        pending_.erase(it->second);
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
  if (!patterns_.empty()) {
    const std::string matchName = MatchText(m.name);
    for (const auto& p : patterns_) {
      if (p.link == from.number) continue;
      if (std::any_of(targets.begin(), targets.end(), [&](Link* t) { return t->number == p.link; })) continue;
      if (p.pattern->matchesWhole(matchName)) add(p.link);
    }
  }
  if (targets.empty()) return;
  std::uint64_t global = 0;
  const std::uint64_t own = m.header.requestId;
  if (own != 0) {
    global = wire::kBrokerRequestBit | nextRequest_++;
    Pending p{from.number, own, Clock::time_point::max(), false};
    if (timeoutMs <= kLongestTimeoutMs) {
      // A little longer than the requester waits: its own timer answers it, this only frees the entry.
      p.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(1);
      p.hasDeadline = true;
      deadlines_.emplace(p.deadline, global);
    }
    pending_[global] = p;
    from.requests[own] = global;
  }
  const KorritHeader h = Stamp(m.header, static_cast<std::uint32_t>(from.pid), static_cast<std::uint32_t>(from.number), from.session, global, m);
  wire::Writer w(wire::Type::kDeliver);
  const std::string frame = wire::PutMessage(w, h, m.name, m.sender, m.payload).take();
  for (Link* t : targets) send(*t, frame);
}

void Broker::answer(Link& from, wire::Message& m) {
  const std::uint64_t global = m.header.replyToId;
  auto it = pending_.find(global);
  if (it == pending_.end()) return;  // answered, forgotten, expired or never asked: dropped
  const Pending p = it->second;
  pending_.erase(it);
  auto r = links_.find(p.requesterLink);
  if (r == links_.end() || r->second->dropped) return;
  Link& requester = *r->second;
  requester.requests.erase(p.requesterId);
  KorritHeader h = Stamp(m.header, static_cast<std::uint32_t>(from.pid), static_cast<std::uint32_t>(from.number), from.session, 0, m);
  h.flags |= kFlagReply;
  h.replyToId = p.requesterId;
  wire::Writer w(wire::Type::kAnswer);
  w.u64(p.requesterId);
  send(requester, wire::PutMessage(w, h, m.name, m.sender, m.payload).take());
}

}  // namespace korrit
