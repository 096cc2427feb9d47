// Tables of handles to objects, as the platform services hand them out: a handle value is given once and never
// reused, so a closed handle stays invalid instead of reaching a newer object.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "platform/Mutex.h"

namespace plat {

// Hands out handle values, each once: first, first + 4, ... (Windows handles are multiples of 4). Tables whose
// handles must never be mistaken for each other share one source. Safe for concurrent use.
class HandleSource {
 public:
  explicit constexpr HandleSource(std::uintptr_t first) noexcept : next_(first) {}
  HandleSource(const HandleSource&) = delete;
  HandleSource& operator=(const HandleSource&) = delete;

  template <class H>
  H Next() noexcept {
    return reinterpret_cast<H>(next_.fetch_add(kStep, std::memory_order_relaxed));
  }

 private:
  static constexpr std::uintptr_t kStep = 4;
  std::atomic<std::uintptr_t> next_;
};

// Handles of type H (a pointer type) to values of type T. Safe for concurrent use from several threads without
// external synchronization; values are copied out, so T is usually a small record or a shared_ptr.
template <class H, class T>
class HandleTable {
 public:
  // Handles from a source of the table's own that starts at first.
  explicit HandleTable(std::uintptr_t first) : own_(first), source_(&own_) {}
  // Handles from a source shared with other tables.
  explicit HandleTable(HandleSource& shared) : own_(0), source_(&shared) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A new handle to value.
  H Add(T value) {
    const H h = source_->template Next<H>();
    MutexLock lock(mu_);
    entries_.emplace(h, std::move(value));
    return h;
  }

  // Enters value under a handle the table's source gave before (for an object that holds its own handle).
  // False when that handle is already in the table.
  bool Insert(H h, T value) {
    MutexLock lock(mu_);
    return entries_.emplace(h, std::move(value)).second;
  }

  // A copy of the handle's value; nothing for a handle that is not (or no longer) in the table.
  std::optional<T> Find(H h) const {
    MutexLock lock(mu_);
    auto it = entries_.find(h);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(H h) const {
    MutexLock lock(mu_);
    return entries_.count(h) != 0;
  }

  // Takes the handle out and hands its value back, so that the caller destroys it outside the table's lock;
  // nothing for an unknown handle.
  std::optional<T> Remove(H h) {
    MutexLock lock(mu_);
    auto it = entries_.find(h);
    if (it == entries_.end()) return std::nullopt;
    std::optional<T> value(std::move(it->second));
    entries_.erase(it);
    return value;
  }

  // Calls fn(handle, value) for every entry, oldest handle first, under the table's lock: fn must not call
  // the table.
  template <class F>
  void ForEach(F&& fn) const {
    MutexLock lock(mu_);
    for (const auto& [h, value] : entries_) fn(h, value);
  }

  std::size_t Size() const {
    MutexLock lock(mu_);
    return entries_.size();
  }

 private:
  HandleSource own_;
  HandleSource* const source_;
  mutable Mutex mu_;
  std::map<H, T> entries_ GUARDED_BY(mu_);  // ordered by handle, which is the order they were given
};

}  // namespace plat
