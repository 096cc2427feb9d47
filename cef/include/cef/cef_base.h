// Reference counting of the browser layer: the shared base of every engine object and handler, the atomic
// counter that implementations embed, and the intrusive smart pointer CefRefPtr.
// AddRef and Release are safe from any thread; a CefRefPtr itself is not (like a shared_ptr instance).
#pragma once
#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

// Every handler interface derives virtually from this base, so a class that implements several of them has
// one count. Release returns true when it dropped the last reference (and the object is gone).
class CefBase {
 public:
  virtual void AddRef() const = 0;
  virtual bool Release() const = 0;
  virtual bool HasOneRef() const = 0;

 protected:
  virtual ~CefBase() = default;
};

// The atomic count that implementations embed (see IMPLEMENT_REFCOUNTING).
class CefRefCount {
 public:
  CefRefCount() = default;
  CefRefCount(const CefRefCount&) = delete;
  CefRefCount& operator=(const CefRefCount&) = delete;

  void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
  // True when the count reached zero.
  bool Release() const { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }

 private:
  mutable std::atomic<int> count_{0};
};

// Implements the three operations of CefBase for a concrete class over an embedded CefRefCount.
#define IMPLEMENT_REFCOUNTING(ClassName)                                     \
 public:                                                                     \
  void AddRef() const override { ref_count_.AddRef(); }                      \
  bool Release() const override {                                            \
    if (ref_count_.Release()) {                                              \
      delete static_cast<const ClassName*>(this);                            \
      return true;                                                           \
    }                                                                        \
    return false;                                                            \
  }                                                                          \
  bool HasOneRef() const override { return ref_count_.HasOneRef(); }         \
                                                                             \
 private:                                                                    \
  CefRefCount ref_count_

// Intrusive pointer: holds one reference on a non-null object.
template <class T>
class CefRefPtr {
 public:
  using element_type = T;

  CefRefPtr() noexcept = default;
  CefRefPtr(std::nullptr_t) noexcept {}  // NOLINT: implicit like a raw pointer
  CefRefPtr(T* p) : ptr_(p) {            // NOLINT
    if (ptr_) ptr_->AddRef();
  }
  CefRefPtr(const CefRefPtr& other) : CefRefPtr(other.ptr_) {}
  CefRefPtr(CefRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  CefRefPtr(const CefRefPtr<U>& other) : CefRefPtr(other.get()) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  CefRefPtr(CefRefPtr<U>&& other) noexcept : ptr_(other.release_ref()) {}  // NOLINT
  ~CefRefPtr() {
    if (ptr_) ptr_->Release();
  }

  CefRefPtr& operator=(const CefRefPtr& other) {
    CefRefPtr(other).swap(*this);
    return *this;
  }
  CefRefPtr& operator=(CefRefPtr&& other) noexcept {
    CefRefPtr(std::move(other)).swap(*this);
    return *this;
  }
  CefRefPtr& operator=(T* p) {
    CefRefPtr(p).swap(*this);
    return *this;
  }
  CefRefPtr& operator=(std::nullptr_t) {
    CefRefPtr().swap(*this);
    return *this;
  }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  void swap(CefRefPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

  // Gives up the reference without releasing it (for the converting move).
  T* release_ref() noexcept { return std::exchange(ptr_, nullptr); }

 private:
  T* ptr_ = nullptr;
};

template <class T, class U>
bool operator==(const CefRefPtr<T>& a, const CefRefPtr<U>& b) {
  return a.get() == b.get();
}
template <class T>
bool operator==(const CefRefPtr<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <class T>
bool operator==(const CefRefPtr<T>& a, const T* b) {
  return a.get() == b;
}
