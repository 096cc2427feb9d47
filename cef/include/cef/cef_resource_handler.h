// CefResourceHandler: answers one resource request with a status, headers and a body, on the engine's
// resource thread. CefCallback resumes a handler that answered "later".
#pragma once
#include <cstdint>

#include "cef/cef_base.h"
#include "cef/cef_request.h"
#include "cef/cef_string.h"

class CefCallback : public virtual CefBase {
 public:
  virtual void Continue() = 0;
  virtual void Cancel() = 0;
};

class CefResourceHandler : public virtual CefBase {
 public:
  // Begins the answer. True: the handler will answer, now (calling callback->Continue() before returning) or
  // later. False: the request is cancelled.
  virtual bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) = 0;
  // Fills the response. response_length: the body size, or -1 when unknown. A non-empty redirectUrl redirects.
  virtual void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& response_length,
                                  CefString& redirectUrl) = 0;
  // Copies up to bytes_to_read bytes. True with bytes_read > 0: data; true with 0: data comes later (the
  // handler calls callback->Continue()); false: the body is complete.
  virtual bool ReadResponse(void* data_out, int bytes_to_read, int& bytes_read, CefRefPtr<CefCallback> callback) = 0;
  virtual void Cancel() = 0;
};
