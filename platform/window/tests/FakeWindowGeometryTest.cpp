// Show, size and state, geometry of windows and children, z-order, foreground and focus, title, style and
// frame on the fake back-end.
#include <gtest/gtest.h>

#include "FakeWindowFixture.h"

namespace fakewindows {
namespace {

// Each step checks three things: what ShowWindow returns, which is the previous visibility and not
// the new state, the state reported by Inspect, IsIconic and IsZoomed, and whether exactly one
// WM_SIZE with the expected size type arrived. Minimising from maximised and then restoring goes
// back to maximised, and only a second SW_RESTORE returns the window to normal.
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
      // The recorder is written by the window procedure under r.m, so its size count is read under
      // the same lock before the call.
      before = r.sizes.size();
    }
    // The window starts hidden, so the first SW_SHOW reports FALSE; hiding an already hidden
    // window reports FALSE again.
    EXPECT_EQ(ws->ShowWindow(h, s.cmd), s.previous);
    auto st = ws->Inspect(h);
    EXPECT_EQ(st.visible, s.visible);
    EXPECT_EQ(st.minimized, s.minimized);
    EXPECT_EQ(st.maximized, s.maximized);
    EXPECT_EQ(ws->IsIconic(h) != 0, s.minimized);
    EXPECT_EQ(ws->IsZoomed(h) != 0, s.maximized);
    // The lock is held to the end of the iteration, so the size count and the last entry are read
    // together.
    std::lock_guard lock(r.m);
    // 99 marks a step that must send no WM_SIZE, such as a plain show or hide.
    if (s.sizeType == 99) {
      EXPECT_EQ(r.sizes.size(), before);
    } else {
      // ASSERT stops the test here, so back() is never read from an entry that belongs to an
      // earlier step.
      ASSERT_EQ(r.sizes.size(), before + 1);
      EXPECT_EQ(r.sizes.back().second, s.sizeType);
    }
  }
  // Maximised fills the work area; restoring returns the old rectangle.
  RECT rc;
  // The last step maximised the window, so it covers the default work area 0,0,1920,1040.
  ws->GetWindowRect(h, &rc);
  EXPECT_EQ(rc, (RECT{0, 0, 1920, 1040}));
  // Make placed the window at 10,20 with size 300x200, so restoring gives 10,20,310,220.
  ws->ShowWindow(h, SW_RESTORE);
  ws->GetWindowRect(h, &rc);
  EXPECT_EQ(rc, (RECT{10, 20, 310, 220}));
}

