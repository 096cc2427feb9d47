// The state of one container window in one object: what the requests set (size, limits, drag region,
// placement, title, taskbar progress, the show asked for, pending raise and focus) and the scales.
//
// Threads: the state belongs to the window's thread (before that thread starts, to the host's thread that
// starts it). Only that thread reads or changes it in place; it publishes a copy after each change, which any
// thread may read whole, so a pair such as width and height is never seen half old, half new.
#pragma once
#include <cstdint>
#include <string>

#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

namespace Orvex::Internal {

struct WindowState {
  // Requested size in logical units (0: not set) and its limits (0: no limit).
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t minimumWidth = 0;
  std::uint32_t maximumWidth = 0;
  std::uint32_t minimumHeight = 0;
  std::uint32_t maximumHeight = 0;
  // The rectangle at the client area's top-left that drags the window, logical units.
  std::uint32_t dragRegionWidth = 0;
  std::uint32_t dragRegionHeight = 0;
  // Placement applied on show, resize and work-area change (0: none).
  std::int32_t placementId = 0;
  // What the last "isShown" asked for.
  bool showRequested = false;
  // Raise and focus asked for while the window could not take them: carried out by the next show.
  bool pendingBringToTop = false;
  bool pendingFocus = false;
  // Pixels per logical unit now, and the screen's DPI / 96.
  double zoomScale = 1.0;
  double dpiScale = 1.0;
  std::wstring title;
  // Last taskbar progress: 0.0-1.0 and the percentage shown.
  double progressValue = 0.0;
  std::uint32_t progressPercent = 0;
};

// The owned state and its published copy.
class WindowStateStore {
 public:
  WindowStateStore() = default;
  WindowStateStore(const WindowStateStore&) = delete;
  WindowStateStore& operator=(const WindowStateStore&) = delete;

  // Owner thread only.
  WindowState& owned() { return state_; }
  // Owner thread only: makes the owned state what snapshot() returns.
  void publish() EXCLUDES(mutex_) {
    plat::MutexLock lock(mutex_);
    published_ = state_;
  }
  // Any thread: the state as last published.
  WindowState snapshot() const EXCLUDES(mutex_) {
    plat::MutexLock lock(mutex_);
    return published_;
  }

 private:
  WindowState state_;
  mutable plat::Mutex mutex_;
  WindowState published_ GUARDED_BY(mutex_);
};

}  // namespace Orvex::Internal
