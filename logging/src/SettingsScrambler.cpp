// The settings scrambler over the RC4 generator.
#include "logging/SettingsScrambler.h"

#include <utility>

namespace Fendral {
namespace internal {

// Runs the RC4 key schedule. keyLength must be nonzero because of the modulo; the
// SettingsScrambler constructor substitutes the default key for a zero length. Byte arithmetic
// wraps at 256, so j is always a valid index.
void Rc4::Schedule(const std::uint8_t* key, std::size_t keyLength) {
  for (int k = 0; k < 256; ++k) s_[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k);
  std::uint8_t j = 0;
  for (std::size_t k = 0; k < 256; ++k) {
    j = static_cast<std::uint8_t>(j + key[k % keyLength] + s_[k]);
    std::swap(s_[k], s_[j]);
  }
  i_ = 0;
  j_ = 0;
  initialised_ = true;
}

std::uint8_t Rc4::Next() {
  // Before Schedule the generator yields only zeros.
  if (!initialised_) return 0;
  i_ = static_cast<std::uint8_t>(i_ + 1);
  const std::uint8_t a = s_[i_];
  j_ = static_cast<std::uint8_t>(j_ + a);
  const std::uint8_t b = s_[j_];
  std::swap(s_[i_], s_[j_]);
  return s_[static_cast<std::uint8_t>(a + b)];
}

}  // namespace internal

// Rounds below 1 are raised to 1. a_ and b_ get one slot per round for Unscramble.
SettingsScrambler::SettingsScrambler(const std::uint8_t* key, std::size_t keyLength, unsigned rounds)
    : rounds_(rounds < 1 ? 1 : rounds), a_(rounds_), b_(rounds_) {
  if (key == nullptr || keyLength == 0) {
    key = reinterpret_cast<const std::uint8_t*>(kDefaultScramblerKey);
    keyLength = kScramblerKeyLength;
  }
  rc4_.Schedule(key, keyLength);
  // The first keystream byte seeds the feedback, so a scrambler and an unscrambler built with the
  // same key and rounds start in step.
  feedback_ = rc4_.Next();
}

// Each input byte uses 2 × rounds_ keystream bytes, and the feedback folds in every plaintext
// byte. State carries across calls, so a pair stays in step only if both sides see the same bytes
// in the same order.
bool SettingsScrambler::Scramble(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  if (in == nullptr || out == nullptr || length == 0) return false;
  for (std::size_t n = 0; n < length; ++n) {
    feedback_ ^= in[n];
    const std::uint8_t k0 = rc4_.Next();
    const std::uint8_t k1 = rc4_.Next();
    auto c = static_cast<std::uint8_t>(k1 + (k0 ^ feedback_));
    for (unsigned r = 1; r < rounds_; ++r) {
      const std::uint8_t d = rc4_.Next();
      const std::uint8_t e = rc4_.Next();
      c = static_cast<std::uint8_t>((c ^ d) + e);
    }
    out[n] = c;
  }
  return true;
}

bool SettingsScrambler::Unscramble(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  if (in == nullptr || out == nullptr || length == 0) return false;
  for (std::size_t n = 0; n < length; ++n) {
    // Draws the same key pairs Scramble drew for this byte, in the same order, then undoes the
    // rounds from last to first.
    for (unsigned r = 0; r < rounds_; ++r) {
      a_[r] = rc4_.Next();
      b_[r] = rc4_.Next();
    }
    std::uint8_t c = in[n];
    // With rounds_ == 1 this loop does not run, because r starts at 0.
    for (unsigned r = rounds_ - 1; r >= 1; --r) c = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - b_[r]) ^ a_[r]);
    // Inverts round 0: c − b0 equals k0 ^ feedback ^ p, so xoring with a0 and the old feedback
    // leaves p.
    const auto p = static_cast<std::uint8_t>(a_[0] ^ feedback_ ^ static_cast<std::uint8_t>(c - b_[0]));
    out[n] = p;
    feedback_ ^= p;
  }
  return true;
}

}  // namespace Fendral
