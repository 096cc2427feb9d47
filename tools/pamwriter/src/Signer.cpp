// Package signing with a P-384 private key read from PEM (OpenSSL, independent of the reader's verifier).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "pamwriter/PAMWriter.h"

namespace pamwriter {

namespace {
// key_ keeps the EVP_PKEY behind an untyped pointer; this casts it back.
EVP_PKEY* Key(void* k) { return static_cast<EVP_PKEY*>(k); }
}  // namespace

// Returns nullptr when the file cannot be opened, when no private key can be read from it, or when
// its group name cannot be read or is not secp384r1; on success the Signer owns the key and frees
// it in its destructor.
std::unique_ptr<Signer> Signer::FromPemFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) return nullptr;
  char group[32] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::strcmp(group, "secp384r1") != 0) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<Signer>(new Signer(key));
}

Signer::~Signer() { EVP_PKEY_free(Key(key_)); }

// Hashes with SHA-384 a copy of the header whose signature area is zeroed, then the body, so the
// signature does not cover itself; headerLength must not exceed package.size().
std::array<std::uint8_t, kSignatureSize> Signer::SignPackage(const Bytes& package, std::size_t headerLength) const {
  Bytes header(package.begin(), package.begin() + static_cast<std::ptrdiff_t>(headerLength));
  std::memset(header.data() + kSignatureOffset, 0, kSignatureSize);
  unsigned char digest[48];
  unsigned int digestLength = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha384(), nullptr) == 1 &&
            EVP_DigestUpdate(md, header.data(), header.size()) == 1 &&
            EVP_DigestUpdate(md, package.data() + headerLength, package.size() - headerLength) == 1 &&
            EVP_DigestFinal_ex(md, digest, &digestLength) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("hashing failed");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Key(key_), nullptr);
  unsigned char der[128];
  size_t derLength = sizeof der;
  // EVP_PKEY_sign signs the 48-byte digest as given and returns a DER ECDSA-Sig-Value; 128 bytes
  // hold the longest DER form of two P-384 integers.
  ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
       EVP_PKEY_sign(ctx, der, &derLength, digest, digestLength) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("signing failed");
  const unsigned char* p = der;
  // Converts the DER pair to a fixed r then s layout, each big-endian and left-padded with zeros
  // to 48 bytes.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
  if (sig == nullptr) throw std::runtime_error("signing failed");
  std::array<std::uint8_t, kSignatureSize> out{};
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 48);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 48, 48);
  ECDSA_SIG_free(sig);
  return out;
}

// Exports the public key as an 8-byte fixed prefix followed by X and Y; the 97-byte uncompressed
// point begins with a format byte that is dropped, leaving 96. Throws when the point has any other
// length.
std::array<std::uint8_t, 104> Signer::PublicBlob() const {
  unsigned char point[97];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(Key(key_), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
      len != sizeof point)
    throw std::runtime_error("no public point");
  std::array<std::uint8_t, 104> blob{0x45, 0x43, 0x53, 0x33, 48, 0, 0, 0};
  std::memcpy(blob.data() + 8, point + 1, 96);
  return blob;
}

}  // namespace pamwriter
