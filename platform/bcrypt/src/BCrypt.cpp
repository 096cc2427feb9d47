// CNG-shaped providers, keys and hashes over OpenSSL 3 (EVP): SHA-384 and ECDSA on the P-384 curve.
#include "platform/BCrypt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace {

// Tags stored at the start of every handle object. As and AsProvider compare them before any cast.
// Each is nonzero, so the zero value Kind{} that the close and destroy calls write matches none of
// them.
enum class Kind : std::uint32_t { Sha384 = 0x48415348, EcdsaP384 = 0x41534345, Key = 0x59454b5f, Hash = 0x48534148 };

// Common base whose only member is the tag, so any handle can be read as Object* to learn its
// kind.
struct Object {
  explicit Object(Kind k) : kind(k) {}
  Kind kind;
};
// One type serves both algorithms; its kind is Sha384 or EcdsaP384, as set by
// BCryptOpenAlgorithmProvider.
struct Provider : Object {
  using Object::Object;
};
// Owns pkey and frees it on destruction. hasPrivate records whether a private blob was imported,
// and BCryptSignHash accepts the key only then.
struct Key : Object {
  Key() : Object(Kind::Key) {}
  ~Key() { EVP_PKEY_free(pkey); }
  EVP_PKEY* pkey = nullptr;
  bool hasPrivate = false;
};
// Owns a SHA-384 digest context. finished turns true after a successful BCryptFinishHash, and from
// then on BCryptHashData and BCryptFinishHash refuse the handle.
struct Hash : Object {
  Hash() : Object(Kind::Hash) {}
  ~Hash() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
};

// Length of a SHA-384 digest; BCryptFinishHash demands exactly this output size.
constexpr ULONG kDigestBytes = 48;
constexpr ULONG kHashObjectBytes = 64;  // what "ObjectLength" reports; the caller's buffer is checked, not used

// Gives the handle as T only when its tag equals kind, else null; a null handle also gives null.
template <class T>
T* As(void* handle, Kind kind) {
  auto* o = static_cast<Object*>(handle);
  return (o != nullptr && o->kind == kind) ? static_cast<T*>(o) : nullptr;
}

// Accepts either provider kind, for calls that take any provider.
Provider* AsProvider(void* handle) {
  auto* o = static_cast<Object*>(handle);
  if (o == nullptr || (o->kind != Kind::Sha384 && o->kind != Kind::EcdsaP384)) return nullptr;
  return static_cast<Provider*>(o);
}

