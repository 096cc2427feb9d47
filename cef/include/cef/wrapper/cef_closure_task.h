// A task that runs a C++ callable.
#pragma once
#include <functional>
#include <utility>

#include "cef/cef_task.h"

class CefClosureTask final : public CefTask {
 public:
  explicit CefClosureTask(std::function<void()> closure) : closure_(std::move(closure)) {}
  void Execute() override {
    if (closure_) closure_();
  }

 private:
  std::function<void()> closure_;
  IMPLEMENT_REFCOUNTING(CefClosureTask);
};

inline CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> closure) {
  return CefRefPtr<CefTask>(new CefClosureTask(std::move(closure)));
}
