// What the container's sources share: the log file name, window styles, the process-wide window class and
// taskbar object, and the message that runs a task on a window's thread.
#pragma once
#include <functional>
#include <memory>
#include <mutex>

#include "platform/window/WinUser.h"

namespace plat {
class TaskbarList;
}

namespace Orvex {

inline constexpr const wchar_t* kLogFile = L"LumerisImpl";

// Popup, clip siblings, clip children, caption, system menu, minimize box; without caption when DWM
// composition is off.
inline constexpr DWORD kStyleComposited = 0x86CA0000;
inline constexpr DWORD kStylePlain = 0x860A0000;

namespace Internal {

// Set by a successful SetupOnce.
bool windowClassReady();
ATOM windowClassAtom();

// The process's taskbar object (made on the first "TaskbarButtonCreated"); guarded by its mutex.
struct Taskbar {
  std::mutex mutex;
  std::shared_ptr<plat::TaskbarList> object;
  bool ready = false;
};
Taskbar& taskbar();

// wParam of this message is a std::function<void()>* that the window procedure runs (on the window's thread).
inline constexpr UINT kRunTaskMessage = WM_USER + 0x4C;

}  // namespace Internal
}  // namespace Orvex
