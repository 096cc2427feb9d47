// The security function table: advapi32.dll from the System folder and its 26 functions.
#include "logging/SecurityFunctions.h"

#include "logging/SystemLibraries.h"

namespace Fendral {
namespace internal {
namespace {

// Wraps the version API in a VersionTest. The lambda holds api by reference, so the test is usable
// only while api lives; HasNtSecurity uses it at once.
VersionTest TestOf(WinOSVersionAPI& api) {
  return [&api](plat::OSVERSIONINFOEXW* info, DWORD type, ULONGLONG cond) {
    return api.VerifyVersionInfo(info, type, cond);
  };
}

// The NT family has the security model these functions work on. This platform's own family is not a Windows
// one, but its registry keeps NT security descriptors, so it counts as NT here.
bool HasNtSecurity(WinOSVersionAPI& api) {
  const VersionTest test = TestOf(api);
  // Either platform confirmation is enough, and the second test runs only when the first fails.
  return ConfirmsPlatform(test, plat::VER_PLATFORM_WIN32_NT) || ConfirmsPlatform(test, plat::VER_PLATFORM_LINUX);
}

// Resolves one export into a member pointer. F is deduced from the member, so each call casts to
// that member's own function type. A name the module does not export leaves the member null, and
// Load then reports it.
template <class F>
void Find(HMODULE module, const char* name, F& out) {
  out = reinterpret_cast<F>(plat::GetProcAddress(module, name));
}

}  // namespace

SecurityFunctions::SecurityFunctions() {
  // HasNtSecurity runs while this proxy is in scope, so the reference from api() stays valid for
  // the whole check.
  OSInfoProxy<WinOSVersionAPI> info;
  m_isNT = HasNtSecurity(info.api());
}

// Runs the same check on a caller-supplied API. In the shown code m_isNT is set only here and in
// the default constructor.
SecurityFunctions::SecurityFunctions(WinOSVersionAPI& versionApi) : m_isNT(HasNtSecurity(versionApi)) {}

// Releases the library only if Load got as far as loading it.
SecurityFunctions::~SecurityFunctions() {
  if (m_module != nullptr) plat::FreeLibrary(m_module);
}

// Loads the module and resolves every export once; later calls skip straight to the final check. A
// failed library load leaves m_module null, so the next call tries again.
bool SecurityFunctions::Load() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_module == nullptr) {
    HMODULE module = Orvex::loadSystemLibrary(L"advapi32.dll");
    if (module == nullptr) return false;
    // The module is kept even if some names below fail to resolve; only the destructor frees it.
    m_module = module;
    Find(m_module, "SetEntriesInAclW", m_SetEntriesInAclW);
    Find(m_module, "GetFileSecurityW", m_GetFileSecurityW);
    Find(m_module, "SetFileSecurityW", m_SetFileSecurityW);
    Find(m_module, "LookupAccountSidW", m_LookupAccountSidW);
    Find(m_module, "GetExplicitEntriesFromAclW", m_GetExplicitEntriesFromAclW);
    Find(m_module, "RegGetKeySecurity", m_RegGetKeySecurity);
    Find(m_module, "RegSetKeySecurity", m_RegSetKeySecurity);
    Find(m_module, "InitializeSecurityDescriptor", m_InitializeSecurityDescriptor);
    Find(m_module, "SetSecurityDescriptorDacl", m_SetSecurityDescriptorDacl);
    Find(m_module, "GetSecurityDescriptorDacl", m_GetSecurityDescriptorDacl);
    Find(m_module, "AllocateAndInitializeSid", m_AllocateAndInitializeSid);
    Find(m_module, "FreeSid", m_FreeSid);
    Find(m_module, "OpenThreadToken", m_OpenThreadToken);
    Find(m_module, "GetTokenInformation", m_GetTokenInformation);
    Find(m_module, "InitializeAcl", m_InitializeAcl);
    Find(m_module, "InitializeSid", m_InitializeSid);
    Find(m_module, "GetSidSubAuthority", m_GetSidSubAuthority);
    Find(m_module, "AddAccessAllowedAce", m_AddAccessAllowedAce);
    Find(m_module, "GetSecurityInfo", m_GetSecurityInfo);
    Find(m_module, "SetSecurityInfo", m_SetSecurityInfo);
    Find(m_module, "QueryServiceStatusEx", m_QueryServiceStatusEx);
    Find(m_module, "GetAce", m_GetAce);
    Find(m_module, "DeleteAce", m_DeleteAce);
    Find(m_module, "EqualSid", m_EqualSid);
    Find(m_module, "GetAclInformation", m_GetAclInformation);
    Find(m_module, "SetSecurityDescriptorControl", m_SetSecurityDescriptorControl);
  }
  // True only when all 26 pointers resolved. One missing export makes every later Load return
  // false, while the resolved pointers still work through the wrappers.
  return m_SetEntriesInAclW && m_GetFileSecurityW && m_SetFileSecurityW && m_LookupAccountSidW &&
         m_GetExplicitEntriesFromAclW && m_RegGetKeySecurity && m_RegSetKeySecurity &&
         m_InitializeSecurityDescriptor && m_SetSecurityDescriptorDacl && m_GetSecurityDescriptorDacl &&
         m_AllocateAndInitializeSid && m_FreeSid && m_OpenThreadToken && m_GetTokenInformation && m_InitializeAcl &&
         m_InitializeSid && m_GetSidSubAuthority && m_AddAccessAllowedAce && m_GetSecurityInfo &&
         m_SetSecurityInfo && m_QueryServiceStatusEx && m_GetAce && m_DeleteAce && m_EqualSid &&
         m_GetAclInformation && m_SetSecurityDescriptorControl;
}

