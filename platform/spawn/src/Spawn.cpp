// posix_spawn + waitpid.
#include "platform/Spawn.h"

#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/FileApi.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/Win32Error.h"

// The caller's environment, handed unchanged to the child as its envp.
extern char** environ;

namespace plat {

bool RunProcessAndWait(const std::vector<std::wstring>& argv, DWORD& exitCode, bool noConsole) {
  // argv[0] must name a program, so an empty vector or an empty path is refused before any
  // conversion is tried.
  if (argv.empty() || argv[0].empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<std::string> args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // The program path takes "\" as a separator; the other arguments pass as they are.
    auto text = i == 0 ? NativePath(argv[i]) : std::optional<std::string>(WideToUtf8Lossy(argv[i]));
    if (!text) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    args.push_back(*text);
  }
  // Only absolute paths are accepted because posix_spawn, unlike posix_spawnp, does no PATH
  // search; for example "bin/tool" stops here with ERROR_BAD_PATHNAME.
  if (args[0].empty() || args[0][0] != '/') {
    SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  // raw points into the buffers of args, so args must outlive the spawn; the trailing null ends
  // the argument list as exec requires.
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Each open in the child lands on the given descriptor, replacing the inherited stdin, stdout
  // and stderr.
  if (noConsole) {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  // posix_spawn returns its errno value instead of setting errno, so rc itself is mapped.
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, raw.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastError(Win32ErrorFromErrno(rc));
    return false;
  }
  int status = 0;
  // Retries only when a signal interrupts the wait; any other failure reports that errno with the
  // child still unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      SetLastError(Win32ErrorFromErrno(errno));
      return false;
    }
  }
  // For example exit(7) gives 7 and a child killed by signal 9 gives 137; a status that is neither
  // exited nor signalled gives 128.
  exitCode = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                               : static_cast<DWORD>(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  return true;
}

}  // namespace plat
