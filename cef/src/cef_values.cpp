// CefListValue.
#include "cef/cef_values.h"

CefRefPtr<CefListValue> CefListValue::Create() { return CefRefPtr<CefListValue>(new CefListValue()); }

// A deep copy: nested lists are copied recursively, so the copy shares no list object with this
// one. All other values are copied as they are.
CefRefPtr<CefListValue> CefListValue::Copy() const {
  CefRefPtr<CefListValue> copy = Create();
  copy->values_.reserve(values_.size());
  for (const Value& v : values_) {
    if (const auto* list = std::get_if<CefRefPtr<CefListValue>>(&v)) {
      copy->values_.emplace_back((*list)->Copy());
    } else {
      copy->values_.push_back(v);
    }
  }
  return copy;
}

// Growing pads with null entries and shrinking drops the tail. A read-only list refuses with
// false.
bool CefListValue::SetSize(std::size_t size) {
  if (read_only_) return false;
  values_.resize(size, Value(Null{}));
  return true;
}

bool CefListValue::Clear() {
  if (read_only_) return false;
  values_.clear();
  return true;
}

bool CefListValue::Remove(std::size_t index) {
  if (read_only_ || index >= values_.size()) return false;
  // Later entries shift down by one index.
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

CefValueType CefListValue::GetType(std::size_t index) const {
  if (index >= values_.size()) return VTYPE_INVALID;
  // The variant's alternative index is mapped in the order null, bool, int, string, then list, so
  // this switch depends on that declaration order. Any index above 3 reports VTYPE_LIST.
  switch (values_[index].index()) {
    case 0:
      return VTYPE_NULL;
    case 1:
      return VTYPE_BOOL;
    case 2:
      return VTYPE_INT;
    case 3:
      return VTYPE_STRING;
    default:
      return VTYPE_LIST;
  }
}

// An out-of-range index and a value of another type both give the default (false here, 0, an empty
// string or null in the getters below). Only GetType tells these apart from a stored default.
bool CefListValue::GetBool(std::size_t index) const {
  if (index >= values_.size()) return false;
  const auto* v = std::get_if<bool>(&values_[index]);
  return v ? *v : false;
}

int CefListValue::GetInt(std::size_t index) const {
  if (index >= values_.size()) return 0;
  const auto* v = std::get_if<int>(&values_[index]);
  return v ? *v : 0;
}

CefString CefListValue::GetString(std::size_t index) const {
  if (index >= values_.size()) return {};
  const auto* v = std::get_if<CefString>(&values_[index]);
  return v ? *v : CefString();
}

CefRefPtr<CefListValue> CefListValue::GetList(std::size_t index) const {
  if (index >= values_.size()) return nullptr;
  // Returns the stored nested list itself, not a copy, so edits made through it change this list's
  // content.
  const auto* v = std::get_if<CefRefPtr<CefListValue>>(&values_[index]);
  return v ? *v : nullptr;
}

bool CefListValue::Store(std::size_t index, Value value) {
  if (read_only_) return false;
  // Writing past the end grows the list with nulls. For example, Store(3, x) on an empty list
  // gives null, null, null, x.
  if (index >= values_.size()) values_.resize(index + 1, Value(Null{}));
  values_[index] = std::move(value);
  return true;
}

bool CefListValue::SetNull(std::size_t index) { return Store(index, Null{}); }
bool CefListValue::SetBool(std::size_t index, bool value) { return Store(index, value); }
bool CefListValue::SetInt(std::size_t index, int value) { return Store(index, value); }
bool CefListValue::SetString(std::size_t index, const CefString& value) { return Store(index, value); }

bool CefListValue::SetList(std::size_t index, CefRefPtr<CefListValue> value) {
  // A copy is stored, so later edits to value never reach this list. A list passed into itself is
  // refused.
  if (!value || value.get() == this) return false;
  return Store(index, value->Copy());
}

void CefListValue::SetReadOnly() {
  // Read-only spreads to every nested list, and nothing here ever clears it again.
  read_only_ = true;
  for (Value& v : values_) {
    if (auto* list = std::get_if<CefRefPtr<CefListValue>>(&v)) (*list)->SetReadOnly();
  }
}
