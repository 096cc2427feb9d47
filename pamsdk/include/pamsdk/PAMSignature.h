// Package signature check: ECDSA P-384 over SHA-384 of the header (signature bytes zeroed) and every byte
// behind it. No shared state: verifications may run on several threads at once.
#pragma once
#include <cstdint>
#include <memory>

#include "pamsdk/BCryptAPI.h"
#include "platform/WinTypes.h"

namespace Orvex::Internal {

// The built-in public key: a 104-byte P-384 "ECCPUBLICBLOB" (made by the build, or the release key it names).
extern const BYTE kPAMPublicKeyBlob[104];

// True only when the 96-byte r || s signature verifies with the built-in key. `header` holds `headerLength`
// bytes with the signature zeroed; `body` the `bodyLength` bytes behind the header (more than 0xFFFFFFFF fails
// before any hashing). Logs nothing; an empty `api` uses the default BCryptAPI.
bool VerifyPAMFileSignedHash(const BYTE* header, DWORD headerLength, const BYTE* body, std::uint64_t bodyLength,
                             const BYTE* signature, std::shared_ptr<BCryptAPI> api = {});

// The same check against another 104-byte public key blob.
bool VerifyPAMFileSignedHashWithKey(const BYTE* keyBlob, const BYTE* header, DWORD headerLength, const BYTE* body,
                                    std::uint64_t bodyLength, const BYTE* signature, std::shared_ptr<BCryptAPI> api);

}  // namespace Orvex::Internal
