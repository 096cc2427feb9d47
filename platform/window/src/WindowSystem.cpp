// The window layer's core: classes, windows, per-thread queues and cross-thread calls, geometry, z-order,
// focus, menus, icons and recorded DWM and taskbar state. Back-ends add the screen.
#include "platform/window/WindowSystem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <utility>
#include <unistd.h>

#include "WindowInternals.h"
#include "platform/LastError.h"
#include "platform/Text.h"

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHungAfter = std::chrono::seconds(5);

// Handles of every kind come from one process-wide counter and are never reused.
std::atomic<std::uintptr_t> g_nextHandle{0x10010};
template <typename H>
H NewHandle() {
  return reinterpret_cast<H>(g_nextHandle.fetch_add(4));
}

std::atomic<DWORD> g_nextThreadId{1};

// The ids of the threads that have one and still run (process-wide, never destroyed).
struct LiveThreads {
  std::mutex m;
  std::set<DWORD> ids;
};
LiveThreads& Live() {
  static auto* live = new LiveThreads;
  return *live;
}
bool ThreadAlive(DWORD id) {
  std::lock_guard lock(Live().m);
  return Live().ids.count(id) != 0;
}
struct ThreadIdHolder {
  DWORD id = 0;
  ~ThreadIdHolder() {
    if (!id) return;
    std::lock_guard lock(Live().m);
    Live().ids.erase(id);
  }
};
thread_local ThreadIdHolder t_thread;

struct HookRecord {
  HHOOK handle = nullptr;
  int type = 0;
  HOOKPROC proc = nullptr;
  DWORD thread = 0;
  std::atomic<bool> removed{false};
};

// The chain that runs on this thread (innermost when chains nest), for CallNextHookEx.
struct RunningChain {
  std::vector<std::shared_ptr<HookRecord>> hooks;  // newest first
  std::size_t next = 0;
};
thread_local RunningChain* t_chain = nullptr;

LRESULT CallNextInChain(int code, WPARAM wParam, LPARAM lParam) {
  RunningChain* chain = t_chain;
  while (chain && chain->next < chain->hooks.size()) {
    const auto& hook = chain->hooks[chain->next++];
    if (!hook->removed.load()) return hook->proc(code, wParam, lParam);
  }
  return 0;
}

bool HasCaption(DWORD style) { return (style & WS_CAPTION) == WS_CAPTION; }

RECT MakeRect(int x, int y, int w, int h) {
  return RECT{x, y, x + std::max(0, w), y + std::max(0, h)};
}
LONG Width(const RECT& r) { return r.right - r.left; }
LONG Height(const RECT& r) { return r.bottom - r.top; }

}  // namespace

struct WindowSystem::Impl {
  struct Class {
    ATOM atom = 0;
    std::wstring name;
    WNDPROC proc = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
  };
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::vector<HWND> zorder;  // top-level windows of this layer and foreign ones it keeps, top first
  std::vector<Class> classes;
  ATOM nextAtom = 0xC000;
  std::vector<std::pair<std::wstring, UINT>> messages;
  UINT nextMessage = WM_REGISTERED_FIRST;
  std::map<std::thread::id, std::shared_ptr<ThreadQueue>> queues;
  std::map<HMENU, std::shared_ptr<Menu>> menus;
  std::map<WORD, IconImage> iconTable;
  std::map<WORD, HICON> loadedIcons;
  std::map<HICON, IconImage> iconImages;
  HICON appIcon = NewHandle<HICON>();
  HCURSOR arrow = NewHandle<HCURSOR>();
  HBRUSH whiteBrush = NewHandle<HBRUSH>();
  HDC screenDc = NewHandle<HDC>();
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
  std::vector<std::shared_ptr<HookRecord>> hooks;  // oldest first

  // Forgets the hooks of threads that have ended. Under mutex_.
  void DropEndedHooks() {
    std::erase_if(hooks, [](const std::shared_ptr<HookRecord>& h) {
      if (ThreadAlive(h->thread)) return false;
      h->removed = true;
      return true;
    });
  }
};

// Ends the queues of a thread when it exits.
struct ThreadExitHook {
  std::vector<std::pair<std::weak_ptr<WindowSystem>, std::shared_ptr<WindowSystem::ThreadQueue>>> entries;
  ~ThreadExitHook() {
    for (auto& [weak, q] : entries) {
      if (auto system = weak.lock()) system->OnThreadExit(q);
    }
  }
};
namespace {
thread_local ThreadExitHook t_exitHook;
}

// ---------------------------------------------------------------- taskbar object

HRESULT TaskbarList::HrInit() { return system_.expired() ? E_FAIL : S_OK; }

HRESULT TaskbarList::SetProgressValue(HWND hwnd, ULONGLONG completed, ULONGLONG total) {
  auto system = system_.lock();
  if (!system) return E_FAIL;
  TaskbarCall call;
  call.hwnd = hwnd;
  call.kind = TaskbarCall::Value;
  call.completed = completed;
  call.total = total;
  return system->RecordTaskbar(call);
}

HRESULT TaskbarList::SetProgressState(HWND hwnd, int tbpFlags) {
  auto system = system_.lock();
  if (!system) return E_FAIL;
  TaskbarCall call;
  call.hwnd = hwnd;
  call.kind = TaskbarCall::State;
  call.state = tbpFlags;
  return system->RecordTaskbar(call);
}

HRESULT WindowSystem::RecordTaskbar(const TaskbarCall& call) {
  std::lock_guard lock(mutex_);
  auto it = impl_->windows.find(call.hwnd);
  if (it == impl_->windows.end() || it->second->foreign || (it->second->style & WS_CHILD)) return E_INVALIDARG;
  Window& w = *it->second;
  if (call.kind == TaskbarCall::Value) {
    if (call.total == 0 || call.completed > call.total) return E_INVALIDARG;
    w.taskbar.completed = call.completed;
    w.taskbar.total = call.total;
    if (w.taskbar.state == TBPF_NOPROGRESS || w.taskbar.state == TBPF_INDETERMINATE) w.taskbar.state = TBPF_NORMAL;
  } else {
    w.taskbar.state = call.state;
  }
  impl_->taskbarCalls.push_back(call);
  return S_OK;
}

// ---------------------------------------------------------------- construction

WindowSystem::WindowSystem() : impl_(std::make_unique<Impl>()) {}

WindowSystem::~WindowSystem() = default;

void WindowSystem::DestroyAllWindows() {
  std::vector<std::shared_ptr<Window>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [h, w] : impl_->windows) {
      if (!w->foreign && !w->parent) all.push_back(w);
    }
  }
  for (auto& w : all) DestroyHere(w, false);
  std::lock_guard lock(mutex_);
  for (auto& [id, q] : impl_->queues) FailQueued(*q, nullptr, ERROR_INVALID_THREAD_ID);
}

DWORD WindowSystem::GetCurrentThreadId() {
  if (t_thread.id == 0) {
    const DWORD id = g_nextThreadId.fetch_add(1);
    {
      std::lock_guard lock(Live().m);
      Live().ids.insert(id);
    }
    t_thread.id = id;
  }
  return t_thread.id;
}

std::shared_ptr<WindowSystem::ThreadQueue> WindowSystem::CurrentQueue(bool create) {
  std::lock_guard lock(mutex_);
  auto id = std::this_thread::get_id();
  auto it = impl_->queues.find(id);
  if (it != impl_->queues.end()) return it->second;
  if (!create) return nullptr;
  auto q = std::make_shared<ThreadQueue>();
  q->thread = id;
  q->threadId = GetCurrentThreadId();
  impl_->queues[id] = q;
  t_exitHook.entries.emplace_back(weak_from_this(), q);
  return q;
}

bool WindowSystem::ThreadBusy(std::thread::id thread) {
  std::lock_guard lock(mutex_);
  auto it = impl_->queues.find(thread);
  if (it == impl_->queues.end()) return false;
  std::lock_guard ql(it->second->m);
  return !it->second->dead && (it->second->windows > 0 || it->second->loop == ThreadQueue::Loop::Running);
}

