// Orvex::BCryptAPI: one virtual operation per CNG function the package verifier uses, each returning the
// function's NTSTATUS unchanged. Tests derive from it to inject failures; the default forwards to platform/bcrypt.
// Thread-safe: it holds no state.
#pragma once
#include <memory>

#include "platform/BCrypt.h"

namespace Orvex {

class BCryptAPI {
 public:
  BCryptAPI() = default;
  BCryptAPI(const BCryptAPI&) = delete;
  BCryptAPI& operator=(const BCryptAPI&) = delete;
  virtual ~BCryptAPI() = default;

  virtual NTSTATUS openAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                         ULONG dwFlags);
  virtual NTSTATUS importKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                 BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
  virtual NTSTATUS getProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                               ULONG* pcbResult, ULONG dwFlags);
  virtual NTSTATUS createHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                              ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);
  virtual NTSTATUS finishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags);
  virtual NTSTATUS hashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
  virtual NTSTATUS signHash(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbInput, ULONG cbInput,
                            PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
  virtual NTSTATUS verifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                                   PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags);
};

}  // namespace Orvex
