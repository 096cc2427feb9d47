// Finding the child process at the other end of a loopback connection: the kernel's socket diagnostics (or,
// without them, its socket table in /proc) give the peer socket's owner and inode, and the children's descriptor
// tables say who holds it.
#include "PeerProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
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

// The owner and inode of the TCP socket whose own end is local and whose other end is remote, asked of the
// kernel for that one socket (a table read would cost the proxy's front thread more with every connection a
// flood holds open). False when the kernel does not answer.
bool DiagnoseSocket(const sockaddr_in& local, const sockaddr_in& remote, unsigned long* uid, unsigned long* inode) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = local.sin_port;
  ask.request.id.idiag_dport = remote.sin_port;
  ask.request.id.idiag_src[0] = local.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool answered = false;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char reply[4096];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      *uid = message->idiag_uid;
      *inode = message->idiag_inode;
      answered = true;
    } else if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == NLMSG_ERROR) {
      // No such socket (the peer has gone): an answer all the same.
      *uid = 0;
      *inode = 0;
      answered = true;
    }
  }
  ::close(fd);
  return answered;
}

// The inode of the socket whose own end is `local` and whose other end is `remote`, when the current user
// owns it; 0 otherwise.
unsigned long OwnSocketInode(const sockaddr_in& localAddress, const sockaddr_in& remoteAddress) {
  unsigned long owner = 0;
  unsigned long found = 0;
  if (DiagnoseSocket(localAddress, remoteAddress, &owner, &found))
    return found != 0 && owner == static_cast<unsigned long>(::geteuid()) ? found : 0;
  const std::string local = TableAddress(localAddress);
  const std::string remote = TableAddress(remoteAddress);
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
  const unsigned long inode = OwnSocketInode(theirs, ours);
  if (inode == 0) return 0;
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  for (pid_t child : Children()) {
    if (Holds(child, link)) return child;
  }
  return 0;
}

unsigned long long ProcessStartTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name may hold spaces and parentheses: the fields after it follow the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start = 0;
  return fields >> start ? start : 0;
}

}  // namespace lumeris::proxy::internal
