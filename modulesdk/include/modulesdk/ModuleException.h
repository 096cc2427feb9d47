// The exception that constructors of the module SDK throw; factories catch and log it.
// Threads: an ordinary exception type; nothing shared.
#pragma once
#include <stdexcept>
#include <string>

namespace Orvex {

class ModuleException : public std::runtime_error {
 public:
  explicit ModuleException(const std::string& what) : std::runtime_error(what) {}
  explicit ModuleException(const char* what) : std::runtime_error(what) {}
};

}  // namespace Orvex
