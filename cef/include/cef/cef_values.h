// CefListValue: an ordered list of typed values (null, bool, int, string, nested list), the argument list of
// a process message. Not thread-safe: one thread at a time. A read-only list (a received message's) refuses
// every change.
#pragma once
#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

#include "cef/cef_base.h"
#include "cef/cef_string.h"
#include "cef/cef_types.h"

class CefListValue : public virtual CefBase {
 public:
  static CefRefPtr<CefListValue> Create();

  bool IsValid() const { return true; }
  bool IsReadOnly() const { return read_only_; }
  // A writable deep copy.
  CefRefPtr<CefListValue> Copy() const;

  std::size_t GetSize() const { return values_.size(); }
  // Grows with null values or shrinks to `size`.
  bool SetSize(std::size_t size);
  bool Clear();
  bool Remove(std::size_t index);

  // VTYPE_INVALID past the end.
  CefValueType GetType(std::size_t index) const;
  // The getters give false, 0, an empty text or null for an index past the end or a value of another type.
  bool GetBool(std::size_t index) const;
  int GetInt(std::size_t index) const;
  CefString GetString(std::size_t index) const;
  // The nested list itself (changes reach this list); read-only when this list is.
  CefRefPtr<CefListValue> GetList(std::size_t index) const;

  // The setters grow the list with nulls when `index` is past the end; false when read-only.
  bool SetNull(std::size_t index);
  bool SetBool(std::size_t index, bool value);
  bool SetInt(std::size_t index, int value);
  bool SetString(std::size_t index, const CefString& value);
  // Stores a copy of `value` (null: false).
  bool SetList(std::size_t index, CefRefPtr<CefListValue> value);

  // Makes this list and its nested lists read-only (done to a message's list when it is delivered).
  void SetReadOnly();

 private:
  CefListValue() = default;
  struct Null {};
  using Value = std::variant<Null, bool, int, CefString, CefRefPtr<CefListValue>>;
  bool Store(std::size_t index, Value value);

  std::vector<Value> values_;
  bool read_only_ = false;
  IMPLEMENT_REFCOUNTING(CefListValue);
};
