// CefRequest and CefResponse: a resource request as the engine makes it and the answer given to it.
// Each object is used by one thread at a time.
#pragma once
#include <map>

#include "cef/cef_base.h"
#include "cef/cef_string.h"
#include "cef/cef_types.h"

class CefRequest : public virtual CefBase {
 public:
  static CefRefPtr<CefRequest> Create();

  CefString GetURL() const { return url_; }
  void SetURL(const CefString& url) { url_ = url; }
  CefString GetMethod() const { return method_; }
  void SetMethod(const CefString& method) { method_ = method; }

 private:
  CefRequest() = default;
  CefString url_;
  CefString method_ = "GET";
  IMPLEMENT_REFCOUNTING(CefRequest);
};

class CefResponse : public virtual CefBase {
 public:
  using HeaderMap = std::multimap<CefString, CefString>;

  static CefRefPtr<CefResponse> Create();

  int GetStatus() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  CefString GetStatusText() const { return status_text_; }
  void SetStatusText(const CefString& text) { status_text_ = text; }
  CefString GetMimeType() const { return mime_type_; }
  void SetMimeType(const CefString& mime) { mime_type_ = mime; }
  void GetHeaderMap(HeaderMap& headers) const { headers = headers_; }
  void SetHeaderMap(const HeaderMap& headers) { headers_ = headers; }
  // The network error of a request that got no HTTP answer (ERR_NONE otherwise).
  cef_errorcode_t GetError() const { return error_; }
  void SetError(cef_errorcode_t error) { error_ = error; }

 private:
  CefResponse() = default;
  int status_ = 0;
  CefString status_text_;
  CefString mime_type_;
  HeaderMap headers_;
  cef_errorcode_t error_ = ERR_NONE;
  IMPLEMENT_REFCOUNTING(CefResponse);
};
