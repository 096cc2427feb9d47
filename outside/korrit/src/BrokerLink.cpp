#include "BrokerLink.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "Folder.h"
#include "Router.h"
#include "platform/Registry.h"
#include "platform/Text.h"

extern char** environ;

namespace korrit {
namespace {

using namespace std::chrono_literals;

// What the process may hold of deliveries from other processes before it stops reading from the broker.
constexpr std::size_t kMaxLocalBacklog = 8u << 20;
constexpr auto kFirstAttemptWait = 10s;
constexpr auto kSubscribeWait = 2s;
constexpr auto kStartWait = 5s;
// How long a publish waits for the broker to take it before it reports a time-out.
constexpr auto kPublishWait = 5s;
// The standby thread's tick: a callback on the I/O thread that runs through two of them is taken as blocked.
constexpr auto kStandbyTick = 20ms;

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder the bus is installed in, as registered for the programs that load it; empty when not registered.
std::string RegisteredBusFolder() {
  HKEY key = nullptr;
  if (plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVRIX\\ZORBEL", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return {};
  std::wstring folder(PATH_MAX, L'\0');
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(folder.size() * sizeof(wchar_t));
  const LSTATUS status =
      plat::RegQueryValueExW(key, L"Install Dir", nullptr, &type, reinterpret_cast<BYTE*>(folder.data()), &size);
  plat::RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return {};
  folder.resize(size / sizeof(wchar_t));
  while (!folder.empty() && folder.back() == L'\0') folder.pop_back();
  auto path = plat::WideToUtf8(folder);
  return path && !path->empty() && (*path)[0] == '/' ? *path : std::string();
}

bool HoldsBroker(const std::string& folder) {
  return !folder.empty() && ::access((folder + "/korrit-broker").c_str(), X_OK) == 0;
}

// The broker program lies beside this library. A library mapped from an anonymous image (the trusted loader's
// way) has no path of its own: then the folder the bus is registered in, else the program's folder.
std::string BrokerProgram() {
  Dl_info info{};
  std::string folder;
  if (::dladdr(reinterpret_cast<void*>(&BrokerProgram), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/' && std::string_view(info.dli_fname).rfind("/proc/", 0) != 0) {
    char real[PATH_MAX];
    if (::realpath(info.dli_fname, real) != nullptr) folder = FolderOf(real);
  }
  if (folder.empty()) {
    const std::string registered = RegisteredBusFolder();
    if (HoldsBroker(registered)) folder = registered;
  }
  if (folder.empty()) {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    folder = FolderOf(std::string(exe, static_cast<std::size_t>(n)));
  }
  return folder + "/korrit-broker";
}

bool ReadExactly(int fd, std::string& buffer, std::size_t want, std::chrono::steady_clock::time_point until) {
  while (buffer.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, want - buffer.size()));
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

BrokerLink::BrokerLink(Router& router) : router_(router) {}

void BrokerLink::connectionOpened() {
  Lock lock(mutex_);
  if (users_++ > 0) return;
  const std::uint64_t activation = ++activation_;
  if (connected_) {  // still up from the last user: go on with it
    attempted_ = activation;
    return;
  }
  if (!threadStarted_) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    standbyTimer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    try {
      std::thread io(&BrokerLink::threadMain, this, false);
      ioThread_ = io.get_id();
      io.detach();
      threadStarted_ = true;
    } catch (const std::system_error&) {
      return;  // no link: the bus stays inside the process
    }
    try {
      // Without it, callbacks run on their connections' threads only.
      if (standbyTimer_ >= 0) std::thread(&BrokerLink::threadMain, this, true).detach();
    } catch (const std::system_error&) {
    }
  }
  changed_.notify_all();
  if (std::this_thread::get_id() == ioThread_) return;  // from a reply callback: the attempt is this thread's
  const auto until = std::chrono::steady_clock::now() + kFirstAttemptWait;
  while (attempted_ < activation && users_ != 0 && lock.waitUntil(changed_, until)) {
  }
}

void BrokerLink::connectionReleased() {
  Lock lock(mutex_);
  if (users_ == 0 || --users_ > 0) return;
  // What the last connection published is handed to the socket before the link closes: the I/O thread writes
  // it while the broker takes some at least every kPublishWait (see run), and release waits for that.
  drainUntil_ = std::chrono::steady_clock::now() + kPublishWait;
  changed_.notify_all();
  wake();
  if (std::this_thread::get_id() == ioThread_) return;  // from a callback: the thread drains once it returns
  while (connected_ && outSent_ != out_.size() && users_ == 0 && lock.waitUntil(changed_, drainUntil_ + 1s)) {
  }
}

bool BrokerLink::connected() {
  Lock lock(mutex_);
  return connected_;
}

std::string BrokerLink::lastError() {
  Lock lock(mutex_);
  return lastError_;
}

void BrokerLink::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

BrokerLink::Queued BrokerLink::queueLocked(Lock& lock, std::string frame, bool control) {
  if (!connected_ || broken_) return Queued::kLinkDown;
  if (!control && out_.size() - outSent_ + frame.size() > wire::kMaxQueuedBytes) {
    // A publisher that outruns the broker, or a reader of its messages, waits for it.
    const std::uint64_t generation = generation_;
    const auto roomFor = [&]() REQUIRES(mutex_) { return out_.size() - outSent_ + frame.size() <= wire::kMaxQueuedBytes; };
    bool room = false;
    if (std::this_thread::get_id() == ioThread_) {
      // From a reply callback on the link's own thread: it writes for itself.
      const auto until = std::chrono::steady_clock::now() + kPublishWait;
      while (!(room = roomFor()) && !broken_ && std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLOUT, 0};
        mutex_.unlock();
        ::poll(&p, 1, 100);
        mutex_.lock();
        flushLocked();
      }
    } else {
      wake();
      const auto until = std::chrono::steady_clock::now() + kPublishWait;
      while (generation_ == generation && !(room = roomFor()) && lock.waitUntil(changed_, until)) {
      }
    }
    if (generation_ != generation || !connected_ || broken_) return Queued::kLinkDown;
    if (!room) return Queued::kNoRoom;
  }
  out_ += frame;
  flushLocked();
  return Queued::kYes;
}

void BrokerLink::flushLocked() {
  while (outSent_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      if (out_.size() - outSent_ > wire::kMaxQueuedBytes / 2) changed_.notify_all();  // publishers may wait
      outSent_ += static_cast<std::size_t>(n);
      if (users_ == 0) drainUntil_ = std::chrono::steady_clock::now() + kPublishWait;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wake();  // the I/O thread writes the rest when the socket takes it
      break;
    }
    broken_ = true;
    wake();
    break;
  }
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
    changed_.notify_all();
  } else if (outSent_ > (1u << 20)) {
    out_.erase(0, outSent_);
    outSent_ = 0;
  }
}

