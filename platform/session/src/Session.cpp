// Sessions from /proc/<pid>/sessionid (the kernel's login session; 4294967295 when the process has none).
#include "platform/Session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace plat {

DWORD CurrentProcessId() { return static_cast<DWORD>(::getpid()); }

bool ProcessIdToSessionId(DWORD pid, DWORD& sessionId) {
  const std::string path = "/proc/" + std::to_string(pid) + "/sessionid";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char buf[32] = {};
  const std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  if (n == 0) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(buf, &end, 10);
  if (errno != 0 || end == buf || value > 0xFFFFFFFFull) return false;
  // The kernel's "unset" value: not in any login session.
  sessionId = value == 0xFFFFFFFFull ? 0 : static_cast<DWORD>(value);
  return true;
}

}  // namespace plat
