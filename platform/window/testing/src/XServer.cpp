// Private Xvfb, child programs and X read-back for display tests.
#include "platform/window/testing/XServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

// The process environment as execve sees it; MergedEnvironment copies it for every program started
// here.
extern char** environ;

// Every display test links this file. GTK, GLib, fontconfig, D-Bus and the engine's libraries keep
// process-lifetime allocations that are not ours to free; LeakSanitizer is told to leave them out.
extern "C" const char* __lsan_default_suppressions() {
  // One "leak:" pattern per line, matched against the library a leaked block was allocated from;
  // XvfbServer::Start also writes this text to a file for the programs it starts.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk\n"
         "leak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\nleak:libgdk_pixbuf\nleak:libepoxy\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libsoup-3.0.so\n";
}

// The race detector's suppressions are those of tools/sanitizers/tsan.supp, which the tsan preset names for every
// test: built in here, so that a display test run on its own and the programs it starts leave out the same.
extern "C" const char* __tsan_default_suppressions() {
  // The included file supplies the string literal that is returned.
  return
#include "TsanSuppressions.inc"
      ;
}

namespace plat::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The environment for a child: each inherited entry unless extra sets the same name, then all of
// extra. For example, with PATH=/bin inherited and extra {"DISPLAY=:5"}, the result is PATH=/bin
// followed by DISPLAY=:5.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    // Comparing with the name plus "=" keeps an extra "PATHX=1" from overriding an inherited PATH.
    for (auto& x : extra) overridden |= x.compare(0, name.size() + 1, name + "=") == 0;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A null-terminated argv/envp array pointing into v's strings, so v must outlive every use of the
