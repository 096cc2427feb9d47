// Orvex::BCryptAPI forwards each operation to the CNG stand-in.
#include "pamsdk/BCryptAPI.h"

namespace Orvex {

// Each method hands its arguments through unchanged and returns the platform's NTSTATUS as is, so
// an override of one method keeps the same contract as this default.
NTSTATUS BCryptAPI::openAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                          LPCWSTR pszImplementation, ULONG dwFlags) {
  return ::BCryptOpenAlgorithmProvider(phAlgorithm, pszAlgId, pszImplementation, dwFlags);
}
// The fuzzer's override returns STATUS_NOT_SUPPORTED without reaching this call, so no key is
// imported there.
NTSTATUS BCryptAPI::importKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                  BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
  return ::BCryptImportKeyPair(hAlgorithm, hImportKey, pszBlobType, phKey, pbInput, cbInput, dwFlags);
}
// Under CNG rules, at most cbOutput bytes go into pbOutput and pcbResult receives the byte count
// reported.
NTSTATUS BCryptAPI::getProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                                ULONG* pcbResult, ULONG dwFlags) {
  return ::BCryptGetProperty(hObject, pszProperty, pbOutput, cbOutput, pcbResult, dwFlags);
}
NTSTATUS BCryptAPI::createHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                               ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
  return ::BCryptCreateHash(hAlgorithm, phHash, pbHashObject, cbHashObject, pbSecret, cbSecret, dwFlags);
}
NTSTATUS BCryptAPI::finishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags) {
  return ::BCryptFinishHash(hHash, pbOutput, cbOutput, dwFlags);
}
// cbInput is a ULONG, so one call covers at most 0xFFFFFFFF bytes, the same bound the signature
// check puts on a package body.
NTSTATUS BCryptAPI::hashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
  return ::BCryptHashData(hHash, pbInput, cbInput, dwFlags);
}
NTSTATUS BCryptAPI::signHash(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbInput, ULONG cbInput,
                             PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  return ::BCryptSignHash(hKey, pPaddingInfo, pbInput, cbInput, pbOutput, cbOutput, pcbResult, dwFlags);
}
// The status returned here decides whether a signature counts as valid; the fuzzer's override
// returns STATUS_SUCCESS to accept every signature.
NTSTATUS BCryptAPI::verifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                                    PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags) {
  return ::BCryptVerifySignature(hKey, pPaddingInfo, pbHash, cbHash, pbSignature, cbSignature, dwFlags);
}

}  // namespace Orvex
