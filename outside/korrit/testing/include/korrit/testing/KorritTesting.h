// What the bus's tests and benchmark both start from: the function table and the client's header template.
#pragma once
#include <unistd.h>

#include <fstream>
#include <string>

#include "korrit/HeaderTemplate.h"
#include "korrit/Korrit.h"

namespace korrit::testing {

inline const KorritFunctions& Table() {
  static const KorritFunctions* table = CreateObject(KORRIT_INTERFACE_VERSION);
  return *table;
}

// True while thread `tid` of this process is blocked in the kernel (waiting, not running or ready to run):
// the sign that a call on it waits rather than returns.
inline bool ThreadBlocks(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'S' || line[close + 2] == 'D');
}

}  // namespace korrit::testing
