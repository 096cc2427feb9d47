// CefProcessMessage: a named message with an argument list, sent between the browser and render processes
// (CefBrowser::SendProcessMessage). The receiver gets a read-only copy.
#pragma once
#include "cef/cef_base.h"
#include "cef/cef_string.h"
#include "cef/cef_values.h"

class CefProcessMessage : public virtual CefBase {
 public:
  // Null for an empty name.
  static CefRefPtr<CefProcessMessage> Create(const CefString& name);

  bool IsValid() const { return true; }
  bool IsReadOnly() const { return arguments_->IsReadOnly(); }
  // A writable deep copy.
  CefRefPtr<CefProcessMessage> Copy() const;
  CefString GetName() const { return name_; }
  CefRefPtr<CefListValue> GetArgumentList() const { return arguments_; }

  // A read-only deep copy: what a receiver is handed.
  CefRefPtr<CefProcessMessage> CopyForDelivery() const;

 private:
  explicit CefProcessMessage(const CefString& name);
  CefString name_;
  CefRefPtr<CefListValue> arguments_;
  IMPLEMENT_REFCOUNTING(CefProcessMessage);
};
