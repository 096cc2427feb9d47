// The registry tool's command flow, callable in-process (tests) and from main.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace regtool {

// Exit codes.
inline constexpr int kOk = 0;
inline constexpr int kNotFound = 1;  // the key or value does not exist
inline constexpr int kUsage = 2;     // the command line is wrong
inline constexpr int kFailed = 3;    // the registry refused (access denied, corrupt store, bad data, ...)

// args without the program name.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace regtool
