// Status codes of module, bus and binding operations, and their names for log lines ("%ls(%lu)").
#pragma once
#include <cstdint>

namespace Orvex {

using ModuleStatus = std::uint32_t;

// Success is the only code here with bit 31 clear; every other code sets it, with a running number
// from 1 to 0x15 in the low bits, and 0xFF for invalid state.
inline constexpr ModuleStatus MODULE_STATUS_SUCCESS = 0x00000000;
// SharedLibrary::loadLibrary returns this when the platform has blocked the library's version.
inline constexpr ModuleStatus MODULE_STATUS_NOT_SUPPORTED = 0x80000001;
// SharedLibrary also returns this when a library cannot be loaded or trusted, or when freeing it
// fails.
inline constexpr ModuleStatus MODULE_STATUS_UNSUCCESSFUL = 0x80000002;
inline constexpr ModuleStatus MODULE_STATUS_BUFFER_TOO_SMALL = 0x80000003;
inline constexpr ModuleStatus MODULE_STATUS_NOT_IMPLEMENTED = 0x80000004;
inline constexpr ModuleStatus MODULE_STATUS_INVALID_BUFFER_SIZE = 0x80000005;
inline constexpr ModuleStatus MODULE_STATUS_DATA_ERROR = 0x80000006;
inline constexpr ModuleStatus MODULE_STATUS_INVALID_HANDLE = 0x80000007;
// The module entry functions return this for a bad argument or handle.
inline constexpr ModuleStatus MODULE_STATUS_INVALID_PARAMETER = 0x80000008;
inline constexpr ModuleStatus MODULE_STATUS_NO_MEMORY = 0x80000009;
// SharedLibrary returns this for a library that is not found, and at the first missing export.
inline constexpr ModuleStatus MODULE_STATUS_NOT_FOUND = 0x8000000A;
inline constexpr ModuleStatus MODULE_STATUS_ON_DEMAND_ENABLED = 0x8000000B;
inline constexpr ModuleStatus MODULE_STATUS_PROPERTY_NOT_FOUND = 0x8000000C;
inline constexpr ModuleStatus MODULE_STATUS_TIMEOUT = 0x8000000D;
inline constexpr ModuleStatus MODULE_STATUS_NO_SUBSCRIBERS = 0x8000000E;
// The bus binding's C callbacks and the module entry functions turn any exception into this code.
inline constexpr ModuleStatus MODULE_STATUS_UNKNOWN_EXCEPTION = 0x8000000F;
inline constexpr ModuleStatus MODULE_STATUS_DUPLICATE_MODULE = 0x80000010;
inline constexpr ModuleStatus MODULE_STATUS_PARTIAL_SUCCESS = 0x80000011;
inline constexpr ModuleStatus MODULE_STATUS_UWP_APP_NOT_INSTALLED = 0x80000012;
inline constexpr ModuleStatus MODULE_STATUS_APP_SERVICE_UNAVAILABLE = 0x80000013;
inline constexpr ModuleStatus MODULE_STATUS_APP_SERVICE_UNAUTHORIZED = 0x80000014;
inline constexpr ModuleStatus MODULE_STATUS_SESSION_INVALID = 0x80000015;
inline constexpr ModuleStatus MODULE_STATUS_INVALID_STATE = 0x800000FF;

// The code's name, "MODULE_STATUS_UNKNOWN" for a code outside the table; never null.
const wchar_t* moduleStatusName(std::uint32_t code);

}  // namespace Orvex
