// Window layer semantics on the fake back-end: creation and destruction, messages across threads and after
// the loop ends, show/size/state, z-order, focus, menus, icons, screen facts, taskbar and last errors.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/LastError.h"
#include "platform/window/FakeWindowSystem.h"

namespace {

using plat::GetLastError;

// A window procedure that records messages and lets a test answer some of them. The recorder rides in the
// creation parameter and then in GWLP_USERDATA.
struct Recorder {
  // Make sets this, or the test sets it by hand before creation; RecordingProc itself goes through
  // g_ws.
  plat::WindowSystem* ws = nullptr;
  // When set and it returns a value, that value becomes the procedure's result and DefWindowProcW
  // is skipped; std::nullopt falls through to default handling.
  std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> answer;
  // Guards messages, sizes and lastThread, because the procedure may run on a window's own thread
  // while the test thread reads them.
  std::mutex m;
  // Every message id, in arrival order, with duplicates kept.
  std::vector<UINT> messages;
  // One entry for each WM_SIZE, holding its wParam; the first member is always WM_SIZE.
  std::vector<std::pair<UINT, WPARAM>> sizes;
  // The thread of the latest call, compared by tests to prove that delivery happened on the owner
  // thread.
  std::thread::id lastThread;
  // Counts the occurrences of msg under the lock.
  int count(UINT msg) {
    std::lock_guard lock(m);
    return static_cast<int>(std::count(messages.begin(), messages.end(), msg));
  }
};

LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Set in SetUp and cleared in TearDown. Window and hook procedures are plain function pointers
// with no context, so they reach the system through this.
plat::WindowSystem* g_ws = nullptr;

// The recorder is found in two ways: on WM_NCCREATE it is taken from lpCreateParams and stored in
// GWLP_USERDATA, and every later message reads it back from there.
LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Recorder* r = nullptr;
  const DWORD saved = GetLastError();  // the recorder's own lookups must not show in the caller's last error
  if (msg == WM_NCCREATE) {
    r = static_cast<Recorder*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    g_ws->SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(r));
  } else {
    r = reinterpret_cast<Recorder*>(g_ws->GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  // The saved error is restored before answer runs, so only answer's own calls and default
  // handling can change the caller's last error.
  plat::SetLastError(saved);
  // r is null for a window created without a recorder; such a window gets default handling only.
  if (r) {
    {
      // The lock is dropped before answer runs, so an answer that sends messages which re-enter
      // this procedure does not block on the non-recursive mutex.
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

// Each test gets a fresh FakeWindowSystem and a class named TestWindow whose procedure is
// RecordingProc.
class FakeWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = plat::FakeWindowSystem::Create();
    // g_ws must be set before any window exists, because WM_NCCREATE already goes through it.
    g_ws = ws.get();
    WNDCLASSEXW wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = L"TestWindow";
    // A zero atom means registration failed; ASSERT stops SetUp and the test does not run.
    atom = ws->RegisterClassExW(&wc);
    ASSERT_NE(atom, 0);
  }
  void TearDown() override {
    // g_ws is cleared after the reset, so it never points at the system of a finished test.
    ws.reset();
    g_ws = nullptr;
  }
  // Creates a top-level window at 10,20 of size w by h. It stays hidden unless the style has
  // WS_VISIBLE, and the recorder rides as the creation parameter.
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
  // The thread records its id, creates the window, which that thread then owns, hands the handle
  // over through the promise and runs the message loop. The constructor blocks on the future, so
  // hwnd and threadId_ are ready when it returns.
  explicit UiThread(std::function<HWND()> create) {
    std::promise<HWND> made;
    auto fut = made.get_future();
    // Capturing made by reference holds because the constructor waits on fut.get() until set_value
    // has run, and the thread never touches made afterwards.
    thread_ = std::thread([this, create, &made] {
      // Set before create and set_value, so it is readable as soon as the constructor returns.
      threadId_ = plat::WindowSystem::GetCurrentThreadId();
      HWND h = create();
      made.set_value(h);
      // RunMessageLoop returns the code given to PostQuitMessage, which is 7 in the loop-ended
      // test.
      loopResult_ = g_ws->RunMessageLoop();
      // Set after loopResult_, so a reader that sees true also sees the final result.
      loopEnded_ = true;
      std::unique_lock lock(m_);
      // The thread stays alive, serving nothing, until Join sets release_. Its windows live as
      // long as the thread, so tests can show that calls made after the loop ended fail at once.
      cv_.wait(lock, [&] { return release_; });
    });
    hwnd = fut.get();
  }
  // Joining here keeps a test that returns early from leaving a joinable std::thread, which would
  // call std::terminate.
  ~UiThread() { Join(); }
  // Does nothing once the thread has been joined, so calling it and then the destructor is
  // allowed.
  void Join() {
    if (!thread_.joinable()) return;
    // A loop that is still running is ended by posting WM_QUIT to its thread.
    if (!loopEnded_) g_ws->PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    {
      std::lock_guard lock(m_);
      // release_ is set under m_, so the waiting thread cannot miss it between its check and its
      // wait.
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // The handle returned by the create callback; null if creation failed.
  HWND hwnd = nullptr;
  // Public and atomic, so tests can poll it from their own thread.
  std::atomic<bool> loopEnded_{false};
  std::atomic<DWORD> threadId_{0};
  // Meaningful only once loopEnded_ reads true.
  int loopResult_ = 0;

 private:
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool release_ = false;
};

TEST_F(FakeWindows, CreationRunsCreateInsideTheCallAndAVetoFails) {
  Recorder ok;
  HWND h = Make(ok);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  {
    std::lock_guard lock(ok.m);
    // All five messages arrive inside CreateWindowExW, in this order, before it returns.
    std::vector<UINT> expected{WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE};
    EXPECT_EQ(ok.messages, expected);
  }
  // The style has no WS_VISIBLE, so the window starts hidden.
  EXPECT_FALSE(ws->IsWindowVisible(h));

  Recorder veto;
  veto.answer = [](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    // Returning -1 from WM_CREATE vetoes the creation.
    if (msg == WM_CREATE) return -1;
    return std::nullopt;
  };
  HWND refused = Make(veto);
  // The vetoed creation returns null with ERROR_CANCELLED, yet the procedure still sees WM_DESTROY
  // and WM_NCDESTROY once each, and the window never enters the z-order.
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_EQ(veto.count(WM_DESTROY), 1);
  EXPECT_EQ(veto.count(WM_NCDESTROY), 1);
  EXPECT_EQ(ws->TopLevelZOrder(), std::vector<HWND>{h});

  // An unknown class name fails with ERROR_CANNOT_FIND_WND_CLASS.
  EXPECT_EQ(ws->CreateWindowExW(0, L"NoSuchClass", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  WNDCLASSEXW again{};
  again.lpfnWndProc = RecordingProc;
  again.lpszClassName = L"testwindow";  // names compare without case
  // A second registration of the same name returns 0 with ERROR_CLASS_ALREADY_EXISTS.
  EXPECT_EQ(ws->RegisterClassExW(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
}

TEST_F(FakeWindows, HandlesAreNeverReused) {
  std::vector<HWND> seen;
  for (int i = 0; i < 5; ++i) {
    // The recorder lives for one iteration only; the window is destroyed before it goes out of
    // scope, so no message reaches a dead recorder.
    Recorder r;
    HWND h = Make(r);
    ASSERT_NE(h, nullptr);
    // Each new handle must differ from every earlier one, even though those windows are already
    // destroyed.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), h), seen.end());
    seen.push_back(h);
    ASSERT_TRUE(ws->DestroyWindow(h));
    EXPECT_FALSE(ws->IsWindow(h));
  }
  // Handles stay unique across window systems of one process too.
  auto other = plat::FakeWindowSystem::Create();
  WNDCLASSEXW wc{};
  // A lambda with no captures converts to a plain window procedure pointer.
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT { return g_ws->DefWindowProcW(h, m, w, l); };
  wc.lpszClassName = L"Other";
  ASSERT_NE(other->RegisterClassExW(&wc), 0);
  // A null creation parameter, since no recorder is needed here.
  HWND h = other->CreateWindowExW(0, L"Other", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), h), seen.end());
}

TEST_F(FakeWindows, CloseDestroysByDefaultUnlessTheProcedureKeepsIt) {
  Recorder plain;
  HWND h = Make(plain);
  // Default handling of WM_CLOSE destroys the window, and the send returns 0.
  EXPECT_EQ(ws->SendMessageW(h, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(ws->IsWindow(h));
  EXPECT_EQ(plain.count(WM_DESTROY), 1);

  Recorder keeping;
  // Answering WM_CLOSE with 0 keeps default handling out, so the window survives.
  keeping.answer = [](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_CLOSE) return 0;
    return std::nullopt;
  };
  HWND k = Make(keeping);
  ws->SendMessageW(k, WM_CLOSE, 0, 0);
  EXPECT_TRUE(ws->IsWindow(k));
  // SC_CLOSE from the system menu takes the same path.
  keeping.answer = nullptr;
  // With answer cleared, SC_CLOSE reaches default handling, which closes the window through the
  // same path as WM_CLOSE.
  ws->SendMessageW(k, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(ws->IsWindow(k));
}

TEST_F(FakeWindows, SendFromAnotherThreadRunsOnTheWindowThreadAndWaits) {
  Recorder r;
  std::thread::id uiThread;
  // The 50 ms sleep means a send that did not wait for the reply would return too early; the
  // answer is wParam*2, so 21 gives 42.
  r.answer = [&](HWND, UINT msg, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_USER) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return static_cast<LRESULT>(wParam * 2);
    }
    return std::nullopt;
  };
  // The window is created inside UiThread, so that thread owns it and serves its messages.
  UiThread ui([&] {
    uiThread = std::this_thread::get_id();
    return Make(r);
  });
  ASSERT_NE(ui.hwnd, nullptr);
  // A stale value that the cross-thread send must leave untouched.
  plat::SetLastError(1234);
  EXPECT_EQ(ws->SendMessageW(ui.hwnd, WM_USER, 21, 0), 42);
  EXPECT_EQ(GetLastError(), 1234u);  // a send leaves the caller's last error alone
  {
    std::lock_guard lock(r.m);
    EXPECT_EQ(r.lastThread, uiThread);
  }
  // Operations from this thread are carried out there too, and their result comes back.
  EXPECT_FALSE(ws->ShowWindow(ui.hwnd, SW_SHOW));
  EXPECT_TRUE(ws->IsWindowVisible(ui.hwnd));
  // Position 5,6 and size 70x80 give the rectangle 5,6,75,86.
  EXPECT_TRUE(ws->SetWindowPos(ui.hwnd, nullptr, 5, 6, 70, 80, SWP_NOZORDER));
  RECT rc;
  ASSERT_TRUE(ws->GetWindowRect(ui.hwnd, &rc));
  EXPECT_EQ(rc, (RECT{5, 6, 75, 86}));
  {
    std::lock_guard lock(r.m);
    EXPECT_EQ(r.lastThread, uiThread);
  }
  // A WM_CLOSE sent with the container's flags is delivered and destroys the window on its thread.
  std::uintptr_t result = 1;
  // A non-zero return means the message was delivered. result starts at 1, so reading 0 proves it
  // was written with WM_CLOSE's default result.
  EXPECT_NE(ws->SendMessageTimeoutW(ui.hwnd, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, 15000, &result), 0);
  EXPECT_EQ(result, 0u);
  EXPECT_FALSE(ws->IsWindow(ui.hwnd));
}

TEST_F(FakeWindows, OwnersThatSendToEachOtherDoNotDeadlock) {
  Recorder mainRec;
  HWND mine = Make(mainRec);
  Recorder otherRec;
  // While handling WM_USER on the other thread, the procedure sends back to mine, which the test
  // thread owns. That thread is blocked in its own send, so this works only if a waiting sender
  // serves incoming sends; the reply is 10+1 = 11.
  otherRec.answer = [&](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_USER) return ws->SendMessageW(mine, WM_USER + 1, 0, 0) + 1;
    return std::nullopt;
  };
  mainRec.answer = [](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_USER + 1) return 10;
    return std::nullopt;
  };
  UiThread ui([&] { return Make(otherRec); });
  EXPECT_EQ(ws->SendMessageW(ui.hwnd, WM_USER, 0, 0), 11);
}

TEST_F(FakeWindows, CallsAfterTheLoopEndedFailAtOnce) {
  Recorder r;
  r.answer = [&](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    // PostQuitMessage on the UI thread ends its loop with code 7.
    if (msg == WM_USER) {
      ws->PostQuitMessage(7);
      return 0;
    }
    return std::nullopt;
  };
  UiThread ui([&] { return Make(r); });
  ws->SendMessageW(ui.hwnd, WM_USER, 0, 0);
  while (!ui.loopEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read only after loopEnded_ was seen true, so the value is final.
  EXPECT_EQ(ui.loopResult_, 7);

  // The three calls below are timed together and must fail at once instead of waiting for a loop
  // that no longer runs.
  const auto start = std::chrono::steady_clock::now();
  // The send returns 0 with ERROR_INVALID_THREAD_ID, and the message never runs.
  EXPECT_EQ(ws->SendMessageW(ui.hwnd, WM_USER + 5, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(ws->ShowWindow(ui.hwnd, SW_SHOW));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  // Posting to a window whose loop has ended is refused as well.
  EXPECT_FALSE(ws->PostMessageW(ui.hwnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(r.count(WM_USER + 5), 0);

  // When the thread ends its windows go with it.
  ui.Join();
  // After Join the thread has ended and its window is gone, so calls on the handle fail with
  // ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_FALSE(ws->IsWindow(ui.hwnd));
  EXPECT_FALSE(ws->SetWindowTextW(ui.hwnd, L"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(FakeWindows, TimedSendToAThreadThatDoesNotServeTimesOutAndIsDropped) {
  Recorder r;
  std::promise<HWND> made;
  std::promise<void> release;
  auto releaseFuture = release.get_future();
  // The owner creates the window and then blocks without pumping until it is released.
  std::thread owner([&] {
    made.set_value(Make(r));
    releaseFuture.wait();  // owns the window but serves nothing
    // This pump runs after the timeout; the timed-out call must not be served here.
    ws->PumpMessages();
  });
  HWND h = made.get_future().get();
  std::uintptr_t result = 0;
  // Nobody serves the queue, so after 100 ms the send returns 0 with ERROR_TIMEOUT.
  EXPECT_EQ(ws->SendMessageTimeoutW(h, WM_USER, 0, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  release.set_value();
  owner.join();
  // Even the pump after release does not run the call, so a timed-out call is dropped instead of
  // kept in the queue.
  EXPECT_EQ(r.count(WM_USER), 0);  // the dropped call never ran
}

// A window thread that waits in a loop of its own is served only when the owner-wake callback tells it to.
TEST_F(FakeWindows, OwnerWakeLetsAThreadWaitingElsewhereServeItsQueue) {
  Recorder r;
  r.answer = [](HWND, UINT msg, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_USER) return static_cast<LRESULT>(wParam * 2);
    return std::nullopt;
  };
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  bool waiting = false;
  bool stop = false;
  std::promise<HWND> made;
  // The owner marks itself waiting and sleeps until woken or stopped. On a wake it clears woken,
  // pumps with m released and waits again, so the wake callback, which locks m, never waits on a
  // pump in progress.
  std::thread owner([&] {
    made.set_value(Make(r));
    for (;;) {
      {
        std::unique_lock lock(m);
        waiting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return woken || stop; });
        waiting = false;
        if (stop) break;
        // Cleared before pumping, so a wake that arrives during the pump starts another round.
        woken = false;
      }
      ws->PumpMessages();
    }
    // A last pump after stop, which also shows that the timed-out call was dropped.
    ws->PumpMessages();
  });
  const HWND h = made.get_future().get();
  // Installed only after the window exists; from here on the owner is served only when this
  // callback sets woken.
  ws->SetOwnerWake([&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  });
  std::uintptr_t result = 0;
  // Served through the wake, so 21 gives 42 within the 5000 ms limit.
  EXPECT_NE(ws->SendMessageTimeoutW(h, WM_USER, 21, 0, SMTO_NORMAL, 5000, &result), 0);
  EXPECT_EQ(result, 42u);
  RECT rc;
  // SetWindowPos is served the same way: SWP_NOMOVE keeps 10,20 and the size 70x80 gives
  // 10,20,80,100.
  EXPECT_TRUE(ws->SetWindowPos(h, nullptr, 0, 0, 70, 80, SWP_NOZORDER | SWP_NOMOVE));
  ASSERT_TRUE(ws->GetWindowRect(h, &rc));
  EXPECT_EQ(rc, (RECT{10, 20, 80, 100}));
  // Once cleared, nothing wakes the thread (idle again) and a timed send is not served.
  ws->SetOwnerWake(nullptr);
  {
    std::unique_lock lock(m);
    // Waits until the owner is back in its wait with woken clear, so the send below could be
    // served only by a wake, and none comes.
    cv.wait(lock, [&] { return waiting && !woken; });
  }
  // Without a wake the queue is not served, and the send times out after 100 ms.
  EXPECT_EQ(ws->SendMessageTimeoutW(h, WM_USER, 1, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  {
    std::lock_guard lock(m);
    // stop is set under m, so the owner's wait sees it.
    stop = true;
  }
  cv.notify_all();
  owner.join();
  // Only the first WM_USER ran; the one that timed out was dropped even though the owner pumps
  // again after stop.
  EXPECT_EQ(r.count(WM_USER), 1);
}

// ShowWindow returns the previous visibility. Minimising from maximised and then restoring goes
// back to maximised, and a second restore goes back to normal; 99 marks a step that sends no
// WM_SIZE.
TEST_F(FakeWindows, ShowWindowReportsThePreviousVisibilityAndTracksState) {
  Recorder r;
  HWND h = Make(r);
  struct Step {
    int cmd;
    BOOL previous;
    bool visible, minimized, maximized;
    WPARAM sizeType;  // WM_SIZE sent with this type, or 99 for none
  } steps[] = {
      {SW_SHOW, FALSE, true, false, false, 99},
      {SW_SHOW, TRUE, true, false, false, 99},
      {SW_MINIMIZE, TRUE, true, true, false, SIZE_MINIMIZED},
      {SW_RESTORE, TRUE, true, false, false, SIZE_RESTORED},
      {SW_SHOWMAXIMIZED, TRUE, true, false, true, SIZE_MAXIMIZED},
      {SW_MINIMIZE, TRUE, true, true, false, SIZE_MINIMIZED},
      {SW_RESTORE, TRUE, true, false, true, SIZE_MAXIMIZED},  // back to maximised
      {SW_RESTORE, TRUE, true, false, false, SIZE_RESTORED},
      {SW_HIDE, TRUE, false, false, false, 99},
      {SW_HIDE, FALSE, false, false, false, 99},
      {SW_SHOWMAXIMIZED, FALSE, true, false, true, SIZE_MAXIMIZED},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "cmd " << s.cmd);
    std::size_t before;
    {
      std::lock_guard lock(r.m);
      // The size count is taken under the recorder's lock before each call.
      before = r.sizes.size();
    }
    EXPECT_EQ(ws->ShowWindow(h, s.cmd), s.previous);
    auto st = ws->Inspect(h);
    EXPECT_EQ(st.visible, s.visible);
    EXPECT_EQ(st.minimized, s.minimized);
    EXPECT_EQ(st.maximized, s.maximized);
    EXPECT_EQ(ws->IsIconic(h) != 0, s.minimized);
    EXPECT_EQ(ws->IsZoomed(h) != 0, s.maximized);
    std::lock_guard lock(r.m);
    if (s.sizeType == 99) {
      EXPECT_EQ(r.sizes.size(), before);
    } else {
      // ASSERT ends the test before back() could read an entry from an earlier step.
      ASSERT_EQ(r.sizes.size(), before + 1);
      EXPECT_EQ(r.sizes.back().second, s.sizeType);
    }
  }
  // Maximised fills the work area; restoring returns the old rectangle.
  RECT rc;
  ws->GetWindowRect(h, &rc);
  // The final step maximised the window onto the default 1920x1040 work area; restoring returns
  // Make's 10,20,310,220.
  EXPECT_EQ(rc, (RECT{0, 0, 1920, 1040}));
  ws->ShowWindow(h, SW_RESTORE);
  ws->GetWindowRect(h, &rc);
  EXPECT_EQ(rc, (RECT{10, 20, 310, 220}));
}

TEST_F(FakeWindows, GeometryOfWindowsAndChildren) {
  Recorder top, child;
  HWND h = Make(top);
  child.ws = ws.get();
  // Created by hand because Make has no parent argument; 5,7 inside a parent at 10,20 puts it at
  // 15,27 on the screen.
  HWND c = ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_CHILD | WS_VISIBLE, 5, 7, 50, 40, h, nullptr, nullptr,
                               &child);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ws->GetParent(c), h);
  EXPECT_FALSE(ws->IsWindowVisible(c));  // its parent is hidden
  ws->ShowWindow(h, SW_SHOW);
  EXPECT_TRUE(ws->IsWindowVisible(c));

  RECT rc;
  ASSERT_TRUE(ws->GetWindowRect(c, &rc));
  EXPECT_EQ(rc, (RECT{15, 27, 65, 67}));
  ASSERT_TRUE(ws->GetClientRect(h, &rc));
  EXPECT_EQ(rc, (RECT{0, 0, 300, 200}));
  POINT p{1, 2};
  ASSERT_TRUE(ws->ClientToScreen(c, &p));
  // 15+1,27+2 gives 16,29; in the parent's client space this becomes 6,9.
  EXPECT_EQ(p, (POINT{16, 29}));
  ASSERT_TRUE(ws->ScreenToClient(h, &p));
  EXPECT_EQ(p, (POINT{6, 9}));
  POINT origin{0, 0};
  // A stale error is set first, so the check proves a successful mapping clears it.
  plat::SetLastError(99);
  EXPECT_EQ(ws->MapWindowPoints(h, nullptr, &origin, 1), MAKELPARAM(10, 20));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(origin, (POINT{10, 20}));

  // Move and size send WM_MOVE/WM_SIZE only for what changed.
  const int moves = top.count(WM_MOVE), sizes = top.count(WM_SIZE);
  ASSERT_TRUE(ws->SetWindowPos(h, nullptr, 100, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  EXPECT_EQ(top.count(WM_MOVE), moves + 1);
  EXPECT_EQ(top.count(WM_SIZE), sizes);
  // SWP_NOMOVE keeps 100,200, so 640x480 gives 100,200,740,680.
  ASSERT_TRUE(ws->SetWindowPos(h, nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER));
  EXPECT_EQ(top.count(WM_SIZE), sizes + 1);
  ws->GetWindowRect(h, &rc);
  EXPECT_EQ(rc, (RECT{100, 200, 740, 680}));

  // A deferred sequence applies every entry; one bad handle abandons it.
  HDWP d = ws->BeginDeferWindowPos(1);
  // The returned handle is the one to pass on; the child at 0,0 relative to the parent lands on
  // 100,200.
  d = ws->DeferWindowPos(d, c, nullptr, 0, 0, 640, 480, SWP_NOZORDER);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(ws->EndDeferWindowPos(d));
  ws->GetWindowRect(c, &rc);
  EXPECT_EQ(rc, (RECT{100, 200, 740, 680}));
  HDWP bad = ws->BeginDeferWindowPos(1);
  // A handle that names no window gives null, and ending that sequence fails.
  EXPECT_EQ(ws->DeferWindowPos(bad, reinterpret_cast<HWND>(0x4), nullptr, 0, 0, 1, 1, 0), nullptr);
  EXPECT_FALSE(ws->EndDeferWindowPos(bad));

  // Destroying the parent destroys the child.
  ws->DestroyWindow(h);
  EXPECT_FALSE(ws->IsWindow(c));
  EXPECT_EQ(child.count(WM_DESTROY), 1);
}

TEST_F(FakeWindows, ZOrderWalkCoversOwnAndForeignWindows) {
  Recorder ra, rb;
  HWND a = Make(ra);
  HWND b = Make(rb);
  HWND f = ws->AddForeignWindow(RECT{0, 0, 100, 100}, true);
  auto walk = [&] {
    std::vector<HWND> order;
    for (HWND h = ws->GetTopWindow(nullptr); h; h = ws->GetWindow(h, GW_HWNDNEXT)) order.push_back(h);
    return order;
  };
  // Each newer window sits above the older ones.
  EXPECT_EQ(walk(), (std::vector<HWND>{f, b, a}));
  ws->ShowWindow(a, SW_SHOW);
  ASSERT_TRUE(ws->BringWindowToTop(a));
  EXPECT_EQ(walk(), (std::vector<HWND>{a, f, b}));
  ASSERT_TRUE(ws->SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_EQ(walk(), (std::vector<HWND>{f, b, a}));
  // Inserting after f places a directly below it.
  ASSERT_TRUE(ws->SetWindowPos(a, f, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_EQ(walk(), (std::vector<HWND>{f, a, b}));
  EXPECT_EQ(ws->GetWindow(a, GW_HWNDPREV), f);

  // Foreign windows answer visibility and rectangle queries but cannot be changed.
  RECT rc;
  ASSERT_TRUE(ws->GetWindowRect(f, &rc));
  EXPECT_EQ(rc, (RECT{0, 0, 100, 100}));
  EXPECT_TRUE(ws->IsWindowVisible(f));
  ws->SetForeignWindow(f, RECT{0, 0, 100, 100}, false);
  EXPECT_FALSE(ws->IsWindowVisible(f));
  // A foreign window refuses changes with ERROR_ACCESS_DENIED.
  EXPECT_FALSE(ws->ShowWindow(f, SW_SHOW));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ws->DestroyWindow(b);
  EXPECT_EQ(walk(), (std::vector<HWND>{f, a}));
}

TEST_F(FakeWindows, ForegroundAndFocus) {
  Recorder ra, rb;
  HWND a = Make(ra);
  HWND b = Make(rb);
  // A hidden window cannot take the foreground.
  EXPECT_FALSE(ws->SetForegroundWindow(a));
  ws->ShowWindow(a, SW_SHOW);
  EXPECT_EQ(ws->GetForegroundWindow(), a);
  EXPECT_EQ(ws->GetFocus(), a);
  EXPECT_EQ(ra.count(WM_SETFOCUS), 1);
  ws->ShowWindow(b, SW_SHOWNA);  // shown without activation
  EXPECT_EQ(ws->GetForegroundWindow(), a);
  // Foreground and focus move together; a gets WM_KILLFOCUS and b rises to the top.
  ASSERT_TRUE(ws->SetForegroundWindow(b));
  EXPECT_EQ(ws->GetForegroundWindow(), b);
  EXPECT_EQ(ws->GetFocus(), b);
  EXPECT_EQ(ra.count(WM_KILLFOCUS), 1);
  EXPECT_EQ(ws->TopLevelZOrder().front(), b);
  // SetFocus returns the window that had focus before.
  EXPECT_EQ(ws->SetFocus(a), b);
  EXPECT_EQ(ws->GetFocus(), a);
  DWORD pid = 0;
  const DWORD owner = ws->GetWindowThreadProcessId(a, &pid);
  EXPECT_EQ(owner, plat::WindowSystem::GetCurrentThreadId());
  EXPECT_NE(pid, 0u);
}

TEST_F(FakeWindows, TitleStyleAndTheToolWindowFlag) {
  Recorder r;
  HWND h = Make(r);
  ASSERT_TRUE(ws->SetWindowTextW(h, L"Hello \u00e9t\u00e9"));
  EXPECT_EQ(r.count(WM_SETTEXT), 1);
  wchar_t buf[6];
  // 6 slots hold 5 characters plus the terminator; the full title is 9 characters.
  EXPECT_EQ(ws->GetWindowTextW(h, buf, 6), 5);
  EXPECT_EQ(std::wstring(buf), L"Hello");
  EXPECT_EQ(ws->GetWindowTextLengthW(h), 9);
  EXPECT_EQ(ws->Inspect(h).title, L"Hello \u00e9t\u00e9");

  plat::SetLastError(5);
  const LONG_PTR ex = ws->GetWindowLongPtrW(h, GWL_EXSTYLE);
  plat::SetLastError(0);
  // The previous style comes back, and the cleared last error stays ERROR_SUCCESS.
  EXPECT_EQ(ws->SetWindowLongPtrW(h, GWL_EXSTYLE, ex | WS_EX_TOOLWINDOW), ex);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(ws->Inspect(h).exStyle & WS_EX_TOOLWINDOW);
  EXPECT_EQ(ws->SetWindowLongPtrW(h, 1234, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
}

TEST_F(FakeWindows, FrameIsDecoratedOnlyWhileTheCaptionIsLeftToDefaultHandling) {
  Recorder r;
  bool clientOnly = false;
  r.answer = [&](HWND, UINT msg, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
    // Answering WM_NCCALCSIZE (wParam non-zero) with 0 while clientOnly is set keeps it from
    // default handling.
    if (msg == WM_NCCALCSIZE && wParam && clientOnly) return 0;
    return std::nullopt;
  };
  HWND h = Make(r, WS_POPUP | WS_CAPTION | WS_SYSMENU);
  EXPECT_TRUE(ws->Inspect(h).decorated);
  clientOnly = true;
  // SWP_FRAMECHANGED sends WM_NCCALCSIZE again, and now the answer removes the decoration.
  ws->SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  EXPECT_FALSE(ws->Inspect(h).decorated);
  Recorder plain;
  EXPECT_FALSE(ws->Inspect(Make(plain, WS_POPUP)).decorated);
}

TEST_F(FakeWindows, SystemMenuChoiceIsSynchronousAndGreyedItemsCannotBeChosen) {
  Recorder r;
  HWND noMenu = Make(r, WS_POPUP);
  EXPECT_EQ(ws->GetSystemMenu(noMenu, FALSE), nullptr);
  HWND h = Make(r, WS_POPUP | WS_SYSMENU);
  HMENU m = ws->GetSystemMenu(h, FALSE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ws->GetSystemMenu(h, FALSE), m);
  // EnableMenuItem returns the old state; an unknown command gives -1.
  EXPECT_EQ(ws->EnableMenuItem(m, SC_MAXIMIZE, MF_BYCOMMAND | MF_GRAYED), static_cast<int>(MF_ENABLED));
  EXPECT_EQ(ws->EnableMenuItem(m, SC_MAXIMIZE, MF_BYCOMMAND | MF_GRAYED), static_cast<int>(MF_GRAYED));
  EXPECT_EQ(ws->EnableMenuItem(m, 0x1234, MF_BYCOMMAND | MF_GRAYED), -1);

  ws->SetMenuChoice(SC_MAXIMIZE);
  // A greyed choice yields 0; an enabled one comes back as its id.
  EXPECT_EQ(ws->TrackPopupMenu(m, TPM_RETURNCMD, 5, 5, 0, h, nullptr), 0);
  ws->SetMenuChoice(SC_MINIMIZE);
  EXPECT_EQ(ws->TrackPopupMenu(m, TPM_RETURNCMD, 5, 5, 0, h, nullptr), static_cast<BOOL>(SC_MINIMIZE));
  EXPECT_EQ(ws->MenusShown(), 2);
  // A returned command is not acted on, so the test sends WM_SYSCOMMAND itself.
  ws->SendMessageW(h, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(ws->IsIconic(h));
  // Without TPM_RETURNCMD the choice arrives as a posted WM_SYSCOMMAND.
  ws->SetMenuChoice(SC_CLOSE);
  // Without TPM_RETURNCMD, SC_CLOSE is posted and acted on only in PumpMessages.
  EXPECT_TRUE(ws->TrackPopupMenu(m, 0, 5, 5, 0, h, nullptr));
  EXPECT_TRUE(ws->IsWindow(h));
  ws->PumpMessages();
  EXPECT_FALSE(ws->IsWindow(h));
}

TEST_F(FakeWindows, MessageBoxWaitsForTheHookAndNeedsAnExistingOwner) {
  Recorder r;
  HWND h = Make(r);
  int hookRuns = 0;
  ws->SetMessageBoxHook([&] { ++hookRuns; });
  EXPECT_EQ(ws->MessageBoxW(nullptr, L"Text", L"Caption", MB_TASKMODAL | MB_TOPMOST), IDOK);
  EXPECT_EQ(ws->MessageBoxW(h, L"Owned", nullptr, MB_OK), IDOK);
  ws->DestroyWindow(h);
  // A destroyed owner fails with 0 and is neither recorded nor passed to the hook.
  EXPECT_EQ(ws->MessageBoxW(h, L"Gone", L"C", MB_OK), 0);
  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  ASSERT_EQ(ws->MessageBoxes().size(), 2u);
  EXPECT_EQ(ws->MessageBoxes()[0].text, L"Text");
  EXPECT_EQ(ws->MessageBoxes()[0].caption, L"Caption");
  EXPECT_EQ(ws->MessageBoxes()[0].type, MB_TASKMODAL | MB_TOPMOST);
  EXPECT_EQ(ws->MessageBoxes()[1].owner, h);
  // A null caption is recorded as "Error".
  EXPECT_EQ(ws->MessageBoxes()[1].caption, L"Error");
  EXPECT_EQ(hookRuns, 2);
}

TEST_F(FakeWindows, IconsComeFromTheIconTable) {
  Recorder r;
  HWND h = Make(r);
  std::vector<LPCWSTR> names;
  auto collect = [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
    reinterpret_cast<std::vector<LPCWSTR>*>(param)->push_back(name);
    return TRUE;
  };
  auto module = reinterpret_cast<HMODULE>(0x1000);
  // With no icon table set, the module has no group-icon type.
  EXPECT_FALSE(ws->EnumResourceNamesW(module, MAKEINTRESOURCEW(RT_GROUP_ICON_ID), collect,
                                      reinterpret_cast<LONG_PTR>(&names)));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(ws->LoadIconW(module, MAKEINTRESOURCEW(7)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_NE(ws->LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_APPLICATION_ID)), nullptr);

  // After the table is set, names enumerate in ascending id order and a missing id gives
  // ERROR_RESOURCE_NAME_NOT_FOUND.
  ws->SetIconTable({{101, plat::IconImage{1, 1, {0xFF00FF00}}}, {5, plat::IconImage{2, 1, {0, 0}}}});
  ASSERT_TRUE(ws->EnumResourceNamesW(module, MAKEINTRESOURCEW(RT_GROUP_ICON_ID), collect,
                                     reinterpret_cast<LONG_PTR>(&names)));
  EXPECT_EQ(names, (std::vector<LPCWSTR>{MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(101)}));
  EXPECT_EQ(ws->LoadIconW(module, MAKEINTRESOURCEW(7)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  HICON icon = ws->LoadIconW(module, MAKEINTRESOURCEW(101));
  ASSERT_NE(icon, nullptr);
  // Loading the same id again returns the same handle.
  EXPECT_EQ(ws->LoadIconW(module, MAKEINTRESOURCEW(101)), icon);
  ws->SendMessageW(h, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  EXPECT_EQ(ws->Inspect(h).smallIcon, icon);
  EXPECT_EQ(ws->Inspect(h).bigIcon, nullptr);

  // The last error of a failed load survives the sends that follow it.
  EXPECT_EQ(ws->LoadIconW(module, MAKEINTRESOURCEW(9999)), nullptr);
  // A successful send keeps the last error left by the failed load.
  ws->SendMessageW(h, WM_SETICON, ICON_BIG, 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST_F(FakeWindows, ScreenFactsAndTheirBroadcasts) {
  Recorder r;
  HWND h = Make(r);
  HDC dc = ws->GetDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(ws->GetDeviceCaps(dc, LOGPIXELSX), 96);
  ws->SetDpi(144);
  EXPECT_EQ(ws->GetDeviceCaps(dc, LOGPIXELSX), 144);
  EXPECT_EQ(ws->ReleaseDC(nullptr, dc), 1);
  // With the screen marked unavailable, GetDC fails.
  ws->SetScreenAvailable(false);
  EXPECT_EQ(ws->GetDC(nullptr), nullptr);

  RECT work;
  ASSERT_TRUE(ws->SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(work, (RECT{0, 0, 1920, 1040}));
  // Each setter broadcasts to the top-level window once: WM_SETTINGCHANGE here, WM_DISPLAYCHANGE
  // for the screen size.
  ws->SetWorkArea(RECT{0, 0, 1280, 984});
  ASSERT_TRUE(ws->SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(work, (RECT{0, 0, 1280, 984}));
  EXPECT_EQ(r.count(WM_SETTINGCHANGE), 1);
  ws->SetScreenSize(1280, 1024);
  EXPECT_EQ(ws->GetSystemMetrics(SM_CXSCREEN), 1280);
  EXPECT_EQ(r.count(WM_DISPLAYCHANGE), 1);

  BOOL composition = FALSE;
  ASSERT_EQ(ws->DwmIsCompositionEnabled(&composition), S_OK);
  EXPECT_TRUE(composition);
  MARGINS one{1, 1, 1, 1};
  EXPECT_EQ(ws->DwmExtendFrameIntoClientArea(h, &one), S_OK);
  EXPECT_EQ(ws->Inspect(h).frameExtension->cyTopHeight, 1);
  // Disabling composition broadcasts WM_DWMCOMPOSITIONCHANGED, and later extensions fail.
  ws->SetCompositionEnabled(false);
  EXPECT_EQ(r.count(WM_DWMCOMPOSITIONCHANGED), 1);
  EXPECT_EQ(ws->DwmExtendFrameIntoClientArea(h, &one), DWM_E_COMPOSITIONDISABLED);
}

TEST_F(FakeWindows, HighContrastSettingQueryAndFailure) {
  Recorder r;
  Make(r);
  auto query = [&](bool* on) {
    // cbSize is the full structure size; a cbSize of 4 is rejected below.
    HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
    BOOL ok = ws->SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0);
    *on = hc.dwFlags & HCF_HIGHCONTRASTON;
    return ok;
  };
  bool on = true;
  ASSERT_TRUE(query(&on));
  EXPECT_FALSE(on);
  ws->SetHighContrast(true);
  ASSERT_TRUE(query(&on));
  EXPECT_TRUE(on);
  EXPECT_EQ(r.count(WM_SETTINGCHANGE), 1);
  // Setting the same value again sends no second broadcast.
  ws->SetHighContrast(true);  // no change, no broadcast
  EXPECT_EQ(r.count(WM_SETTINGCHANGE), 1);
  ws->SetHighContrast(std::nullopt);
  ws->SetHighContrastQueryFails(true);
  EXPECT_FALSE(query(&on));
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  HIGHCONTRASTW wrongSize{4, 0, nullptr};
  EXPECT_FALSE(ws->SystemParametersInfoW(SPI_GETHIGHCONTRAST, 4, &wrongSize, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FakeWindows, TaskbarButtonMessageAndProgressRecording) {
  const UINT created = ws->RegisterWindowMessageW(L"TaskbarButtonCreated");
  EXPECT_GE(created, WM_REGISTERED_FIRST);
  // Names compare without case.
  EXPECT_EQ(ws->RegisterWindowMessageW(L"taskbarbuttoncreated"), created);
  Recorder r, tool;
  HWND h = Make(r);
  HWND t = Make(tool, WS_POPUP, 10, 10, WS_EX_TOOLWINDOW);
  ws->ShowWindow(h, SW_SHOW);
  ws->ShowWindow(t, SW_SHOW);
  ws->ShowWindow(h, SW_HIDE);
  ws->ShowWindow(h, SW_SHOW);
  // The button message is posted, so it arrives in this pump, once for h and never for the tool
  // window.
  ws->PumpMessages();
  EXPECT_EQ(r.count(created), 1);  // once per window
  EXPECT_EQ(tool.count(created), 0);  // no taskbar button

  std::shared_ptr<plat::TaskbarList> taskbar;
  ASSERT_EQ(ws->CreateTaskbarList(&taskbar), S_OK);
  ASSERT_EQ(taskbar->HrInit(), S_OK);
  EXPECT_EQ(taskbar->SetProgressState(h, TBPF_NOPROGRESS), S_OK);
  // Setting a value turns the state to TBPF_NORMAL; the call on an invalid handle is not recorded.
  EXPECT_EQ(taskbar->SetProgressValue(h, 50, 100), S_OK);
  EXPECT_EQ(ws->Inspect(h).taskbar.state, TBPF_NORMAL);
  EXPECT_EQ(ws->Inspect(h).taskbar.completed, 50u);
  EXPECT_EQ(taskbar->SetProgressValue(reinterpret_cast<HWND>(0x8), 1, 2), E_INVALIDARG);
  auto calls = ws->TaskbarCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, plat::TaskbarCall::State);
  EXPECT_EQ(calls[1].completed, 50u);

  ws->SetTaskbarFailure(REGDB_E_CLASSNOTREG);
  std::shared_ptr<plat::TaskbarList> none;
  // The forced failure leaves the output pointer null.
  EXPECT_EQ(ws->CreateTaskbarList(&none), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none, nullptr);
}

// Each call on a window that does not exist fails with ERROR_INVALID_WINDOW_HANDLE; each success clears a
// stale last error.
TEST_F(FakeWindows, LastErrorAfterEachCall) {
  Recorder r;
  // good has WS_SYSMENU, so GetSystemMenu succeeds on it.
  HWND good = Make(r, WS_POPUP | WS_SYSMENU);
  // gone is destroyed at once to give a handle that names no window.
  HWND gone = Make(r);
  ws->DestroyWindow(gone);
  RECT rc;
  POINT p;
  // Where a call's return does not report success, the case judges by other means. ShowWindow
  // returns the old visibility, so IsWindow is checked afterwards; the long-pointer and visibility
  // calls are judged by the last error; DestroyWindow is not called on good, so good survives the
  // whole loop.
  struct Case {
    const char* name;
    std::function<bool(HWND)> call;  // true when the call reports success
  } cases[] = {
      {"ShowWindow", [&](HWND h) { ws->ShowWindow(h, SW_HIDE); return ws->IsWindow(h) != 0; }},
      {"SetWindowPos", [&](HWND h) { return ws->SetWindowPos(h, nullptr, 1, 1, 5, 5, SWP_NOZORDER) != 0; }},
      {"GetWindowRect", [&](HWND h) { return ws->GetWindowRect(h, &rc) != 0; }},
      {"GetClientRect", [&](HWND h) { return ws->GetClientRect(h, &rc) != 0; }},
      {"ClientToScreen", [&](HWND h) { return ws->ClientToScreen(h, &p) != 0; }},
      {"SetWindowTextW", [&](HWND h) { return ws->SetWindowTextW(h, L"t") != 0; }},
      {"GetWindowLongPtrW", [&](HWND h) { ws->GetWindowLongPtrW(h, GWL_STYLE); return GetLastError() == 0; }},
      {"SetWindowLongPtrW", [&](HWND h) { ws->SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&r)); return GetLastError() == 0; }},
      {"UpdateWindow", [&](HWND h) { return ws->UpdateWindow(h) != 0; }},
      {"IsWindowVisible", [&](HWND h) { ws->IsWindowVisible(h); return GetLastError() == 0; }},
      {"GetSystemMenu", [&](HWND h) { return ws->GetSystemMenu(h, FALSE) != nullptr; }},
      {"PostMessageW", [&](HWND h) { return ws->PostMessageW(h, WM_NULL, 0, 0) != 0; }},
      {"DestroyWindow", [&](HWND h) { return h == good ? ws->IsWindow(h) != 0 : ws->DestroyWindow(h) != 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stale error, which each successful call must clear.
    plat::SetLastError(77);
    EXPECT_TRUE(c.call(good));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Cleared first, so ERROR_INVALID_WINDOW_HANDLE can only come from the failing call.
    plat::SetLastError(0);
    EXPECT_FALSE(c.call(gone));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  }
  // Another thread may not destroy a window.
  std::thread([&] {
    // Only the owning thread may destroy a window; from another thread the call fails with
    // ERROR_ACCESS_DENIED.
    EXPECT_FALSE(ws->DestroyWindow(good));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }).join();
}

// What the mouse hooks saw, in order: "<hook> <message> <x>,<y> <hwnd is the top window|child> <hit test>".
struct HookLog {
  // Guards calls and threads, since hooks may run on a window's own thread.
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  // Set by each test so that Add can label a window as top or child.
  HWND top = nullptr;
  HHOOK unhookInChain = nullptr;  // the passing hook removes this one before passing on
  // Reads the MOUSEHOOKSTRUCT that lParam points to. " code?" is added when code is not HC_ACTION
  // and " hit?" when the hit test is not HTCLIENT, so a plain entry proves both.
  void Add(const char* hook, int code, WPARAM wParam, LPARAM lParam) {
    const auto* info = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lParam);
    std::lock_guard lock(m);
    calls.push_back(std::string(hook) + (code == HC_ACTION ? "" : " code?") + " " + std::to_string(wParam) + " " +
                    std::to_string(info->pt.x) + "," + std::to_string(info->pt.y) +
                    (info->hwnd == top ? " top" : " child") + (info->wHitTestCode == HTCLIENT ? "" : " hit?"));
    threads.push_back(std::this_thread::get_id());
  }
  // Empties both lists and returns the calls. g_hooks is global and outlives each test, so tests
  // call this first to drop leftovers.
  std::vector<std::string> Take() {
    std::lock_guard lock(m);
    threads.clear();
    return std::exchange(calls, {});
  }
};
// Global because hook procedures are plain function pointers with no context.
HookLog g_hooks;

LRESULT PassingHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.Add("pass", code, wParam, lParam);
  // std::exchange clears unhookInChain, so the removal happens only on the first call after it is
  // set.
  if (HHOOK h = std::exchange(g_hooks.unhookInChain, nullptr)) g_ws->UnhookWindowsHookEx(h);
  return g_ws->CallNextHookEx(nullptr, code, wParam, lParam);
}
LRESULT SecondPassingHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.Add("second", code, wParam, lParam);
  return g_ws->CallNextHookEx(nullptr, code, wParam, lParam);
}
// Returns non-zero without calling CallNextHookEx, which discards the message.
LRESULT DiscardingHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.Add("discard", code, wParam, lParam);
  return 1;
}

TEST_F(FakeWindows, MouseHooksRunNewestFirstPassOnAndDiscard) {
  Recorder top, child;
  HWND h = Make(top);  // at 10,20
  child.ws = ws.get();
  // 5,7 inside h at 10,20 puts the child at 15,27 on the screen.
  HWND c = ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_CHILD | WS_VISIBLE, 5, 7, 50, 40, h, nullptr, nullptr,
                               &child);
  ASSERT_NE(c, nullptr);
  g_hooks.Take();
  g_hooks.top = h;
  std::vector<LPARAM> points;
  // Records the lParam of the child's mouse messages, to check client coordinates.
  child.answer = [&](HWND, UINT msg, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
    if (msg == WM_LBUTTONDOWN || msg == WM_MOUSEMOVE) points.push_back(lParam);
    return std::nullopt;
  };
  const DWORD me = plat::WindowSystem::GetCurrentThreadId();
  // A thread hook for this thread, which owns both windows.
  HHOOK first = ws->SetWindowsHookExW(WH_MOUSE, PassingHook, nullptr, me);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HHOOK second = ws->SetWindowsHookExW(WH_MOUSE, SecondPassingHook, nullptr, me);
  ASSERT_NE(second, nullptr);

  // Newest first; each passes on; the procedure gets the message in its client coordinates.
  EXPECT_TRUE(ws->MouseInput(c, WM_LBUTTONDOWN, POINT{20, 30}, MK_LBUTTON));
  // The hook installed last runs first. Screen point 20,30 reaches the child as 20-15,30-27 = 5,3.
  EXPECT_EQ(g_hooks.Take(), (std::vector<std::string>{"second 513 20,30 child", "pass 513 20,30 child"}));
  EXPECT_EQ(points, (std::vector<LPARAM>{MAKELPARAM(5, 3)}));
  // Point 11,21 lies over the top window itself, so the entries read "top".
  EXPECT_TRUE(ws->MouseInput(h, WM_MOUSEMOVE, POINT{11, 21}));
  EXPECT_EQ(g_hooks.Take(), (std::vector<std::string>{"second 512 11,21 top", "pass 512 11,21 top"}));
  EXPECT_EQ(top.count(WM_MOUSEMOVE), 1);

  // A hook that answers non-zero without passing on discards the message; the older hooks never see it.
  HHOOK discard = ws->SetWindowsHookExW(WH_MOUSE, DiscardingHook, nullptr, me);
  ASSERT_NE(discard, nullptr);
  // MouseInput returns false for a discarded message, and the child's list does not grow.
  EXPECT_FALSE(ws->MouseInput(c, WM_LBUTTONDOWN, POINT{20, 30}));
  EXPECT_EQ(g_hooks.Take(), (std::vector<std::string>{"discard 513 20,30 child"}));
  EXPECT_EQ(points.size(), 1u);

  // Unhooked, it is gone for good; a hook removed while its chain runs is not called.
  EXPECT_TRUE(ws->UnhookWindowsHookEx(discard));
  EXPECT_FALSE(ws->UnhookWindowsHookEx(discard));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  ASSERT_TRUE(ws->UnhookWindowsHookEx(second));
  // last is now the newest hook. When it runs it removes first before passing on, so first is
  // never called, yet the message still reaches the child.
  HHOOK last = ws->SetWindowsHookExW(WH_MOUSE, PassingHook, nullptr, me);
  g_hooks.unhookInChain = first;
  EXPECT_TRUE(ws->MouseInput(c, WM_MOUSEMOVE, POINT{15, 27}));
  EXPECT_EQ(g_hooks.Take(), (std::vector<std::string>{"pass 512 15,27 child"}));
  EXPECT_EQ(points.size(), 2u);
  // first was already removed inside the chain.
  EXPECT_FALSE(ws->UnhookWindowsHookEx(first));
  EXPECT_TRUE(ws->UnhookWindowsHookEx(last));

  // Without hooks the message goes straight through; outside a chain there is nothing to call.
  EXPECT_TRUE(ws->MouseInput(c, WM_MOUSEMOVE, POINT{15, 27}));
  EXPECT_TRUE(g_hooks.Take().empty());
  // Called outside any chain, CallNextHookEx has nothing to call and returns 0.
  EXPECT_EQ(ws->CallNextHookEx(nullptr, HC_ACTION, WM_MOUSEMOVE, 0), 0);
  // A handle that names no window fails with ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_FALSE(ws->MouseInput(reinterpret_cast<HWND>(0x4), WM_MOUSEMOVE, POINT{}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(FakeWindows, MouseHooksRunOnTheWindowsThreadAndEndWithIt) {
  g_hooks.Take();
  Recorder r;
  r.ws = ws.get();
  // Created through UiThread, so another thread owns the window.
  auto ui = std::make_unique<UiThread>([&] {
    return ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, &r);
  });
  g_hooks.top = ui->hwnd;
  const DWORD uiId = ui->threadId_;
  // A hook of this thread does not see input for the other thread's window; that thread's own hook does, on
  // that thread.
  HHOOK mine = ws->SetWindowsHookExW(WH_MOUSE, DiscardingHook, nullptr, plat::WindowSystem::GetCurrentThreadId());
  // A hook for the UI thread's id, installed from the test thread.
  HHOOK theirs = ws->SetWindowsHookExW(WH_MOUSE, PassingHook, nullptr, uiId);
  ASSERT_NE(theirs, nullptr);
  // MouseInput is called here, but the window belongs to the UI thread, so only that thread's hook
  // sees it; the discarding hook of this thread would have made the call return false.
  EXPECT_TRUE(ws->MouseInput(ui->hwnd, WM_RBUTTONDOWN, POINT{3, 4}));
  std::thread::id hookThread;
  {
    std::lock_guard lock(g_hooks.m);
    ASSERT_EQ(g_hooks.calls, (std::vector<std::string>{"pass 516 3,4 top"}));
    // The thread of that single hook call, read under the log's lock.
    hookThread = g_hooks.threads[0];
  }
  g_hooks.Take();
  EXPECT_NE(hookThread, std::this_thread::get_id());
  EXPECT_EQ(r.count(WM_RBUTTONDOWN), 1);
  {
    std::lock_guard lock(r.m);
    // The procedure ran on the same thread as the hook.
    EXPECT_EQ(r.lastThread, hookThread);
  }
  // Join ends the loop and the thread; reset then destroys the object.
  ui->Join();
  ui.reset();
  // The thread has ended: its hook went with it, and no new one can be made for it.
  EXPECT_FALSE(ws->UnhookWindowsHookEx(theirs));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  // The id of a thread that has ended is rejected with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(ws->SetWindowsHookExW(WH_MOUSE, PassingHook, nullptr, uiId), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The hook of this thread is still valid.
  EXPECT_TRUE(ws->UnhookWindowsHookEx(mine));
}

TEST_F(FakeWindows, OnlyThreadMouseHooksCanBeMade) {
  const DWORD me = plat::WindowSystem::GetCurrentThreadId();
  // Any non-null module handle, needed only for the global cases.
  HINSTANCE module = reinterpret_cast<HINSTANCE>(0x1000);
  struct Case {
    const char* name;
    int id;
    HOOKPROC proc;
    HINSTANCE hmod;
    DWORD thread;
    DWORD error;
  } cases[] = {
      {"unknown type", 15, PassingHook, nullptr, me, ERROR_INVALID_HOOK_FILTER},
      {"below the types", -2, PassingHook, nullptr, me, ERROR_INVALID_HOOK_FILTER},
      {"no procedure", WH_MOUSE, nullptr, nullptr, me, ERROR_INVALID_FILTER_PROC},
      {"global without module", WH_MOUSE, PassingHook, nullptr, 0, ERROR_HOOK_NEEDS_HMOD},
      {"global", WH_MOUSE, PassingHook, module, 0, ERROR_INVALID_PARAMETER},
      {"global-only type", WH_MOUSE_LL, PassingHook, nullptr, me, ERROR_GLOBAL_ONLY_HOOK},
      {"other type", WH_KEYBOARD, PassingHook, nullptr, me, ERROR_INVALID_PARAMETER},
      {"unknown thread", WH_MOUSE, PassingHook, nullptr, 0x7fffffff, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each case, so the error checked comes from that call. Thread 0 asks for a
    // global hook: without a module it needs one, and with one it is still refused, since only
    // thread hooks can be made.
    plat::SetLastError(0);
    EXPECT_EQ(ws->SetWindowsHookExW(c.id, c.proc, c.hmod, c.thread), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A module handle does not hurt a thread hook.
  HHOOK h = ws->SetWindowsHookExW(WH_MOUSE, PassingHook, module, me);
  EXPECT_NE(h, nullptr);
  EXPECT_TRUE(ws->UnhookWindowsHookEx(h));
  // A null hook handle is rejected with ERROR_INVALID_HOOK_HANDLE.
  EXPECT_FALSE(ws->UnhookWindowsHookEx(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
}

}  // namespace
