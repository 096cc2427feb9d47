// The bus's mutex and scoped lock in a form clang's thread-safety analysis follows. Unlike plat::Mutex they
// work with std::condition_variable, and the lock can let its mutex go and take it again.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/ThreadAnnotations.h"

namespace korrit {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  // For a function that holds it through a Lock of its caller and must let it go for a moment.
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  friend class Lock;
  std::mutex m_;
};

class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
  ~Lock() RELEASE() {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  // The waits let the mutex go while they block and hold it again when they return.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  // False once `until` has passed.
  template <class Clock, class Duration>
  bool waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& until) {
    return cv.wait_until(lock_, until) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace korrit
