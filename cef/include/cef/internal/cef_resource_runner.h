// Drives a CefResourceHandler to its complete answer, for the back-ends: they call it on their resource
// thread and turn the answer into what their engine needs (an HTTP response, a load event).
#pragma once
#include <chrono>
#include <string>

#include "cef/cef_request.h"
#include "cef/cef_resource_handler.h"

namespace cef_internal {

struct ResourceAnswer {
  bool completed = false;  // false: the handler refused, cancelled or did not answer in time
  CefRefPtr<CefResponse> response;
  CefString redirect_url;
  std::string body;
};

// Runs the handler's ProcessRequest, GetResponseHeaders and ReadResponse calls on the calling thread, waiting
// for the handler's callback where it answers later, at most `wait` in all.
ResourceAnswer RunResourceHandler(CefRefPtr<CefResourceHandler> handler, CefRefPtr<CefRequest> request,
                                  std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace cef_internal
