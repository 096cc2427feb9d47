// What the cross-process tests share: a private bus folder with its own broker, and child processes whose
// output lines are read with a time limit. Paths of the programs come from the build.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/Wire.h"
#include "platform/Files.h"

extern char** environ;

namespace korrit::testing {

using namespace std::chrono_literals;

// A child process with its standard output and error on pipes.
class Child {
 public:
  // With `errFile`, standard error is appended to that file instead of a pipe.
  explicit Child(std::vector<std::string> argv, const std::string& errFile = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (errFile.empty()) {
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    kill(SIGKILL);
    wait();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  pid_t pid() const { return pid_; }
  void kill(int signal) {
    if (pid_ > 0 && !exited_) ::kill(pid_, signal);
  }
  // The exit code, or 128 + the signal; -1 while it still runs after `limit`.
  int wait(std::chrono::milliseconds limit = 20s) {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(2ms);
    }
    return code_;
  }
  // The next whole line of standard output (or error), without its newline; false at the end or time-out.
  bool line(std::string& text, std::chrono::milliseconds limit = 10s) { return next(out_, outBuf_, text, limit); }
  bool errLine(std::string& text, std::chrono::milliseconds limit = 10s) { return next(err_, errBuf_, text, limit); }
  // Reads standard error until a line holds `what`.
  bool waitErr(const std::string& what, std::chrono::milliseconds limit = 10s) {
    std::string l;
    while (errLine(l, limit)) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  }
  // All of standard output until the child closes it.
  std::string rest(std::chrono::milliseconds limit = 20s) {
    std::string all, l;
    while (line(l, limit)) all += l + "\n";
    return all;
  }

 private:
  static bool next(int fd, std::string& buf, std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        text = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd < 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  bool exited_ = false;
  int code_ = -1;
};

// A temporary run-time folder named by KORRIT_RUNTIME_DIR for this process and its children, and a broker
// of its own there (unless asked not to start one). Stops every broker of the folder at the end.
class PrivateBus {
 public:
  explicit PrivateBus(bool startBroker = true) {
    char tmpl[] = "/tmp/korrit-test-XXXXXX";
    runtime_ = ::mkdtemp(tmpl) ? tmpl : "";
    folder_ = runtime_ + "/korrit";
    ::setenv("KORRIT_RUNTIME_DIR", runtime_.c_str(), 1);
    ::unsetenv("KORRIT_NO_BROKER");
    if (startBroker) start();
  }
  ~PrivateBus() {
    stopAll();
    std::error_code ec;
    std::filesystem::remove_all(runtime_, ec);
  }
  const std::string& folder() const { return folder_; }
  std::string socketPath() const { return folder_ + "/bus.sock"; }

  // Starts a broker in the foreground of a child process, its log where a started one keeps it, and waits
  // until it listens. A reader that stalls is dropped after `stallLimit` seconds (by default 2 s, well before a
  // held-up publish gives up).
  void start(int stallLimit = 2) {
    ::mkdir(folder_.c_str(), 0700);
    const std::size_t before = log().size();
    broker_ = std::make_unique<Child>(std::vector<std::string>{KORRIT_BROKER_PATH, "--folder", folder_, "--idle-exit",
                                                               "0", "--stall-limit", std::to_string(stallLimit)},
                                      folder_ + "/broker.log");
    for (int i = 0; i < 2500; ++i) {
      const std::string now = log();  // begun anew when the old one was too large
      if (now.find("listening on", now.size() < before ? 0 : before) != std::string::npos) break;
      std::this_thread::sleep_for(2ms);
    }
  }
  Child* broker() { return broker_.get(); }

  // Brokers this folder has (the pid each wrote into its lock file), as the library may have started some.
  std::vector<pid_t> brokerPids() const {
    std::vector<pid_t> pids;
    std::ifstream f(folder_ + "/broker.lock");
    pid_t pid = 0;  // a broker writes its id there once it listens
    if (f >> pid && pid > 0 && ::kill(pid, 0) == 0) pids.push_back(pid);
    return pids;
  }
  void stopAll() {
    if (broker_) broker_->kill(SIGTERM), broker_->wait(), broker_.reset();
    for (pid_t pid : brokerPids()) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(2ms);
    }
  }
  std::string log() const { return plat::ReadWholeFile(folder_ + "/broker.log").value_or(""); }

 private:
  std::string runtime_, folder_;
  std::unique_ptr<Child> broker_;
};

// A raw connection to the broker that speaks frames by hand.
inline int RawConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the next frame off a raw connection: false at its end or after `limit`.
inline bool ReadFrame(int fd, std::uint8_t& type, std::string& body, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto readExactly = [&](char* out, std::size_t n) {
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  std::uint32_t length = 0;
  if (!readExactly(reinterpret_cast<char*>(&length), 4) || length == 0) return false;
  std::string frame(length, '\0');
  if (!readExactly(frame.data(), length)) return false;
  type = static_cast<std::uint8_t>(frame[0]);
  body = frame.substr(1);
  return true;
}

// Reads until the peer closes; the bytes read, or -1 when it still has not closed after `limit`.
inline long ReadUntilClosed(int fd, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  long total = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return total;
    if (n < 0) return -1;
    total += n;
  }
}

// Reads the broker's greeting off a raw connection.
inline bool Welcomed(int fd) {
  char buf[13];
  std::size_t got = 0;
  while (got < sizeof buf) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<wire::Type>(buf[4]) == wire::Type::kWelcome;
}

}  // namespace korrit::testing
