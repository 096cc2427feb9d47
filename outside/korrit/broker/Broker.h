// The user's broker: carries messages between the processes of one user over a Unix-domain socket.
// One thread and one event loop. Each peer is checked by its socket credentials (same user, or root) and
// every message it sends is stamped with its process id, its connection number and the process's session,
// whatever its header said.
// Flow control: when what is queued for a reader passes kHighWater, the broker stops reading from the peer
// whose message put it there until the reader has taken it down to kLowWater; nothing is dropped, and each
// publisher's messages keep their order. A reader that takes nothing for a second while its queue is full
// holds up nobody from then on until it has caught up: what comes for it is queued up to a hard limit, past
// which it is dropped; so is a reader that takes nothing for `stallLimit` while its queue is full. An answer
// is taken only from a process its request was delivered to, and only once.
// The log: a line of one kind about one process is written once an interval, with a count of the others.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "../src/NamePattern.h"
#include "../src/Wire.h"

namespace korrit {

class Broker {
 public:
  struct Options {
    std::string folder;
    // With no peer for this long the broker ends; zero keeps it running.
    std::chrono::milliseconds idleExit{0};
    // A reader whose queue stays full this long without taking anything is dropped.
    std::chrono::milliseconds stallLimit{30000};
  };
  // Bytes queued for one reader at which its publishers are paused, and below which they go on.
  static constexpr std::size_t kHighWater = 2u << 20;
  static constexpr std::size_t kLowWater = 1u << 20;
  explicit Broker(Options options);
  ~Broker();

  // Binds the socket; false (with a line on stderr) when the folder is not private, another broker holds it
  // (`alreadyRunning`) or the socket cannot be made.
  bool listen(bool& alreadyRunning);
  // Writes this process's id into the lock file, for those who stop brokers, and logs that it listens (after
  // detaching, so that the log shows the broker's own id).
  void announce();
  // Runs until `stop` is set by a signal, or the broker has been idle for its idle time.
  void run(volatile const int& stop);

 private:
  struct Link;
  using Deadlines = std::multimap<std::chrono::steady_clock::time_point, std::uint64_t>;
  struct Pending {
    std::uint64_t requesterLink;
    std::uint64_t requesterId;
    // The processes the request went to, by process id: a process may answer through any of its links (each
    // copy of the bus library in a process has its own), no other process can.
    std::vector<pid_t> deliveredTo;
    bool hasDeadline;
    Deadlines::iterator deadline;
  };

  void accept();
  void onReadable(Link& link);
  bool handleBuffered(Link& link);
  void onWritable(Link& link);
  void updateEvents(Link& link);
  bool handleFrame(Link& link, wire::Type type, std::string_view body);
  bool subscribe(Link& link, std::uint32_t id, bool pattern, std::u16string text);
  void unsubscribe(Link& link, std::uint32_t id);
  void route(Link& from, wire::Message& message, std::uint64_t timeoutMs);
  void answer(Link& from, wire::Message& message);
  void send(Link& link, const std::string& frame);
  void drop(Link& link, const char* why);
  void resume(Link& reader);
  void resumeWaiting();
  void checkStalled();
  void logRepeated(const char* kind, pid_t pid, const std::string& line);
  // Writes the counts of intervals that have ended (`all`: of every interval).
  void writeRepeated(bool all);
  void closeDropped();
  void erasePending(std::unordered_map<std::uint64_t, Pending>::iterator it);
  void expireRequests();
  std::uint64_t newRequestId();
  int nextTimeoutMs() const;

  Options options_;
  int lockFd_ = -1, listenFd_ = -1, epollFd_ = -1;
  std::string socketPath_;
  std::uint32_t nextLinkNumber_ = 1;
  std::vector<std::uint64_t> randomIds_;  // unused random request ids
  std::unordered_map<std::uint64_t, std::unique_ptr<Link>> links_;  // by link number
  std::vector<std::uint64_t> dropped_;
  std::vector<std::uint64_t> resumed_;  // paused links that may go on
  // Exact subscriptions: name -> link number -> count. Links with patterns (each link holds its own set).
  std::unordered_map<std::u16string, std::map<std::uint64_t, int>> exact_;
  std::set<std::uint64_t> patternLinks_;
  std::unordered_map<std::uint64_t, Pending> pending_;  // by broker request id
  Deadlines deadlines_;
  struct Repeated {
    std::chrono::steady_clock::time_point since;  // the interval's start
    std::uint64_t count = 0;                      // lines not written in it
    std::string last;
  };
  std::map<std::pair<std::string, pid_t>, Repeated> repeated_;
  std::chrono::steady_clock::time_point idleSince_;
};

}  // namespace korrit
