// Records the window layer keeps for each window, message queue and menu, and the layer's own state; shared by
// the core's files and the back-ends.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/HandleTable.h"
#include "platform/window/WindowSystem.h"

namespace plat {

// Every field is written on the owner thread under WindowSystem::mutex_ and read by other threads under it.
struct WindowSystem::Window {
  HWND hwnd = nullptr;
  ATOM atom = 0;
  std::wstring className;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  HWND parent = nullptr;
  std::vector<HWND> children;  // top first
  RECT rect;                   // top-level: screen; child: parent's client area
  RECT restoreRect;            // before maximising
  bool minimized = false;
  bool maximized = false;
  bool restoreMaximized = false;  // minimised from the maximised state
  bool stateOnScreen = true;
  bool decorated = false;
  bool defaultFrame = false;   // set by DefWindowProcW(WM_NCCALCSIZE, TRUE)
  bool destroying = false;
  bool foreign = false;
  bool announced = false;      // "TaskbarButtonCreated" posted
  std::wstring title;
  HICON smallIcon = nullptr;
  HICON bigIcon = nullptr;
  LONG_PTR userData = 0;
  std::optional<MARGINS> frameExtension;
  TaskbarProgress taskbar;
  HMENU systemMenu = nullptr;
  std::shared_ptr<ThreadQueue> owner;
  std::uint64_t nativeId = 0;  // foreign windows: the screen's id
  std::shared_ptr<void> native;  // back-end data
};

// A call queued to an owner thread: a cross-thread send or an operation carried out there.
struct SentCall {
  enum class State { Queued, Running, Done, Failed, Abandoned };
  std::function<void()> fn;
  HWND hwnd = nullptr;
  std::chrono::steady_clock::time_point queued;
  Mutex m;
  std::condition_variable cv;
  State state GUARDED_BY(m) = State::Queued;
  DWORD error GUARDED_BY(m) = 0;       // why it failed
  DWORD errorAfter GUARDED_BY(m) = 0;  // the owner's last error after the call
};

struct PostedMessage {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

struct WindowSystem::ThreadQueue {
  enum class Loop { Open, Running, Ended };
  std::thread::id thread;
  DWORD threadId = 0;
  Mutex m;  // after WindowSystem::mutex_, before SentCall::m
  std::condition_variable cv;
  Loop loop GUARDED_BY(m) = Loop::Open;
  bool dead GUARDED_BY(m) = false;  // the thread has ended
  int windows GUARDED_BY(m) = 0;    // windows it owns
  std::deque<std::shared_ptr<SentCall>> sent GUARDED_BY(m);
  std::deque<PostedMessage> posted GUARDED_BY(m);
  std::shared_ptr<void> native;
};

struct WindowSystem::Menu {
  struct Item {
    UINT id = 0;
    std::wstring text;
    bool grayed = false;
  };
  HMENU handle = nullptr;
  HWND window = nullptr;
  std::vector<Item> items;
};

namespace windowing {

// Handles of every kind come from one process-wide source and are never reused.
HandleSource& Handles();
template <typename H>
H NewHandle() {
  return Handles().Next<H>();
}

// Thread ids as the layer numbers them: those handed out so far are below ThreadIdsIssued().
DWORD ThreadIdsIssued();
// Whether the thread with this id still runs.
bool ThreadAlive(DWORD id);

struct HookRecord {
  HHOOK handle = nullptr;
  int type = 0;
  HOOKPROC proc = nullptr;
  DWORD thread = 0;
  std::atomic<bool> removed{false};
};

inline RECT MakeRect(int x, int y, int w, int h) { return RECT{x, y, x + std::max(0, w), y + std::max(0, h)}; }
inline LONG Width(const RECT& r) { return r.right - r.left; }
inline LONG Height(const RECT& r) { return r.bottom - r.top; }

// Records the minimised and maximised state with its style bits. Under WindowSystem::mutex_.
inline void SetMinMax(WindowSystem::Window& w, bool minimized, bool maximized) {
  w.minimized = minimized;
  w.maximized = maximized;
  w.style = (w.style & ~(WS_MINIMIZE | WS_MAXIMIZE)) | (minimized ? WS_MINIMIZE : 0u) | (maximized ? WS_MAXIMIZE : 0u);
}

}  // namespace windowing

// The layer's state beside the windows. Every field is under WindowSystem::mutex_.
struct WindowSystem::Impl {
  struct Class {
    ATOM atom = 0;
    std::wstring name;
    WNDPROC proc = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
  };
  HandleTable<HWND, std::shared_ptr<Window>> windows{windowing::Handles()};
  std::vector<HWND> zorder;  // top-level windows of this layer and foreign ones it keeps, top first
  std::vector<Class> classes;
  ATOM nextAtom = 0xC000;
  std::vector<std::pair<std::wstring, UINT>> messages;
  UINT nextMessage = WM_REGISTERED_FIRST;
  std::map<std::thread::id, std::shared_ptr<ThreadQueue>> queues;
  HandleTable<HMENU, std::shared_ptr<Menu>> menus{windowing::Handles()};
  std::map<WORD, IconImage> iconTable;
  std::map<WORD, HICON> loadedIcons;
  std::map<HICON, IconImage> iconImages;
  HICON appIcon = windowing::NewHandle<HICON>();
  HCURSOR arrow = windowing::NewHandle<HCURSOR>();
  HBRUSH whiteBrush = windowing::NewHandle<HBRUSH>();
  HDC screenDc = windowing::NewHandle<HDC>();
  std::map<std::uint64_t, HWND> foreignIds;
  HWND focus = nullptr;
  HWND foreground = nullptr;
  std::optional<bool> highContrast;
  std::vector<TaskbarCall> taskbarCalls;
  struct Deferred {
    HWND hwnd;
    HWND after;
    int x, y, cx, cy;
    UINT flags;
  };
  std::map<HDWP, std::vector<Deferred>> deferred;
  std::vector<std::shared_ptr<windowing::HookRecord>> hooks;  // oldest first

  std::shared_ptr<Window> Lookup(HWND h) const { return windows.Find(h).value_or(nullptr); }

  // Forgets the hooks of threads that have ended. Under mutex_.
  void DropEndedHooks() {
    std::erase_if(hooks, [](const std::shared_ptr<windowing::HookRecord>& h) {
      if (windowing::ThreadAlive(h->thread)) return false;
      h->removed = true;
      return true;
    });
  }
};

}  // namespace plat
