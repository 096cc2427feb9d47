// Thread mouse hooks on the fake back-end: order, passing on and discarding, threads, and which hooks can be
// made.
#include <gtest/gtest.h>

#include <string>

#include "FakeWindowFixture.h"

namespace fakewindows {
namespace {

// What the mouse hooks saw, in order: "<hook> <message> <x>,<y> <hwnd is the top window|child> <hit test>".
struct HookLog {
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  HWND top = nullptr;
  HHOOK unhookInChain = nullptr;  // the passing hook removes this one before passing on
  void Add(const char* hook, int code, WPARAM wParam, LPARAM lParam) {
    const auto* info = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lParam);
    std::lock_guard lock(m);
    calls.push_back(std::string(hook) + (code == HC_ACTION ? "" : " code?") + " " + std::to_string(wParam) + " " +
                    std::to_string(info->pt.x) + "," + std::to_string(info->pt.y) +
                    (info->hwnd == top ? " top" : " child") + (info->wHitTestCode == HTCLIENT ? "" : " hit?"));
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(m);
    threads.clear();
    return std::exchange(calls, {});
  }
};
HookLog g_hooks;

LRESULT PassingHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.Add("pass", code, wParam, lParam);
  if (HHOOK h = std::exchange(g_hooks.unhookInChain, nullptr)) g_ws->UnhookWindowsHookEx(h);
  return g_ws->CallNextHookEx(nullptr, code, wParam, lParam);
}
LRESULT SecondPassingHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.Add("second", code, wParam, lParam);
  return g_ws->CallNextHookEx(nullptr, code, wParam, lParam);
}
LRESULT DiscardingHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.Add("discard", code, wParam, lParam);
  return 1;
}