// result; the reference is non-const because data() must yield char*.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Spawns argv[0] (searched on PATH) with the environment; stdout/stderr to outFd when >= 0, else /dev/null.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env, int outFd, int extraFd, int extraTarget,
            std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, extraTarget);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that stopping it stops what it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child lead a new group whose id is its pid, which lets kill(-pid, ...) in
  // Stop and RunProgram reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno, which is why rc, not errno,
  // goes to strerror.
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Stops the program and whatever it started (its process group).
// Starts a program that ends with the calling thread (or the process), even when that one is killed, with
// stdin/stdout/stderr on /dev/null and fd passed as descriptor 3.
pid_t SpawnTied(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env, int fd,
                std::string* error) {
  // Searches PATH by hand because execve, unlike posix_spawnp, does not. "/usr/bin:/bin" is the
  // fallback when PATH is unset.
  std::string path;
  const char* pathEnv = std::getenv("PATH");
  std::string dirs = pathEnv ? pathEnv : "/usr/bin:/bin";
  // The <= bound and the min with size() also visit the last entry, which has no trailing colon.
  // For "/a:/b", the candidates are "/a/Xvfb" and then "/b/Xvfb".
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      break;
    }
    start = end + 1;
  }
  if (path.empty()) {
    if (error) *error = "cannot find " + program;
    return -1;
  }
  // The arrays are built before fork so that the child only uses memory that already exists.
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (error) *error = "fork failed";
    return -1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the death signal was armed; a changed parent id shows that,
    // and the child then exits instead of living on untied.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // The pipe was made with O_CLOEXEC. dup2 onto a new number gives a copy without that flag, but
    // dup2 of 3 onto itself changes nothing, so the flag is cleared directly there; otherwise
    // descriptor 3 would close at execve.
    if (fd == 3) ::fcntl(3, F_SETFD, 0);
    else ::dup2(fd, 3);
    ::execve(path.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Stops the program and its process group: SIGTERM first, then a poll every 10 ms for up to 5 s,
// then SIGKILL and a blocking wait. Only the leader itself is reaped; pid <= 0 is ignored.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads bytes from /dev/urandom and writes each one as two lowercase hex digits, high nibble
// first, so byte 0xa7 becomes "a7" and 16 bytes give 32 characters.
std::string RandomHex(std::size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    const int c = in.get();
    out += digits[(c >> 4) & 15];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Xvfb

std::unique_ptr<XvfbServer> XvfbServer::Start(const XvfbOptions& options, std::string* error) {
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, so after it succeeds pattern holds the created
  // folder's name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/xvfb-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    if (error) *error = "cannot make a folder for the X authority";
    return nullptr;
  }
  server->dir_ = pattern;
  server->authFile_ = server->dir_ + "/Xauthority";
  // Programs run on the display leave out, in sanitizer builds, the leaks the display tests leave out, and the
  // dynamic linker's own allocations.
  std::string leakOptions;
  // The caller's own LSAN_OPTIONS stay in front, and the ":" separates them from the suppressions
  // option added here.
  if (const char* own = std::getenv("LSAN_OPTIONS"); own && *own) leakOptions = std::string(own) + ":";
  const std::string leaks = server->dir_ + "/lsan.supp";
  std::ofstream(leaks) << __lsan_default_suppressions() << "leak:ld-linux-x86-64.so.2\n";
  server->leakOptions_ = leakOptions + "suppressions=" + leaks;
  // The same cookie goes into the authority file twice and is kept for XQuery, which connects with
  // it directly.
  const std::string cookie = RandomHex(16);
  server->cookie_ = cookie;
  // The server loads every cookie of its authority file, whatever display the entry names.
  if (RunProgram({"xauth", "-q", "-f", server->authFile_, "add", ":0", ".", cookie}, {}) != 0) {
    if (error) *error = "xauth failed";
    return nullptr;
  }
  // The pipe receives the display number; SpawnTied moves its write end to descriptor 3, the
  // descriptor named by -displayfd.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return nullptr;
  }
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                             std::to_string(options.depth);
  // "-nolisten tcp" leaves only local connections, and the authority file restricts them to
  // holders of the cookie.
  server->pid_ = SpawnTied("Xvfb",
                            {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-dpi", std::to_string(options.dpi),
                             "-auth", server->authFile_, "-nolisten", "tcp", "-noreset"},
                            MergedEnvironment({}), fds[1], error);
  ::close(fds[1]);
  // Returning null destroys server, and its destructor removes the folder made above; pid_ is
  // negative here, so Stop does nothing.
  if (server->pid_ < 0) {
    ::close(fds[0]);
    return nullptr;
  }
  // The server writes its display number when it is ready for clients.
  std::string number;
  // The write end was closed in this process, so once Xvfb exits, read returns 0 instead of EAGAIN
  // and the loop ends at once rather than at the 20 s deadline.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Reads one byte at a time until the line ends in a newline.
  while (number.empty() || number.back() != '\n') {
    char c;
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n == 1) {
      number += c;
      continue;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN) || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fds[0]);
  // A failure here also returns through the destructor, which stops the Xvfb already running.
  if (number.empty() || number.back() != '\n') {
    if (error) *error = "Xvfb did not report a display";
    return nullptr;
  }
  // For example, "5\n" becomes the display ":5".
  number.pop_back();
  server->display_ = ":" + number;
  // This entry names the real display, so clients that look up DISPLAY in XAUTHORITY, as xdotool
  // and toolkits do, find the cookie.
  if (RunProgram({"xauth", "-q", "-f", server->authFile_, "add", server->display_, ".", cookie}, {}) != 0) {
    if (error) *error = "xauth failed";
    return nullptr;
  }
  // If the window manager fails, the destructor of server stops Xvfb and removes the folder.
  if (options.windowManager) {
    server->wm_ = StartWindowManager(*server, error);
    if (!server->wm_) return nullptr;
  }
  return server;
}

