// Per-thread message queues: thread ids, posted and sent messages, calls carried out on a window's owner thread
// and the message loop.
#include "platform/window/WindowSystem.h"

#include <set>

#include "WindowInternals.h"
#include "platform/LastError.h"

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;
// A sent call that has waited longer than this marks its target queue as hung.
constexpr auto kHungAfter = std::chrono::seconds(5);

// Ids start at 1 because 0 in ThreadIdHolder means the thread has no id yet.
std::atomic<DWORD> g_nextThreadId{1};

// The ids of the threads that have one and still run (process-wide, never destroyed).
struct LiveThreads {
  std::mutex m;
  std::set<DWORD> ids;
};
LiveThreads& Live() {
  // Allocated and never freed, so thread_local destructors that run during thread or process exit
  // can still lock it.
  static auto* live = new LiveThreads;
  return *live;
}
struct ThreadIdHolder {
  DWORD id = 0;
  // Removes the thread's id from the live set when the thread exits.
  ~ThreadIdHolder() {
    if (!id) return;
    std::lock_guard lock(Live().m);
    Live().ids.erase(id);
  }
};
thread_local ThreadIdHolder t_thread;

}  // namespace

namespace windowing {

// Returns the next id to be issued, one more than the number issued so far; after ids 1 and 2 it
// returns 3.
DWORD ThreadIdsIssued() { return g_nextThreadId.load(); }

bool ThreadAlive(DWORD id) {
  std::lock_guard lock(Live().m);
  return Live().ids.count(id) != 0;
}

}  // namespace windowing