// Uses memcpy in host byte order, so blob fields may sit at any alignment.
void PutUlong(PUCHAR out, ULONG v) { std::memcpy(out, &v, sizeof v); }
ULONG GetUlong(const unsigned char* in) {
  ULONG v;
  std::memcpy(&v, in, sizeof v);
  return v;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Builds an EC key on P-384 from the blob's coordinates (and private scalar).
EVP_PKEY* KeyFromBlob(const unsigned char* x, const unsigned char* y, const unsigned char* d) {
  // Builds the uncompressed SEC1 point: the 0x04 prefix, then X and Y. For P-384 that is 1 + 2 *
  // 48 = 97 bytes.
  unsigned char point[1 + 2 * kP384CoordinateBytes];
  point[0] = 0x04;
  std::memcpy(point + 1, x, kP384CoordinateBytes);
  std::memcpy(point + 1 + kP384CoordinateBytes, y, kP384CoordinateBytes);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* priv = nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* pkey = nullptr;
  // Each step runs only if the one before succeeded, and ok turns false at the first failure. The
  // cleanup at the end still runs on every path.
  bool ok = bld != nullptr &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp384r1", 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1;
  if (ok && d != nullptr) {
    // d is read as a big-endian unsigned number of kP384CoordinateBytes bytes.
    priv = BN_bin2bn(d, static_cast<int>(kP384CoordinateBytes), nullptr);
    ok = priv != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1;
  }
  if (ok) params = OSSL_PARAM_BLD_to_param(bld);
  if (params != nullptr) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // If the context or init fails, pkey simply stays null; if fromdata fails, pkey is reset to
    // null. A key pair is asked for only when d was given, else only the public key.
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &pkey, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) {
      pkey = nullptr;
    }
  }
  if (pkey != nullptr) {
    // The point must lie on the curve and, for a key pair, belong to the private scalar.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    bool valid = check && EVP_PKEY_public_check(check.get()) == 1 &&
                 (d == nullptr || EVP_PKEY_pairwise_check(check.get()) == 1);
    // A key that fails a check is freed here, so callers receive only keys that passed both
    // checks.
    if (!valid) {
      EVP_PKEY_free(pkey);
      pkey = nullptr;
    }
  }
  // Runs on every path; BN_clear_free zeroes the private scalar before freeing it. The result is
  // null on any failure.
  OSSL_PARAM_free(params);
  BN_clear_free(priv);
  OSSL_PARAM_BLD_free(bld);
  return pkey;
}

}  // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags) {
  // Flags must be zero. When these checks fail, *phAlgorithm is not yet touched.
  if (phAlgorithm == nullptr || pszAlgId == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
  *phAlgorithm = nullptr;
  // Only the default implementation exists, named by null or an empty string. Any other name gives
  // STATUS_NOT_FOUND with *phAlgorithm left null.
  if (pszImplementation != nullptr && *pszImplementation != L'\0') return STATUS_NOT_FOUND;
  std::wstring_view id(pszAlgId);
  Kind kind;
  if (id == BCRYPT_SHA384_ALGORITHM) {
    kind = Kind::Sha384;
  } else if (id == BCRYPT_ECDSA_P384_ALGORITHM) {
    kind = Kind::EcdsaP384;
  } else {
    return STATUS_NOT_FOUND;
  }
  // nothrow new, so a failed allocation becomes STATUS_NO_MEMORY instead of an exception.
  auto* p = new (std::nothrow) Provider(kind);
  if (p == nullptr) return STATUS_NO_MEMORY;
  *phAlgorithm = p;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG /*dwFlags*/) {
  Provider* p = AsProvider(hAlgorithm);
  if (p == nullptr) return STATUS_INVALID_HANDLE;
  // Writes the zero tag before deletion, so the object's kind no longer matches any provider tag.
  p->kind = Kind{};
  delete p;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG /*dwFlags*/) {
  // Properties exist only on the SHA-384 provider. An ECDSA provider gives STATUS_NOT_SUPPORTED,
  // and anything else gives STATUS_INVALID_HANDLE.
  auto* p = As<Provider>(hObject, Kind::Sha384);
  if (p == nullptr) return AsProvider(hObject) != nullptr ? STATUS_NOT_SUPPORTED : STATUS_INVALID_HANDLE;
  if (pszProperty == nullptr || pcbResult == nullptr) return STATUS_INVALID_PARAMETER;
  std::wstring_view prop(pszProperty);
  ULONG value;
  if (prop == BCRYPT_OBJECT_LENGTH) {
    value = kHashObjectBytes;
  } else if (prop == BCRYPT_HASH_LENGTH) {
    value = kDigestBytes;
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  *pcbResult = sizeof(ULONG);
  // *pcbResult is already set, so a call with null pbOutput learns the size, and a too-small
  // buffer still reports it.
  if (pbOutput == nullptr) return STATUS_SUCCESS;
  if (cbOutput < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  PutUlong(pbOutput, value);
  return STATUS_SUCCESS;
}

NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                             BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
  // Only an ECDSA P-384 provider imports keys. hImportKey must be null, because importing through
  // another key is not supported.
  if (As<Provider>(hAlgorithm, Kind::EcdsaP384) == nullptr) return STATUS_INVALID_HANDLE;
  if (phKey == nullptr || pszBlobType == nullptr || pbInput == nullptr || hImportKey != nullptr || dwFlags != 0)
    return STATUS_INVALID_PARAMETER;
  *phKey = nullptr;
  std::wstring_view type(pszBlobType);
  bool isPrivate;
  if (type == BCRYPT_ECCPUBLIC_BLOB) {
    isPrivate = false;
  } else if (type == BCRYPT_ECCPRIVATE_BLOB) {
    isPrivate = true;
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  // The blob must be exactly the expected size, its first ULONG must be the magic for that blob
  // type, and its second must be the coordinate length. For example, a public blob one byte short,
  // or one whose length field is 32, fails here with STATUS_INVALID_PARAMETER.
  const ULONG expectedSize = isPrivate ? kP384PrivateBlobBytes : kP384PublicBlobBytes;
  const ULONG expectedMagic = isPrivate ? BCRYPT_ECDSA_PRIVATE_P384_MAGIC : BCRYPT_ECDSA_PUBLIC_P384_MAGIC;
  if (cbInput != expectedSize || GetUlong(pbInput) != expectedMagic || GetUlong(pbInput + 4) != kP384CoordinateBytes)
    return STATUS_INVALID_PARAMETER;
  // After the 8 header bytes come X, Y and, for a private blob, d, each kP384CoordinateBytes long.
  const unsigned char* x = pbInput + 8;
  const unsigned char* y = x + kP384CoordinateBytes;
  EVP_PKEY* pkey = KeyFromBlob(x, y, isPrivate ? y + kP384CoordinateBytes : nullptr);
  // Off-curve points, and private scalars that do not match the point, also end here as
  // STATUS_INVALID_PARAMETER.
  if (pkey == nullptr) return STATUS_INVALID_PARAMETER;
  auto* key = new (std::nothrow) Key();
  // The built key is freed here because no Key owns it yet.
  if (key == nullptr) {
    EVP_PKEY_free(pkey);
    return STATUS_NO_MEMORY;
  }
  key->pkey = pkey;
  key->hasPrivate = isPrivate;
  *phKey = key;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
  Key* k = As<Key>(hKey, Kind::Key);
  if (k == nullptr) return STATUS_INVALID_HANDLE;
  // Zero tag written before deletion, as in BCryptCloseAlgorithmProvider.
  k->kind = Kind{};
  delete k;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                          ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
  if (As<Provider>(hAlgorithm, Kind::Sha384) == nullptr) return STATUS_INVALID_HANDLE;
  // No secret is accepted, so only plain SHA-384 is made here, never a keyed hash.
  if (phHash == nullptr || dwFlags != 0 || pbSecret != nullptr || cbSecret != 0) return STATUS_INVALID_PARAMETER;
  *phHash = nullptr;
  // A caller-supplied object buffer must hold at least kHashObjectBytes but is never written; a
  // null buffer is accepted.
  if (pbHashObject != nullptr && cbHashObject < kHashObjectBytes) return STATUS_BUFFER_TOO_SMALL;
  auto* h = new (std::nothrow) Hash();
  if (h == nullptr) return STATUS_NO_MEMORY;
  h->ctx = EVP_MD_CTX_new();
  // Deleting h also frees a context that was created, through the Hash destructor.
  if (h->ctx == nullptr || EVP_DigestInit_ex(h->ctx, EVP_sha384(), nullptr) != 1) {
    delete h;
    return STATUS_UNSUCCESSFUL;
  }
  *phHash = h;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG /*dwFlags*/) {
  Hash* h = As<Hash>(hHash, Kind::Hash);
  if (h == nullptr) return STATUS_INVALID_HANDLE;
  // A null input is allowed only with zero length. Zero-length updates skip the digest call and
  // succeed.
  if (h->finished || (pbInput == nullptr && cbInput != 0)) return STATUS_INVALID_PARAMETER;
  if (cbInput != 0 && EVP_DigestUpdate(h->ctx, pbInput, cbInput) != 1) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG /*dwFlags*/) {
  Hash* h = As<Hash>(hHash, Kind::Hash);
  if (h == nullptr) return STATUS_INVALID_HANDLE;
  // The output must be exactly kDigestBytes (48), not merely large enough, and a finished hash
  // cannot be finished twice.
  if (h->finished || pbOutput == nullptr || cbOutput != kDigestBytes) return STATUS_INVALID_PARAMETER;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(h->ctx, pbOutput, &len) != 1 || len != kDigestBytes) return STATUS_UNSUCCESSFUL;
  // Set only on success, so a failed final leaves the flag false.
  h->finished = true;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
  Hash* h = As<Hash>(hHash, Kind::Hash);
  if (h == nullptr) return STATUS_INVALID_HANDLE;
  h->kind = Kind{};
  delete h;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbInput, ULONG cbInput, PUCHAR pbOutput,
                        ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  Key* k = As<Key>(hKey, Kind::Key);
  if (k == nullptr) return STATUS_INVALID_HANDLE;
  // pbInput is taken as the digest itself: EVP_PKEY_sign on an EC key signs the bytes it is given
  // without hashing them again.
  if (pPaddingInfo != nullptr || dwFlags != 0 || pcbResult == nullptr || pbInput == nullptr || cbInput == 0)
    return STATUS_INVALID_PARAMETER;
  // A key imported from a public blob has no private scalar and is refused. This check comes after
  // the parameter checks.
  if (!k->hasPrivate) return STATUS_INVALID_PARAMETER;
  *pcbResult = kP384SignatureBytes;
  // With null pbOutput only the size is reported. A short buffer gets STATUS_BUFFER_TOO_SMALL with
  // *pcbResult already set.
  if (pbOutput == nullptr) return STATUS_SUCCESS;
  if (cbOutput < kP384SignatureBytes) return STATUS_BUFFER_TOO_SMALL;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k->pkey, nullptr));
  // EVP_PKEY_sign writes a DER ECDSA signature. derLen goes in as the buffer size and comes back
  // as the length written.
  unsigned char der[128];
  size_t derLen = sizeof der;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), der, &derLen, pbInput, cbInput) != 1)
    return STATUS_UNSUCCESSFUL;
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
  if (sig == nullptr) return STATUS_UNSUCCESSFUL;
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  // Converts the DER form to the fixed layout of r then s, each left-padded with zeros to
  // kP384CoordinateBytes. For example, an r of 47 significant bytes gets one leading zero byte, so
  // the output is 2 * 48 = 96 bytes.
  bool ok = BN_bn2binpad(r, pbOutput, kP384CoordinateBytes) == static_cast<int>(kP384CoordinateBytes) &&
            BN_bn2binpad(s, pbOutput + kP384CoordinateBytes, kP384CoordinateBytes) ==
                static_cast<int>(kP384CoordinateBytes);
  ECDSA_SIG_free(sig);
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                               PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags) {
  Key* k = As<Key>(hKey, Kind::Key);
  if (k == nullptr) return STATUS_INVALID_HANDLE;
  if (pPaddingInfo != nullptr || dwFlags != 0 || pbHash == nullptr || cbHash == 0 || pbSignature == nullptr)
    return STATUS_INVALID_PARAMETER;
  // A wrong length is reported as STATUS_INVALID_SIGNATURE, not as a parameter error; the 95-byte
  // case in the tests relies on this.
  if (cbSignature != kP384SignatureBytes) return STATUS_INVALID_SIGNATURE;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // r and s are read as big-endian numbers from the two halves of the signature.
  BIGNUM* r = BN_bin2bn(pbSignature, kP384CoordinateBytes, nullptr);
  BIGNUM* s = BN_bin2bn(pbSignature + kP384CoordinateBytes, kP384CoordinateBytes, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s, so only this failure path frees them
  // separately.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return STATUS_NO_MEMORY;
  }
  unsigned char* der = nullptr;
  // EVP_PKEY_verify expects a DER signature, so r and s are encoded back. With der null,
  // i2d_ECDSA_SIG allocates the buffer, which OPENSSL_free releases below.
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLen <= 0) return STATUS_NO_MEMORY;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k->pkey, nullptr));
  // If the context or init fails, -1 stays and is refused just like a mismatch.
  int result = -1;
  if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1)
    result = EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), pbHash, cbHash);
  OPENSSL_free(der);
  // Only an explicit 1 is a valid signature; 0 and every error are refusals.
  return result == 1 ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE;
}
