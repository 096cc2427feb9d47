// Whole-name patterns over message names (RE2) and the UTF-8 form names are matched in.
#include "NamePattern.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

#include "platform/Text.h"

namespace korrit {

namespace {

// Errors are not logged because a bad pattern just makes Compile return null. Capturing is off
// because only a yes or no match is ever asked for.
re2::RE2::Options PatternOptions() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  return options;
}

}  // namespace

// Patterns and names go through this same conversion, so both sides are compared in one UTF-8
// form.
std::string MatchText(std::u16string_view s) { return plat::WideToUtf8Lossy(plat::Utf16ToWideLossy(s)); }

NamePattern::NamePattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
NamePattern::~NamePattern() = default;

std::shared_ptr<const NamePattern> NamePattern::Compile(std::u16string_view pattern) {
  // The limit counts UTF-16 units before conversion, the same kMaxNameLength that applies to
  // names.
  if (pattern.size() > kMaxNameLength) return nullptr;
  auto re = std::make_unique<re2::RE2>(MatchText(pattern), PatternOptions());
  if (!re->ok()) return nullptr;
  // make_shared cannot reach the private constructor, so the object is created with new.
  return std::shared_ptr<const NamePattern>(new NamePattern(std::move(re)));
}

bool NamePattern::matchesWhole(const std::string& name) const { return re2::RE2::FullMatch(name, *re_); }

PatternSet::PatternSet() = default;
PatternSet::~PatternSet() = default;
PatternSet::PatternSet(PatternSet&&) noexcept = default;
PatternSet& PatternSet::operator=(PatternSet&&) noexcept = default;

bool PatternSet::add(std::uint32_t id, std::u16string_view pattern) {
  auto compiled = NamePattern::Compile(pattern);
  if (!compiled) return false;
  patterns_.emplace_back(id, std::move(compiled));
  // texts_ stays index-aligned with patterns_. Clearing built_ makes the next matchesAny rebuild
  // the set.
  texts_.push_back(MatchText(pattern));
  built_ = false;
  return true;
}

void PatternSet::remove(std::uint32_t id) {
  // Walks backwards so that erasing at i leaves the lower indexes still to be visited in place.
  // Every entry with this id is removed, duplicates included.
  for (std::size_t i = patterns_.size(); i-- > 0;) {
    if (patterns_[i].first != id) continue;
    patterns_.erase(patterns_.begin() + static_cast<std::ptrdiff_t>(i));
    texts_.erase(texts_.begin() + static_cast<std::ptrdiff_t>(i));
    built_ = false;
  }
}

bool PatternSet::matchesAny(const std::string& name) {
  if (patterns_.empty()) return false;
  if (!built_) {
    // This is set before the build, so a failed build is not retried on every match. Until the
    // next add or remove, matching then goes one pattern at a time.
    built_ = true;
    set_ = std::make_unique<re2::RE2::Set>(PatternOptions(), re2::RE2::ANCHOR_BOTH);
    bool ok = true;
    for (const auto& text : texts_) ok = ok && set_->Add(text, nullptr) >= 0;
    // Any Add or Compile failure drops the whole set. Because of ANCHOR_BOTH the set matches whole
    // names, as FullMatch does in matchesWhole.
    if (!ok || !set_->Compile()) set_.reset();
  }
  if (set_) {
    re2::RE2::Set::ErrorInfo error{};
    if (set_->Match(name, nullptr, &error)) return true;
    // A false Match that carries an error kind, such as running out of memory, falls through to
    // the per-pattern loop instead of reporting no match.
    if (error.kind == re2::RE2::Set::kNoError) return false;
  }
  // The set could not be built or ran out of memory: one pattern at a time.
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const auto& p) { return p.second->matchesWhole(name); });
}

}  // namespace korrit
