// Reading an extension script: the names of the natives it declares ("native function NAME();").
#pragma once
#include <string>
#include <vector>

#include "cef/cef_string.h"

namespace cef_internal {
// The declared names in script order, each once; declarations inside comments and string literals are ignored.
std::vector<std::string> ParseNativeDeclarations(const CefString& javascript_code);
}  // namespace cef_internal
