// Machine root from the environment.
#include "platform/MachineRoot.h"

#include <cstdlib>

namespace plat {
std::string MachineRoot() {
  const char* v = std::getenv(kMachineRootVariable);
  std::string root = (v != nullptr && v[0] == '/') ? std::string(v) : std::string("/var/lib/lumeris");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}
}  // namespace plat
