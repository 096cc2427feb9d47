// The registry: a persistent store of keys and typed values with the Win32 registry calls.
// Keys live in hives kept as files under MachineRoot() + "/registry" (HKEY_LOCAL_MACHINE in "HKLM.hive",
// HKEY_CURRENT_USER in "users/<uid>.hive"). Every change replaces its hive file atomically (write, fsync,
// rename) under a lock between processes, so a reader sees the store before or after a change, never half
// of one, and a writer killed mid-way loses nothing committed before.
//
// Names of keys and values compare with fixed A-Z folding and keep the case they were created with. A key
// name is one path component: "\" separates components; "/", NUL, "." and ".." as names are refused with
// ERROR_BAD_PATHNAME. The 32- and 64-bit views (KEY_WOW64_*) are one view.
//
// String data in the W calls is wchar_t text: a size in bytes counts sizeof(wchar_t) per character. The A
// calls take UTF-8 names and convert string data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) between UTF-8 and
// wide text; other types pass as bytes.
//
// Handles are checked: a closed or unknown handle gives ERROR_INVALID_HANDLE, a handle to a deleted key
// ERROR_KEY_DELETED, an operation the handle's access mask does not grant ERROR_ACCESS_DENIED.
// All functions are safe for concurrent use from several threads and processes.
#pragma once
#include <cstdint>
#include <string>

#include "platform/Security.h"
#include "platform/WinTypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Create options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Error codes of the registry beside those of WinTypes.h.
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_ENCRYPTION_FAILED = 6000;
inline constexpr DWORD ERROR_DECRYPTION_FAILED = 6001;

// Limits, in characters.
inline constexpr DWORD kRegMaxKeyNameLength = 255;
inline constexpr DWORD kRegMaxValueNameLength = 16383;

namespace plat {

// Opens subKey (null or empty: a new handle to hKey itself) with the access samDesired. ERROR_FILE_NOT_FOUND
// when a component is missing; *result is set only on success. options are ignored.
LSTATUS RegOpenKeyExW(HKEY hKey, const wchar_t* subKey, DWORD options, REGSAM samDesired, HKEY* result);
// Opens subKey, creating every missing component. Needs KEY_CREATE_SUB_KEY on hKey when something is created.
// security (optional) becomes the descriptor of the key created last. *disposition (optional) says whether
// the key was created or opened.
LSTATUS RegCreateKeyExW(HKEY hKey, const wchar_t* subKey, DWORD reserved, const wchar_t* keyClass, DWORD options,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition);
// Closing a predefined key is allowed and does nothing.
LSTATUS RegCloseKey(HKEY hKey);

// Reads a value (name null or empty: the key's default value). data null: only *type and *cbData are
// reported. A buffer smaller than the value: ERROR_MORE_DATA with the needed size in *cbData.
// Requires KEY_QUERY_VALUE.
LSTATUS RegQueryValueExW(HKEY hKey, const wchar_t* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* cbData);
LSTATUS RegQueryValueExA(HKEY hKey, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* cbData);
// Writes a value, replacing one of the same name. data may be null only with cbData 0. Requires KEY_SET_VALUE.
LSTATUS RegSetValueExW(HKEY hKey, const wchar_t* valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cbData);
LSTATUS RegSetValueExA(HKEY hKey, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, const wchar_t* valueName);
LSTATUS RegDeleteValueA(HKEY hKey, const char* valueName);

// Deletes subKey, which must have no subkeys (ERROR_ACCESS_DENIED otherwise). The view bits are ignored.
LSTATUS RegDeleteKeyW(HKEY hKey, const wchar_t* subKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, const wchar_t* subKey, REGSAM samDesired, DWORD reserved);
// Deletes subKey and everything below it in one change; subKey null deletes the contents of hKey (its values
// and subkeys) but keeps the key.
LSTATUS RegDeleteTreeW(HKEY hKey, const wchar_t* subKey);
// Deletes subKey and everything below it; an empty or null subKey deletes hKey's own key with its subtree.
DWORD SHDeleteKeyW(HKEY hKey, const wchar_t* subKey);

// Enumeration. Subkeys come in A-Z-folded name order, values in the order they were first written.
// *cchName is the buffer's capacity in characters (NUL included) and becomes the name's length without it.
// ERROR_NO_MORE_ITEMS past the end; ERROR_MORE_DATA when the name (or the data) does not fit.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, wchar_t* name, DWORD* cchName, DWORD* reserved, wchar_t* keyClass,
                      DWORD* cchClass, FILETIME* lastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD index, wchar_t* valueName, DWORD* cchValueName, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* cbData);
// Counts and longest lengths (in characters, without NUL; data in bytes). Every out argument is optional.
LSTATUS RegQueryInfoKeyW(HKEY hKey, wchar_t* keyClass, DWORD* cchClass, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                         DWORD* maxValueLen, DWORD* cbSecurityDescriptor, FILETIME* lastWriteTime);

// Every change is on disk when its call returns; flushing only checks the handle.
LSTATUS RegFlushKey(HKEY hKey);

// The key's security descriptor in the self-relative binary form (platform/Security.h), restricted to the
// parts that info names. ERROR_INSUFFICIENT_BUFFER with the needed size when *cb is too small.
LSTATUS RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* cb);
// Replaces the parts of the key's descriptor that info names. WRITE_DAC is needed for the DACL, WRITE_OWNER for
// owner and group. A malformed descriptor gives ERROR_INVALID_SECURITY_DESCR.
LSTATUS RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);

// Change notification is not available in this store: ERROR_CALL_NOT_IMPLEMENTED for a valid handle.
LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous);

// The folder that holds the hive files (MachineRoot() + "/registry").
std::string RegistryFolder();

}  // namespace plat
