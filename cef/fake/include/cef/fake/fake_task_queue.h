// A task queue for one of the fake engine's named threads: run by a loop (CefRunMessageLoop), by a worker
// thread, or pumped by a test. Posting fails while the queue is closed.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "cef/cef_task.h"

namespace cef_fake {

class TaskQueue {
 public:
  TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  ~TaskQueue();

  // Accepting tasks; a closed queue drops what it holds.
  void Open();
  void Close();
  bool IsOpen() const;

  // False when closed.
  bool Post(CefRefPtr<CefTask> task);
  // Runs the tasks queued now (and those they post) on the calling thread; returns how many ran.
  int RunPending();
  // Runs tasks on the calling thread until Quit (a Quit before the call makes it return at once).
  void RunUntilQuit();
  void Quit();
  // Called between tasks of RunUntilQuit, and at least every few milliseconds while it waits (for a test
  // that lets the loop serve something else too, such as the window layer's queue); null: none.
  void SetIdle(std::function<void()> idle);
  // Makes RunUntilQuit call the idle function now rather than at its next few-millisecond turn (any thread).
  void Wake();

  // Starts a worker thread that runs the tasks until Close.
  void StartWorker();
  void StopWorker();

  // The thread the queue belongs to (set by RunUntilQuit, the worker or BindCurrentThread), and the thread
  // running its tasks at the moment: CefCurrentlyOn holds on either.
  void BindCurrentThread();
  bool IsCurrentThread() const;
  bool HasPending() const;

 private:
  CefRefPtr<CefTask> Take(bool wait);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<CefRefPtr<CefTask>> tasks_;
  bool open_ = false;
  bool quit_ = false;
  bool woken_ = false;
  std::thread::id home_;
  std::thread::id running_;
  std::thread worker_;
  std::function<void()> idle_;
};

}  // namespace cef_fake
