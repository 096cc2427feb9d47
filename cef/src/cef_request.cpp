// CefRequest and CefResponse factories.
#include "cef/cef_request.h"

// Both factories return a new default-constructed object held by CefRefPtr.
CefRefPtr<CefRequest> CefRequest::Create() { return CefRefPtr<CefRequest>(new CefRequest()); }
CefRefPtr<CefResponse> CefResponse::Create() { return CefRefPtr<CefResponse>(new CefResponse()); }
