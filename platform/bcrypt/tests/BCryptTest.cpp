// The CNG stand-in: providers, key blobs, hashing, signing and verification, and misuse of handles.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/BCrypt.h"

namespace {

// A fresh P-384 key pair as an "ECCPRIVATEBLOB" (X, Y, d) made with OpenSSL.
std::vector<unsigned char> MakePrivateBlob() {
  // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value; a failure is recorded and the test goes on.
  EVP_PKEY* key = EVP_EC_gen("P-384");
  EXPECT_NE(key, nullptr);
  // Room for the uncompressed point: the 0x04 prefix byte plus a 48-byte X and a 48-byte Y.
  unsigned char point[97];
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  std::vector<unsigned char> blob(kP384PrivateBlobBytes);
  // The header is written in host byte order: the private magic, then 48 as the coordinate length
  // that BCryptImportKeyPair checks.
  const ULONG magic = BCRYPT_ECDSA_PRIVATE_P384_MAGIC, length = 48;
  std::memcpy(blob.data(), &magic, 4);
  std::memcpy(blob.data() + 4, &length, 4);
  // Copies X and Y without the 0x04 prefix. d goes after them at offset 8 + 96 = 104, left-padded
  // to 48 bytes.
  std::memcpy(blob.data() + 8, point + 1, 96);
  BN_bn2binpad(d, blob.data() + 104, 48);
  BN_clear_free(d);
  EVP_PKEY_free(key);
  return blob;
}

std::vector<unsigned char> PublicPart(const std::vector<unsigned char>& priv) {
  // The public blob is the private blob's header, X and Y, with d dropped and the magic replaced.
  std::vector<unsigned char> pub(priv.begin(), priv.begin() + kP384PublicBlobBytes);
  const ULONG magic = BCRYPT_ECDSA_PUBLIC_P384_MAGIC;
  std::memcpy(pub.data(), &magic, 4);
  return pub;
}

std::array<unsigned char, 48> Sha384(const char* text) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA384_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  ULONG objectLength = 0, got = 0;
  // The object length the provider reports sizes the buffer passed to BCryptCreateHash, as a
  // caller would size it.
  EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength), 4, &got, 0),
            STATUS_SUCCESS);
  std::vector<unsigned char> object(objectLength);
  BCRYPT_HASH_HANDLE hash = nullptr;
  EXPECT_EQ(BCryptCreateHash(alg, &hash, object.data(), objectLength, nullptr, 0, 0), STATUS_SUCCESS);
  // Two pieces hash like one.
  const size_t n = std::strlen(text);
  // Splits the text at n / 2; for "abc" that is 1 byte, then 2.
  EXPECT_EQ(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text)), static_cast<ULONG>(n / 2), 0),
            STATUS_SUCCESS);
  EXPECT_EQ(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text + n / 2)),
                           static_cast<ULONG>(n - n / 2), 0),
            STATUS_SUCCESS);
  std::array<unsigned char, 48> digest{};
  EXPECT_EQ(BCryptFinishHash(hash, digest.data(), 48, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptHashData(hash, digest.data(), 1, 0), STATUS_INVALID_PARAMETER);  // finished
  EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
  return digest;
}

TEST(BCrypt, Sha384MatchesKnownDigest) {
  const auto digest = Sha384("abc");
  // FIPS 180-2 example for "abc".
  const unsigned char expected[48] = {0xcb, 0x00, 0x75, 0x3f, 0x45, 0xa3, 0x5e, 0x8b, 0xb5, 0xa0, 0x3d, 0x69,
                                      0x9a, 0xc6, 0x50, 0x07, 0x27, 0x2c, 0x32, 0xab, 0x0e, 0xde, 0xd1, 0x63,
                                      0x1a, 0x8b, 0x60, 0x5a, 0x43, 0xff, 0x5b, 0xed, 0x80, 0x86, 0x07, 0x2b,
                                      0xa1, 0xe7, 0xcc, 0x23, 0x58, 0xba, 0xec, 0xa1, 0x34, 0xc8, 0x25, 0xa7};
  EXPECT_EQ(std::memcmp(digest.data(), expected, 48), 0);
}

