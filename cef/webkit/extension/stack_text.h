// JavaScriptCore's stack text as stack frames.
#pragma once
#include <string>
#include <vector>

#include "cef/internal/cef_v8_stack.h"

namespace cef_webkit_render {

// The frames of JavaScriptCore's stack text ("name@url:line:column" a line, innermost first). Top-level code
// has no function name, as in CEF; a native frame has no location.
std::vector<cef_internal::StackFrameInfo> ParseStack(const std::string& stack);

}  // namespace cef_webkit_render