// The pointers are read under the lock, so that a table shared by threads may be loaded while others forward.
template <class F>
F SecurityFunctions::Loaded(const F& pointer) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Off the NT family every wrapper sees null and returns its failure value, even after a
  // successful Load.
  return m_isNT ? pointer : nullptr;
}

BOOL SecurityFunctions::AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0,
                                                 DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                                                 PSID* sid) {
  // Each wrapper copies the pointer once under the lock and calls it outside the lock. A null
  // pointer (not loaded, not resolved, or not NT) gives FALSE without calling anything.
  const auto fn = Loaded(m_AllocateAndInitializeSid);
  return fn != nullptr ? fn(authority, count, s0, s1, s2, s3, s4, s5, s6, s7, sid) : FALSE;
}

BOOL SecurityFunctions::InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  const auto fn = Loaded(m_InitializeSecurityDescriptor);
  return fn != nullptr ? fn(descriptor, revision) : FALSE;
}

LSTATUS SecurityFunctions::RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor,
                                             DWORD* bytes) {
  const auto fn = Loaded(m_RegGetKeySecurity);
  // Registry calls return a status that is 0 on success, so the unavailable case returns the
  // nonzero status 1 instead of FALSE.
  return fn != nullptr ? fn(key, info, descriptor, bytes) : 1;
}

BOOL SecurityFunctions::GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, ACL** dacl,
                                                  BOOL* defaulted) {
  const auto fn = Loaded(m_GetSecurityDescriptorDacl);
  return fn != nullptr ? fn(descriptor, present, dacl, defaulted) : FALSE;
}

DWORD SecurityFunctions::SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* oldAcl, ACL** newAcl) {
  const auto fn = Loaded(m_SetEntriesInAclW);
  // This call also returns a status code rather than a BOOL, so unavailability is reported as 1,
  // not FALSE.
  return fn != nullptr ? fn(count, entries, oldAcl, newAcl) : 1;
}

BOOL SecurityFunctions::SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl,
                                                  BOOL defaulted) {
  const auto fn = Loaded(m_SetSecurityDescriptorDacl);
  return fn != nullptr ? fn(descriptor, present, dacl, defaulted) : FALSE;
}

}  // namespace internal
}  // namespace Fendral
