// The proxy's per-start credentials.
#include "Credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace lumeris::proxy::internal {
namespace {

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first, then low, e.g. byte 0xA5 gives "a5".
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string Base64(const std::string& in) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL, e.g. a 65-byte
  // "user:password" needs 88 + 1 bytes and is resized to 88.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::optional<Credentials> MakeCredentials() {
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
  Credentials c;
  // The first 8 bytes give a 16-character username and the other 24 a 48-character password, so no
  // random byte is shared.
  c.username = Hex(random, 8);
  c.password = Hex(random + 8, 24);
  c.authorization = "Basic " + Base64(c.username + ":" + c.password);
  return c;
}

bool Authorized(const Head& h, const std::string& expected) {
  // A missing or repeated field is refused, so Get below reads the only value.
  if (h.Count("Proxy-Authorization") != 1) return false;
  const std::string given = h.Get("Proxy-Authorization");
  // The length of the expected value is no secret; its bytes are compared in constant time.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace lumeris::proxy::internal