XvfbServer::~XvfbServer() {
  // The window manager is a client of the server, so it goes first while the server still runs.
  wm_.reset();
  Stop(pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failure in ec instead of throwing from a destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

// Produces the same three values that ExportToProcess sets.
std::vector<std::string> XvfbServer::Environment() const {
  return {"DISPLAY=" + display_, "XAUTHORITY=" + authFile_, "LSAN_OPTIONS=" + leakOptions_};
}

void XvfbServer::ExportToProcess() const {
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("XAUTHORITY", authFile_.c_str(), 1);
  ::setenv("LSAN_OPTIONS", leakOptions_.c_str(), 1);
}

// ---------------------------------------------------------------- child programs

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& extraEnv, std::string* error) {
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  // Passing -1 for outFd sends the program's standard output and error to /dev/null.
  child->pid_ = Spawn(argv, MergedEnvironment(extraEnv), -1, -1, -1, error);
  if (child->pid_ < 0) return nullptr;
  return child;
}

ChildProcess::~ChildProcess() {
  // Once the program is reaped its pid no longer names it, so only an unreaped program is
  // signalled.
  if (!exitCode_) Stop(pid_);
}

bool ChildProcess::Reaped() {
  if (exitCode_) return true;
  int status = 0;
  if (pid_ <= 0) return false;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  // waitpid returning something other than pid_ (an error) is recorded as -1. A normal exit keeps
  // its code; a signal gives 128 plus its number, so a program ended by signal 15 records 143.
  exitCode_ = r != pid_ ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// A program already reaped stays not running on later calls, because exitCode_ is kept.
bool ChildProcess::Running() { return pid_ > 0 && !Reaped(); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Polls every 10 ms; the result is the cached exit code once the program is reaped.
  while (pid_ > 0 && !Reaped()) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitCode_;
}

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, std::string* output,
               std::chrono::milliseconds timeout) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Standard output and error share the write end, so *output holds both, interleaved as written.
  const pid_t pid = Spawn(argv, MergedEnvironment(extraEnv), fds[1], -1, -1, nullptr);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  bool exited = false;
  std::string out;
  for (;;) {
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Once it has ended, one more read takes what it wrote between the last read and its end.
    if (exited) break;
    // The status is taken here, while the pipe may still hold unread output.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      continue;
    }
    // On a time-out the whole group is killed and reaped, and any output gathered is dropped.
    if (Clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(fds[0]);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(fds[0]);
  if (output) *output = out;
  // An exit by signal gives -1, the same as a failure to start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WindowManagerRequested() {
  const char* v = std::getenv("LUMERIS_TEST_WM");
  // Unset, empty and "0" all mean no window manager; any other value asks for one.
  return v && *v && std::strcmp(v, "0") != 0;
}

std::unique_ptr<ChildProcess> StartWindowManager(const XvfbServer& server, std::string* error) {
  // Its own configuration, cache and data folders: nothing of the user's is read or written.
  const std::string base = server.folder() + "/openbox." + RandomHex(4);
  for (const char* sub : {"config", "cache", "data"}) {
    std::error_code ec;
    std::filesystem::create_directories(base + "/" + sub, ec);
  }
  // The window manager gets the server's DISPLAY and XAUTHORITY plus the XDG folders below.
  auto env = server.Environment();
  env.insert(env.end(), {"XDG_CONFIG_HOME=" + base + "/config", "XDG_CACHE_HOME=" + base + "/cache",
                         "XDG_DATA_HOME=" + base + "/data"});
  auto wm = ChildProcess::Start({"openbox", "--sm-disable"}, env, error);
  if (!wm) return nullptr;
  XQuery q(server);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  // The window manager announces itself before it handles map requests, and a window mapped while it
  // starts is never managed: it is ready once it manages a probe window mapped after that.
  std::uint32_t probe = 0;
  Clock::time_point probed;
  // The wait gives up early if openbox exits, and otherwise after 15 s.
  while (Clock::now() < deadline && wm->Running()) {
    // A WM_STATE of 1 (normal) on the probe means the manager has taken it over.
    if (probe && q.WmState(probe) == 1) {
      q.DestroyWindow(probe);
      return wm;
    }
    // A probe still unmanaged after 250 ms may have been mapped too early, so it is dropped and a
    // fresh one is mapped on a later pass.
    if (probe && Clock::now() - probed > std::chrono::milliseconds(250)) {
      q.DestroyWindow(probe);
      probe = 0;
    }
    // Window 0 reads the root. The manager sets _NET_SUPPORTED on the root when it announces
    // itself.
    if (!probe && !q.AtomListProperty(0, "_NET_SUPPORTED").empty()) {
      probe = q.CreateWindow(0, 0, 10, 10);
      probed = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (probe) q.DestroyWindow(probe);
  if (error) *error = "the window manager did not start";
  return nullptr;
}

// ---------------------------------------------------------------- read-back

XQuery::XQuery(const XvfbServer& server) {
  std::string cookie;
  // Turns each pair of hex digits back into one byte, so "a7" becomes 0xa7; the 32-digit cookie
  // gives the 16 bytes the server compares.
  for (std::size_t i = 0; i + 1 < server.cookieHex().size(); i += 2) {
    cookie += static_cast<char>(std::stoi(server.cookieHex().substr(i, 2), nullptr, 16));
  }
  std::string method = "MIT-MAGIC-COOKIE-1";
  xcb_auth_info_t auth{static_cast<int>(method.size()), method.data(), static_cast<int>(cookie.size()),
                       cookie.data()};
  int screen = 0;
  conn_ = xcb_connect_to_display_with_auth_info(server.display().c_str(), &auth, &screen);
  // xcb_connect returns a connection object even when it fails, so it is checked and must still be
  // disconnected; conn_ stays null, which makes ok() false and every query return its empty
  // result.
  if (xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    conn_ = nullptr;
    return;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  // Steps to the screen that the display string selected.
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
}

XQuery::~XQuery() {
  if (conn_) xcb_disconnect(conn_);
}

std::uint32_t XQuery::Atom(const std::string& name) {
  // only_if_exists is 0, so an unknown name is created rather than returned as none; a failed
  // request gives 0.
  auto reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()),
                                                            name.c_str()),
                                     nullptr);
  if (!reply) return 0;
  const std::uint32_t atom = reply->atom;
  std::free(reply);
  return atom;
}

std::optional<XQuery::Geometry> XQuery::GeometryOf(std::uint32_t window) {
  if (!conn_) return std::nullopt;
  auto g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr);
  if (!g) return std::nullopt;
  Geometry out;
  out.width = g->width;
  out.height = g->height;
  std::free(g);
  // get_geometry's x and y are relative to the parent, which inside a window manager's frame is
  // the frame. Translating the window's origin to the root gives on-screen coordinates.
  auto t = xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr);
  if (!t) return std::nullopt;
  out.x = t->dst_x;
  out.y = t->dst_y;
  std::free(t);
  return out;
}

