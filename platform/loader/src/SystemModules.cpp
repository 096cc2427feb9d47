// The export tables of the built-in system modules "kernel32.dll" and "advapi32.dll".
#include "SystemModules.h"

#include <cstring>
#include <iterator>

#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/SecurityApi.h"
#include "platform/Text.h"

namespace plat::internal {
namespace {

// Proc turns any function pointer into FARPROC so that functions of different signatures fit in
// one table; a caller must cast the result back to the function's real type before calling it, as
// the tests do with GetProcAddress results.
template <class F>
FARPROC Proc(F* function) {
  return reinterpret_cast<FARPROC>(function);
}

// Each entry pairs an export name with the platform's own function of that name; lookups compare
// names with strcmp, so the spelling and case here are exactly what GetProcAddress must be given,
// and the order of entries does not matter because the search is linear.
const SystemExport kKernel32[] = {
    {"FreeLibrary", Proc(&FreeLibrary)},
    {"GetLastError", Proc(&GetLastError)},
    {"GetModuleHandleExW", Proc(&GetModuleHandleExW)},
    {"GetModuleHandleW", Proc(&GetModuleHandleW)},
    {"GetProcAddress", Proc(&GetProcAddress)},
    {"LoadLibraryExW", Proc(&LoadLibraryExW)},
    {"LoadLibraryW", Proc(&LoadLibraryW)},
    {"LocalAlloc", Proc(&LocalAlloc)},
    {"LocalFree", Proc(&LocalFree)},
    {"SetDefaultDllDirectories", Proc(&SetDefaultDllDirectories)},
    {"SetLastError", Proc(&SetLastError)},
};

// The advapi32 exports, looked up by the same exact-name search; a name appears in only one of the
// two tables, so asking one module for the other's function finds nothing.
const SystemExport kAdvapi32[] = {
    {"AddAccessAllowedAce", Proc(&AddAccessAllowedAce)},
    {"AllocateAndInitializeSid", Proc(&AllocateAndInitializeSid)},
    {"DeleteAce", Proc(&DeleteAce)},
    {"EqualSid", Proc(&EqualSid)},
    {"FreeSid", Proc(&FreeSid)},
    {"GetAce", Proc(&GetAce)},
    {"GetAclInformation", Proc(&GetAclInformation)},
    {"GetExplicitEntriesFromAclW", Proc(&GetExplicitEntriesFromAclW)},
    {"GetFileSecurityW", Proc(&GetFileSecurityW)},
    {"GetSecurityDescriptorDacl", Proc(&GetSecurityDescriptorDacl)},
    {"GetSecurityInfo", Proc(&GetSecurityInfo)},
    {"GetSidSubAuthority", Proc(&GetSidSubAuthority)},
    {"GetTokenInformation", Proc(&GetTokenInformation)},
    {"InitializeAcl", Proc(&InitializeAcl)},
    {"InitializeSecurityDescriptor", Proc(&InitializeSecurityDescriptor)},
    {"InitializeSid", Proc(&InitializeSid)},
    {"LookupAccountSidW", Proc(&LookupAccountSidW)},
    {"OpenThreadToken", Proc(&OpenThreadToken)},
    {"QueryServiceStatusEx", Proc(&QueryServiceStatusEx)},
    {"RegCloseKey", Proc(&RegCloseKey)},
    {"RegCreateKeyExW", Proc(&RegCreateKeyExW)},
    {"RegDeleteKeyExW", Proc(&RegDeleteKeyExW)},
    {"RegDeleteKeyW", Proc(&RegDeleteKeyW)},
    {"RegDeleteTreeW", Proc(&RegDeleteTreeW)},
    {"RegDeleteValueW", Proc(&RegDeleteValueW)},
    {"RegEnumKeyExW", Proc(&RegEnumKeyExW)},
    {"RegEnumValueW", Proc(&RegEnumValueW)},
    {"RegFlushKey", Proc(&RegFlushKey)},
    {"RegGetKeySecurity", Proc(&RegGetKeySecurity)},
    {"RegNotifyChangeKeyValue", Proc(&RegNotifyChangeKeyValue)},
    {"RegOpenKeyExW", Proc(&RegOpenKeyExW)},
    {"RegQueryInfoKeyW", Proc(&RegQueryInfoKeyW)},
    {"RegQueryValueExW", Proc(&RegQueryValueExW)},
    {"RegSetKeySecurity", Proc(&RegSetKeySecurity)},
    {"RegSetValueExW", Proc(&RegSetValueExW)},
    {"SetEntriesInAclW", Proc(&SetEntriesInAclW)},
    {"SetFileSecurityW", Proc(&SetFileSecurityW)},
    {"SetSecurityDescriptorControl", Proc(&SetSecurityDescriptorControl)},
    {"SetSecurityDescriptorDacl", Proc(&SetSecurityDescriptorDacl)},
    {"SetSecurityInfo", Proc(&SetSecurityInfo)},
};

// The count comes from std::size, so it stays in step when a table grows. A module's handle is the
// address of its entry in this static array, so the entries must stay at fixed addresses for the
// life of the program.
const SystemModule kModules[] = {
    {L"kernel32.dll", kKernel32, std::size(kKernel32)},
    {L"advapi32.dll", kAdvapi32, std::size(kAdvapi32)},
};

}  // namespace

// Linear scan with A-Z folding only, so "KERNEL32.DLL" finds the same entry as "kernel32.dll"; the
// returned pointer is into the static array and is never freed.
const SystemModule* FindSystemModule(std::wstring_view windowsName) {
  for (const SystemModule& m : kModules)
    if (EqualsNoCaseAZ(windowsName, m.name)) return &m;
  return nullptr;
}

// The inverse of HandleOf: a handle matches only when it equals an entry's address, so any handle
// not made by HandleOf yields null.
const SystemModule* SystemModuleOf(HMODULE module) {
  for (const SystemModule& m : kModules)
    if (HandleOf(m) == module) return &m;
  return nullptr;
}

HMODULE HandleOf(const SystemModule& module) {
  // No library is loaded behind the handle; the const_cast only makes the address fit HMODULE's
  // pointer type, and nothing is ever written through it.
  return reinterpret_cast<HMODULE>(const_cast<SystemModule*>(&module));
}

// name must be a NUL-terminated string; matching is exact and case-sensitive, so "equalsid" does
// not find "EqualSid".
FARPROC FindSystemExport(const SystemModule& module, const char* name) {
  for (std::size_t i = 0; i < module.count; ++i)
    if (std::strcmp(module.exports[i].name, name) == 0) return module.exports[i].proc;
  return nullptr;
}

}  // namespace plat::internal
