// The stand-in for a Windows structured exception (an access violation, a failed delay load, ...): a type of
// our own that the engine layer and the platform throw where Windows would raise one. It deliberately does not
// derive from std::exception: only guards written for structured exceptions handle it, and a guard for thrown
// exception objects that meets it passes it on. Real crashes stay crashes (signals are not turned into it).
#pragma once
#include <cstdint>

namespace plat {

class StructuredException {
 public:
  explicit StructuredException(std::uint32_t code) : code_(code) {}
  // The exception code, such as 0xC0000005 for an access violation.
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

inline constexpr std::uint32_t kExceptionAccessViolation = 0xC0000005u;

}  // namespace plat
