// Process handles over pidfds, process tokens, process creation and /proc snapshots.
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <algorithm>
#include <cwchar>
#include <variant>

#include "platform/HandleTable.h"
#include "platform/LastError.h"
#include "platform/Mutex.h"
#include "platform/Session.h"
#include "platform/Text.h"
#include "platform/Win32Error.h"

// Emulates Windows process, token and toolhelp-snapshot calls on Linux. Every handle given out is
// an entry in one process-wide table that holds a shared pointer to a ProcessState (a pidfd), a
// TokenObject or a SnapshotObject. Get looks an entry up by type and CloseHandle drops it, so an
// object lives until its last handle is closed and its last running call returns. Process states
// read their exit status through waitid on the pidfd without reaping, and waits poll the pidfd.
// Creation splits a Windows command line, converts it to UTF-8 and starts the program with
// posix_spawn. Failures set the thread's last error and return the call's failure value.
extern char** environ;

namespace plat {
namespace {

// pidfd_open returns a descriptor bound to this one process, so it stays correct even if the pid
// is later reused. It returns -1 with errno set on failure.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
// Sends SIGKILL through the pidfd, so the signal cannot reach another process that later takes the
// same pid.
int PidfdKill(int fd) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)); }

// GetProcessId, GetExitCodeProcess, TerminateProcess, OpenProcessToken and CloseHandle test for
// this pseudo-handle before looking in the table.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// State behind a process handle. OpenState sets pid and fd once, before the object is shared.
// exitCode caches the status once it is learned, and terminateCode holds the code given to
// TerminateProcess so that a SIGKILL death can report it.
struct ProcessState {
  pid_t pid = 0;
  int fd = -1;
  Mutex mu;
  std::optional<DWORD> exitCode GUARDED_BY(mu);
  std::optional<DWORD> terminateCode GUARDED_BY(mu);
  ~ProcessState() {
    // A child of ours that has ended is reaped with its last handle.
    siginfo_t si{};
    // With WNOHANG a process that is still running is left alone. A failure for a process that is
    // not our child is ignored.
    if (fd >= 0) waitid(P_PIDFD, static_cast<id_t>(fd), &si, WEXITED | WNOHANG);
    if (fd >= 0) close(fd);
  }
};

// State behind a token handle: the access mask asked for, the effective uid at opening, and a map
// from privilege LUID to its enabled flag. A LUID missing from the map is not held.
struct TokenObject {
  DWORD access = 0;
  uid_t uid = 0;
  Mutex mu;
  std::map<DWORD, bool> privileges GUARDED_BY(mu);  // held privilege -> enabled
};

// entries is filled once before the handle exists and is only read afterwards. next is the
// enumeration cursor shared by every user of the handle.
struct SnapshotObject {
  std::vector<PROCESSENTRY32W> entries;
  Mutex mu;
  std::size_t next GUARDED_BY(mu) = 0;
};

using Object = std::variant<std::shared_ptr<ProcessState>, std::shared_ptr<TokenObject>, std::shared_ptr<SnapshotObject>>;

// The table is never deleted, so it stays valid while other static objects are being destroyed.
plat::HandleTable<HANDLE, Object>& Table() {
  static auto* table = new plat::HandleTable<HANDLE, Object>(0x10000);  // lives until exit
  return *table;
}

HANDLE Add(Object object) { return Table().Add(std::move(object)); }

// Returns null both for an unknown handle and for a handle of another kind, e.g. a token handle
// given to GetProcessId. Callers report both as ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> Get(HANDLE h) {
  const std::optional<Object> object = Table().Find(h);
  if (!object) return nullptr;
  auto* p = std::get_if<std::shared_ptr<T>>(&*object);
  return p == nullptr ? nullptr : *p;
}

// Sets the thread's last error and returns result, so each failure path is a single return
// statement.
template <class R>
R Fail(DWORD error, R result) {
  SetLastError(error);
  return result;
}

