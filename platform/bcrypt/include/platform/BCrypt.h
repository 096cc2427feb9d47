// CNG-shaped cryptography: the algorithm providers "SHA384" and "ECDSA_P384", key blobs, hashing,
// signing and verification, with CNG's names, argument order and NTSTATUS results, implemented over OpenSSL 3.
// Handles are opaque; every function is safe to call from several threads on different handles.
#pragma once
#include "platform/WinTypes.h"

using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;
using PUCHAR = unsigned char*;
using PULONG = ULONG*;
using PVOID = void*;
using LPCWSTR = const wchar_t*;

inline constexpr const wchar_t* BCRYPT_SHA384_ALGORITHM = L"SHA384";
inline constexpr const wchar_t* BCRYPT_ECDSA_P384_ALGORITHM = L"ECDSA_P384";
inline constexpr const wchar_t* BCRYPT_ECCPUBLIC_BLOB = L"ECCPUBLICBLOB";
inline constexpr const wchar_t* BCRYPT_ECCPRIVATE_BLOB = L"ECCPRIVATEBLOB";
inline constexpr const wchar_t* BCRYPT_OBJECT_LENGTH = L"ObjectLength";
inline constexpr const wchar_t* BCRYPT_HASH_LENGTH = L"HashDigestLength";

// Key blob header: magic, then the coordinate length in bytes; X, Y (and d for a private key) follow, big-endian.
inline constexpr ULONG BCRYPT_ECDSA_PUBLIC_P384_MAGIC = 0x33534345;   // "ECS3"
inline constexpr ULONG BCRYPT_ECDSA_PRIVATE_P384_MAGIC = 0x34534345;  // "ECS4"
inline constexpr ULONG kP384CoordinateBytes = 48;
inline constexpr ULONG kP384PublicBlobBytes = 8 + 2 * kP384CoordinateBytes;   // 104
inline constexpr ULONG kP384PrivateBlobBytes = 8 + 3 * kP384CoordinateBytes;  // 152
inline constexpr ULONG kP384SignatureBytes = 2 * kP384CoordinateBytes;        // r || s

// Opens a provider. REQUIRES: alg is "SHA384" or "ECDSA_P384" (else STATUS_NOT_FOUND); implementation null.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);

// Reads "ObjectLength" or "HashDigestLength" (4-byte values) of the SHA-384 provider.
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags);

// Imports a P-384 "ECCPUBLICBLOB" (104 bytes) or "ECCPRIVATEBLOB" (152 bytes) into the ECDSA provider.
// The point must lie on the curve (and match d for a private blob).
NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                             BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);

// Hashing. The hash object buffer must hold at least "ObjectLength" bytes and outlive the hash handle.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                          ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
// cbOutput must equal the digest length (48).
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);

// Signs a digest with a private key: r || s, 96 bytes. With pbOutput null only *pcbResult is set.
NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbInput, ULONG cbInput, PUCHAR pbOutput,
                        ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
// STATUS_SUCCESS when the 96-byte r || s signature verifies over the digest, STATUS_INVALID_SIGNATURE when it
// does not, another failure status for bad arguments.
NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                               PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags);
