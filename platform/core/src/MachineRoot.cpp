// Machine root from the environment.
#include "platform/MachineRoot.h"

#include <unistd.h>

#include <cstdlib>

namespace plat {
std::string MachineRoot() {
  const char* v = std::getenv(kMachineRootVariable);
  if (v == nullptr) return kDefaultMachineRoot;
  if (v[0] != '/') {
    // Falling back to the machine's own root would let a run meant for a scratch folder change the machine.
    const std::string message = std::string(kMachineRootVariable) + " must be an absolute path, not \"" + v +
                                "\"; nothing was done\n";
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    std::_Exit(kBadMachineRootExitCode);
  }
  std::string root(v);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}
}  // namespace plat
