// Records the window layer keeps for each window, message queue and menu; shared by the core and back-ends.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  std::mutex m;
  std::condition_variable cv;
  State state = State::Queued;
  DWORD error = 0;       // why it failed
  DWORD errorAfter = 0;  // the owner's last error after the call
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
  std::mutex m;  // after WindowSystem::mutex_, before SentCall::m
  std::condition_variable cv;
  Loop loop = Loop::Open;
  bool dead = false;  // the thread has ended
  int windows = 0;    // windows it owns
  std::deque<std::shared_ptr<SentCall>> sent;
  std::deque<PostedMessage> posted;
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

}  // namespace plat
