// The engine's text for a network error code, the same in every back-end.
#pragma once
#include <string>

#include "cef/cef_types.h"

namespace cef_internal {

// CEF's text for `code` ("net::ERR_NAME_NOT_RESOLVED", "net::OK" for ERR_NONE); a code the layer does not know
// reads "net::ERR_FAILED".
std::string ErrorText(cef_errorcode_t code);

}  // namespace cef_internal
