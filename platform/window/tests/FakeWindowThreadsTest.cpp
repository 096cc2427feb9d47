// Window lifetimes and threads on the fake back-end: creation and destruction, messages across threads and
// after the loop ends, and the last error each call leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "FakeWindowFixture.h"

namespace fakewindows {
namespace {

TEST_F(FakeWindows, CreationRunsCreateInsideTheCallAndAVetoFails) {
  Recorder ok;
  HWND h = Make(ok);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  {
    std::lock_guard lock(ok.m);
    std::vector<UINT> expected{WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE};
    EXPECT_EQ(ok.messages, expected);
  }
  EXPECT_FALSE(ws->IsWindowVisible(h));

  Recorder veto;
  veto.answer = [](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_CREATE) return -1;
    return std::nullopt;
  };
  HWND refused = Make(veto);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_EQ(veto.count(WM_DESTROY), 1);
  EXPECT_EQ(veto.count(WM_NCDESTROY), 1);
  EXPECT_EQ(ws->TopLevelZOrder(), std::vector<HWND>{h});

  EXPECT_EQ(ws->CreateWindowExW(0, L"NoSuchClass", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  WNDCLASSEXW again{};
  again.lpfnWndProc = RecordingProc;
  again.lpszClassName = L"testwindow";  // names compare without case
  EXPECT_EQ(ws->RegisterClassExW(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
}

TEST_F(FakeWindows, HandlesAreNeverReused) {
  std::vector<HWND> seen;
  for (int i = 0; i < 5; ++i) {
    Recorder r;
    HWND h = Make(r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), h), seen.end());
    seen.push_back(h);
    ASSERT_TRUE(ws->DestroyWindow(h));
    EXPECT_FALSE(ws->IsWindow(h));
  }
  // Handles stay unique across window systems of one process too.
  auto other = plat::FakeWindowSystem::Create();
  WNDCLASSEXW wc{};
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT { return g_ws->DefWindowProcW(h, m, w, l); };
  wc.lpszClassName = L"Other";
  ASSERT_NE(other->RegisterClassExW(&wc), 0);
  HWND h = other->CreateWindowExW(0, L"Other", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), h), seen.end());
}

TEST_F(FakeWindows, CloseDestroysByDefaultUnlessTheProcedureKeepsIt) {
  Recorder plain;
  HWND h = Make(plain);
  EXPECT_EQ(ws->SendMessageW(h, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(ws->IsWindow(h));
  EXPECT_EQ(plain.count(WM_DESTROY), 1);

  Recorder keeping;
  keeping.answer = [](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_CLOSE) return 0;
    return std::nullopt;
  };
  HWND k = Make(keeping);
  ws->SendMessageW(k, WM_CLOSE, 0, 0);
  EXPECT_TRUE(ws->IsWindow(k));
  // SC_CLOSE from the system menu takes the same path.
  keeping.answer = nullptr;
  ws->SendMessageW(k, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(ws->IsWindow(k));
}

TEST_F(FakeWindows, SendFromAnotherThreadRunsOnTheWindowThreadAndWaits) {
  Recorder r;
  std::thread::id uiThread;
  r.answer = [&](HWND, UINT msg, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_USER) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return static_cast<LRESULT>(wParam * 2);
    }
    return std::nullopt;
  };
  UiThread ui([&] {
    uiThread = std::this_thread::get_id();
    return Make(r);
  });
  ASSERT_NE(ui.hwnd, nullptr);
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
  EXPECT_NE(ws->SendMessageTimeoutW(ui.hwnd, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, 15000, &result), 0);
  EXPECT_EQ(result, 0u);
  EXPECT_FALSE(ws->IsWindow(ui.hwnd));
}

TEST_F(FakeWindows, OwnersThatSendToEachOtherDoNotDeadlock) {
  Recorder mainRec;
  HWND mine = Make(mainRec);
  Recorder otherRec;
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
    if (msg == WM_USER) {
      ws->PostQuitMessage(7);
      return 0;
    }
    return std::nullopt;
  };
  UiThread ui([&] { return Make(r); });
  ws->SendMessageW(ui.hwnd, WM_USER, 0, 0);
  EXPECT_EQ(ui.WaitForLoopEnd(), 7);

  // The owner thread is still alive but serves nothing any more: a send that waited for it would never
  // return, so returning at all shows the calls fail without waiting.
  EXPECT_EQ(ws->SendMessageW(ui.hwnd, WM_USER + 5, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(ws->ShowWindow(ui.hwnd, SW_SHOW));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(ws->PostMessageW(ui.hwnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

  // When the thread ends its windows go with it; the refused send never ran, not even late.
  ui.Join();
  EXPECT_EQ(r.count(WM_USER + 5), 0);
  EXPECT_FALSE(ws->IsWindow(ui.hwnd));
  EXPECT_FALSE(ws->SetWindowTextW(ui.hwnd, L"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(FakeWindows, TimedSendToAThreadThatDoesNotServeTimesOutAndIsDropped) {
  Recorder r;
  std::promise<HWND> made;
  std::promise<void> release;
  auto releaseFuture = release.get_future();
  std::thread owner([&] {
    made.set_value(Make(r));
    releaseFuture.wait();  // owns the window but serves nothing
    ws->PumpMessages();
  });
  HWND h = made.get_future().get();
  std::uintptr_t result = 0;
  EXPECT_EQ(ws->SendMessageTimeoutW(h, WM_USER, 0, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  release.set_value();
  owner.join();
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
        woken = false;
      }
      ws->PumpMessages();
    }
    ws->PumpMessages();
  });
  const HWND h = made.get_future().get();
  ws->SetOwnerWake([&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  });
  std::uintptr_t result = 0;
  EXPECT_NE(ws->SendMessageTimeoutW(h, WM_USER, 21, 0, SMTO_NORMAL, 5000, &result), 0);
  EXPECT_EQ(result, 42u);
  RECT rc;
  EXPECT_TRUE(ws->SetWindowPos(h, nullptr, 0, 0, 70, 80, SWP_NOZORDER | SWP_NOMOVE));
  ASSERT_TRUE(ws->GetWindowRect(h, &rc));
  EXPECT_EQ(rc, (RECT{10, 20, 80, 100}));
  // Once cleared, nothing wakes the thread (idle again) and a timed send is not served.
  ws->SetOwnerWake(nullptr);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return waiting && !woken; });
  }
  EXPECT_EQ(ws->SendMessageTimeoutW(h, WM_USER, 1, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  owner.join();
  EXPECT_EQ(r.count(WM_USER), 1);
}

// Each call on a window that does not exist fails with ERROR_INVALID_WINDOW_HANDLE; each success clears a
// stale last error.
TEST_F(FakeWindows, LastErrorAfterEachCall) {
  Recorder r;
  HWND good = Make(r, WS_POPUP | WS_SYSMENU);
  HWND gone = Make(r);
  ws->DestroyWindow(gone);
  RECT rc;
  POINT p;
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
    plat::SetLastError(77);
    EXPECT_TRUE(c.call(good));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    plat::SetLastError(0);
    EXPECT_FALSE(c.call(gone));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  }
  // Another thread may not destroy a window.
  std::thread([&] {
    EXPECT_FALSE(ws->DestroyWindow(good));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }).join();
}

}  // namespace
}  // namespace fakewindows