// Windows privilege names and their fixed LUIDs.
const std::map<std::wstring, DWORD>& Privileges() {
  // Never freed, like the handle table. The map compares keys exactly, so LookupPrivilegeValueW
  // walks the entries to match names without regard to case.
  static const auto* names = new std::map<std::wstring, DWORD>{
      {L"SeCreateTokenPrivilege", 2},       {L"SeAssignPrimaryTokenPrivilege", 3},
      {L"SeLockMemoryPrivilege", 4},        {L"SeIncreaseQuotaPrivilege", 5},
      {L"SeMachineAccountPrivilege", 6},    {L"SeTcbPrivilege", 7},
      {L"SeSecurityPrivilege", 8},          {L"SeTakeOwnershipPrivilege", 9},
      {L"SeLoadDriverPrivilege", 10},       {L"SeSystemProfilePrivilege", 11},
      {L"SeSystemtimePrivilege", 12},       {L"SeProfileSingleProcessPrivilege", 13},
      {L"SeIncreaseBasePriorityPrivilege", 14}, {L"SeCreatePagefilePrivilege", 15},
      {L"SeCreatePermanentPrivilege", 16},  {L"SeBackupPrivilege", 17},
      {L"SeRestorePrivilege", 18},          {L"SeShutdownPrivilege", 19},
      {L"SeDebugPrivilege", 20},            {L"SeAuditPrivilege", 21},
      {L"SeSystemEnvironmentPrivilege", 22}, {L"SeChangeNotifyPrivilege", 23},
      {L"SeRemoteShutdownPrivilege", 24},   {L"SeUndockPrivilege", 25},
      {L"SeSyncAgentPrivilege", 26},        {L"SeEnableDelegationPrivilege", 27},
      {L"SeManageVolumePrivilege", 28},     {L"SeImpersonatePrivilege", 29},
      {L"SeCreateGlobalPrivilege", 30},     {L"SeTrustedCredManAccessPrivilege", 31},
      {L"SeRelabelPrivilege", 32},          {L"SeIncreaseWorkingSetPrivilege", 33},
      {L"SeTimeZonePrivilege", 34},         {L"SeCreateSymbolicLinkPrivilege", 35}};
  return *names;
}
// SeChangeNotifyPrivilege's LUID in the table above; OpenProcessToken gives it enabled to every
// token.
constexpr DWORD kChangeNotify = 23;

// Returns null, with errno left by pidfd_open, when the pid does not exist or cannot be opened.
std::shared_ptr<ProcessState> OpenState(pid_t pid) {
  const int fd = PidfdOpen(pid);
  if (fd < 0) return nullptr;
  auto state = std::make_shared<ProcessState>();
  state->pid = pid;
  state->fd = fd;
  return state;
}

// Learns the exit code when the process has ended. false: still running; nullopt: not known.
std::optional<bool> Ended(ProcessState& state) REQUIRES(state.mu) {
  // A learned code is final, so later calls skip the kernel.
  if (state.exitCode) return true;
  siginfo_t si{};
  // WNOWAIT reads the status without reaping, so the zombie keeps its pid until the last handle's
  // destructor reaps it. This call succeeds only for our own children.
  if (waitid(P_PIDFD, static_cast<id_t>(state.fd), &si, WEXITED | WNOHANG | WNOWAIT) == 0) {
    // With WNOHANG, a child that is still running leaves si_pid at zero.
    if (si.si_pid == 0) return false;
    // A normal exit reports its status, e.g. 7 for sh -c "exit 7". A death by signal reports the
    // code TerminateProcess stored, or else 128 plus the signal number, e.g. 137 for an outside
    // SIGKILL.
    if (si.si_code == CLD_EXITED)
      state.exitCode = static_cast<DWORD>(si.si_status);
    else
      state.exitCode = state.terminateCode.value_or(128u + static_cast<DWORD>(si.si_status));
    return true;
  }
  // waitid failed, so this is not our child. A readable pidfd still shows that it ended, but its
  // status cannot be read, hence nullopt.
  pollfd p{state.fd, POLLIN, 0};
  if (poll(&p, 1, 0) == 1) return std::nullopt;  // ended, but not our child
  return false;
}

std::string Utf8(std::wstring_view w) { return WideToUtf8Lossy(w); }

