// What the fake back-end's tests share: a recording window procedure, a fixture with a fresh window system
// and a registered class, and a thread that owns one window and runs its loop.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/LastError.h"
#include "platform/window/FakeWindowSystem.h"

namespace fakewindows {

using plat::GetLastError;

// A window procedure that records messages and lets a test answer some of them. The recorder rides in the
// creation parameter and then in GWLP_USERDATA.
struct Recorder {
  plat::WindowSystem* ws = nullptr;
  std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> answer;
  std::mutex m;
  std::vector<UINT> messages;
  std::vector<std::pair<UINT, WPARAM>> sizes;
  std::thread::id lastThread;
  int count(UINT msg) {
    std::lock_guard lock(m);
    return static_cast<int>(std::count(messages.begin(), messages.end(), msg));
  }
};

inline plat::WindowSystem* g_ws = nullptr;

inline LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Recorder* r = nullptr;
  const DWORD saved = GetLastError();  // the recorder's own lookups must not show in the caller's last error
  if (msg == WM_NCCREATE) {
    r = static_cast<Recorder*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    g_ws->SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(r));
  } else {
    r = reinterpret_cast<Recorder*>(g_ws->GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  plat::SetLastError(saved);
  if (r) {
    {
      std::lock_guard lock(r->m);
      r->messages.push_back(msg);
      r->lastThread = std::this_thread::get_id();
      if (msg == WM_SIZE) r->sizes.emplace_back(msg, wParam);
    }
    if (r->answer) {
      if (auto a = r->answer(hwnd, msg, wParam, lParam)) return *a;
    }
  }
  return g_ws->DefWindowProcW(hwnd, msg, wParam, lParam);
}

class FakeWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = plat::FakeWindowSystem::Create();
    g_ws = ws.get();
    WNDCLASSEXW wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = L"TestWindow";
    atom = ws->RegisterClassExW(&wc);
    ASSERT_NE(atom, 0);
  }
  void TearDown() override {
    ws.reset();
    g_ws = nullptr;
  }
  HWND Make(Recorder& r, DWORD style = WS_POPUP, int w = 300, int h = 200, DWORD exStyle = 0) {
    r.ws = ws.get();
    return ws->CreateWindowExW(exStyle, MAKEINTATOM(atom), L"", style, 10, 20, w, h, nullptr, nullptr, nullptr, &r);
  }

  std::shared_ptr<plat::FakeWindowSystem> ws;
  ATOM atom = 0;
};

// A thread that owns one window and runs its message loop until told to stop.
class UiThread {
 public:
  explicit UiThread(std::function<HWND()> create) {
    std::promise<HWND> made;
    auto fut = made.get_future();
    thread_ = std::thread([this, create, &made] {
      threadId_ = plat::WindowSystem::GetCurrentThreadId();
      HWND h = create();
      made.set_value(h);
      const int result = g_ws->RunMessageLoop();
      std::unique_lock lock(m_);
      loopResult_ = result;
      loopEnded_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return release_; });
    });
    hwnd = fut.get();
  }
  ~UiThread() { Join(); }
  void Join() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(m_);
      if (!loopEnded_) g_ws->PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Waits until the loop has ended (the thread then stays, serving nothing, until Join) and gives its result.
  int WaitForLoopEnd() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return loopEnded_; });
    return loopResult_;
  }
  DWORD threadId() const { return threadId_; }
  HWND hwnd = nullptr;

 private:
  std::thread thread_;
  std::atomic<DWORD> threadId_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool loopEnded_ = false;
  int loopResult_ = 0;
  bool release_ = false;
};

}  // namespace fakewindows
