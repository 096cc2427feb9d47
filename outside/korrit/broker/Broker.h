// The user's broker: carries messages between the processes of one user over a Unix-domain socket.
// One thread and one event loop; no peer ever makes it wait. Each peer is checked by its socket credentials
// (same user, or root) and every message it sends is stamped with its process id, its connection number and
// the process's session, whatever its header said.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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
  };
  explicit Broker(Options options);
  ~Broker();

  // Binds the socket; false (with a line on stderr) when the folder is not private, another broker holds it
  // (`alreadyRunning`) or the socket cannot be made.
  bool listen(bool& alreadyRunning);
  // Writes this process's id into the lock file, for those who stop brokers.
  void recordPid();
  // Runs until `stop` is set by a signal, or the broker has been idle for its idle time.
  void run(volatile const int& stop);

 private:
  struct Link;
  struct Pending {
    std::uint64_t requesterLink;
    std::uint64_t requesterId;
    std::chrono::steady_clock::time_point deadline;
    bool hasDeadline;
  };

  void accept();
  void onReadable(Link& link);
  void onWritable(Link& link);
  bool handleFrame(Link& link, wire::Type type, std::string_view body);
  void route(Link& from, wire::Message& message, std::uint64_t timeoutMs);
  void answer(Link& from, wire::Message& message);
  void send(Link& link, const std::string& frame);
  void drop(Link& link, const char* why);
  void closeDropped();
  void expireRequests();
  int nextTimeoutMs() const;

  Options options_;
  int lockFd_ = -1, listenFd_ = -1, epollFd_ = -1;
  std::string socketPath_;
  std::uint32_t nextLinkNumber_ = 1;
  std::uint64_t nextRequest_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Link>> links_;  // by link number
  std::vector<std::uint64_t> dropped_;
  // Exact subscriptions: name -> link number -> count; patterns in subscription order.
  std::unordered_map<std::u16string, std::map<std::uint64_t, int>> exact_;
  struct PatternEntry {
    std::uint64_t link;
    std::uint32_t id;
    std::shared_ptr<const NamePattern> pattern;
  };
  std::vector<PatternEntry> patterns_;
  std::unordered_map<std::uint64_t, Pending> pending_;                  // by broker request id
  std::multimap<std::chrono::steady_clock::time_point, std::uint64_t> deadlines_;
  std::chrono::steady_clock::time_point idleSince_;
};

}  // namespace korrit