// Converts to UTF-8 and turns each backslash into a slash, e.g. C:\x becomes C:/x; drive letters
// are left unchanged.
std::string NativePathOf(std::wstring_view w) {
  std::string s = Utf8(w);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Walks NUL-terminated strings until an empty one, e.g. "A=1\0B=2\0" plus the final NUL gives
// {"A=1", "B=2"}. Wide strings are converted to UTF-8. The block must hold that final empty
// string.
std::vector<std::string> EnvironmentBlock(const void* block, bool wide) {
  std::vector<std::string> out;
  if (wide) {
    for (const wchar_t* p = static_cast<const wchar_t*>(block); *p != L'\0'; p += std::wcslen(p) + 1)
      out.push_back(Utf8(p));
  } else {
    for (const char* p = static_cast<const char*>(block); *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
  }
  return out;
}

// Uses the /proc exe link when it can be read, and otherwise the command name between the first
// '(' and the last ')' of the stat line.
std::wstring ExeNameOf(pid_t pid, const std::string& statLine) {
  char link[4096];
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  // readlink does not add a terminator, so n is the only length used.
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n > 0) {
    std::string target(link, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    // The kernel appends " (deleted)" to the link of a removed executable, so it is cut off to
    // leave the file name.
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
      target.resize(target.size() - deleted.size());
    // With no slash, rfind returns npos and npos + 1 wraps to 0, so the whole target is taken.
    return Utf8ToWideLossy(target.substr(target.rfind('/') + 1));
  }
  const std::size_t open = statLine.find('('), close = statLine.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return L"";
  return Utf8ToWideLossy(statLine.substr(open + 1, close - open - 1));
}

}  // namespace

HANDLE GetCurrentProcess() { return kCurrentProcess; }

// The pseudo-handle gives this process's id without a table entry. Other handles give the pid
// stored at opening.
DWORD GetProcessId(HANDLE process) {
  if (process == kCurrentProcess) return CurrentProcessId();
  auto state = Get<ProcessState>(process);
  if (!state) return Fail(ERROR_INVALID_HANDLE, DWORD{0});
  return static_cast<DWORD>(state->pid);
}

DWORD WTSGetActiveConsoleSessionId() { return 0xFFFFFFFFu; }

// The access and inheritance arguments are ignored; any pid that pidfd_open accepts is opened. Id
// 0 is refused before the syscall.
HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  if (processId == 0) return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  auto state = OpenState(static_cast<pid_t>(processId));
  if (!state) return Fail(Win32ErrorFromErrno(errno), HANDLE{nullptr});
  return Add(state);
}

// Reports STILL_ACTIVE while the process runs and the cached code after it ends. For an ended
// process that is not our child the code cannot be read, so the call fails with
// ERROR_NOT_SUPPORTED.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  if (exitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (process == kCurrentProcess) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto state = Get<ProcessState>(process);
  if (!state) return Fail(ERROR_INVALID_HANDLE, FALSE);
  // The lock is held across Ended so that a concurrent TerminateProcess cannot set terminateCode
  // between reading the status and choosing the code.
  MutexLock lock(state->mu);
  const auto ended = Ended(*state);
  if (!ended) return Fail(ERROR_NOT_SUPPORTED, FALSE);
  *exitCode = *ended ? *state->exitCode : STILL_ACTIVE;
  return TRUE;
}

// Kills with SIGKILL and stores exitCode for Ended to report. The stored code is used only when
// the process then dies by a signal.
BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  std::shared_ptr<ProcessState> state;
  // The calling process ends at once with the low 8 bits of the code, e.g. 300 gives 44.
  if (process == kCurrentProcess) _exit(static_cast<int>(exitCode & 0xFF));
  state = Get<ProcessState>(process);
  if (!state) return Fail(ERROR_INVALID_HANDLE, FALSE);
  MutexLock lock(state->mu);
  // An unknown state, meaning an ended non-child, counts as ended.
  if (Ended(*state).value_or(true)) return Fail(ERROR_ACCESS_DENIED, FALSE);  // Windows refuses an ended process
  if (PidfdKill(state->fd) != 0) return Fail(Win32ErrorFromErrno(errno), FALSE);
  // Stored only after the kill succeeds, under the same lock Ended takes, so a reader sees either
  // no code or this one.
  state->terminateCode = exitCode;
  return TRUE;
}

