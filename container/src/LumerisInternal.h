// What the container's sources share: the log file name, the failure status, window styles, the process-wide
// window class and taskbar object, and the message that runs a task on a window's thread.
#pragma once
#include <cstdint>
#include <memory>

#include "modulesdk/ModuleStatus.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"
#include "platform/window/WinUser.h"

namespace plat {
class TaskbarList;
class WindowSystem;
}  // namespace plat

namespace Orvex {

class LumerisImpl;

inline constexpr const wchar_t* kLogFile = L"LumerisImpl";

namespace Internal {

// What a container operation returns when it fails.
inline constexpr std::uint32_t kFailed = MODULE_STATUS_UNSUCCESSFUL;

// Popup, clip siblings, clip children, caption, system menu, minimize box; without caption when DWM
// composition is off.
inline constexpr DWORD kStyleComposited = 0x86CA0000;
inline constexpr DWORD kStylePlain = 0x860A0000;

// ----- the process-wide window class (WindowClass.cpp); any thread
// Registers the class in the first container's window system and reads the screen's scale into that
// container's window state. Once per process (the first container's initialize, before its window exists).
void setUpWindowClass(LumerisImpl& first, plat::WindowSystem& windows, HINSTANCE instance);
// Set by a successful set-up.
bool windowClassReady();
ATOM windowClassAtom();
// The registered "TaskbarButtonCreated" message; 0 when it could not be registered.
UINT taskbarButtonCreatedMessage();

// The process's taskbar object (made on the first "TaskbarButtonCreated").
struct Taskbar {
  plat::Mutex mutex;
  std::shared_ptr<plat::TaskbarList> object GUARDED_BY(mutex);
  bool ready GUARDED_BY(mutex) = false;
};
Taskbar& taskbar();

// wParam of this message is a std::function<void()>* that the window procedure runs (on the window's thread).
inline constexpr UINT kRunTaskMessage = WM_USER + 0x4C;

}  // namespace Internal
}  // namespace Orvex
