// The settings scrambler and MD5, the base library's own: settings values are stored scrambled with a keyed
// byte stream (the RC4 key schedule and generator with a feedback byte) and checked with an MD5 digest.
// This is obfuscation against casual reading and editing, not protection: the keys are fixed texts in the
// program, so nothing secret may ever be stored this way.
// Threads: pure functions over their arguments, safe from any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/WinTypes.h"

namespace Fendral {

namespace internal {

// The RC4 key schedule and byte generator.
class Rc4 {
 public:
  Rc4() = default;
  // REQUIRES: key non-null and keyLength > 0.
  void Schedule(const std::uint8_t* key, std::size_t keyLength);
  // The next generator byte; 0 before a key was scheduled.
  std::uint8_t Next();
  bool initialised() const { return initialised_; }

 private:
  std::array<std::uint8_t, 256> s_{};
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
  bool initialised_ = false;
};

// MD5 (RFC 1321) of data into out. False for a null range, a zero length, or an output size other than 16.
bool ComputeMD5(const void* data, std::size_t length, std::uint8_t* out, std::size_t outSize);
// True when the MD5 of data equals the 16 bytes of expected.
bool VerifyMD5(const void* data, std::size_t length, const std::uint8_t* expected, std::size_t expectedSize);

}  // namespace internal

// The three fixed keys, 38 ASCII characters in GUID form, used as their bytes without NUL. Changing one makes
// every value stored with it unreadable.
inline constexpr char kRegistryScramblerKey[] = "{6B1D3F7A-2C94-4E85-9A1B-5D7E0F3C8A26}";
inline constexpr char kIniScramblerKey[] = "{A94E2C61-7F08-4B3D-8C5E-1E2D9B7A4F03}";
inline constexpr char kDefaultScramblerKey[] = "{3E8F5A92-D1C4-4A67-B0E3-9C2F6D8175AB}";
inline constexpr std::size_t kScramblerKeyLength = 38;

// One scrambler per value: the byte stream starts afresh with each object. Not for sharing between threads.
class SettingsScrambler {
 public:
  // No key (null or empty) selects the default key; rounds below 1 count as 1.
  SettingsScrambler(const std::uint8_t* key, std::size_t keyLength, unsigned rounds = 1);
  SettingsScrambler(const SettingsScrambler&) = delete;
  SettingsScrambler& operator=(const SettingsScrambler&) = delete;

  // False, doing nothing, when a pointer is null or length is 0. in and out may be the same buffer.
  bool Scramble(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
  bool Unscramble(const std::uint8_t* in, std::uint8_t* out, std::size_t length);

 private:
  internal::Rc4 rc4_;
  unsigned rounds_;
  std::vector<std::uint8_t> a_;
  std::vector<std::uint8_t> b_;
  std::uint8_t feedback_ = 0;
};

// Header of a scrambled value: magic "TVRG" then version 1, all numbers little-endian.
inline constexpr std::uint32_t kScrambledMagic = 0x47525654;  // "TVRG"
inline constexpr std::size_t kRegistryHeaderSize = 32;
inline constexpr std::size_t kIniHeaderSize = 36;

}  // namespace Fendral