std::shared_ptr<WindowSystem::Window> WindowSystem::Find(HWND hwnd) {
  std::lock_guard lock(mutex_);
  auto it = impl_->windows.find(hwnd);
  return it == impl_->windows.end() ? nullptr : it->second;
}

std::shared_ptr<WindowSystem::Window> WindowSystem::FindOrSetError(HWND hwnd, bool argumentsValid) {
  auto w = Find(hwnd);
  if (!w || !argumentsValid) {
    SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return w;
}

std::shared_ptr<WindowSystem::Window> WindowSystem::FindOwnOrSetError(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w || w->foreign) {
    SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return w;
}

// ---------------------------------------------------------------- queues and cross-thread calls

void WindowSystem::FailQueued(ThreadQueue& q, HWND onlyFor, DWORD error) {
  std::lock_guard ql(q.m);
  for (auto it = q.sent.begin(); it != q.sent.end();) {
    auto& call = *it;
    if (onlyFor && call->hwnd != onlyFor) {
      ++it;
      continue;
    }
    {
      std::lock_guard cl(call->m);
      if (call->state == SentCall::State::Queued) {
        call->state = SentCall::State::Failed;
        call->error = error;
        call->cv.notify_all();
      }
    }
    it = q.sent.erase(it);
  }
  if (!onlyFor) q.posted.clear();
}

bool WindowSystem::Marshal(const std::shared_ptr<ThreadQueue>& q, HWND hwnd, std::function<void()> fn, UINT flags,
                           std::optional<UINT> timeoutMs, bool transferError) {
  auto call = std::make_shared<SentCall>();
  call->fn = std::move(fn);
  call->hwnd = hwnd;
  call->queued = Clock::now();
  {
    std::lock_guard ql(q->m);
    if (q->dead || q->loop == ThreadQueue::Loop::Ended) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return false;
    }
    if ((flags & SMTO_ABORTIFHUNG) && !q->sent.empty() && call->queued - q->sent.front()->queued > kHungAfter) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    q->sent.push_back(call);
  }
  WakeOwner(*q);
  auto mine = CurrentQueue(false);
  const auto deadline = timeoutMs ? call->queued + std::chrono::milliseconds(*timeoutMs) : Clock::time_point::max();
  for (;;) {
    // A thread that owns windows keeps serving calls sent to it while it waits, so two owners that send to
    // each other do not deadlock.
    if (mine) ServeQueue(*mine, false, false, nullptr);
    std::unique_lock cl(call->m);
    call->cv.wait_for(cl, mine ? std::chrono::milliseconds(5) : std::chrono::milliseconds(50), [&] {
      return call->state == SentCall::State::Done || call->state == SentCall::State::Failed;
    });
    if (call->state == SentCall::State::Done) {
      DWORD after = call->errorAfter;
      cl.unlock();
      if (transferError) SetLastError(after);
      return true;
    }
    if (call->state == SentCall::State::Failed) {
      DWORD error = call->error;
      cl.unlock();
      SetLastError(error);
      return false;
    }
    if (call->state != SentCall::State::Queued) continue;  // running: it is waited for to its end
    const auto now = Clock::now();
    const bool hung = now - call->queued > kHungAfter;
    const bool timedOut = now >= deadline && !((flags & SMTO_NOTIMEOUTIFNOTHUNG) && !hung);
    if ((hung && (flags & SMTO_ABORTIFHUNG)) || timedOut) {
      call->state = SentCall::State::Abandoned;
      cl.unlock();
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
  }
}

int WindowSystem::ServeQueue(ThreadQueue& q, bool postedToo, bool takeQuit, int* quitCode) {
  int served = 0;
  for (;;) {
    std::shared_ptr<SentCall> call;
    {
      std::lock_guard ql(q.m);
      if (!q.sent.empty()) {
        call = q.sent.front();
        q.sent.pop_front();
      }
    }
    if (call) {
      {
        std::lock_guard cl(call->m);
        if (call->state != SentCall::State::Queued) continue;
        call->state = SentCall::State::Running;
      }
      const DWORD saved = GetLastError();
      SetLastError(ERROR_SUCCESS);
      call->fn();
      const DWORD after = GetLastError();
      SetLastError(saved);
      std::lock_guard cl(call->m);
      call->errorAfter = after;
      call->state = SentCall::State::Done;
      call->cv.notify_all();
      ++served;
      continue;
    }
    if (!postedToo) return served;
    PostedMessage p;
    {
      std::lock_guard ql(q.m);
      if (q.posted.empty()) return served;
      if (q.posted.front().msg == WM_QUIT && !q.posted.front().hwnd) {
        if (!takeQuit) return served;
        if (quitCode) *quitCode = static_cast<int>(q.posted.front().wParam);
        q.posted.pop_front();
        return -1;
      }
      p = q.posted.front();
      q.posted.pop_front();
    }
    if (p.hwnd) CallProc(p.hwnd, p.msg, p.wParam, p.lParam);
    ++served;
  }
}

bool WindowSystem::OnOwner(HWND hwnd, const std::function<void()>& fn) {
  auto w = FindOwnOrSetError(hwnd);
  if (!w) return false;
  if (w->owner->thread == std::this_thread::get_id()) {
    fn();
    return true;
  }
  return Marshal(w->owner, hwnd, fn, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, std::nullopt, true);
}

void WindowSystem::OnThreadExit(const std::shared_ptr<ThreadQueue>& q) {
  {
    std::lock_guard ql(q->m);
    q->dead = true;
    q->loop = ThreadQueue::Loop::Ended;
  }
  FailQueued(*q, nullptr, ERROR_INVALID_THREAD_ID);
  std::vector<std::shared_ptr<Window>> mine;
  {
    std::lock_guard lock(mutex_);
    for (auto& [h, w] : impl_->windows) {
      if (w->owner == q && !w->parent) mine.push_back(w);
    }
  }
  for (auto& w : mine) DestroyHere(w, false);
  std::lock_guard lock(mutex_);
  impl_->queues.erase(q->thread);
}

int WindowSystem::RunMessageLoop() {
  auto q = CurrentQueue(true);
  {
    std::lock_guard ql(q->m);
    q->loop = ThreadQueue::Loop::Running;
  }
  int code = 0;
  for (;;) {
    if (ServeQueue(*q, true, true, &code) < 0) break;
    if (DriveNative()) continue;
    {
      std::lock_guard ql(q->m);
      if (!q->sent.empty() || !q->posted.empty()) continue;
    }
    BlockForWork(*q);
  }
  {
    std::lock_guard ql(q->m);
    q->loop = ThreadQueue::Loop::Ended;
  }
  FailQueued(*q, nullptr, ERROR_INVALID_THREAD_ID);
  SetLastError(ERROR_SUCCESS);
  return code;
}

bool WindowSystem::PumpMessages(int* quitCode) {
  auto q = CurrentQueue(true);
  for (;;) {
    int served = ServeQueue(*q, true, true, quitCode);
    if (served < 0) return false;
    bool drove = DriveNative();
    if (served == 0 && !drove) return true;
  }
}

void WindowSystem::PostQuitMessage(int exitCode) {
  auto q = CurrentQueue(true);
  {
    std::lock_guard ql(q->m);
    q->posted.push_back(PostedMessage{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
  }
  WakeOwner(*q);
  SetLastError(ERROR_SUCCESS);
}

BOOL WindowSystem::PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = FindOwnOrSetError(hwnd);
  if (!w) return FALSE;
  {
    std::lock_guard ql(w->owner->m);
    if (w->owner->dead || w->owner->loop == ThreadQueue::Loop::Ended) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    w->owner->posted.push_back(PostedMessage{hwnd, msg, wParam, lParam});
  }
  WakeOwner(*w->owner);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WindowSystem::PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, queue] : impl_->queues) {
      if (queue->threadId == threadId) q = queue;
    }
  }
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    std::lock_guard ql(q->m);
    if (q->dead || q->loop == ThreadQueue::Loop::Ended) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    q->posted.push_back(PostedMessage{nullptr, msg, wParam, lParam});
  }
  WakeOwner(*q);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