TEST(BCrypt, SignedDigestVerifiesOnlyUnchanged) {
  auto priv = MakePrivateBlob();
  auto pub = PublicPart(priv);
  BCRYPT_ALG_HANDLE ecdsa = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&ecdsa, BCRYPT_ECDSA_P384_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  BCRYPT_KEY_HANDLE signKey = nullptr, verifyKey = nullptr;
  ASSERT_EQ(BCryptImportKeyPair(ecdsa, nullptr, BCRYPT_ECCPRIVATE_BLOB, &signKey, priv.data(),
                                static_cast<ULONG>(priv.size()), 0),
            STATUS_SUCCESS);
  ASSERT_EQ(BCryptImportKeyPair(ecdsa, nullptr, BCRYPT_ECCPUBLIC_BLOB, &verifyKey, pub.data(),
                                static_cast<ULONG>(pub.size()), 0),
            STATUS_SUCCESS);
  auto digest = Sha384("package bytes");
  std::array<unsigned char, 96> sig{};
  ULONG got = 0;
  // The 48-byte digest is signed as it stands, and got reports the fixed r and s size.
  ASSERT_EQ(BCryptSignHash(signKey, nullptr, digest.data(), 48, sig.data(), 96, &got, 0), STATUS_SUCCESS);
  EXPECT_EQ(got, 96u);
  EXPECT_EQ(BCryptVerifySignature(verifyKey, nullptr, digest.data(), 48, sig.data(), 96, 0), STATUS_SUCCESS);
  // A public key cannot sign.
  EXPECT_EQ(BCryptSignHash(verifyKey, nullptr, digest.data(), 48, sig.data(), 96, &got, 0), STATUS_INVALID_PARAMETER);

  // Flips the last bit of s, which is the final byte of the r then s layout.
  auto badSig = sig;
  badSig[95] ^= 1;
  EXPECT_EQ(BCryptVerifySignature(verifyKey, nullptr, digest.data(), 48, badSig.data(), 96, 0),
            STATUS_INVALID_SIGNATURE);
  auto badDigest = digest;
  // Flips the top bit of the digest's first byte, so the signature no longer matches it.
  badDigest[0] ^= 0x80;
  EXPECT_EQ(BCryptVerifySignature(verifyKey, nullptr, badDigest.data(), 48, sig.data(), 96, 0),
            STATUS_INVALID_SIGNATURE);
  // An r and s of zero are refused like any mismatch.
  std::array<unsigned char, 96> zero{};
  EXPECT_EQ(BCryptVerifySignature(verifyKey, nullptr, digest.data(), 48, zero.data(), 96, 0),
            STATUS_INVALID_SIGNATURE);
  // A 95-byte signature is refused as an invalid signature, not as a bad parameter.
  EXPECT_EQ(BCryptVerifySignature(verifyKey, nullptr, digest.data(), 48, sig.data(), 95, 0),
            STATUS_INVALID_SIGNATURE);

  EXPECT_EQ(BCryptDestroyKey(signKey), STATUS_SUCCESS);
  EXPECT_EQ(BCryptDestroyKey(verifyKey), STATUS_SUCCESS);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(ecdsa, 0), STATUS_SUCCESS);
}

TEST(BCrypt, RefusesBadBlobsAndHandles) {
  auto pub = PublicPart(MakePrivateBlob());
  BCRYPT_ALG_HANDLE ecdsa = nullptr, sha = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&ecdsa, BCRYPT_ECDSA_P384_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA384_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  BCRYPT_ALG_HANDLE other = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&other, L"RSA", nullptr, 0), STATUS_NOT_FOUND);

  struct Case {
    const char* what;
    std::vector<unsigned char> blob;
    BCRYPT_ALG_HANDLE alg;
  };
  auto offCurve = pub;
  // Offset 103 is the last byte of Y (8 + 96 - 1). Flipping its low bit is meant to leave the
  // point off the curve, which KeyFromBlob's public check refuses.
  offCurve[103] ^= 1;
  auto wrongMagic = pub;
  wrongMagic[0] ^= 1;
  auto wrongLength = pub;
  // Overwrites the first byte of the length field, so it no longer equals the coordinate size.
  wrongLength[4] = 32;
  auto shortBlob = pub;
  // One byte short, so the size check fails before any field is read.
  shortBlob.pop_back();
  for (auto c : {Case{"point off the curve", offCurve, ecdsa}, Case{"wrong magic", wrongMagic, ecdsa},
                        Case{"wrong length field", wrongLength, ecdsa}, Case{"short blob", shortBlob, ecdsa},
                        Case{"hash provider", pub, sha}}) {
    // A nonzero sentinel shows whether the call cleared the output handle.
    BCRYPT_KEY_HANDLE key = reinterpret_cast<BCRYPT_KEY_HANDLE>(1);
    EXPECT_NE(BCryptImportKeyPair(c.alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, c.blob.data(),
                                  static_cast<ULONG>(c.blob.size()), 0),
              STATUS_SUCCESS)
        << c.what;
    // Blob errors on the ECDSA provider come after *phKey is cleared, so key is null. The hash
    // provider is refused as a handle before that point, so the sentinel stays.
    EXPECT_EQ(key, c.alg == ecdsa ? nullptr : reinterpret_cast<BCRYPT_KEY_HANDLE>(1)) << c.what;
  }
  // A handle of one kind is refused where another is expected.
  BCRYPT_HASH_HANDLE hash = nullptr;
  // A provider of the wrong algorithm, passed where the SHA-384 provider is expected.
  EXPECT_EQ(BCryptCreateHash(ecdsa, &hash, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_HANDLE);
  // A provider handle passed where a hash handle is expected.
  EXPECT_EQ(BCryptHashData(sha, nullptr, 0, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptVerifySignature(nullptr, nullptr, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(ecdsa, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(sha, 0), STATUS_SUCCESS);
}

}  // namespace
