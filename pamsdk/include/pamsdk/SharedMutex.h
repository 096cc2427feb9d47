// A reader/writer lock object: shared for lookups, exclusive for changes. Usable with std::shared_lock and
// std::unique_lock. Not recursive; a thread that holds it shared must not ask for it exclusively.
#pragma once
#include <shared_mutex>

namespace Orvex {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  virtual ~SharedMutex() = default;

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  void lock_shared() { mutex_.lock_shared(); }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

}  // namespace Orvex