bool BrokerLink::sendMessage(const KorritHeader& header, std::u16string_view name, std::u16string_view sender,
                             std::u16string_view payload, std::uint64_t timeoutMs) {
  wire::Writer w(wire::Type::kMessage);
  w.u64(timeoutMs);
  wire::PutMessage(w, header, name, sender, payload);
  Lock lock(mutex_);
  return queueLocked(lock, w.take(), false) != Queued::kNoRoom;
}

void BrokerLink::sendReply(const KorritHeader& header, std::u16string_view name, std::u16string_view sender,
                           std::u16string_view payload) {
  wire::Writer w(wire::Type::kReply);
  wire::PutMessage(w, header, name, sender, payload);
  Lock lock(mutex_);
  queueLocked(lock, w.take(), true);
}

void BrokerLink::subscribed(std::uint32_t id, bool pattern, std::u16string_view text) {
  Lock lock(mutex_);
  if (!connected_) return;  // sent with all others when the link comes up
  const std::uint64_t generation = generation_;
  const std::uint64_t token = ++nextToken_;
  if (queueLocked(lock, wire::Writer(wire::Type::kSubscribe).u32(id).u8(pattern ? 1 : 0).text(text).take(), true) !=
          Queued::kYes ||
      queueLocked(lock, wire::Writer(wire::Type::kSync).u64(token).take(), true) != Queued::kYes) {
    return;
  }
  if (std::this_thread::get_id() == ioThread_) return;  // it reads the broker's confirmation itself
  const auto until = std::chrono::steady_clock::now() + kSubscribeWait;
  while (generation_ == generation && syncedToken_ < token && lock.waitUntil(changed_, until)) {
  }
}

void BrokerLink::unsubscribed(std::uint32_t id) {
  Lock lock(mutex_);
  queueLocked(lock, wire::Writer(wire::Type::kUnsubscribe).u32(id).take(), true);
}

void BrokerLink::forget(const std::vector<std::uint64_t>& requestIds) {
  if (requestIds.empty()) return;
  Lock lock(mutex_);
  for (std::uint64_t id : requestIds) queueLocked(lock, wire::Writer(wire::Type::kForget).u64(id).take(), true);
}