std::optional<XQuery::Geometry> XQuery::FrameOf(std::uint32_t window) {
  if (!conn_) return std::nullopt;
  const std::uint32_t top = RootChildOf(window);
  return top ? GeometryOf(top) : std::nullopt;
}

std::optional<std::pair<int, int>> XQuery::MinimumSize(std::uint32_t window) {
  if (!conn_) return std::nullopt;
  // Reads up to 18 32-bit words, the full size-hints structure.
  auto p = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr);
  if (!p) return std::nullopt;
  std::optional<std::pair<int, int>> out;
  // flags, x, y, width, height, min width, min height, ...; PMinSize is bit 4.
  if (p->format == 32 && xcb_get_property_value_length(p) >= 7 * 4) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(p));
    if (v[0] & 16) out = std::pair<int, int>(static_cast<int>(v[5]), static_cast<int>(v[6]));
  }
  std::free(p);
  return out;
}

bool XQuery::Viewable(std::uint32_t window) {
  if (!conn_) return false;
  auto a = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr);
  if (!a) return false;
  const bool viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(a);
  return viewable;
}

std::uint32_t XQuery::RootChildOf(std::uint32_t window) {
  std::uint32_t w = window;
  // Climbs parents until the next one is the root. It returns 0 when a query fails or the chain is
  // deeper than 32 levels, as for the root itself, whose parent is none.
  for (int depth = 0; depth < 32; ++depth) {
    auto t = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
    if (!t) return 0;
    const std::uint32_t parent = t->parent;
    std::free(t);
    if (parent == root_) return w;
    w = parent;
  }
  return 0;
}

int XQuery::StackIndex(std::uint32_t window) {
  if (!conn_) return -1;
  const std::uint32_t top = RootChildOf(window);
  // The protocol lists the root's children in stacking order, bottom first, so the position found
  // is the stack index.
  auto t = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
  if (!t) return -1;
  const xcb_window_t* children = xcb_query_tree_children(t);
  const int n = xcb_query_tree_children_length(t);
  int index = -1;
  // If top is 0 it matches no child and the index stays -1.
  for (int i = 0; i < n; ++i) {
    if (children[i] == top) index = i;
  }
  std::free(t);
  return index;
}

std::optional<std::string> XQuery::TextProperty(std::uint32_t window, const std::string& name) {
  if (!conn_) return std::nullopt;
  // Asks for up to 4096 32-bit units. Any 8-bit property of any type is returned as its raw bytes.
  auto p = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                          4096),
                                  nullptr);
  if (!p) return std::nullopt;
  std::optional<std::string> out;
  // A type of none means the window has no such property.
  if (p->type != XCB_NONE && p->format == 8) {
    out = std::string(static_cast<const char*>(xcb_get_property_value(p)),
                      static_cast<std::size_t>(xcb_get_property_value_length(p)));
  }
  std::free(p);
  return out;
}

std::vector<std::string> XQuery::AtomListProperty(std::uint32_t window, const std::string& name) {
  std::vector<std::string> out;
  if (!conn_) return out;
  if (window == 0) window = root_;
  auto p = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, Atom(name), XCB_ATOM_ATOM, 0, 4096),
                                  nullptr);
  if (!p) return out;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(p));
  // The value length counts 4-byte atoms. Each name then costs one more round trip, and atoms
  // whose name lookup fails are skipped.
  const int n = xcb_get_property_value_length(p) / 4;
  for (int i = 0; i < n; ++i) {
    auto r = xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atoms[i]), nullptr);
    if (!r) continue;
    out.emplace_back(xcb_get_atom_name_name(r), static_cast<std::size_t>(xcb_get_atom_name_name_length(r)));
    std::free(r);
  }
  std::free(p);
  return out;
}