LRESULT WindowSystem::CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = impl_->windows.find(hwnd);
    if (it == impl_->windows.end() || it->second->foreign) return 0;
    proc = it->second->proc;
  }
  return proc ? proc(hwnd, msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT WindowSystem::SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::uintptr_t result = 0;
  auto w = FindOwnOrSetError(hwnd);
  if (!w) return 0;
  if (w->owner->thread == std::this_thread::get_id()) return CallProc(hwnd, msg, wParam, lParam);
  const DWORD saved = GetLastError();
  if (!SendMessageTimeoutW(hwnd, msg, wParam, lParam, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, 0, &result)) {
    return 0;
  }
  SetLastError(saved);
  return static_cast<LRESULT>(result);
}

LRESULT WindowSystem::SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                                          UINT timeoutMs, std::uintptr_t* result) {
  auto w = FindOwnOrSetError(hwnd);
  if (!w) return 0;
  if (w->owner->thread == std::this_thread::get_id()) {
    LRESULT r = CallProc(hwnd, msg, wParam, lParam);
    if (result) *result = static_cast<std::uintptr_t>(r);
    return 1;
  }
  auto value = std::make_shared<LRESULT>(0);
  bool ok = Marshal(
      w->owner, hwnd, [this, value, hwnd, msg, wParam, lParam] { *value = CallProc(hwnd, msg, wParam, lParam); },
      flags, timeoutMs, false);
  if (!ok) return 0;
  if (result) *result = static_cast<std::uintptr_t>(*value);
  return 1;
}

// ---------------------------------------------------------------- classes, creation, destruction

ATOM WindowSystem::RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpfnWndProc || !wc->lpszClassName ||
      IS_INTRESOURCE(wc->lpszClassName) || !*wc->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(mutex_);
  for (auto& c : impl_->classes) {
    if (EqualsNoCaseAZ(c.name, wc->lpszClassName)) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  Impl::Class c;
  c.atom = impl_->nextAtom++;
  c.name = wc->lpszClassName;
  c.proc = wc->lpfnWndProc;
  c.icon = wc->hIcon;
  c.iconSmall = wc->hIconSm;
  impl_->classes.push_back(c);
  SetLastError(ERROR_SUCCESS);
  return c.atom;
}

UINT WindowSystem::RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(mutex_);
  SetLastError(ERROR_SUCCESS);
  for (auto& [n, id] : impl_->messages) {
    if (EqualsNoCaseAZ(n, name)) return id;
  }
  if (impl_->nextMessage == 0) {  // the range 0xC000-0xFFFF is used up
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  UINT id = impl_->nextMessage;
  impl_->nextMessage = id == 0xFFFF ? 0 : id + 1;
  impl_->messages.emplace_back(name, id);
  return id;
}

