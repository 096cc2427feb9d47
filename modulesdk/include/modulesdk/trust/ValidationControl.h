// The validation interface of the system platform's trust-validation library (tvxguard), as the library hands
// it out from its export "NotComDllGetInterface"(interface name, out pointer). Laid out as a COM interface:
// slots 0-2 are IUnknown's, slot 5 validates a file.
#pragma once
#include "platform/Com.h"
#include "platform/WinTypes.h"

inline constexpr const char* kValidationControlName2 = "GvxValidationControl2";
inline constexpr const char* kValidationControlName = "GvxValidationControl";

// Flags of ValidateFile: what the caller asks to be checked (the platform version decides which).
inline constexpr DWORD kValidateLegacy = 4;
inline constexpr DWORD kValidateCurrent = 512;

// The 8-byte result record: byte 0 bit 1 "checked"; the word at offset 4 holds the verdict bits (bit 0 for the
// legacy flags, bit 3 for the current ones).
struct ValidationRecord {
  BYTE state;
  BYTE reserved[3];
  DWORD verdict;
};
static_assert(sizeof(ValidationRecord) == 8);

struct IGvxValidationControl : IUnknown {
  virtual HRESULT GetVersion(DWORD* version) = 0;                                               // slot 3
  virtual HRESULT GetCapabilities(DWORD* flags) = 0;                                            // slot 4
  virtual HRESULT ValidateFile(const wchar_t* path, DWORD flags, ValidationRecord* record) = 0;  // slot 5

 protected:
  ~IGvxValidationControl() = default;
};

using NotComDllGetInterfaceFn = HRESULT (*)(const char* interfaceName, void** out);