std::uint32_t XQuery::TopLevelWindowTitled(const std::string& title) {
  if (!conn_) return 0;
  auto t = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
  if (!t) return 0;
  const xcb_window_t* children = xcb_query_tree_children(t);
  const int n = xcb_query_tree_children_length(t);
  // The child list is copied before the reply is freed, because the pointer points into that
  // reply.
  std::vector<std::uint32_t> windows(children, children + n);
  std::free(t);
  auto titled = [&](std::uint32_t window) {
    auto name = TextProperty(window, "_NET_WM_NAME");
    // WM_NAME is consulted only when _NET_WM_NAME is absent, not when it merely differs.
    if (!name) name = TextProperty(window, "WM_NAME");
    return name && *name == title;
  };
  // Children come bottom first, so among several matching windows the lowest in the stack is
  // returned.
  for (std::uint32_t window : windows) {
    if (!Viewable(window)) continue;
    if (titled(window)) return window;
    // A window manager's frame holds the client window one level down.
    auto inner = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr);
    if (!inner) continue;
    std::vector<std::uint32_t> clients(xcb_query_tree_children(inner),
                                       xcb_query_tree_children(inner) + xcb_query_tree_children_length(inner));
    std::free(inner);
    for (std::uint32_t client : clients) {
      if (Viewable(client) && titled(client)) return client;
    }
  }
  return 0;
}

int XQuery::WmState(std::uint32_t window) {
  if (!conn_) return 0;
  const std::uint32_t atom = Atom("WM_STATE");
  // The property's type is the WM_STATE atom itself; only its first word, the state, is read.
  auto p = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, atom, atom, 0, 2), nullptr);
  if (!p) return 0;
  int state = 0;
  if (p->format == 32 && xcb_get_property_value_length(p) >= 4) {
    state = static_cast<int>(*static_cast<const std::uint32_t*>(xcb_get_property_value(p)));
  }
  std::free(p);
  return state;
}

std::uint32_t XQuery::CreateWindow(int x, int y, int width, int height) {
  if (!conn_) return 0;
  // The id comes from this connection's own range, so the window belongs to this client.
  const xcb_window_t w = xcb_generate_id(conn_);
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  const std::uint32_t values[] = {it.data->white_pixel, 1};  // background, override-redirect off
  // Coordinates and sizes are narrowed to the protocol's 16-bit fields.
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
  // WM_NORMAL_HINTS with USPosition and USSize: a window manager keeps the place and size asked for.
  std::uint32_t hints[18] = {1 | 2, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                             static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  // The remaining words of the 18 stay zero, since the flags set only the first two bits.
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  xcb_map_window(conn_, w);
  // Waiting for this reply means the server has processed the create, hints and map requests
  // before the id is returned.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
  return w;
}

void XQuery::OwnSelection(std::uint32_t window, const std::string& name) {
  if (!conn_) return;
  // The current server time is used as the ownership time.
  xcb_set_selection_owner(conn_, window, Atom(name), XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void XQuery::DestroyWindow(std::uint32_t window) {
  if (!conn_) return;
  xcb_destroy_window(conn_, window);
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void XQuery::SetWorkArea(std::optional<std::array<std::uint32_t, 4>> area) {
  if (!conn_) return;
  const std::uint32_t property = Atom("_NET_WORKAREA");
  // A CARDINAL[4] on the root, replacing any earlier value.
  if (area)
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, property, XCB_ATOM_CARDINAL, 32, 4, area->data());
  else
    xcb_delete_property(conn_, root_, property);
  // The round trip makes the change visible before the caller goes on.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

std::pair<int, int> XQuery::ScreenMillimetres() {
  // Read from the setup data that arrived on connecting, so no request is sent; the values are
  // those of the first screen.
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  return {it.data->width_in_millimeters, it.data->height_in_millimeters};
}

std::pair<int, int> XQuery::ScreenPixels() {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  // Like ScreenMillimetres, this reads the first screen from the setup data without a round trip.
  return {it.data->width_in_pixels, it.data->height_in_pixels};
}

}  // namespace plat::testing