HWND WindowSystem::CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                                   int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  Impl::Class cls;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(impl_->classes.begin(), impl_->classes.end(), [&](const Impl::Class& c) {
      if (!className) return false;
      if (IS_INTRESOURCE(className)) return c.atom == static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(className));
      return EqualsNoCaseAZ(c.name, className);
    });
    if (it == impl_->classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    cls = *it;
  }
  std::shared_ptr<Window> parentWindow;
  if (style & WS_CHILD) {
    parentWindow = Find(parent);
    if (!parent) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    if (!parentWindow || parentWindow->foreign) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    if (parentWindow->owner->thread != std::this_thread::get_id()) {
      SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
      return nullptr;
    }
  }
  if (!AcceptOwnerThread()) {
    // Another thread owns this back-end's windows (GTK runs on one thread).
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto q = CurrentQueue(true);
  auto w = std::make_shared<Window>();
  w->hwnd = NewHandle<HWND>();
  w->atom = cls.atom;
  w->className = cls.name;
  w->proc = cls.proc;
  w->style = style & ~WS_VISIBLE;
  w->exStyle = exStyle;
  w->parent = parentWindow ? parentWindow->hwnd : nullptr;
  w->rect = MakeRect(x, y, width, height);
  w->restoreRect = w->rect;
  w->title = windowName && !IS_INTRESOURCE(windowName) ? windowName : L"";
  w->owner = q;
  {
    std::lock_guard lock(mutex_);
    impl_->windows[w->hwnd] = w;
    if (parentWindow) {
      parentWindow->children.insert(parentWindow->children.begin(), w->hwnd);
    } else {
      impl_->zorder.insert(impl_->zorder.begin(), w->hwnd);
    }
    std::lock_guard ql(q->m);
    ++q->windows;
    if (q->loop == ThreadQueue::Loop::Ended && !q->dead) q->loop = ThreadQueue::Loop::Open;
  }
  const HWND hwnd = w->hwnd;
  if (!NativeCreate(*w)) {
    DestroyHere(w, false);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  CREATESTRUCTW cs{param,
                   instance,
                   menu,
                   parent,
                   std::max(0, height),
                   std::max(0, width),
                   y,
                   x,
                   static_cast<LONG>(style),
                   windowName,
                   className,
                   exStyle};
  if (!CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    DestroyHere(w, true);
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  RecomputeFrame(w);
  if (CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyHere(w, true);
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  if (!Find(hwnd)) {  // destroyed by its own WM_CREATE
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  CallProc(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(Width(w->rect), Height(w->rect)));
  CallProc(hwnd, WM_MOVE, 0, MAKELPARAM(w->rect.left, w->rect.top));
  if (style & WS_VISIBLE) ShowHere(w, SW_SHOW);
  SetLastError(ERROR_SUCCESS);
  return hwnd;
}

void WindowSystem::DestroyHere(const std::shared_ptr<Window>& w, bool sendMessages) {
  {
    std::lock_guard lock(mutex_);
    if (w->destroying) return;
    w->destroying = true;
  }
  if (sendMessages) CallProc(w->hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    std::lock_guard lock(mutex_);
    children = w->children;
  }
  for (HWND c : children) {
    if (auto cw = Find(c)) DestroyHere(cw, sendMessages);
  }
  if (sendMessages) CallProc(w->hwnd, WM_NCDESTROY, 0, 0);
  NativeDestroy(*w);
  {
    std::lock_guard lock(mutex_);
    impl_->windows.erase(w->hwnd);
    std::erase(impl_->zorder, w->hwnd);
    if (w->parent) {
      auto it = impl_->windows.find(w->parent);
      if (it != impl_->windows.end()) std::erase(it->second->children, w->hwnd);
    }
    if (impl_->focus == w->hwnd) impl_->focus = nullptr;
    if (impl_->foreground == w->hwnd) impl_->foreground = nullptr;
    if (w->systemMenu) impl_->menus.erase(w->systemMenu);
    std::lock_guard ql(w->owner->m);
    --w->owner->windows;
  }
  FailQueued(*w->owner, w->hwnd, ERROR_INVALID_WINDOW_HANDLE);
}

BOOL WindowSystem::DestroyWindow(HWND hwnd) {
  auto w = FindOwnOrSetError(hwnd);
  if (!w) return FALSE;
  if (w->owner->thread != std::this_thread::get_id()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DestroyHere(w, true);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void WindowSystem::RecomputeFrame(const std::shared_ptr<Window>& w) {
  {
    std::lock_guard lock(mutex_);
    w->defaultFrame = false;
  }
  NCCALCSIZE_PARAMS params{};
  params.rgrc[0] = w->rect;
  CallProc(w->hwnd, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params));
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    const bool decorated = !w->parent && HasCaption(w->style) && w->defaultFrame;
    changed = decorated != w->decorated;
    w->decorated = decorated;
  }
  if (changed && !w->destroying) NativeStyle(*w);
}

LRESULT WindowSystem::DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = Find(hwnd);
  if (!w || w->foreign) return 0;
  if (w->owner->thread != std::this_thread::get_id()) {
    LRESULT r = 0;
    OnOwner(hwnd, [&] { r = DefWindowProcW(hwnd, msg, wParam, lParam); });
    return r;
  }
  switch (msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_NCCALCSIZE:
      if (wParam) {
        std::lock_guard lock(mutex_);
        w->defaultFrame = true;
      }
      return 0;
    case WM_CLOSE: {
      const DWORD saved = GetLastError();
      DestroyWindow(hwnd);
      SetLastError(saved);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_SETTEXT: {
      auto text = reinterpret_cast<LPCWSTR>(lParam);
      {
        std::lock_guard lock(mutex_);
        w->title = text ? text : L"";
      }
      NativeTitle(*w);
      return TRUE;
    }
    case WM_GETTEXT: {
      auto buffer = reinterpret_cast<LPWSTR>(lParam);
      if (!buffer || wParam == 0) return 0;
      std::lock_guard lock(mutex_);
      const std::size_t n = std::min<std::size_t>(w->title.size(), wParam - 1);
      std::copy_n(w->title.data(), n, buffer);
      buffer[n] = L'\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard lock(mutex_);
      return static_cast<LRESULT>(w->title.size());
    }
    case WM_SETICON: {
      HICON previous = nullptr;
      {
        std::lock_guard lock(mutex_);
        HICON& slot = wParam == ICON_SMALL ? w->smallIcon : w->bigIcon;
        previous = slot;
        slot = reinterpret_cast<HICON>(lParam);
      }
      NativeIcons(*w);
      return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON: {
      std::lock_guard lock(mutex_);
      return reinterpret_cast<LRESULT>(wParam == ICON_SMALL ? w->smallIcon : w->bigIcon);
    }
    case WM_SYSCOMMAND: {
      const DWORD saved = GetLastError();
      switch (wParam & 0xFFF0) {
        case SC_CLOSE:
          SendMessageW(hwnd, WM_CLOSE, 0, 0);
          break;
        case SC_MINIMIZE:
          ShowHere(w, SW_MINIMIZE);
          break;
        case SC_MAXIMIZE:
          ShowHere(w, SW_MAXIMIZE);
          break;
        case SC_RESTORE:
          ShowHere(w, SW_RESTORE);
          break;
        default:
          break;
      }
      SetLastError(saved);
      return 0;
    }
    default:
      return 0;
  }
}

BOOL WindowSystem::ChangeWindowMessageFilterEx(HWND hwnd, UINT msg, DWORD action, CHANGEFILTERSTRUCT* info) {
  (void)msg;
  if (!FindOrSetError(hwnd, action <= 2 && (!info || info->cbSize == sizeof(CHANGEFILTERSTRUCT)))) return FALSE;
  if (info) info->ExtStatus = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HRESULT WindowSystem::RevokeDragDrop(HWND hwnd) {
  return Find(hwnd) ? DRAGDROP_E_NOTREGISTERED : DRAGDROP_E_INVALIDHWND;
}

// ---------------------------------------------------------------- hooks

HHOOK WindowSystem::SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE hmod, DWORD threadId) {
  if (idHook < WH_MIN || idHook > WH_MAX) {
    SetLastError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (!proc) {
    SetLastError(ERROR_INVALID_FILTER_PROC);
    return nullptr;
  }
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
  if (idHook != WH_MOUSE || !ThreadAlive(threadId)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto hook = std::make_shared<HookRecord>();
  hook->handle = NewHandle<HHOOK>();
  hook->type = idHook;
  hook->proc = proc;
  hook->thread = threadId;
  {
    std::lock_guard lock(mutex_);
    impl_->DropEndedHooks();
    impl_->hooks.push_back(hook);
  }
  SetLastError(ERROR_SUCCESS);
  return hook->handle;
}

BOOL WindowSystem::UnhookWindowsHookEx(HHOOK hook) {
  std::lock_guard lock(mutex_);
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
  if (!t_chain || t_chain->next >= t_chain->hooks.size()) SetLastError(ERROR_SUCCESS);
  return CallNextInChain(code, wParam, lParam);
}

bool WindowSystem::MouseHooksDiscard(UINT msg, const MOUSEHOOKSTRUCT& info) {
  RunningChain chain;
  const DWORD me = GetCurrentThreadId();
  {
    std::lock_guard lock(mutex_);
    for (auto it = impl_->hooks.rbegin(); it != impl_->hooks.rend(); ++it) {
      if ((*it)->type == WH_MOUSE && (*it)->thread == me) chain.hooks.push_back(*it);
    }
  }
  if (chain.hooks.empty()) return false;
  const DWORD saved = GetLastError();
  MOUSEHOOKSTRUCT copy = info;  // a hook may write to it
  RunningChain* outer = std::exchange(t_chain, &chain);
  const LRESULT result = CallNextInChain(HC_ACTION, msg, reinterpret_cast<LPARAM>(&copy));
  t_chain = outer;
  SetLastError(saved);
  return result != 0;
}

bool WindowSystem::DeliverMouse(HWND hwnd, UINT msg, WPARAM keys, POINT screen) {
  bool delivered = false;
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

// ---------------------------------------------------------------- state and geometry

BOOL WindowSystem::IsWindow(HWND hwnd) {
  bool exists = Find(hwnd) != nullptr;
  SetLastError(exists ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
  return exists;
}

BOOL WindowSystem::IsWindowVisible(HWND hwnd) {
  auto w = FindOrSetError(hwnd);
  if (!w) return FALSE;
  if (w->foreign) RefreshForeign(*w);
  SetLastError(ERROR_SUCCESS);
  std::lock_guard lock(mutex_);
  for (HWND h = hwnd; h;) {
    auto it = impl_->windows.find(h);
    if (it == impl_->windows.end() || !(it->second->style & WS_VISIBLE)) return FALSE;
    h = it->second->parent;
  }
  return TRUE;
}

BOOL WindowSystem::IsIconic(HWND hwnd) {
  auto w = Find(hwnd);
  SetLastError(w ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
  if (!w) return FALSE;
  std::lock_guard lock(mutex_);
  return w->minimized;
}

BOOL WindowSystem::IsZoomed(HWND hwnd) {
  auto w = Find(hwnd);
  SetLastError(w ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
  if (!w) return FALSE;
  std::lock_guard lock(mutex_);
  return w->maximized;
}

BOOL WindowSystem::ShowWindow(HWND hwnd, int cmd) {
  if (cmd < SW_HIDE || cmd > SW_RESTORE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BOOL was = FALSE;
  if (!OnOwner(hwnd, [&] {
        if (auto w = FindOrSetError(hwnd)) was = ShowHere(w, cmd);
      }))
    return FALSE;
  return was;
}

BOOL WindowSystem::ShowHere(const std::shared_ptr<Window>& w, int cmd) {
  bool wasVisible, wasMin, wasMax;
  {
    std::lock_guard lock(mutex_);
    wasVisible = w->style & WS_VISIBLE;
    wasMin = w->minimized;
    wasMax = w->maximized;
  }
  const bool top = !w->parent;
  bool visible = cmd != SW_HIDE;
  bool minimized = wasMin, maximized = wasMax;
  switch (cmd) {
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
      if (top && !wasMin) {
        minimized = true;
        w->restoreMaximized = wasMax;
        maximized = false;
      }
      break;
    case SW_SHOWMAXIMIZED:
      minimized = false;
      maximized = top;
      break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
      // Restoring a minimised window that was maximised before brings it back maximised.
      if (wasMin) {
        minimized = false;
        maximized = w->restoreMaximized;
      } else {
        maximized = false;
      }
      break;
    default:
      break;
  }
  {
    std::lock_guard lock(mutex_);
    if (visible) w->style |= WS_VISIBLE;
    else w->style &= ~WS_VISIBLE;
    w->minimized = minimized;
    w->maximized = maximized;
    if (minimized) w->style |= WS_MINIMIZE;
    else w->style &= ~WS_MINIMIZE;
    if (maximized) w->style |= WS_MAXIMIZE;
    else w->style &= ~WS_MAXIMIZE;
  }
  if (visible != wasVisible) CallProc(w->hwnd, WM_SHOWWINDOW, visible, 0);
  if (minimized != wasMin || maximized != wasMax) {
    const bool onScreen = NativeMinMax(*w);
    RECT work;
    const bool haveWork = onScreen && WorkArea(&work);
    {
      std::lock_guard lock(mutex_);
      w->stateOnScreen = onScreen;
      // Only a state that happened on the screen changes the window's rectangle.
      if (onScreen && maximized && !wasMax) {
        w->restoreRect = w->rect;
        if (haveWork) w->rect = work;
      } else if (onScreen && !maximized && wasMax) {
        w->rect = w->restoreRect;
      }
    }
    const WPARAM type = minimized ? SIZE_MINIMIZED : maximized ? SIZE_MAXIMIZED : SIZE_RESTORED;
    const RECT r = w->rect;
    CallProc(w->hwnd, WM_SIZE, type, minimized ? 0 : MAKELPARAM(Width(r), Height(r)));
  }
  if (visible != wasVisible) NativeVisibility(*w);
  if (top && visible && (cmd == SW_SHOW || cmd == SW_SHOWNORMAL || cmd == SW_SHOWMAXIMIZED || cmd == SW_RESTORE)) {
    ActivateHere(w);
  }
  if (!visible && top) {
    std::lock_guard lock(mutex_);
    if (impl_->foreground == w->hwnd) impl_->foreground = nullptr;
  }
  // The shell announces a window's taskbar button once, after the window is first shown.
  bool announce = false;
  UINT announceMsg = 0;
  {
    std::lock_guard lock(mutex_);
    if (top && visible && !w->announced && !(w->exStyle & WS_EX_TOOLWINDOW)) {
      for (auto& [n, id] : impl_->messages) {
        if (EqualsNoCaseAZ(n, L"TaskbarButtonCreated")) announceMsg = id;
      }
      announce = announceMsg != 0;
      w->announced = announce;
    }
  }
  if (announce) PostMessageW(w->hwnd, announceMsg, 0, 0);
  SetLastError(ERROR_SUCCESS);
  return wasVisible ? TRUE : FALSE;
}

BOOL WindowSystem::UpdateWindow(HWND hwnd) {
  bool ok = Find(hwnd) != nullptr;
  SetLastError(ok ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
  return ok;
}

void WindowSystem::Restack(const std::shared_ptr<Window>& w, HWND after) {
  std::lock_guard lock(mutex_);
  std::vector<HWND>* list = &impl_->zorder;
  if (w->parent) {
    auto it = impl_->windows.find(w->parent);
    if (it == impl_->windows.end()) return;
    list = &it->second->children;
  }
  std::erase(*list, w->hwnd);
  if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
    list->insert(list->begin(), w->hwnd);
  } else if (after == HWND_BOTTOM) {
    list->push_back(w->hwnd);
  } else {
    auto it = std::find(list->begin(), list->end(), after);
    list->insert(it == list->end() ? list->begin() : it + 1, w->hwnd);
  }
}

BOOL WindowSystem::SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  BOOL ok = FALSE;
  if (!OnOwner(hwnd, [&] {
        if (auto w = FindOrSetError(hwnd)) ok = SetPosHere(w, insertAfter, x, y, cx, cy, flags);
      }))
    return FALSE;
  return ok;
}

BOOL WindowSystem::SetPosHere(const std::shared_ptr<Window>& w, HWND after, int x, int y, int cx, int cy,
                              UINT flags) {
  if (!(flags & SWP_NOZORDER) && after != HWND_TOP && after != HWND_BOTTOM && after != HWND_TOPMOST &&
      after != HWND_NOTOPMOST) {
    auto sibling = Find(after);
    if (!sibling || sibling->parent != w->parent || sibling == w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
  }
  RECT before, now;
  {
    std::lock_guard lock(mutex_);
    before = w->rect;
    RECT r = w->rect;
    if (!(flags & SWP_NOMOVE)) {
      r = MakeRect(x, y, Width(r), Height(r));
    }
    if (!(flags & SWP_NOSIZE)) {
      r.right = r.left + std::max(0, cx);
      r.bottom = r.top + std::max(0, cy);
    }
    w->rect = r;
    now = r;
    if (after == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
    if (after == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
  }
  if (!(before == now)) NativeGeometry(*w);
  if (flags & SWP_FRAMECHANGED) RecomputeFrame(w);
  if (!(flags & SWP_NOZORDER)) {
    Restack(w, after);
    if (!w->parent) NativeRestack(*w, after);
  }
  if (now.left != before.left || now.top != before.top) {
    CallProc(w->hwnd, WM_MOVE, 0, MAKELPARAM(now.left, now.top));
  }
  if (Width(now) != Width(before) || Height(now) != Height(before)) {
    std::lock_guard lock(mutex_);
    w->restoreRect = w->maximized ? w->restoreRect : now;
  }
  if (Width(now) != Width(before) || Height(now) != Height(before)) {
    CallProc(w->hwnd, WM_SIZE, w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED, MAKELPARAM(Width(now), Height(now)));
  }
  if (flags & SWP_SHOWWINDOW) ShowHere(w, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowHere(w, SW_HIDE);
  if (!(flags & SWP_NOACTIVATE) && !(flags & SWP_NOZORDER) && !w->parent && after != HWND_BOTTOM) {
    bool visible;
    {
      std::lock_guard lock(mutex_);
      visible = w->style & WS_VISIBLE;
    }
    if (visible) ActivateHere(w);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WindowSystem::MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  return SetWindowPos(hwnd, nullptr, x, y, width, height,
                      SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0u : SWP_NOREDRAW));
}

HDWP WindowSystem::BeginDeferWindowPos(int count) {
  if (count < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto h = NewHandle<HDWP>();
  std::lock_guard lock(mutex_);
  impl_->deferred[h];
  SetLastError(ERROR_SUCCESS);
  return h;
}

HDWP WindowSystem::DeferWindowPos(HDWP info, HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy,
                                  UINT flags) {
  const bool valid = Find(hwnd) != nullptr;
  std::lock_guard lock(mutex_);
  auto it = impl_->deferred.find(info);
  if (it == impl_->deferred.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!valid) {
    // A failed deferral abandons the whole sequence.
    impl_->deferred.erase(it);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  it->second.push_back(Impl::Deferred{hwnd, insertAfter, x, y, cx, cy, flags});
  SetLastError(ERROR_SUCCESS);
  return info;
}

BOOL WindowSystem::EndDeferWindowPos(HDWP info) {
  std::vector<Impl::Deferred> list;
  {
    std::lock_guard lock(mutex_);
    auto it = impl_->deferred.find(info);
    if (it == impl_->deferred.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    list = std::move(it->second);
    impl_->deferred.erase(it);
  }
  BOOL all = TRUE;
  DWORD error = ERROR_SUCCESS;
  for (auto& d : list) {
    if (!SetWindowPos(d.hwnd, d.after, d.x, d.y, d.cx, d.cy, d.flags)) {
      all = FALSE;
      error = GetLastError();
    }
  }
  SetLastError(error);
  return all;
}

bool WindowSystem::Origin(HWND hwnd, POINT* origin) {
  std::lock_guard lock(mutex_);
  POINT p{0, 0};
  for (HWND h = hwnd; h;) {
    auto it = impl_->windows.find(h);
    if (it == impl_->windows.end()) return false;
    p.x += it->second->rect.left;
    p.y += it->second->rect.top;
    h = it->second->parent;
  }
  *origin = p;
  return true;
}

BOOL WindowSystem::GetWindowRect(HWND hwnd, RECT* rect) {
  auto w = FindOrSetError(hwnd, rect != nullptr);
  if (!w) return FALSE;
  if (w->foreign) RefreshForeign(*w);
  POINT o;
  if (!Origin(hwnd, &o)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(mutex_);
  *rect = RECT{o.x, o.y, o.x + Width(w->rect), o.y + Height(w->rect)};
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WindowSystem::GetClientRect(HWND hwnd, RECT* rect) {
  auto w = FindOrSetError(hwnd, rect != nullptr);
  if (!w) return FALSE;
  std::lock_guard lock(mutex_);
  *rect = RECT{0, 0, Width(w->rect), Height(w->rect)};
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

int WindowSystem::MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  POINT a{0, 0}, b{0, 0};
  if ((from && !Origin(from, &a)) || (to && !Origin(to, &b))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const LONG dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; points && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(MAKELPARAM(dx, dy));
}

BOOL WindowSystem::ClientToScreen(HWND hwnd, POINT* point) {
  if (!point) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MapWindowPoints(hwnd, nullptr, point, 1);
  return GetLastError() == ERROR_SUCCESS;
}

BOOL WindowSystem::ScreenToClient(HWND hwnd, POINT* point) {
  if (!point) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MapWindowPoints(nullptr, hwnd, point, 1);
  return GetLastError() == ERROR_SUCCESS;
}

// ---------------------------------------------------------------- z-order, activation and focus

void WindowSystem::ActivateHere(const std::shared_ptr<Window>& w) {
  {
    std::lock_guard lock(mutex_);
    impl_->foreground = w->hwnd;
  }
  NativeActivate(*w);
  SetFocusHere(w->hwnd);
}

HWND WindowSystem::SetFocusHere(HWND hwnd) {
  HWND old;
  {
    std::lock_guard lock(mutex_);
    old = impl_->focus;
    if (old == hwnd) return old;
    impl_->focus = hwnd;
  }
  if (old) {
    auto ow = Find(old);
    if (ow && ow->owner->thread == std::this_thread::get_id()) {
      CallProc(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    } else if (ow) {
      PostMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    }
  }
  if (hwnd) CallProc(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

BOOL WindowSystem::BringWindowToTop(HWND hwnd) {
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

BOOL WindowSystem::SetForegroundWindow(HWND hwnd) {
  BOOL ok = FALSE;
  if (!OnOwner(hwnd, [&] {
        auto w = Find(hwnd);
        if (!w || w->parent) {
          SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
          return;
        }
        {
          std::lock_guard lock(mutex_);
          if (!(w->style & WS_VISIBLE)) {
            // A hidden window cannot take the foreground.
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return;
          }
        }
        Restack(w, HWND_TOP);
        NativeRestack(*w, HWND_TOP);
        ActivateHere(w);
        SetLastError(ERROR_SUCCESS);
        ok = TRUE;
      }))
    return FALSE;
  return ok;
}

HWND WindowSystem::GetForegroundWindow() {
  HWND h = nullptr;
  SetLastError(ERROR_SUCCESS);
  if (ScreenForeground(&h)) return h;
  std::lock_guard lock(mutex_);
  return impl_->foreground;
}

HWND WindowSystem::SetFocus(HWND hwnd) {
  if (!hwnd) {
    HWND old = SetFocusHere(nullptr);
    SetLastError(ERROR_SUCCESS);
    return old;
  }
  HWND old = nullptr;
  if (!OnOwner(hwnd, [&] {
        if (!FindOrSetError(hwnd)) return;
        old = SetFocusHere(hwnd);
        SetLastError(ERROR_SUCCESS);
      }))
    return nullptr;
  return old;
}

HWND WindowSystem::GetFocus() {
  SetLastError(ERROR_SUCCESS);
  std::lock_guard lock(mutex_);
  return impl_->focus;
}

std::vector<HWND> WindowSystem::TopLevelZOrder() {
  std::vector<HWND> order;
  if (ScreenZOrder(&order)) return order;
  std::lock_guard lock(mutex_);
  return impl_->zorder;
}

HWND WindowSystem::GetTopWindow(HWND parent) {
  if (parent) return GetWindow(parent, GW_CHILD);
  auto order = TopLevelZOrder();
  SetLastError(ERROR_SUCCESS);
  return order.empty() ? nullptr : order.front();
}

HWND WindowSystem::GetWindow(HWND hwnd, UINT cmd) {
  auto w = FindOrSetError(hwnd);
  if (!w) return nullptr;
  std::vector<HWND> siblings;
  if (cmd == GW_CHILD) {
    std::lock_guard lock(mutex_);
    SetLastError(ERROR_SUCCESS);
    return w->children.empty() ? nullptr : w->children.front();
  }
  if (w->parent) {
    std::lock_guard lock(mutex_);
    auto it = impl_->windows.find(w->parent);
    if (it != impl_->windows.end()) siblings = it->second->children;
  } else {
    siblings = TopLevelZOrder();
  }
  SetLastError(ERROR_SUCCESS);
  if (siblings.empty()) return nullptr;
  auto pos = std::find(siblings.begin(), siblings.end(), hwnd);
  switch (cmd) {
    case GW_HWNDFIRST:
      return siblings.front();
    case GW_HWNDLAST:
      return siblings.back();
    case GW_HWNDNEXT:
      return pos == siblings.end() || pos + 1 == siblings.end() ? nullptr : *(pos + 1);
    case GW_HWNDPREV:
      return pos == siblings.end() || pos == siblings.begin() ? nullptr : *(pos - 1);
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
}

HWND WindowSystem::GetParent(HWND hwnd) {
  auto w = Find(hwnd);
  SetLastError(w ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
  return w ? w->parent : nullptr;
}

DWORD WindowSystem::GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  auto w = FindOrSetError(hwnd);
  if (!w) return 0;
  if (processId) *processId = w->foreign ? 0 : static_cast<DWORD>(::getpid());
  SetLastError(ERROR_SUCCESS);
  return w->foreign ? 0 : w->owner->threadId;
}

BOOL WindowSystem::AttachThreadInput(DWORD from, DWORD to, BOOL attach) {
  (void)attach;
  const DWORD highest = g_nextThreadId.load();
  if (from == 0 || to == 0 || from == to || from >= highest || to >= highest) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---------------------------------------------------------------- title and window data

BOOL WindowSystem::SetWindowTextW(HWND hwnd, LPCWSTR text) {
  if (!FindOrSetError(hwnd)) return FALSE;
  const LRESULT r = SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
  if (!r) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

int WindowSystem::GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount) {
  auto w = FindOrSetError(hwnd, buffer && maxCount > 0);
  if (!w) return 0;
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min<std::size_t>(w->title.size(), static_cast<std::size_t>(maxCount - 1));
  std::copy_n(w->title.data(), n, buffer);
  buffer[n] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(n);
}

int WindowSystem::GetWindowTextLengthW(HWND hwnd) {
  auto w = FindOrSetError(hwnd);
  if (!w) return 0;
  std::lock_guard lock(mutex_);
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(w->title.size());
}

LONG_PTR WindowSystem::GetWindowLongPtrW(HWND hwnd, int index) {
  auto w = FindOrSetError(hwnd);
  if (!w) return 0;
  std::lock_guard lock(mutex_);
  SetLastError(ERROR_SUCCESS);
  switch (index) {
    case GWL_STYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_USERDATA:
      return w->userData;
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    default:
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LONG_PTR WindowSystem::SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  if (index != GWL_STYLE && index != GWL_EXSTYLE && index != GWLP_USERDATA && index != GWLP_WNDPROC) {
    SetLastError(Find(hwnd) ? ERROR_INVALID_INDEX : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR previous = 0;
  if (!OnOwner(hwnd, [&] {
        auto w = FindOrSetError(hwnd);
        if (!w) return;
        bool styleChanged = false;
        {
          std::lock_guard lock(mutex_);
          switch (index) {
            case GWL_STYLE: {
              previous = static_cast<LONG_PTR>(static_cast<LONG>(w->style));
              // Visibility and the min/max state change only through ShowWindow.
              const DWORD kept = WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE;
              w->style = (static_cast<DWORD>(value) & ~kept) | (w->style & kept);
              styleChanged = true;
              break;
            }
            case GWL_EXSTYLE:
              previous = static_cast<LONG_PTR>(w->exStyle);
              w->exStyle = static_cast<DWORD>(value);
              styleChanged = true;
              break;
            case GWLP_USERDATA:
              previous = w->userData;
              w->userData = value;
              break;
            case GWLP_WNDPROC:
              previous = reinterpret_cast<LONG_PTR>(w->proc);
              w->proc = reinterpret_cast<WNDPROC>(value);
              break;
          }
        }
        if (styleChanged) NativeStyle(*w);
        SetLastError(ERROR_SUCCESS);
      }))
    return 0;
  return previous;
}

// ---------------------------------------------------------------- menus, icons, resources

HMENU WindowSystem::GetSystemMenu(HWND hwnd, BOOL revert) {
  auto w = FindOwnOrSetError(hwnd);
  if (!w) return nullptr;
  std::lock_guard lock(mutex_);
  if (!(w->style & WS_SYSMENU)) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  if (revert && w->systemMenu) {
    impl_->menus.erase(w->systemMenu);
    w->systemMenu = nullptr;
  }
  if (revert) {
    SetLastError(ERROR_SUCCESS);
    return nullptr;
  }
  if (!w->systemMenu) {
    auto m = std::make_shared<Menu>();
    m->handle = NewHandle<HMENU>();
    m->window = hwnd;
    m->items = {{SC_RESTORE, L"Restore", false}, {SC_MOVE, L"Move", false},       {SC_SIZE, L"Size", false},
                {SC_MINIMIZE, L"Minimize", false}, {SC_MAXIMIZE, L"Maximize", false}, {SC_CLOSE, L"Close", false}};
    impl_->menus[m->handle] = m;
    w->systemMenu = m->handle;
  }
  SetLastError(ERROR_SUCCESS);
  return w->systemMenu;
}

int WindowSystem::EnableMenuItem(HMENU menu, UINT id, UINT enable) {
  std::lock_guard lock(mutex_);
  auto it = impl_->menus.find(menu);
  if (it == impl_->menus.end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return -1;
  }
  for (auto& item : it->second->items) {
    if (item.id == id) {
      const int previous = item.grayed ? static_cast<int>(MF_GRAYED) : static_cast<int>(MF_ENABLED);
      item.grayed = (enable & (MF_GRAYED | MF_DISABLED)) != 0;
      SetLastError(ERROR_SUCCESS);
      return previous;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return -1;
}

int WindowSystem::MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  std::shared_ptr<Window> w;
  if (owner != nullptr) {
    w = FindOwnOrSetError(owner);
    if (!w) return 0;
  }
  const int result = NativeMessageBox(w.get(), text ? text : L"", caption ? caption : L"Error", type);
  SetLastError(result == 0 ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS);
  return result;
}

BOOL WindowSystem::TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd, const RECT* rect) {
  (void)reserved;
  (void)rect;
  std::shared_ptr<Menu> m;
  {
    std::lock_guard lock(mutex_);
    auto it = impl_->menus.find(menu);
    if (it != impl_->menus.end()) m = it->second;
  }
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  UINT chosen = 0;
  if (!OnOwner(hwnd, [&] {
        auto w = FindOrSetError(hwnd);
        if (!w) return;
        UINT id = NativeTrackMenu(*m, *w, x, y);
        std::lock_guard lock(mutex_);
        for (auto& item : m->items) {
          if (item.id == id && !item.grayed) chosen = id;
        }
        SetLastError(ERROR_SUCCESS);
      }))
    return FALSE;
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  if (chosen) PostMessageW(hwnd, WM_SYSCOMMAND, chosen, MAKELPARAM(x, y));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void WindowSystem::SetIconTable(std::map<WORD, IconImage> table) {
  std::lock_guard lock(mutex_);
  impl_->iconTable = std::move(table);
  impl_->loadedIcons.clear();
}

HICON WindowSystem::LoadIconW(HINSTANCE instance, LPCWSTR name) {
  if (!IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const WORD id = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
  std::lock_guard lock(mutex_);
  if (!instance) {
    if (id == IDI_APPLICATION_ID) {
      SetLastError(ERROR_SUCCESS);
      return impl_->appIcon;
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  if (impl_->iconTable.empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  auto it = impl_->iconTable.find(id);
  if (it == impl_->iconTable.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  HICON& h = impl_->loadedIcons[id];
  if (!h) {
    h = NewHandle<HICON>();
    impl_->iconImages[h] = it->second;
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool WindowSystem::IconImageOf(HICON icon, IconImage* image) {
  std::lock_guard lock(mutex_);
  auto it = impl_->iconImages.find(icon);
  if (it == impl_->iconImages.end()) return false;
  *image = it->second;
  return true;
}

HCURSOR WindowSystem::LoadCursorW(HINSTANCE instance, LPCWSTR name) {
  if (!instance && IS_INTRESOURCE(name) && reinterpret_cast<std::uintptr_t>(name) == IDC_ARROW_ID) {
    SetLastError(ERROR_SUCCESS);
    return impl_->arrow;
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HBRUSH WindowSystem::GetStockObject(int object) {
  SetLastError(object == WHITE_BRUSH ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
  return object == WHITE_BRUSH ? impl_->whiteBrush : nullptr;
}

BOOL WindowSystem::EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback, LONG_PTR param) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<WORD> ids;
  {
    std::lock_guard lock(mutex_);
    if (IS_INTRESOURCE(type) && reinterpret_cast<std::uintptr_t>(type) == RT_GROUP_ICON_ID) {
      for (auto& [id, image] : impl_->iconTable) ids.push_back(id);
    }
  }
  if (ids.empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  for (WORD id : ids) {
    if (!callback(module, type, const_cast<LPWSTR>(MAKEINTRESOURCEW(id)), param)) {
      SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
      return FALSE;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---------------------------------------------------------------- screen facts

HDC WindowSystem::GetDC(HWND hwnd) {
  if (hwnd && !Find(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!ScreenAvailable()) {
    SetLastError(ERROR_DC_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return impl_->screenDc;
}

int WindowSystem::ReleaseDC(HWND hwnd, HDC dc) {
  (void)hwnd;
  const bool ok = dc == impl_->screenDc;
  SetLastError(ok ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
  return ok ? 1 : 0;
}

int WindowSystem::GetDeviceCaps(HDC dc, int index) {
  if (dc != impl_->screenDc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  int w = 0, h = 0;
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
      return ScreenDpi();
    case HORZRES:
      ScreenSize(&w, &h);
      return w;
    case VERTRES:
      ScreenSize(&w, &h);
      return h;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

int WindowSystem::GetSystemMetrics(int index) {
  int w = 0, h = 0;
  SetLastError(ERROR_SUCCESS);
  if (index == SM_CXSCREEN || index == SM_CYSCREEN) {
    ScreenSize(&w, &h);
    return index == SM_CXSCREEN ? w : h;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

BOOL WindowSystem::SystemParametersInfoW(UINT action, UINT uiParam, void* pvParam, UINT winIni) {
  (void)winIni;
  switch (action) {
    case SPI_GETWORKAREA: {
      if (!pvParam) break;
      RECT r;
      if (!WorkArea(&r)) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
      }
      *static_cast<RECT*>(pvParam) = r;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    case SPI_GETHIGHCONTRAST: {
      auto* hc = static_cast<HIGHCONTRASTW*>(pvParam);
      if (!hc || hc->cbSize != sizeof(HIGHCONTRASTW) || (uiParam != 0 && uiParam != sizeof(HIGHCONTRASTW))) break;
      bool on = false;
      std::optional<bool> setting;
      {
        std::lock_guard lock(mutex_);
        setting = impl_->highContrast;
      }
      if (setting) {
        on = *setting;
      } else if (!HighContrastQuery(&on)) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
      }
      hc->dwFlags = on ? HCF_HIGHCONTRASTON : 0;
      hc->lpszDefaultScheme = nullptr;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    default:
      break;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

void WindowSystem::SetHighContrast(std::optional<bool> on) {
  bool before = false, after = false;
  HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
  const bool hadBefore = SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0);
  before = hc.dwFlags & HCF_HIGHCONTRASTON;
  {
    std::lock_guard lock(mutex_);
    impl_->highContrast = on;
  }
  const bool hasAfter = SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0);
  after = hc.dwFlags & HCF_HIGHCONTRASTON;
  if (hadBefore != hasAfter || before != after) Broadcast(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
}

HRESULT WindowSystem::DwmIsCompositionEnabled(BOOL* enabled) {
  if (!enabled) return E_INVALIDARG;
  *enabled = CompositionEnabled() ? TRUE : FALSE;
  return S_OK;
}

HRESULT WindowSystem::DwmExtendFrameIntoClientArea(HWND hwnd, const MARGINS* margins) {
  auto w = Find(hwnd);
  if (!w || w->foreign || !margins) return E_INVALIDARG;
  if (!CompositionEnabled()) return DWM_E_COMPOSITIONDISABLED;
  std::lock_guard lock(mutex_);
  w->frameExtension = *margins;
  return S_OK;
}

BOOL WindowSystem::DwmDefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  (void)hwnd;
  (void)msg;
  (void)wParam;
  (void)lParam;
  if (result) *result = 0;
  return FALSE;
}

HRESULT WindowSystem::CreateTaskbarList(std::shared_ptr<TaskbarList>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const HRESULT hr = TaskbarAvailable();
  if (FAILED(hr)) return hr;
  *out = std::make_shared<TaskbarList>(weak_from_this());
  return S_OK;
}

// ---------------------------------------------------------------- read-back and back-end services

WindowState WindowSystem::Inspect(HWND hwnd) {
  WindowState s;
  auto w = Find(hwnd);
  if (!w) return s;
  if (w->foreign) RefreshForeign(*w);
  std::lock_guard lock(mutex_);
  s.exists = true;
  s.foreign = w->foreign;
  s.parent = w->parent;
  s.ownerThread = w->owner ? w->owner->threadId : 0;
  s.className = w->className;
  s.style = w->style;
  s.exStyle = w->exStyle;
  s.rect = w->rect;
  s.visible = w->style & WS_VISIBLE;
  s.minimized = w->minimized;
  s.maximized = w->maximized;
  s.stateOnScreen = w->stateOnScreen;
  s.decorated = w->decorated;
  s.title = w->title;
  s.smallIcon = w->smallIcon;
  s.bigIcon = w->bigIcon;
  s.frameExtension = w->frameExtension;
  s.taskbar = w->taskbar;
  return s;
}

std::vector<TaskbarCall> WindowSystem::TaskbarCalls() {
  std::lock_guard lock(mutex_);
  return impl_->taskbarCalls;
}

HWND WindowSystem::ForeignHandle(std::uint64_t nativeId) {
  std::lock_guard lock(mutex_);
  auto it = impl_->foreignIds.find(nativeId);
  if (it != impl_->foreignIds.end()) return it->second;
  auto w = std::make_shared<Window>();
  w->hwnd = NewHandle<HWND>();
  w->foreign = true;
  w->nativeId = nativeId;
  impl_->windows[w->hwnd] = w;
  impl_->foreignIds[nativeId] = w->hwnd;
  return w->hwnd;
}

HWND WindowSystem::AddForeign(const RECT& rect, bool visible, bool onTop) {
  auto w = std::make_shared<Window>();
  w->hwnd = NewHandle<HWND>();
  w->foreign = true;
  w->rect = rect;
  w->style = visible ? WS_VISIBLE : 0;
  std::lock_guard lock(mutex_);
  impl_->windows[w->hwnd] = w;
  if (onTop) impl_->zorder.insert(impl_->zorder.begin(), w->hwnd);
  else impl_->zorder.push_back(w->hwnd);
  return w->hwnd;
}

bool WindowSystem::SetForeign(HWND hwnd, const RECT& rect, bool visible) {
  std::lock_guard lock(mutex_);
  auto it = impl_->windows.find(hwnd);
  if (it == impl_->windows.end() || !it->second->foreign) return false;
  it->second->rect = rect;
  it->second->style = visible ? WS_VISIBLE : 0;
  return true;
}

bool WindowSystem::RemoveForeign(HWND hwnd) {
  std::lock_guard lock(mutex_);
  auto it = impl_->windows.find(hwnd);
  if (it == impl_->windows.end() || !it->second->foreign) return false;
  impl_->windows.erase(it);
  std::erase(impl_->zorder, hwnd);
  return true;
}

void WindowSystem::ScreenMovedOrSized(HWND hwnd, const RECT& rect) {
  auto w = Find(hwnd);
  if (!w || w->foreign) return;
  RECT before;
  {
    std::lock_guard lock(mutex_);
    before = w->rect;
    w->rect = rect;
    if (!w->maximized && !w->minimized) w->restoreRect = rect;
  }
  if (rect.left != before.left || rect.top != before.top) {
    CallProc(hwnd, WM_MOVE, 0, MAKELPARAM(rect.left, rect.top));
  }
  if (Width(rect) != Width(before) || Height(rect) != Height(before)) {
    CallProc(hwnd, WM_SIZE, w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED, MAKELPARAM(Width(rect), Height(rect)));
  }
}

void WindowSystem::ScreenMinMax(HWND hwnd, bool minimized, bool maximized) {
  auto w = Find(hwnd);
  if (!w || w->foreign) return;
  {
    std::lock_guard lock(mutex_);
    if (w->minimized == minimized && w->maximized == maximized) return;
    if (maximized && !w->maximized) w->restoreRect = w->rect;
    w->minimized = minimized;
    w->maximized = maximized;
    w->stateOnScreen = true;
    if (minimized) w->style |= WS_MINIMIZE;
    else w->style &= ~WS_MINIMIZE;
    if (maximized) w->style |= WS_MAXIMIZE;
    else w->style &= ~WS_MAXIMIZE;
  }
  const RECT r = w->rect;
  CallProc(hwnd, WM_SIZE, minimized ? SIZE_MINIMIZED : maximized ? SIZE_MAXIMIZED : SIZE_RESTORED,
           minimized ? 0 : MAKELPARAM(Width(r), Height(r)));
}

void WindowSystem::ScreenFocus(HWND hwnd, bool focused) {
  auto w = Find(hwnd);
  if (!w || w->foreign) return;
  if (focused) {
    {
      std::lock_guard lock(mutex_);
      impl_->foreground = hwnd;
    }
    SetFocusHere(hwnd);
  } else {
    bool had;
    {
      std::lock_guard lock(mutex_);
      had = impl_->focus == hwnd;
    }
    if (had) SetFocusHere(nullptr);
  }
}

void WindowSystem::Broadcast(UINT msg, WPARAM wParam, LPARAM lParam) {
  std::vector<std::shared_ptr<Window>> tops;
  {
    std::lock_guard lock(mutex_);
    for (auto& [h, w] : impl_->windows) {
      if (!w->foreign && !w->parent && !w->destroying) tops.push_back(w);
    }
  }
  const DWORD saved = GetLastError();
  for (auto& w : tops) {
    if (w->owner->thread == std::this_thread::get_id()) {
      CallProc(w->hwnd, msg, wParam, lParam);
    } else {
      PostMessageW(w->hwnd, msg, wParam, lParam);
    }
  }
  SetLastError(saved);
}

}  // namespace plat
