// Whole-name patterns over message names, matched in time linear in the name (RE2), and the name limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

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

// The patterns of one connection, matched together in one pass over the name. Not thread-safe.
class PatternSet {
 public:
  PatternSet();
  ~PatternSet();
  PatternSet(PatternSet&&) noexcept;
  PatternSet& operator=(PatternSet&&) noexcept;
  // False when the pattern does not compile.
  bool add(std::uint32_t id, std::u16string_view pattern);
  void remove(std::uint32_t id);
  std::size_t size() const { return patterns_.size(); }
  // True when one of the patterns matches all of the name (in MatchText form).
  bool matchesAny(const std::string& name);

 private:
  std::vector<std::pair<std::uint32_t, std::shared_ptr<const NamePattern>>> patterns_;
  std::vector<std::string> texts_;
  std::unique_ptr<re2::RE2::Set> set_;  // built on the first match after a change
  bool built_ = false;
};

}  // namespace korrit
