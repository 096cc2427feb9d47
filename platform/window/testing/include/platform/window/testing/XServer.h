// Test helpers for display tests: a private Xvfb started on a free display with an auth cookie (with openbox
// managing it when asked), child programs run against it (xdotool), and read-back of windows straight from the
// X server.
#pragma once
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace plat::testing {

class ChildProcess;

// Whether display tests run under a window manager: LUMERIS_TEST_WM is set and not "0" (the "display-wm"
// registrations of the display tests set it).
bool WindowManagerRequested();

struct XvfbOptions {
  int width = 1280;
  int height = 1024;
  int depth = 24;
  int dpi = 96;
  // Start openbox on the server, ready before Start returns, stopped before the server.
  bool windowManager = WindowManagerRequested();
};

// Runs Xvfb on the display number the server picks itself (-displayfd), accepting only clients that present
// the cookie in its private authority file. Stopped (and its files removed) by the destructor; it also ends
// when the thread that started it ends or the process dies, so a crashed test leaves no server behind.
class XvfbServer {
 public:
  // Null when Xvfb or xauth cannot be started; *error says why.
  static std::unique_ptr<XvfbServer> Start(const XvfbOptions& options, std::string* error);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  const std::string& authorityFile() const { return authFile_; }
  const std::string& cookieHex() const { return cookie_; }  // MIT-MAGIC-COOKIE-1
  // DISPLAY and XAUTHORITY for this server, and LSAN_OPTIONS naming the display tests' leak suppressions, as
  // "NAME=value".
  std::vector<std::string> Environment() const;
  // Sets those of this process (call before any thread or toolkit starts).
  void ExportToProcess() const;
  // The folder of this server's private files, removed with it.
  const std::string& folder() const { return dir_; }
  bool managed() const { return wm_ != nullptr; }

 private:
  XvfbServer() = default;
  std::unique_ptr<ChildProcess> wm_;
  pid_t pid_ = -1;
  std::string dir_;
  std::string display_;
  std::string authFile_;
  std::string cookie_;
  std::string leakOptions_;
};

// A program running beside the test, stopped (SIGTERM, then SIGKILL) by the destructor.
class ChildProcess {
 public:
  // extraEnv entries ("NAME=value") are added to this process's environment.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extraEnv, std::string* error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool Running();
  // The exit code (128 + the signal when a signal ended it) once the program has ended; nullopt while it still
  // runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  ChildProcess() = default;
  // Reaps the program without waiting when it has ended; true then.
  bool Reaped();
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

// Runs a program to its end (killed after the time-out); returns its exit status, or -1 when it could not be
// started, was killed or timed out. Standard output and error go to *output when given.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               std::string* output = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Starts openbox on the server (its configuration and cache in a folder of the server's) and waits until it
// manages the screen; null (and *error) when it does not.
std::unique_ptr<ChildProcess> StartWindowManager(const XvfbServer& server, std::string* error);

// Read-back from the X server over a connection of its own (XCB; safe beside a toolkit in the same process).
// Not thread-safe: use one object per thread.
class XQuery {
 public:
  explicit XQuery(const XvfbServer& server);
  ~XQuery();
  XQuery(const XQuery&) = delete;
  XQuery& operator=(const XQuery&) = delete;
  bool ok() const { return conn_ != nullptr; }

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;  // x, y: on the root window
  };
  std::optional<Geometry> GeometryOf(std::uint32_t window);
  // The geometry of the root's child that holds the window: a window manager's frame around it, or the
  // window itself.
  std::optional<Geometry> FrameOf(std::uint32_t window);
  // The program-specified minimum size of WM_NORMAL_HINTS; nullopt when the hints set none.
  std::optional<std::pair<int, int>> MinimumSize(std::uint32_t window);
  // IsViewable (mapped, with mapped ancestors).
  bool Viewable(std::uint32_t window);
  // Position of the top-level window in the stacking order of the root's children, bottom first (a window
  // inside a window manager's frame counts by its frame); -1 when it is not there.
  int StackIndex(std::uint32_t window);
  // A text property (UTF8_STRING or STRING), e.g. "_NET_WM_NAME" or "WM_NAME".
  std::optional<std::string> TextProperty(std::uint32_t window, const std::string& name);
  // Atoms named in an ATOM[] property, e.g. "_NET_WM_STATE".
  std::vector<std::string> AtomListProperty(std::uint32_t window, const std::string& name);
  // The first viewable top-level window whose _NET_WM_NAME (else WM_NAME) is title: a child of the root or the
  // client window in a window manager's frame; 0 when there is none.
  std::uint32_t TopLevelWindowTitled(const std::string& title);
  // WM_STATE of the window: 1 normal, 3 iconic, 0 withdrawn or unknown.
  int WmState(std::uint32_t window);
  // A mapped top-level window of this connection: another client's window as the layer sees it.
  std::uint32_t CreateWindow(int x, int y, int width, int height);
  void DestroyWindow(std::uint32_t window);
  // Makes window (of this connection) the owner of the named selection, e.g. "_NET_WM_CM_S0" as a
  // compositing manager does; destroying the window gives it up.
  void OwnSelection(std::uint32_t window, const std::string& name);
  // Sets the root's _NET_WORKAREA to x, y, width, height as a window manager does; nullopt deletes it.
  void SetWorkArea(std::optional<std::array<std::uint32_t, 4>> area);
  std::pair<int, int> ScreenMillimetres();
  std::pair<int, int> ScreenPixels();

 private:
  std::uint32_t Atom(const std::string& name);
  std::uint32_t RootChildOf(std::uint32_t window);
  ::xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
};

}  // namespace plat::testing
