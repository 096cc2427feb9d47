// Whole-name patterns over message names (RE2) and the UTF-8 form names are matched in.
#include "NamePattern.h"

#include <re2/re2.h>

#include "platform/Text.h"

namespace korrit {

std::string MatchText(std::u16string_view s) { return plat::WideToUtf8Lossy(plat::Utf16ToWideLossy(s)); }

NamePattern::NamePattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
NamePattern::~NamePattern() = default;

std::shared_ptr<const NamePattern> NamePattern::Compile(std::u16string_view pattern) {
  if (pattern.size() > kMaxNameLength) return nullptr;
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  auto re = std::make_unique<re2::RE2>(MatchText(pattern), options);
  if (!re->ok()) return nullptr;
  return std::shared_ptr<const NamePattern>(new NamePattern(std::move(re)));
}

bool NamePattern::matchesWhole(const std::string& name) const { return re2::RE2::FullMatch(name, *re_); }

}  // namespace korrit
