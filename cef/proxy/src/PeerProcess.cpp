// Finding the child process at the other end of a loopback connection through /proc: the kernel's socket
// table gives the peer socket's owner and inode, and the children's descriptor tables say who holds it.
#include "PeerProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumeris::proxy::internal {
namespace {

// An address as /proc/net/tcp writes it: the 32-bit address as stored, then the port, both in hex.
std::string TableAddress(const sockaddr_in& a) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  return text;
}

// The inode of the socket whose own end is `local` and whose other end is `remote`, when the current user
// owns it; 0 otherwise.
unsigned long OwnSocketInode(const std::string& local, const std::string& remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, from, to, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(in >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (from != local || to != remote) continue;
    return uid == static_cast<unsigned long>(::geteuid()) ? inode : 0;
  }
  return 0;
}

std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return out;
  while (dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    pid_t pid = 0;
    while (list >> pid) out.push_back(pid);
  }
  ::closedir(tasks);
  return out;
}

bool Holds(pid_t pid, const std::string& link) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (!fds) return false;
  bool found = false;
  char target[64];
  while (dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) == link.size() && std::memcmp(target, link.data(), link.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

pid_t ChildAtOtherEnd(int fd) {
  sockaddr_in ours{};
  sockaddr_in theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0 || ours.sin_family != AF_INET) return 0;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0 || theirs.sin_family != AF_INET) return 0;
  const unsigned long inode = OwnSocketInode(TableAddress(theirs), TableAddress(ours));
  if (inode == 0) return 0;
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  for (pid_t child : Children()) {
    if (Holds(child, link)) return child;
  }
  return 0;
}

}  // namespace lumeris::proxy::internal