// Ends the queues of a thread when it exits.
struct ThreadExitHook {
  // The system is held weakly, so this hook never keeps a WindowSystem alive, and a system already
  // gone is skipped.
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

DWORD WindowSystem::GetCurrentThreadId() {
  // The id is assigned on first use and recorded as live until the thread exits.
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
  MutexLock lock(mutex_);
  auto id = std::this_thread::get_id();
  auto it = impl_->queues.find(id);
  if (it != impl_->queues.end()) return it->second;
  if (!create) return nullptr;
  auto q = std::make_shared<ThreadQueue>();
  q->thread = id;
  q->threadId = GetCurrentThreadId();
  impl_->queues[id] = q;
  // Registers the exit hook once, when the queue is created, so the queue is ended when its thread
  // exits.
  t_exitHook.entries.emplace_back(weak_from_this(), q);
  return q;
}

bool WindowSystem::ThreadBusy(std::thread::id thread) {
  MutexLock lock(mutex_);
  auto it = impl_->queues.find(thread);
  if (it == impl_->queues.end()) return false;
  MutexLock ql(it->second->m);
  // A thread counts as busy while it is alive and either owns windows or is running its loop.
  return !it->second->dead && (it->second->windows > 0 || it->second->loop == ThreadQueue::Loop::Running);
}

void WindowSystem::FailQueued(ThreadQueue& q, HWND onlyFor, DWORD error) {
  MutexLock ql(q.m);
  // With onlyFor null, every sent call fails and posted messages are discarded. With a handle,
  // only that window's sent calls are removed and posted messages stay.
  for (auto it = q.sent.begin(); it != q.sent.end();) {
    auto& call = *it;
    if (onlyFor && call->hwnd != onlyFor) {
      ++it;
      continue;
    }
    {
      MutexLock cl(call->m);
      // Calls no longer Queued are only dropped from the list, without a new state or a wake-up.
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
    MutexLock ql(q->m);
    if (q->dead || q->loop == ThreadQueue::Loop::Ended) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return false;
    }
    // With SMTO_ABORTIFHUNG, sending is refused outright when the oldest waiting call has already
    // waited longer than kHungAfter.
    if ((flags & SMTO_ABORTIFHUNG) && !q->sent.empty() && call->queued - q->sent.front()->queued > kHungAfter) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    q->sent.push_back(call);
  }
  WakeOwner(*q);
  // Uses the caller's queue only if it already exists; no queue is created just for sending.
  auto mine = CurrentQueue(false);
  const auto deadline = timeoutMs ? call->queued + std::chrono::milliseconds(*timeoutMs) : Clock::time_point::max();
  for (;;) {
    // A thread that owns windows keeps serving calls sent to it while it waits, so two owners that send to
    // each other do not deadlock.
    if (mine) ServeQueue(*mine, false, false, nullptr);
    MutexLock cl(call->m);
    // Waits in 5 ms slices when the caller has a queue to keep serving, and in 50 ms slices
    // otherwise.
    const auto until = Clock::now() + (mine ? std::chrono::milliseconds(5) : std::chrono::milliseconds(50));
    while (call->state != SentCall::State::Done && call->state != SentCall::State::Failed) {
      if (cl.WaitUntil(call->cv, until) == std::cv_status::timeout) break;
    }
    if (call->state == SentCall::State::Done) {
      if (transferError) SetLastError(call->errorAfter);
      return true;
    }
    if (call->state == SentCall::State::Failed) {
      SetLastError(call->error);
      return false;
    }
    // Once the call is Running, neither hang nor timeout applies and the sender waits until it
    // ends.
    if (call->state != SentCall::State::Queued) continue;  // running: it is waited for to its end
    const auto now = Clock::now();
    const bool hung = now - call->queued > kHungAfter;
    // SMTO_NOTIMEOUTIFNOTHUNG suspends the deadline until the call counts as hung. For example,
    // with 100 ms and that flag, a call still queued at 200 ms keeps waiting, and at 5 s it is
    // abandoned if SMTO_ABORTIFHUNG is set. Without the flag it times out at 100 ms.
    const bool timedOut = now >= deadline && !((flags & SMTO_NOTIMEOUTIFNOTHUNG) && !hung);
    if ((hung && (flags & SMTO_ABORTIFHUNG)) || timedOut) {
      // ServeQueue skips calls that are not Queued, so an abandoned call never runs.
      call->state = SentCall::State::Abandoned;
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
  }
}

// Drains every sent call before any posted message and returns how many were handled, or -1 once
// it takes WM_QUIT.
int WindowSystem::ServeQueue(ThreadQueue& q, bool postedToo, bool takeQuit, int* quitCode) {
  int served = 0;
  for (;;) {
    std::shared_ptr<SentCall> call;
    {
      MutexLock ql(q.m);
      if (!q.sent.empty()) {
        call = q.sent.front();
        q.sent.pop_front();
      }
    }
    if (call) {
      {
        MutexLock cl(call->m);
        // Skips calls abandoned or failed while they waited.
        if (call->state != SentCall::State::Queued) continue;
        call->state = SentCall::State::Running;
      }
      const DWORD saved = GetLastError();
      // The call starts from ERROR_SUCCESS, the error it leaves is kept for the sender, and the
      // serving thread's own last error is restored.
      SetLastError(ERROR_SUCCESS);
      call->fn();
      const DWORD after = GetLastError();
      SetLastError(saved);
      MutexLock cl(call->m);
      call->errorAfter = after;
      call->state = SentCall::State::Done;
      call->cv.notify_all();
      ++served;
      continue;
    }
    if (!postedToo) return served;
    PostedMessage p;
    {
      MutexLock ql(q.m);
      if (q.posted.empty()) return served;
      if (q.posted.front().msg == WM_QUIT && !q.posted.front().hwnd) {
        // Without takeQuit, WM_QUIT stays at the front and also holds back every posted message
        // behind it.
        if (!takeQuit) return served;
        if (quitCode) *quitCode = static_cast<int>(q.posted.front().wParam);
        q.posted.pop_front();
        return -1;
      }
      p = q.posted.front();
      q.posted.pop_front();
    }
    // Posted messages with a null handle reach no procedure; they are only counted.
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
  // No deadline is set, so a call from another thread fails with ERROR_TIMEOUT only once the owner
  // has been hung for kHungAfter, and the callee's last error is handed back to the caller.
  return Marshal(w->owner, hwnd, fn, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, std::nullopt, true);
}

void WindowSystem::OnThreadExit(const std::shared_ptr<ThreadQueue>& q) {
  {
    MutexLock ql(q->m);
    q->dead = true;
    q->loop = ThreadQueue::Loop::Ended;
  }
  // Senders waiting on this thread fail with ERROR_INVALID_THREAD_ID.
  FailQueued(*q, nullptr, ERROR_INVALID_THREAD_ID);
  std::vector<std::shared_ptr<Window>> mine;
  {
    MutexLock lock(mutex_);
    impl_->windows.ForEach([&](HWND, const std::shared_ptr<Window>& w) {
      // Only top-level windows are collected, because DestroyHere removes their children with
      // them.
      if (w->owner == q && !w->parent) mine.push_back(w);
    });
  }
  // Destroyed without messages, because the owning thread can no longer run procedures.
  for (auto& w : mine) DestroyHere(w, false);
  MutexLock lock(mutex_);
  impl_->queues.erase(q->thread);
}

int WindowSystem::RunMessageLoop() {
  auto q = CurrentQueue(true);
  {
    MutexLock ql(q->m);
    q->loop = ThreadQueue::Loop::Running;
  }
  int code = 0;
  for (;;) {
    if (ServeQueue(*q, true, true, &code) < 0) break;
    if (DriveNative()) continue;
    {
      MutexLock ql(q->m);
      // Checks again before blocking so that work which arrived while native events were being
      // handled is not left waiting.
      if (!q->sent.empty() || !q->posted.empty()) continue;
    }
    BlockForWork(*q);
  }
  {
    MutexLock ql(q->m);
    // After the loop ends, posts to this queue are refused until CreateWindowExW opens it again.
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
    // Returns true once a pass finds neither queued work nor native events; returns false when
    // WM_QUIT has been taken.
    if (served == 0 && !drove) return true;
  }
}

void WindowSystem::PostQuitMessage(int exitCode) {
  auto q = CurrentQueue(true);
  {
    MutexLock ql(q->m);
    // Posted with a null handle, so ServeQueue treats it as the quit message.
    q->posted.push_back(PostedMessage{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
  }
  WakeOwner(*q);
  SetLastError(ERROR_SUCCESS);
}

BOOL WindowSystem::PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = FindOwnOrSetError(hwnd);
  if (!w) return FALSE;
  {
    MutexLock ql(w->owner->m);
    // Posts are refused once the owner's thread has died or its loop has ended.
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
    MutexLock lock(mutex_);
    for (auto& [id, queue] : impl_->queues) {
      // Linear search over queues for the given id; if the thread has no queue, nothing is found.
      if (queue->threadId == threadId) q = queue;
    }
  }
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    MutexLock ql(q->m);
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
    MutexLock lock(mutex_);
    auto w = impl_->Lookup(hwnd);
    if (!w || w->foreign) return 0;
    // The procedure is read under the lock but called without it, so procedures can call back into
    // the system.
    proc = w->proc;
  }
  return proc ? proc(hwnd, msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT WindowSystem::SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::uintptr_t result = 0;
  auto w = FindOwnOrSetError(hwnd);
  if (!w) return 0;
  if (w->owner->thread == std::this_thread::get_id()) return CallProc(hwnd, msg, wParam, lParam);
  const DWORD saved = GetLastError();
  // A timeout of 0 together with SMTO_NOTIMEOUTIFNOTHUNG means only a hung owner ends the wait. On
  // failure, Marshal's error is left in place; on success, the caller's earlier error is restored.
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
  // The result lives in shared storage that the queued lambda also owns, so the lambda never
  // writes into the caller's stack frame.
  auto value = std::make_shared<LRESULT>(0);
  bool ok = Marshal(
      w->owner, hwnd, [this, value, hwnd, msg, wParam, lParam] { *value = CallProc(hwnd, msg, wParam, lParam); },
      flags, timeoutMs, false);
  if (!ok) return 0;
  if (result) *result = static_cast<std::uintptr_t>(*value);
  return 1;
}

}  // namespace plat
