// The table of security functions that the registry key's GrantAccess takes from advapi32.dll, loaded by its
// full path in the System folder. Load may be called from several threads (it runs under the table's lock);
// the forwarding operations read pointers that Load has set.
#pragma once
#include <mutex>

#include "logging/OSInfo.h"
#include "platform/Loader.h"
#include "platform/SecurityApi.h"
#include "platform/WinTypes.h"

namespace Fendral {
namespace internal {

class SecurityFunctions {
 public:
  using SetEntriesInAclW_t = DWORD (*)(ULONG, EXPLICIT_ACCESS_W*, ACL*, ACL**);
  using GetFileSecurityW_t = BOOL (*)(const wchar_t*, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, DWORD*);
  using SetFileSecurityW_t = BOOL (*)(const wchar_t*, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
  using LookupAccountSidW_t = BOOL (*)(const wchar_t*, PSID, wchar_t*, DWORD*, wchar_t*, DWORD*, SID_NAME_USE*);
  using GetExplicitEntriesFromAclW_t = DWORD (*)(ACL*, ULONG*, EXPLICIT_ACCESS_W**);
  using RegGetKeySecurity_t = LSTATUS (*)(HKEY, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD*);
  using RegSetKeySecurity_t = LSTATUS (*)(HKEY, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
  using InitializeSecurityDescriptor_t = BOOL (*)(PSECURITY_DESCRIPTOR, DWORD);
  using SetSecurityDescriptorDacl_t = BOOL (*)(PSECURITY_DESCRIPTOR, BOOL, ACL*, BOOL);
  using GetSecurityDescriptorDacl_t = BOOL (*)(PSECURITY_DESCRIPTOR, BOOL*, ACL**, BOOL*);
  using AllocateAndInitializeSid_t = BOOL (*)(const SID_IDENTIFIER_AUTHORITY*, BYTE, DWORD, DWORD, DWORD, DWORD,
                                              DWORD, DWORD, DWORD, DWORD, PSID*);
  using FreeSid_t = void* (*)(PSID);
  using OpenThreadToken_t = BOOL (*)(HANDLE, DWORD, BOOL, HANDLE*);
  using GetTokenInformation_t = BOOL (*)(HANDLE, TOKEN_INFORMATION_CLASS, void*, DWORD, DWORD*);
  using InitializeAcl_t = BOOL (*)(ACL*, DWORD, DWORD);
  using InitializeSid_t = BOOL (*)(PSID, const SID_IDENTIFIER_AUTHORITY*, BYTE);
  using GetSidSubAuthority_t = DWORD* (*)(PSID, DWORD);
  using AddAccessAllowedAce_t = BOOL (*)(ACL*, DWORD, DWORD, PSID);
  using GetSecurityInfo_t = DWORD (*)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, ACL**, ACL**,
                                      PSECURITY_DESCRIPTOR*);
  using SetSecurityInfo_t = DWORD (*)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, ACL*, ACL*);
  using QueryServiceStatusEx_t = BOOL (*)(SC_HANDLE, SC_STATUS_TYPE, BYTE*, DWORD, DWORD*);
  using GetAce_t = BOOL (*)(ACL*, DWORD, void**);
  using DeleteAce_t = BOOL (*)(ACL*, DWORD);
  using EqualSid_t = BOOL (*)(PSID, PSID);
  using GetAclInformation_t = BOOL (*)(ACL*, void*, DWORD, ACL_INFORMATION_CLASS);
  using SetSecurityDescriptorControl_t = BOOL (*)(PSECURITY_DESCRIPTOR, WORD, WORD);

  // The NT flag from a temporary operating-system information object.
  SecurityFunctions();
  // The NT flag from this version answerer.
  explicit SecurityFunctions(WinOSVersionAPI& versionApi);
  // Frees the module.
  ~SecurityFunctions();
  SecurityFunctions(const SecurityFunctions&) = delete;
  SecurityFunctions& operator=(const SecurityFunctions&) = delete;

  // Loads advapi32.dll once and looks up all 26 functions; true only when every one was found.
  bool Load();

  bool IsNT() const { return m_isNT; }

  // Forward when the function was loaded and the system is of the NT family; otherwise the first four answer
  // FALSE and the registry and ACL calls answer 1.
  BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                                DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
  BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
  LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes);
  BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, ACL** dacl, BOOL* defaulted);
  DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* oldAcl, ACL** newAcl);
  BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl, BOOL defaulted);

 private:
  // The pointer when loaded on an NT-family system, else null.
  template <class F>
  F Loaded(const F& pointer);

  HMODULE m_module = nullptr;
  std::mutex m_lock;  // the critical section (spin count 4000 on Windows)
  bool m_isNT = false;

  SetEntriesInAclW_t m_SetEntriesInAclW = nullptr;
  GetFileSecurityW_t m_GetFileSecurityW = nullptr;
  SetFileSecurityW_t m_SetFileSecurityW = nullptr;
  LookupAccountSidW_t m_LookupAccountSidW = nullptr;
  GetExplicitEntriesFromAclW_t m_GetExplicitEntriesFromAclW = nullptr;
  RegGetKeySecurity_t m_RegGetKeySecurity = nullptr;
  RegSetKeySecurity_t m_RegSetKeySecurity = nullptr;
  InitializeSecurityDescriptor_t m_InitializeSecurityDescriptor = nullptr;
  SetSecurityDescriptorDacl_t m_SetSecurityDescriptorDacl = nullptr;
  GetSecurityDescriptorDacl_t m_GetSecurityDescriptorDacl = nullptr;
  AllocateAndInitializeSid_t m_AllocateAndInitializeSid = nullptr;
  FreeSid_t m_FreeSid = nullptr;
  OpenThreadToken_t m_OpenThreadToken = nullptr;
  GetTokenInformation_t m_GetTokenInformation = nullptr;
  InitializeAcl_t m_InitializeAcl = nullptr;
  InitializeSid_t m_InitializeSid = nullptr;
  GetSidSubAuthority_t m_GetSidSubAuthority = nullptr;
  AddAccessAllowedAce_t m_AddAccessAllowedAce = nullptr;
  GetSecurityInfo_t m_GetSecurityInfo = nullptr;
  SetSecurityInfo_t m_SetSecurityInfo = nullptr;
  QueryServiceStatusEx_t m_QueryServiceStatusEx = nullptr;
  GetAce_t m_GetAce = nullptr;
  DeleteAce_t m_DeleteAce = nullptr;
  EqualSid_t m_EqualSid = nullptr;
  GetAclInformation_t m_GetAclInformation = nullptr;
  SetSecurityDescriptorControl_t m_SetSecurityDescriptorControl = nullptr;
};

}  // namespace internal
}  // namespace Fendral
