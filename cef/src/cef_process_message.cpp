// CefProcessMessage.
#include "cef/cef_process_message.h"

// Each message starts with its own new argument list.
CefProcessMessage::CefProcessMessage(const CefString& name) : name_(name), arguments_(CefListValue::Create()) {}

CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name) {
  // An empty name is refused with null.
  if (name.empty()) return nullptr;
  return CefRefPtr<CefProcessMessage>(new CefProcessMessage(name));
}

CefRefPtr<CefProcessMessage> CefProcessMessage::Copy() const {
  CefRefPtr<CefProcessMessage> copy(new CefProcessMessage(name_));
  // Replaces the constructor's new list with arguments_->Copy(), so the copy does not share this
  // message's list object.
  copy->arguments_ = arguments_->Copy();
  return copy;
}

CefRefPtr<CefProcessMessage> CefProcessMessage::CopyForDelivery() const {
  CefRefPtr<CefProcessMessage> copy = Copy();
  // Only the copy for delivery is marked read-only; this message stays writable.
  copy->arguments_->SetReadOnly();
  return copy;
}
