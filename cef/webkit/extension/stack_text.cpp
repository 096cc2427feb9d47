// JavaScriptCore's stack text as stack frames.
#include "stack_text.h"

#include <cstdlib>

namespace cef_webkit_render {

// Cuts the text at each '\n' and skips empty lines, so a trailing newline adds no frame. Text
// before the first '@' is the function name, and the rest is the location. A line without '@' is
// all location with no name.
std::vector<cef_internal::StackFrameInfo> ParseStack(const std::string& stack) {
  std::vector<cef_internal::StackFrameInfo> out;
  std::size_t start = 0;
  while (start < stack.size()) {
    std::size_t end = stack.find('\n', start);
    if (end == std::string::npos) end = stack.size();
    const std::string line = stack.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    cef_internal::StackFrameInfo entry;
    std::string location = line;
    const std::size_t at = line.find('@');
    if (at != std::string::npos) {
      entry.function = line.substr(0, at);
      location = line.substr(at + 1);
    }
    if (entry.function == "global code" || entry.function == "module code" || entry.function == "eval code") {
      entry.function.clear();
    }
    // url:line:column; native frames have no location.
    const std::size_t c2 = location.rfind(':');
    const std::size_t c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : location.rfind(':', c2 - 1);
    if (c1 != std::string::npos && location.find_first_not_of("0123456789", c1 + 1) == c2 &&
        c2 + 1 < location.size() && location.find_first_not_of("0123456789", c2 + 1) == std::string::npos) {
      entry.script = location.substr(0, c1);
      entry.line = std::atoi(location.c_str() + c1 + 1);
      entry.column = std::atoi(location.c_str() + c2 + 1);
    } else if (location != "[native code]") {
      entry.script = location;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace cef_webkit_render