// Only process handles can be waited on. The pidfd becomes readable when the process ends, so each
// poll waits at most one slice; INFINITE polls with -1 and never times out.
DWORD WaitForSingleObject(HANDLE process, DWORD milliseconds) {
  auto state = Get<ProcessState>(process);
  if (!state) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  std::uint64_t left = milliseconds;
  while (true) {
    // Slices are capped at 2^30 ms so the cast to int cannot overflow. E.g. 0xFFFFFFFE ms is
    // waited as three full slices and a rest of 1073741822.
    const int slice = milliseconds == INFINITE ? -1 : static_cast<int>(std::min<std::uint64_t>(left, 1u << 30));
    pollfd p{state->fd, POLLIN, 0};
    const int rc = poll(&p, 1, slice);
    if (rc == 1) return WAIT_OBJECT_0;
    // EINTR retries the same slice without charging it against the time left.
    if (rc < 0 && errno != EINTR) return Fail(Win32ErrorFromErrno(errno), WAIT_FAILED);
    // Only a slice that ran out is charged. With 0 ms the first poll returns 0 at once, left stays
    // 0, and the result is WAIT_TIMEOUT.
    if (rc == 0 && milliseconds != INFINITE) {
      left -= static_cast<std::uint64_t>(slice);
      if (left == 0) return WAIT_TIMEOUT;
    }
  }
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == kCurrentProcess) return TRUE;
  // The object is released here, outside the table's lock: a process state reaps and closes.
  return Table().Remove(handle) ? TRUE : Fail(ERROR_INVALID_HANDLE, FALSE);
}