TEST_F(FakeWindows, GeometryOfWindowsAndChildren) {
  Recorder top, child;
  HWND h = Make(top);
  // Make creates top-level windows only, so the child is created by hand with h as its parent and
  // its recorder's ws is set here.
  child.ws = ws.get();
  HWND c = ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_CHILD | WS_VISIBLE, 5, 7, 50, 40, h, nullptr, nullptr,
                               &child);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ws->GetParent(c), h);
  EXPECT_FALSE(ws->IsWindowVisible(c));  // its parent is hidden
  ws->ShowWindow(h, SW_SHOW);
  EXPECT_TRUE(ws->IsWindowVisible(c));

  RECT rc;
  ASSERT_TRUE(ws->GetWindowRect(c, &rc));
  // The child sits at 5,7 inside a parent at 10,20, so its screen rectangle is 15,27 to
  // 15+50,27+40 = 65,67.
  EXPECT_EQ(rc, (RECT{15, 27, 65, 67}));
  ASSERT_TRUE(ws->GetClientRect(h, &rc));
  // The client rectangle of the popup is its full 300x200, so no frame is taken from it.
  EXPECT_EQ(rc, (RECT{0, 0, 300, 200}));
  POINT p{1, 2};
  // Client point 1,2 of the child maps to 15+1,27+2 = 16,29 on the screen.
  ASSERT_TRUE(ws->ClientToScreen(c, &p));
  EXPECT_EQ(p, (POINT{16, 29}));
  // Back in the parent's client space this is 16-10,29-20 = 6,9.
  ASSERT_TRUE(ws->ScreenToClient(h, &p));
  EXPECT_EQ(p, (POINT{6, 9}));
  POINT origin{0, 0};
  // A stale error is set first, so the check below proves that a successful MapWindowPoints clears
  // it; the call returns the 10,20 offset packed with MAKELPARAM.
  plat::SetLastError(99);
  EXPECT_EQ(ws->MapWindowPoints(h, nullptr, &origin, 1), MAKELPARAM(10, 20));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(origin, (POINT{10, 20}));

  // Move and size send WM_MOVE/WM_SIZE only for what changed.
  const int moves = top.count(WM_MOVE), sizes = top.count(WM_SIZE);
  // SWP_NOSIZE ignores the zero size, so only the position changes and only WM_MOVE is sent.
  ASSERT_TRUE(ws->SetWindowPos(h, nullptr, 100, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  EXPECT_EQ(top.count(WM_MOVE), moves + 1);
  EXPECT_EQ(top.count(WM_SIZE), sizes);
  // SWP_NOMOVE ignores 0,0, so the window stays at 100,200 and grows to 640x480, which gives
  // 100,200,740,680.
  ASSERT_TRUE(ws->SetWindowPos(h, nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER));
  EXPECT_EQ(top.count(WM_SIZE), sizes + 1);
  ws->GetWindowRect(h, &rc);
  EXPECT_EQ(rc, (RECT{100, 200, 740, 680}));

  // A deferred sequence applies every entry; one bad handle abandons it.
  HDWP d = ws->BeginDeferWindowPos(1);
  // DeferWindowPos returns the handle to use for the next entry, so d is replaced with its result.
  d = ws->DeferWindowPos(d, c, nullptr, 0, 0, 640, 480, SWP_NOZORDER);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(ws->EndDeferWindowPos(d));
  ws->GetWindowRect(c, &rc);
  // The child is placed at 0,0 relative to the parent, which now sits at 100,200, so its screen
  // rectangle matches the parent's.
  EXPECT_EQ(rc, (RECT{100, 200, 740, 680}));
  HDWP bad = ws->BeginDeferWindowPos(1);
  // A handle that names no window makes DeferWindowPos return null, and ending the abandoned
  // sequence then fails.
  EXPECT_EQ(ws->DeferWindowPos(bad, reinterpret_cast<HWND>(0x4), nullptr, 0, 0, 1, 1, 0), nullptr);
  EXPECT_FALSE(ws->EndDeferWindowPos(bad));

  // Destroying the parent destroys the child.
  ws->DestroyWindow(h);
  // The child is destroyed together with its parent, and its own recorder sees WM_DESTROY exactly
  // once.
  EXPECT_FALSE(ws->IsWindow(c));
  EXPECT_EQ(child.count(WM_DESTROY), 1);
}

TEST_F(FakeWindows, ZOrderWalkCoversOwnAndForeignWindows) {
  Recorder ra, rb;
  HWND a = Make(ra);
  HWND b = Make(rb);
  // The foreign window is added visible and goes to the top, ahead of the two windows created
  // earlier.
  HWND f = ws->AddForeignWindow(RECT{0, 0, 100, 100}, true);
  auto walk = [&] {
    std::vector<HWND> order;
    for (HWND h = ws->GetTopWindow(nullptr); h; h = ws->GetWindow(h, GW_HWNDNEXT)) order.push_back(h);
    return order;
  };
  // Each newer window sits above the older ones: f, then b, then a.
  EXPECT_EQ(walk(), (std::vector<HWND>{f, b, a}));
  ws->ShowWindow(a, SW_SHOW);
  ASSERT_TRUE(ws->BringWindowToTop(a));
  EXPECT_EQ(walk(), (std::vector<HWND>{a, f, b}));
  // HWND_BOTTOM sends a below every other window, and SWP_NOACTIVATE leaves the foreground
  // unchanged.
  ASSERT_TRUE(ws->SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_EQ(walk(), (std::vector<HWND>{f, b, a}));
  // Passing f as the window to insert after puts a directly below f.
  ASSERT_TRUE(ws->SetWindowPos(a, f, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_EQ(walk(), (std::vector<HWND>{f, a, b}));
  EXPECT_EQ(ws->GetWindow(a, GW_HWNDPREV), f);

  // Foreign windows answer visibility and rectangle queries but cannot be changed.
  RECT rc;
  ASSERT_TRUE(ws->GetWindowRect(f, &rc));
  EXPECT_EQ(rc, (RECT{0, 0, 100, 100}));
  EXPECT_TRUE(ws->IsWindowVisible(f));
  // SetForeignWindow lets the test change a foreign window's rectangle and visibility from
  // outside.
  ws->SetForeignWindow(f, RECT{0, 0, 100, 100}, false);
  EXPECT_FALSE(ws->IsWindowVisible(f));
  EXPECT_FALSE(ws->ShowWindow(f, SW_SHOW));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Destroying b removes it from the walk, and the order of the rest is kept.
  ws->DestroyWindow(b);
  EXPECT_EQ(walk(), (std::vector<HWND>{f, a}));
}

TEST_F(FakeWindows, ForegroundAndFocus) {
  Recorder ra, rb;
  HWND a = Make(ra);
  HWND b = Make(rb);
  // A hidden window cannot take the foreground.
  EXPECT_FALSE(ws->SetForegroundWindow(a));
  // Showing a hidden window with SW_SHOW activates it: it becomes foreground, takes focus and gets
  // exactly one WM_SETFOCUS.
  ws->ShowWindow(a, SW_SHOW);
  EXPECT_EQ(ws->GetForegroundWindow(), a);
  EXPECT_EQ(ws->GetFocus(), a);
  EXPECT_EQ(ra.count(WM_SETFOCUS), 1);
  ws->ShowWindow(b, SW_SHOWNA);  // shown without activation
  EXPECT_EQ(ws->GetForegroundWindow(), a);
  // Moving the foreground from a to b also moves focus, so a gets WM_KILLFOCUS and b goes to the
  // top of the z-order.
  ASSERT_TRUE(ws->SetForegroundWindow(b));
  EXPECT_EQ(ws->GetForegroundWindow(), b);
  EXPECT_EQ(ws->GetFocus(), b);
  EXPECT_EQ(ra.count(WM_KILLFOCUS), 1);
  EXPECT_EQ(ws->TopLevelZOrder().front(), b);
  // SetFocus returns the window that had focus before.
  EXPECT_EQ(ws->SetFocus(a), b);
  EXPECT_EQ(ws->GetFocus(), a);
  DWORD pid = 0;
  // The owning thread is the one that created the window, which here is the test thread.
  const DWORD owner = ws->GetWindowThreadProcessId(a, &pid);
  EXPECT_EQ(owner, plat::WindowSystem::GetCurrentThreadId());
  EXPECT_NE(pid, 0u);
}

TEST_F(FakeWindows, TitleStyleAndTheToolWindowFlag) {
  Recorder r;
  HWND h = Make(r);
  // The title is 9 characters long: "Hello " is 6 and the accented word is 3.
  ASSERT_TRUE(ws->SetWindowTextW(h, L"Hello \u00e9t\u00e9"));
  EXPECT_EQ(r.count(WM_SETTEXT), 1);
  wchar_t buf[6];
  // A 6-character buffer holds 5 characters plus the terminator, and the call returns the 5 it
  // copied.
  EXPECT_EQ(ws->GetWindowTextW(h, buf, 6), 5);
  EXPECT_EQ(std::wstring(buf), L"Hello");
  EXPECT_EQ(ws->GetWindowTextLengthW(h), 9);
  EXPECT_EQ(ws->Inspect(h).title, L"Hello \u00e9t\u00e9");

  plat::SetLastError(5);
  const LONG_PTR ex = ws->GetWindowLongPtrW(h, GWL_EXSTYLE);
  plat::SetLastError(0);
  // SetWindowLongPtrW returns the previous extended style, and the last error cleared just before
  // stays ERROR_SUCCESS, so a previous value of zero still reads as success.
  EXPECT_EQ(ws->SetWindowLongPtrW(h, GWL_EXSTYLE, ex | WS_EX_TOOLWINDOW), ex);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(ws->Inspect(h).exStyle & WS_EX_TOOLWINDOW);
  // An unknown index returns 0 and sets ERROR_INVALID_INDEX.
  EXPECT_EQ(ws->SetWindowLongPtrW(h, 1234, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
}

TEST_F(FakeWindows, FrameIsDecoratedOnlyWhileTheCaptionIsLeftToDefaultHandling) {
  Recorder r;
  bool clientOnly = false;
  // While clientOnly is set, WM_NCCALCSIZE with a non-zero wParam is answered with 0 and never
  // reaches default handling; otherwise it falls through.
  r.answer = [&](HWND, UINT msg, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_NCCALCSIZE && wParam && clientOnly) return 0;
    return std::nullopt;
  };
  HWND h = Make(r, WS_POPUP | WS_CAPTION | WS_SYSMENU);
  // The window was created while clientOnly was false, so default handling kept its caption frame.
  EXPECT_TRUE(ws->Inspect(h).decorated);
  clientOnly = true;
  // SWP_FRAMECHANGED sends WM_NCCALCSIZE again, and this time the answer takes over, so the window
  // loses its decoration.
  ws->SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  EXPECT_FALSE(ws->Inspect(h).decorated);
  Recorder plain;
  // Without WS_CAPTION a window is not decorated, even under default handling.
  EXPECT_FALSE(ws->Inspect(Make(plain, WS_POPUP)).decorated);
}

}  // namespace
}  // namespace fakewindows
