// Package signature verification through Orvex::BCryptAPI; every handle is released in reverse order.
#include "pamsdk/PAMSignature.h"

#include <new>

namespace Orvex::Internal {

namespace {

// Owns every handle and buffer the check creates. The destructor frees them in reverse order of
// creation, so the hash handle is destroyed before the hash object memory it uses is deleted.
class Verifier {
 public:
  explicit Verifier(std::shared_ptr<BCryptAPI> api) : api_(std::move(api)) {}
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  ~Verifier() {
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    delete[] digest_;
    delete[] hashObject_;
    if (key_ != nullptr) BCryptDestroyKey(key_);
    if (sha_ != nullptr) BCryptCloseAlgorithmProvider(sha_, 0);
    if (ecdsa_ != nullptr) BCryptCloseAlgorithmProvider(ecdsa_, 0);
  }

  bool Run(const BYTE* keyBlob, const BYTE* header, DWORD headerLength, const BYTE* body, std::uint64_t bodyLength,
           const BYTE* signature) {
    // Set-up failures leave a handle empty, and the step that needs it fails.
    api_->openAlgorithmProvider(&ecdsa_, BCRYPT_ECDSA_P384_ALGORITHM, nullptr, 0);
    api_->openAlgorithmProvider(&sha_, BCRYPT_SHA384_ALGORITHM, nullptr, 0);
    BYTE blob[kP384PublicBlobBytes];
    // keyBlob must hold kP384PublicBlobBytes bytes; they are copied into a local buffer for the
    // import.
    for (ULONG i = 0; i < kP384PublicBlobBytes; ++i) blob[i] = keyBlob[i];
    api_->importKeyPair(ecdsa_, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key_, blob, kP384PublicBlobBytes, 0);

    // hashData takes a ULONG length, so a body over 4 GiB is refused here instead of being
    // truncated by the cast below.
    if (bodyLength > 0xFFFFFFFFull) return false;
    ULONG got = 0;
    // If the SHA-384 provider failed to open, sha_ is null, this query fails, and Run returns
    // false.
    if (!NT_SUCCESS(api_->getProperty(sha_, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&hashObjectLength_),
                                      sizeof(ULONG), &got, 0)))
      return false;
    // Allocates at least one byte, and returns false on allocation failure instead of throwing.
    hashObject_ = new (std::nothrow) BYTE[hashObjectLength_ == 0 ? 1 : hashObjectLength_];
    if (hashObject_ == nullptr) return false;
    // A zero digest length is refused so the allocation and the signature check never work on an
    // empty digest.
    if (!NT_SUCCESS(api_->getProperty(sha_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digestLength_),
                                      sizeof(ULONG), &got, 0)) ||
        digestLength_ == 0)
      return false;
    digest_ = new (std::nothrow) BYTE[digestLength_];
    if (digest_ == nullptr) return false;
    if (!NT_SUCCESS(api_->createHash(sha_, &hash_, hashObject_, hashObjectLength_, nullptr, 0, 0))) return false;

    if (header == nullptr || (body == nullptr && bodyLength != 0)) return false;
    // The digest covers the header bytes followed by the body bytes, so both must match the stored
    // bytes in this order.
    if (!NT_SUCCESS(api_->hashData(hash_, const_cast<PUCHAR>(header), headerLength, 0))) return false;
    if (!NT_SUCCESS(api_->hashData(hash_, const_cast<PUCHAR>(body), static_cast<ULONG>(bodyLength), 0))) return false;
    if (!NT_SUCCESS(api_->finishHash(hash_, digest_, digestLength_, 0))) return false;
    if (signature == nullptr) return false;
    // signature must hold kP384SignatureBytes bytes. A key that failed to import leaves key_ null
    // and the check fails.
    return NT_SUCCESS(api_->verifySignature(key_, nullptr, digest_, digestLength_, const_cast<PUCHAR>(signature),
                                            static_cast<ULONG>(kP384SignatureBytes), 0));
  }

 private:
  std::shared_ptr<BCryptAPI> api_;
  BCRYPT_ALG_HANDLE ecdsa_ = nullptr;
  BCRYPT_ALG_HANDLE sha_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
  ULONG hashObjectLength_ = 0;
  BYTE* hashObject_ = nullptr;
  ULONG digestLength_ = 0;
  BYTE* digest_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

// Any exception, including one from creating the default API, becomes false.
bool VerifyPAMFileSignedHashWithKey(const BYTE* keyBlob, const BYTE* header, DWORD headerLength, const BYTE* body,
                                    std::uint64_t bodyLength, const BYTE* signature, std::shared_ptr<BCryptAPI> api) {
  try {
    if (!api) api = std::make_shared<BCryptAPI>();
    Verifier verifier(std::move(api));
    return verifier.Run(keyBlob, header, headerLength, body, bodyLength, signature);
  } catch (...) {
    return false;
  }
}

// Checks against the public key built into the SDK; VerifyPAMFileSignedHashWithKey takes any other
// key.
bool VerifyPAMFileSignedHash(const BYTE* header, DWORD headerLength, const BYTE* body, std::uint64_t bodyLength,
                             const BYTE* signature, std::shared_ptr<BCryptAPI> api) {
  return VerifyPAMFileSignedHashWithKey(kPAMPublicKeyBlob, header, headerLength, body, bodyLength, signature,
                                        std::move(api));
}

}  // namespace Orvex::Internal
