// TaskQueue.
#include "cef/fake/fake_task_queue.h"

#include <chrono>

namespace cef_fake {

// StopWorker returns at once when no worker thread exists, so destroying a queue that never
// started one does not block; otherwise it closes the queue and joins the thread, whose lambda
// captures this.
TaskQueue::~TaskQueue() { StopWorker(); }

void TaskQueue::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
}

void TaskQueue::Close() {
  std::deque<CefRefPtr<CefTask>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    // Pending tasks are moved out so that they are destroyed after the lock is released, and the
    // notify wakes any waiting Take, so the worker and RunUntilQuit loops see that the queue is
    // closed.
    dropped.swap(tasks_);
    cv_.notify_all();
  }
  // The dropped tasks are released here, outside the lock.
}

bool TaskQueue::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

bool TaskQueue::Post(CefRefPtr<CefTask> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Posting fails for a null task or a closed queue; false means the task was not queued and the
  // caller still holds it.
  if (!open_ || !task) return false;
  tasks_.push_back(std::move(task));
  cv_.notify_all();
  return true;
}

CefRefPtr<CefTask> TaskQueue::Take(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait ends on a task, Quit or Close, so a wait can return null with nothing queued; callers
  // must then check quit_ or open_ themselves.
  if (wait) cv_.wait(lock, [&] { return !tasks_.empty() || quit_ || !open_; });
  if (tasks_.empty()) return nullptr;
  CefRefPtr<CefTask> task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

int TaskQueue::RunPending() {
  std::thread::id previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The previous runner is saved and restored so that nested RunPending calls keep
    // IsCurrentThread true for the outer caller.
    previous = running_;
    running_ = std::this_thread::get_id();
  }
  int count = 0;
  // Tasks posted by a running task are also run before this returns, because the loop stops only
  // when the queue is empty.
  while (CefRefPtr<CefTask> task = Take(false)) {
    task->Execute();
    ++count;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = previous;
  return count;
}

void TaskQueue::RunUntilQuit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    home_ = std::this_thread::get_id();
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) {
        // The flag is reset so that a later RunUntilQuit runs again; a Quit issued before the loop
        // starts makes it return at once.
        quit_ = false;
        return;
      }
    }
    std::function<void()> idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle = idle_;
    }
    if (idle) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // With an idle callback set, the loop waits at most 2 ms, runs at most one task, and then
        // calls idle, so idle keeps running while no tasks arrive.
        cv_.wait_for(lock, std::chrono::milliseconds(2),
                     [&] { return !tasks_.empty() || quit_ || !open_ || woken_; });
        woken_ = false;
      }
      if (CefRefPtr<CefTask> task = Take(false)) task->Execute();
      idle();
    } else if (CefRefPtr<CefTask> task = Take(true)) {
      task->Execute();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ && tasks_.empty() && !quit_) return;  // closed under the loop: nothing can arrive any more
  }
}

void TaskQueue::SetIdle(std::function<void()> idle) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_ = std::move(idle);
  cv_.notify_all();
}

void TaskQueue::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

void TaskQueue::Quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  cv_.notify_all();
}

void TaskQueue::StartWorker() {
  if (worker_.joinable()) return;
  // The queue is opened before the thread starts, so posts made right after StartWorker are
  // accepted.
  Open();
  worker_ = std::thread([this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      home_ = std::this_thread::get_id();
    }
    for (;;) {
      CefRefPtr<CefTask> task = Take(true);
      if (task) {
        task->Execute();
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // The worker exits only after Take returned null and the queue is closed, so tasks already
      // queued before Close still run.
      if (!open_) return;
    }
  });
}

void TaskQueue::StopWorker() {
  if (!worker_.joinable()) return;
  Close();
  worker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // The id is cleared after the join so that IsCurrentThread stops matching a thread that has
  // ended.
  home_ = std::thread::id();
}

void TaskQueue::BindCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  home_ = std::this_thread::get_id();
}

bool TaskQueue::IsCurrentThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto me = std::this_thread::get_id();
  // True on the bound home thread, or on whichever thread is currently inside RunPending.
  return me == home_ || me == running_;
}

bool TaskQueue::HasPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !tasks_.empty();
}

}  // namespace cef_fake