int BrokerLink::connectSocket(const std::string& folder) {
  const std::string path = SocketPath(folder);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Only a broker of this user (or root) may carry this user's messages.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ::geteuid() && cred.uid != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool BrokerLink::startBroker(const std::string& folder, std::string& error) {
  const std::string program = BrokerProgram();
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
    error = "no broker program at " + program;
    return false;
  }
  if (!MayStartProgram(program, error)) return false;
  // One starter at a time; who waited finds the broker the winner started.
  const std::string lockPath = folder + "/start.lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    error = "cannot open " + lockPath;
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + kStartWait;
  while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::close(lockFd);
      error = "the start lock stays taken";
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  bool running = false;
  if (const int probe = connectSocket(folder); probe >= 0) {
    ::close(probe);
    running = true;
  }
  if (!running) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    const std::string logPath = folder + "/broker.log";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string folderArg = folder;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--folder"), folderArg.data(),
                    const_cast<char*>("--detach"), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      ::close(lockFd);
      error = "cannot start " + program;
      return false;
    }
    // The program returns once its socket listens, leaving the broker running on its own.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (std::chrono::steady_clock::now() < until) {
      if (const int probe = connectSocket(folder); probe >= 0) {
        ::close(probe);
        running = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ::close(lockFd);
  if (!running) error = "the broker did not start";
  return running;
}

bool BrokerLink::connectOnce(std::string& error) {
  const std::string folder = BusFolder();
  if (!PrepareBusFolder(folder, error)) return false;
  int fd = connectSocket(folder);
  if (fd < 0) {
    if (!startBroker(folder, error)) return false;
    fd = connectSocket(folder);
    if (fd < 0) {
      error = "cannot connect to the broker";
      return false;
    }
  }
  // The broker greets an accepted peer; a refused one is closed without a word.
  std::string greeting;
  const auto until = std::chrono::steady_clock::now() + 2s;
  if (!ReadExactly(fd, greeting, 4, until)) {
    ::close(fd);
    error = "the broker refused this process";
    return false;
  }
  std::uint32_t length = 0;
  std::memcpy(&length, greeting.data(), 4);
  if (length != 9 || !ReadExactly(fd, greeting, 4 + length, until) ||
      static_cast<wire::Type>(greeting[4]) != wire::Type::kWelcome) {
    ::close(fd);
    error = "the broker's greeting is not understood";
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Lock lock(mutex_);
  fd_ = fd;
  in_.clear();
  inOffset_ = 0;
  out_.clear();
  outSent_ = 0;
  broken_ = false;
  connected_ = true;
  ++generation_;
  for (const auto& s : router_.subscriptionList()) {
    queueLocked(lock, wire::Writer(wire::Type::kSubscribe).u32(s.id).u8(s.pattern ? 1 : 0).text(s.text).take(), true);
  }
  changed_.notify_all();
  return true;
}

void BrokerLink::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connected_ = false;
  broken_ = false;
  out_.clear();
  outSent_ = 0;
  in_.clear();
  inOffset_ = 0;
  ++generation_;
  changed_.notify_all();
}

namespace {
thread_local bool t_inInline = false;  // this thread runs a callback as the I/O thread
thread_local bool t_handedOver = false;  // and the standby took over meanwhile
}  // namespace

void BrokerLink::armStandby(std::chrono::nanoseconds after) {
  itimerspec tick{};
  tick.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000000);
  tick.it_value.tv_nsec = static_cast<long>(after.count() % 1000000000);
  ::timerfd_settime(standbyTimer_, 0, &tick, nullptr);
}

void BrokerLink::inlineBegin() {
  inlineCount_.fetch_add(1);
  inlineState_.store(kRunning);
  t_inInline = true;
  if (!standbyArmed_.exchange(true)) armStandby(kStandbyTick);
}

void BrokerLink::inlineEnd() {
  t_inInline = false;
  // The standby takes over only while the callback runs, and then this thread learns it here.
  if (inlineState_.exchange(kNone) == kTakenOver) t_handedOver = true;
}

void BrokerLink::mayWait() {
  if (!t_inInline) return;
  const std::uint64_t current = inlineCount_.load();
  if (handOverAt_.exchange(current) == current) return;  // asked already
  standbyArmed_.store(true);
  armStandby(std::chrono::nanoseconds(1));
}

BrokerLink::Read BrokerLink::dispatchBuffered() {
  std::size_t offset = inOffset_;
  bool bad = false;
  while (auto frame = wire::NextFrame(in_, offset, bad)) {
    wire::Reader r(frame->body);
    wire::Message m;
    // Past this frame before it is handled: a thread that takes over from a blocked callback goes on from there.
    const std::size_t next = offset;
    const std::uint64_t callbacks = inlineCount_.load();
    switch (frame->type) {
      case wire::Type::kDeliver:
        if (!wire::GetMessage(r, m, kMaxNameLength) || !r.done()) return Read::kBroken;
        inOffset_ = next;
        router_.deliverRemote(std::move(m));
        break;
      case wire::Type::kAnswer: {
        const std::uint64_t id = r.u64();
        if (!wire::GetMessage(r, m, kMaxNameLength) || !r.done()) return Read::kBroken;
        inOffset_ = next;
        router_.answerRemote(id, std::move(m));
        break;
      }
      case wire::Type::kRefused: {
        const std::uint64_t id = r.u64();
        const std::uint32_t status = r.u32();
        if (!r.done()) return Read::kBroken;
        inOffset_ = next;
        router_.refuseRemote(id, status);
        break;
      }
      case wire::Type::kSynced: {
        const std::uint64_t token = r.u64();
        if (!r.done()) return Read::kBroken;
        Lock lock(mutex_);
        syncedToken_ = std::max(syncedToken_, token);
        changed_.notify_all();
        break;
      }
      default:
        return Read::kBroken;
    }
    if (inlineCount_.load() != callbacks && t_handedOver) {
      t_handedOver = false;
      return Read::kHandedOver;  // in_ is another thread's now
    }
  }
  if (bad) return Read::kBroken;
  in_.erase(0, offset);
  inOffset_ = 0;
  return Read::kOn;
}