// Splits a Windows command line into words, parsing the first word apart from the rest. Empty or
// all-blank input gives an empty vector.
std::vector<std::wstring> SplitCommandLine(std::wstring_view s) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  while (i < s.size() && (s[i] == L' ' || s[i] == L'\t')) ++i;
  if (i == s.size()) return args;
  // The program name: up to white space, or a quoted run, without backslash rules.
  std::wstring first;
  bool quoted = false;
  for (; i < s.size(); ++i) {
    if (s[i] == L'"') {
      quoted = !quoted;
    } else if (!quoted && (s[i] == L' ' || s[i] == L'\t')) {
      break;
    } else {
      first.push_back(s[i]);
    }
  }
  // The first word is kept even when empty, e.g. for a line that starts with "" followed by a
  // space.
  args.push_back(first);
  while (true) {
    while (i < s.size() && (s[i] == L' ' || s[i] == L'\t')) ++i;
    if (i >= s.size()) break;
    std::wstring arg;
    quoted = false;
    while (i < s.size()) {
      const wchar_t c = s[i];
      if (c == L'\\') {
        // A run of backslashes matters only before a quote. 2n backslashes then a quote give n
        // backslashes, and the quote toggles quoting. 2n+1 give n backslashes and a literal quote,
        // e.g. three backslashes then a quote give one backslash and a quote.
        std::size_t n = 0;
        while (i < s.size() && s[i] == L'\\') ++n, ++i;
        if (i < s.size() && s[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2 == 1) {
            arg.push_back(L'"');
            ++i;
          }
        } else {
          // When no quote follows, every backslash is kept, e.g. a\b\\c stays as typed.
          arg.append(n, L'\\');
        }
      } else if (c == L'"') {
        // Inside quotes a doubled quote is one literal quote and quoting stays on, e.g. "say
        // ""hi""" gives say "hi".
        if (quoted && i + 1 < s.size() && s[i + 1] == L'"') {
          arg.push_back(L'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else if (!quoted && (c == L' ' || c == L'\t')) {
        break;
      } else {
        arg.push_back(c);
        ++i;
      }
    }
    // Pushed even when empty, so a lone pair of quotes gives an empty word.
    args.push_back(arg);
  }
  return args;
}

// Runs the program as the caller. The token must carry this process's effective uid, and only the
// command line, environment and working directory are used; security attributes, inheritance and
// startup info fields are ignored.
BOOL CreateProcessAsUserW(HANDLE token, const wchar_t* applicationName, wchar_t* commandLine, SECURITY_ATTRIBUTES*,
                          SECURITY_ATTRIBUTES*, BOOL, DWORD creationFlags, void* environment,
                          const wchar_t* currentDirectory, STARTUPINFOW* startupInfo,
                          PROCESS_INFORMATION* processInformation) {
  auto tokenObject = Get<TokenObject>(token);
  if (!tokenObject) return Fail(ERROR_INVALID_HANDLE, FALSE);
  // No identity switch is made, so a token for another uid is refused.
  if (tokenObject->uid != geteuid()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (startupInfo == nullptr || processInformation == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if ((creationFlags & CREATE_SUSPENDED) != 0) return Fail(ERROR_NOT_SUPPORTED, FALSE);
  std::vector<std::wstring> wideArgs = commandLine != nullptr ? SplitCommandLine(commandLine) : std::vector<std::wstring>();
  std::wstring program;
  // A non-empty application name chooses the program file, but argv still comes from the command
  // line. argv[0] is set to the name only when the line gives no words.
  if (applicationName != nullptr && applicationName[0] != L'\0') {
    program = applicationName;
    if (wideArgs.empty()) wideArgs.push_back(program);
  } else if (!wideArgs.empty()) {
    program = wideArgs[0];
  } else {
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  std::vector<std::string> args;
  for (const auto& a : wideArgs) args.push_back(Utf8(a));
  // argv points into the strings of args, so args must outlive the spawn and must not be resized
  // after this loop.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  std::vector<char*> envp;
  // With no block the child inherits environ. CREATE_UNICODE_ENVIRONMENT decides whether the block
  // is read as wide or narrow text.
  if (environment != nullptr) {
    env = EnvironmentBlock(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string dir;
  if (currentDirectory != nullptr && currentDirectory[0] != L'\0') {
    dir = NativePathOf(currentDirectory);
    // The child changes to dir before exec, and dir must stay alive until the spawn.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  const std::string path = NativePathOf(program);
  pid_t pid = 0;
  char** envArg = environment != nullptr ? envp.data() : environ;
  // A name without a slash, e.g. "sleep", is searched for on PATH; a name with a slash is used as
  // a path.
  const int rc = path.find('/') == std::string::npos
                     ? posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), envArg)
                     : posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Fail(Win32ErrorFromErrno(rc), FALSE);
  // The pidfd is opened after the spawn. The child stays unreaped until then, so its pid cannot
  // have been reused and still refers to it.
  auto state = OpenState(pid);
  if (!state) {
    // Without a handle nothing could wait on the child, so it is killed and reaped here.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Fail(Win32ErrorFromErrno(errno), FALSE);
  }
  // Two table entries share one state, so the pidfd is closed and the child reaped only after both
  // handles are closed.
  processInformation->hProcess = Add(state);
  processInformation->hThread = Add(state);
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  processInformation->dwThreadId = static_cast<DWORD>(pid);  // the main thread's id is the process id
  return TRUE;
}

// Only the calling process's token can be opened, through the pseudo-handle or a handle whose pid
// is our own. desiredAccess is recorded and is checked only by AdjustTokenPrivileges.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (process != kCurrentProcess) {
    auto state = Get<ProcessState>(process);
    if (!state) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (state->pid != getpid()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  }
  auto t = std::make_shared<TokenObject>();
  t->access = desiredAccess;
  t->uid = geteuid();
  {
    MutexLock lock(t->mu);
    // Root holds every listed privilege, all disabled; other users hold only change notify, which
    // is enabled below.
    if (t->uid == 0) {
      for (const auto& [name, luid] : Privileges()) t->privileges[luid] = false;
    }
    t->privileges[kChangeNotify] = true;
  }
  *token = Add(t);
  return TRUE;
}

// Only the local system is served. Names match without regard to A-Z case, e.g.
// seshutdownprivilege gives LowPart 19.
BOOL LookupPrivilegeValueW(const wchar_t* systemName, const wchar_t* name, LUID* luid) {
  if (name == nullptr || luid == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (systemName != nullptr && systemName[0] != L'\0') return Fail(ERROR_NOT_SUPPORTED, FALSE);
  for (const auto& [known, value] : Privileges()) {
    if (EqualsNoCaseAZ(known, name)) {
      luid->LowPart = value;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE, FALSE);
}

// Changes are made to a copy of the map, which is stored only once previousState fits, so a buffer
// that is too small leaves the token unchanged.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
  auto t = Get<TokenObject>(token);
  if (!t) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((t->access & TOKEN_ADJUST_PRIVILEGES) == 0) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (!disableAll && newState == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  MutexLock lock(t->mu);
  std::vector<LUID_AND_ATTRIBUTES> before;
  bool notAll = false;
  // Records each privilege's state from before this call, in the order the privileges are changed.
  auto record = [&](DWORD luid, bool enabled) { before.push_back({{luid, 0}, enabled ? SE_PRIVILEGE_ENABLED : 0u}); };
  std::map<DWORD, bool> next = t->privileges;
  if (disableAll) {
    // disableAll records only the privileges that were enabled, and it ignores newState.
    for (auto& [luid, enabled] : next) {
      if (enabled) record(luid, true);
      enabled = false;
    }
  } else {
    for (DWORD k = 0; k < newState->PrivilegeCount; ++k) {
      const LUID_AND_ATTRIBUTES& p = newState->Privileges[k];
      auto it = next.find(p.Luid.LowPart);
      // A LUID with a non-zero high part, or one that is not held, is skipped rather than failing
      // the call. A removed privilege is then treated as not held by later calls.
      if (p.Luid.HighPart != 0 || it == next.end()) {
        notAll = true;
        continue;
      }
      record(it->first, it->second);
      if ((p.Attributes & SE_PRIVILEGE_REMOVED) != 0)
        next.erase(it);
      else
        it->second = (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  if (previousState != nullptr) {
    // The struct's own size covers one entry, so n recorded entries need n-1 more. E.g. 3 need the
    // struct plus two LUID_AND_ATTRIBUTES, and none needs just the struct.
    const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_PRIVILEGES) +
                                            (before.empty() ? 0 : (before.size() - 1)) * sizeof(LUID_AND_ATTRIBUTES));
    // The needed size is given even when the buffer is too small, so the caller can retry.
    if (returnLength != nullptr) *returnLength = needed;
    if (bufferLength < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    previousState->PrivilegeCount = static_cast<DWORD>(before.size());
    for (std::size_t k = 0; k < before.size(); ++k) previousState->Privileges[k] = before[k];
  }
  t->privileges = std::move(next);
  // The last error is set on success too, because it carries ERROR_NOT_ALL_ASSIGNED.
  SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

// Takes only a process list whatever other flag bits are set, and ignores the process id argument.
// Each numeric /proc entry's stat line gives the parent id and thread count.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if ((flags & TH32CS_SNAPPROCESS) == 0) return Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  auto snapshot = std::make_shared<SnapshotObject>();
  DIR* d = opendir("/proc");
  if (d == nullptr) return Fail(Win32ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Skips names that are not positive numbers, such as self.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    // The command name in parentheses may itself contain spaces or ')', so the fields are split
    // after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 18) continue;  // fields from the state (3rd) on
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    entry.th32ProcessID = static_cast<DWORD>(pid);
    // fields[1] is the parent pid (stat field 4) and fields[17] is the thread count (stat field
    // 20).
    entry.th32ParentProcessID = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
    entry.cntThreads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
    entry.pcPriClassBase = 8;
    // At most 259 characters are copied into the zero-initialised array, so the terminator after
    // them stays in place.
    const std::wstring exe = ExeNameOf(static_cast<pid_t>(pid), line).substr(0, 259);
    std::copy(exe.begin(), exe.end(), entry.szExeFile);
    snapshot->entries.push_back(entry);
  }
  closedir(d);
  return Add(snapshot);
}

namespace {
// Copies the entry at the cursor and advances it; first rewinds to the start. A dwSize smaller
// than this struct is refused, and the caller's dwSize is put back after the copy.
BOOL NextEntry(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
  auto s = Get<SnapshotObject>(snapshot);
  if (!s) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) return Fail(24u, FALSE);
  MutexLock lock(s->mu);
  if (first) s->next = 0;
  if (s->next >= s->entries.size()) return Fail(ERROR_NO_MORE_FILES, FALSE);
  const DWORD size = entry->dwSize;
  *entry = s->entries[s->next++];
  entry->dwSize = size;
  return TRUE;
}
}  // namespace

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) { return NextEntry(snapshot, entry, true); }
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) { return NextEntry(snapshot, entry, false); }

}  // namespace plat
