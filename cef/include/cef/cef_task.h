// Tasks on the engine's named threads. CefPostTask returns false when the thread is not running (before
// CefInitialize, after CefShutdown, or once its loop has ended): work is never queued to a stopped loop.
#pragma once
#include "cef/cef_base.h"
#include "cef/cef_types.h"

class CefTask : public virtual CefBase {
 public:
  virtual void Execute() = 0;
};

bool CefPostTask(CefThreadId thread_id, CefRefPtr<CefTask> task);
// True when called on that thread.
bool CefCurrentlyOn(CefThreadId thread_id);