BrokerLink::Read BrokerLink::readFrames(int fd) {
  bool emptied = false;
  for (;;) {
    // What was read before goes first (left by a thread this one took over from).
    if (const Read r = dispatchBuffered(); r != Read::kOn) return r;
    // A short read emptied the socket: poll says when more comes, without a read that finds nothing.
    if (emptied) return Read::kOn;
    if (router_.remoteBacklog() > kMaxLocalBacklog) return Read::kOn;  // read on once the process has caught up
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return Read::kBroken;
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Read::kOn : Read::kBroken;
    in_.append(chunk, static_cast<std::size_t>(n));
    emptied = static_cast<std::size_t>(n) < sizeof chunk;
  }
}

void BrokerLink::threadMain(bool standing) {
  if (standing) standBy();
  for (;;) {
    run();
    standBy();
  }
}

void BrokerLink::standBy() {
  standby_.store(true);
  std::uint64_t seen = 0;
  bool running = false;  // a callback was running at the last tick
  for (;;) {
    std::uint64_t ticks = 0;
    if (::read(standbyTimer_, &ticks, sizeof ticks) < 0) {
      if (errno == EINTR) continue;
      standby_.store(false);  // no timer: no callback may run on the I/O thread any more
      for (;;) ::pause();
    }
    standbyArmed_.store(false);
    if (inlineState_.load() != kRunning) {
      running = false;
      continue;  // the next callback arms the timer again
    }
    const std::uint64_t count = inlineCount_.load();
    if ((running && count == seen) || handOverAt_.load() == count) {
      // The callback asked for it, or ran through a whole tick: read on in its place, unless it has returned.
      int expected = kRunning;
      if (!inlineState_.compare_exchange_strong(expected, kTakenOver)) {
        running = false;
        continue;
      }
      standby_.store(false);
      Lock lock(mutex_);
      ioThread_ = std::this_thread::get_id();
      changed_.notify_all();
      return;
    }
    running = true;
    seen = count;
    if (!standbyArmed_.exchange(true)) armStandby(kStandbyTick);
  }
}

void BrokerLink::run() {
  auto delay = 20ms;
  const auto self = std::this_thread::get_id();
  Lock lock(mutex_);
  for (;;) {
    if (ioThread_ != self) return;
    while (users_ == 0 && fd_ < 0) lock.wait(changed_);
    // With no users left the link closes once what they published is written, or once the broker has taken
    // nothing of it for kPublishWait.
    const bool draining = users_ == 0 && !broken_ && fd_ >= 0 && outSent_ < out_.size() &&
                          std::chrono::steady_clock::now() < drainUntil_;
    if ((users_ == 0 && !draining) || broken_) {
      closeLocked();
      continue;
    }
    if (fd_ < 0) {
      const std::uint64_t activation = activation_;
      lock.unlock();
      std::string error;
      const bool ok = connectOnce(error);
      lock.lock();
      if (attempted_ < activation) {
        attempted_ = activation;
        changed_.notify_all();
      }
      lastError_ = ok ? std::string() : error;
      if (ok) {
        delay = 20ms;
      } else {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (users_ != 0 && lock.waitUntil(changed_, until)) {
        }
        delay = std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
      }
      continue;
    }
    const int fd = fd_;
    const bool wantOut = outSent_ < out_.size();
    lock.unlock();
    const bool wantIn = router_.remoteBacklog() <= kMaxLocalBacklog;
    pollfd fds[2] = {{fd, static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
    // Frames left by a thread this one took over from are handled at once.
    ::poll(fds, 2, inOffset_ != 0 ? 0 : draining ? 100 : wantIn ? -1 : 10);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
    }
    const Read read =
        (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 || inOffset_ != 0 ? readFrames(fd) : Read::kOn;
    if (read == Read::kHandedOver) return;
    lock.lock();
    if (read == Read::kBroken) broken_ = true;
    if (!broken_ && (fds[0].revents & POLLOUT)) flushLocked();
  }
}

}  // namespace korrit