TEST_F(FakeWindows, MouseHooksRunNewestFirstPassOnAndDiscard) {
  Recorder top, child;
  HWND h = Make(top);  // at 10,20
  child.ws = ws.get();
  HWND c = ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_CHILD | WS_VISIBLE, 5, 7, 50, 40, h, nullptr, nullptr,
                               &child);
  ASSERT_NE(c, nullptr);
  g_hooks.Take();
  g_hooks.top = h;
  std::vector<LPARAM> points;
  child.answer = [&](HWND, UINT msg, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
    if (msg == WM_LBUTTONDOWN || msg == WM_MOUSEMOVE) points.push_back(lParam);
    return std::nullopt;
  };
  const DWORD me = plat::WindowSystem::GetCurrentThreadId();
  HHOOK first = ws->SetWindowsHookExW(WH_MOUSE, PassingHook, nullptr, me);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HHOOK second = ws->SetWindowsHookExW(WH_MOUSE, SecondPassingHook, nullptr, me);
  ASSERT_NE(second, nullptr);

  // Newest first; each passes on; the procedure gets the message in its client coordinates.
  EXPECT_TRUE(ws->MouseInput(c, WM_LBUTTONDOWN, POINT{20, 30}, MK_LBUTTON));
  EXPECT_EQ(g_hooks.Take(), (std::vector<std::string>{"second 513 20,30 child", "pass 513 20,30 child"}));
  EXPECT_EQ(points, (std::vector<LPARAM>{MAKELPARAM(5, 3)}));
  EXPECT_TRUE(ws->MouseInput(h, WM_MOUSEMOVE, POINT{11, 21}));
  EXPECT_EQ(g_hooks.Take(), (std::vector<std::string>{"second 512 11,21 top", "pass 512 11,21 top"}));
  EXPECT_EQ(top.count(WM_MOUSEMOVE), 1);

  // A hook that answers non-zero without passing on discards the message; the older hooks never see it.
  HHOOK discard = ws->SetWindowsHookExW(WH_MOUSE, DiscardingHook, nullptr, me);
  ASSERT_NE(discard, nullptr);
  EXPECT_FALSE(ws->MouseInput(c, WM_LBUTTONDOWN, POINT{20, 30}));
  EXPECT_EQ(g_hooks.Take(), (std::vector<std::string>{"discard 513 20,30 child"}));
  EXPECT_EQ(points.size(), 1u);

  // Unhooked, it is gone for good; a hook removed while its chain runs is not called.
  EXPECT_TRUE(ws->UnhookWindowsHookEx(discard));
  EXPECT_FALSE(ws->UnhookWindowsHookEx(discard));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  ASSERT_TRUE(ws->UnhookWindowsHookEx(second));
  HHOOK last = ws->SetWindowsHookExW(WH_MOUSE, PassingHook, nullptr, me);
  g_hooks.unhookInChain = first;
  EXPECT_TRUE(ws->MouseInput(c, WM_MOUSEMOVE, POINT{15, 27}));
  EXPECT_EQ(g_hooks.Take(), (std::vector<std::string>{"pass 512 15,27 child"}));
  EXPECT_EQ(points.size(), 2u);
  EXPECT_FALSE(ws->UnhookWindowsHookEx(first));
  EXPECT_TRUE(ws->UnhookWindowsHookEx(last));

  // Without hooks the message goes straight through; outside a chain there is nothing to call.
  EXPECT_TRUE(ws->MouseInput(c, WM_MOUSEMOVE, POINT{15, 27}));
  EXPECT_TRUE(g_hooks.Take().empty());
  EXPECT_EQ(ws->CallNextHookEx(nullptr, HC_ACTION, WM_MOUSEMOVE, 0), 0);
  EXPECT_FALSE(ws->MouseInput(reinterpret_cast<HWND>(0x4), WM_MOUSEMOVE, POINT{}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(FakeWindows, MouseHooksRunOnTheWindowsThreadAndEndWithIt) {
  g_hooks.Take();
  Recorder r;
  r.ws = ws.get();
  auto ui = std::make_unique<UiThread>([&] {
    return ws->CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, &r);
  });
  g_hooks.top = ui->hwnd;
  const DWORD uiId = ui->threadId();
  // A hook of this thread does not see input for the other thread's window; that thread's own hook does, on
  // that thread.
  HHOOK mine = ws->SetWindowsHookExW(WH_MOUSE, DiscardingHook, nullptr, plat::WindowSystem::GetCurrentThreadId());
  HHOOK theirs = ws->SetWindowsHookExW(WH_MOUSE, PassingHook, nullptr, uiId);
  ASSERT_NE(theirs, nullptr);
  EXPECT_TRUE(ws->MouseInput(ui->hwnd, WM_RBUTTONDOWN, POINT{3, 4}));
  std::thread::id hookThread;
  {
    std::lock_guard lock(g_hooks.m);
    ASSERT_EQ(g_hooks.calls, (std::vector<std::string>{"pass 516 3,4 top"}));
    hookThread = g_hooks.threads[0];
  }
  g_hooks.Take();
  EXPECT_NE(hookThread, std::this_thread::get_id());
  EXPECT_EQ(r.count(WM_RBUTTONDOWN), 1);
  {
    std::lock_guard lock(r.m);
    EXPECT_EQ(r.lastThread, hookThread);
  }
  ui->Join();
  ui.reset();
  // The thread has ended: its hook went with it, and no new one can be made for it.
  EXPECT_FALSE(ws->UnhookWindowsHookEx(theirs));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  EXPECT_EQ(ws->SetWindowsHookExW(WH_MOUSE, PassingHook, nullptr, uiId), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(ws->UnhookWindowsHookEx(mine));
}

TEST_F(FakeWindows, OnlyThreadMouseHooksCanBeMade) {
  const DWORD me = plat::WindowSystem::GetCurrentThreadId();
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
    plat::SetLastError(0);
    EXPECT_EQ(ws->SetWindowsHookExW(c.id, c.proc, c.hmod, c.thread), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A module handle does not hurt a thread hook.
  HHOOK h = ws->SetWindowsHookExW(WH_MOUSE, PassingHook, module, me);
  EXPECT_NE(h, nullptr);
  EXPECT_TRUE(ws->UnhookWindowsHookEx(h));
  EXPECT_FALSE(ws->UnhookWindowsHookEx(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
}

}  // namespace
}  // namespace fakewindows
