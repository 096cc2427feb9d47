// xdg-open started twice removed (fork, fork, exec), so that it is never left as a zombie of this process.
#include "platform/Shell.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/FileApi.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/Win32Error.h"

namespace plat {
namespace {

// The lock guards only the replaceable opener below; both are function statics, so they exist
// before first use from any thread.
std::mutex& OpenerMutex() {
  static std::mutex m;
  return m;
}
BrowserOpener& Opener() {
  static BrowserOpener opener;
  return opener;
}

bool StartOpener(const std::wstring& address) {
  // Text that does not convert, is empty, or holds an embedded NUL is refused before anything is
  // searched or started.
  std::optional<std::string> utf8 = WideToUtf8(address);
  // A leading "-" would be read as an option of the opener.
  if (!utf8 || utf8->empty() || (*utf8)[0] == '-' || utf8->find('\0') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string program = FindProgramOnPath("xdg-open");
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Built before forking, because the child may make only async-signal-safe calls and so cannot
  // allocate.
  std::vector<char*> argv = {program.data(), utf8->data(), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return false;
  }
  // The intermediate child forks the opener and exits at once, so the opener is reparented and
  // never becomes a zombie here. Its exit code is 0 only when that second fork succeeded; a failed
  // exec is not observed.
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    const pid_t opener = ::fork();
    if (opener == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(opener < 0 ? 1 : 0);
  }
  int status = 0;
  // Waiting is retried on EINTR; any other error leaves the zero status, which counts as success.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

std::string FindProgramOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // A name containing '/' is a path, not a program name, so no search is made.
  if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return {};
  std::string folders = path;
  std::size_t start = 0;
  // Using <= visits the last field even when PATH ends in ':'. For "relative:/tmp/x", "relative"
  // is skipped and only "/tmp/x/xdg-open" is checked.
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && folder[0] == '/') {
      const std::string candidate = folder + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

bool OpenInDefaultBrowser(const std::wstring& address) {
  BrowserOpener opener;
  {
    std::lock_guard<std::mutex> lock(OpenerMutex());
    // The opener is copied under the lock and called after it is released, so the replacement may
    // itself call SetBrowserOpenerForTesting.
    opener = Opener();
  }
  if (opener) return opener(address);
  return StartOpener(address);
}

BrowserOpener SetBrowserOpenerForTesting(BrowserOpener opener) {
  std::lock_guard<std::mutex> lock(OpenerMutex());
  BrowserOpener previous = std::move(Opener());
  Opener() = std::move(opener);
  return previous;
}

}  // namespace plat
