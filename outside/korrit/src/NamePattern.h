// Whole-name patterns over message names, matched in time linear in the name (RE2), and the name limit.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace korrit {

// Longest message name, subscription name or pattern, in UTF-16 units; longer ones are refused.
inline constexpr std::size_t kMaxNameLength = 1024;

// UTF-8 for matching: surrogate pairs joined, an unpaired surrogate becomes U+FFFD.
std::string MatchText(std::u16string_view text);

class NamePattern {
 public:
  // Null when the pattern does not compile or is too long.
  static std::shared_ptr<const NamePattern> Compile(std::u16string_view pattern);
  ~NamePattern();
  // The name in MatchText form; true when the pattern matches all of it.
  bool matchesWhole(const std::string& name) const;

 private:
  explicit NamePattern(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace korrit
