// Hooks: the per-thread WH_MOUSE chains that see mouse input from the screen before the window does.
#include "platform/window/WindowSystem.h"

#include <utility>

#include "WindowInternals.h"
#include "platform/LastError.h"

namespace plat {
namespace {
using windowing::HookRecord;

// The chain that runs on this thread (innermost when chains nest), for CallNextHookEx.
struct RunningChain {
  std::vector<std::shared_ptr<HookRecord>> hooks;  // newest first
  std::size_t next = 0;
};
// MouseHooksDiscard points this at its local chain and restores the outer one afterwards, so a
// hook that causes nested mouse delivery gets its own chain.
thread_local RunningChain* t_chain = nullptr;

// Skips hooks removed since the chain was built and calls the next live one, which continues the
// chain through CallNextHookEx. An exhausted chain yields 0.
LRESULT CallNextInChain(int code, WPARAM wParam, LPARAM lParam) {
  RunningChain* chain = t_chain;
  while (chain && chain->next < chain->hooks.size()) {
    const auto& hook = chain->hooks[chain->next++];
    if (!hook->removed.load()) return hook->proc(code, wParam, lParam);
  }
  return 0;
}

}  // namespace

HHOOK WindowSystem::SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE hmod, DWORD threadId) {
  if (idHook < WH_MIN || idHook > WH_MAX) {
    SetLastError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (!proc) {
    SetLastError(ERROR_INVALID_FILTER_PROC);
    return nullptr;
  }
  // A zero thread id asks for a global hook and is refused. The error depends on whether hmod was
  // given.
  if (threadId == 0) {
    // Global hooks would need other programs' input: there are none in this layer.
    SetLastError(hmod ? ERROR_INVALID_PARAMETER : ERROR_HOOK_NEEDS_HMOD);
    return nullptr;
  }
  if (idHook == WH_JOURNALRECORD || idHook == WH_JOURNALPLAYBACK || idHook == WH_SYSMSGFILTER ||
      idHook == WH_KEYBOARD_LL || idHook == WH_MOUSE_LL) {
    SetLastError(ERROR_GLOBAL_ONLY_HOOK);
    return nullptr;
  }
  // Only WH_MOUSE hooks on a thread that still runs are accepted.
  if (idHook != WH_MOUSE || !windowing::ThreadAlive(threadId)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto hook = std::make_shared<HookRecord>();
  hook->handle = windowing::NewHandle<HHOOK>();
  hook->type = idHook;
  hook->proc = proc;
  hook->thread = threadId;
  {
    MutexLock lock(mutex_);
    // Hooks of ended threads are dropped before the new one is added.
    impl_->DropEndedHooks();
    impl_->hooks.push_back(hook);
  }
  SetLastError(ERROR_SUCCESS);
  return hook->handle;
}

BOOL WindowSystem::UnhookWindowsHookEx(HHOOK hook) {
  MutexLock lock(mutex_);
  // Pruning first means a hook of an ended thread reports an invalid handle. Setting removed makes
  // a chain already running skip it.
  impl_->DropEndedHooks();
  auto it = std::find_if(impl_->hooks.begin(), impl_->hooks.end(), [&](const auto& h) { return h->handle == hook; });
  if (!hook || it == impl_->hooks.end()) {
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
  }
  (*it)->removed = true;
  impl_->hooks.erase(it);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

LRESULT WindowSystem::CallNextHookEx(HHOOK, int code, WPARAM wParam, LPARAM lParam) {
  // Success is set only when nothing is left to call; otherwise the error comes from the next
  // hook.
  if (!t_chain || t_chain->next >= t_chain->hooks.size()) SetLastError(ERROR_SUCCESS);
  return CallNextInChain(code, wParam, lParam);
}

bool WindowSystem::MouseHooksDiscard(UINT msg, const MOUSEHOOKSTRUCT& info) {
  RunningChain chain;
  const DWORD me = GetCurrentThreadId();
  {
    MutexLock lock(mutex_);
    // The list is kept oldest first, so walking it in reverse builds this thread's chain newest
    // first.
    for (auto it = impl_->hooks.rbegin(); it != impl_->hooks.rend(); ++it) {
      if ((*it)->type == WH_MOUSE && (*it)->thread == me) chain.hooks.push_back(*it);
    }
  }
  if (chain.hooks.empty()) return false;
  const DWORD saved = GetLastError();
  MOUSEHOOKSTRUCT copy = info;  // a hook may write to it
  RunningChain* outer = std::exchange(t_chain, &chain);
  // A nonzero result from the chain means the message is discarded. The caller's last error is
  // restored afterwards.
  const LRESULT result = CallNextInChain(HC_ACTION, msg, reinterpret_cast<LPARAM>(&copy));
  t_chain = outer;
  SetLastError(saved);
  return result != 0;
}

bool WindowSystem::DeliverMouse(HWND hwnd, UINT msg, WPARAM keys, POINT screen) {
  bool delivered = false;
  // On the owner thread, the hooks run first. A surviving message is delivered with the screen
  // point converted to window-relative coordinates. Returns true only when the window procedure
  // was called.
  const bool ran = OnOwner(hwnd, [&] {
    if (MouseHooksDiscard(msg, MOUSEHOOKSTRUCT{screen, hwnd, HTCLIENT, 0})) return;
    POINT origin{};
    if (!Origin(hwnd, &origin)) return;  // destroyed by a hook
    CallProc(hwnd, msg, keys, MAKELPARAM(screen.x - origin.x, screen.y - origin.y));
    delivered = true;
  });
  if (ran) SetLastError(ERROR_SUCCESS);
  return ran && delivered;
}

}  // namespace plat
