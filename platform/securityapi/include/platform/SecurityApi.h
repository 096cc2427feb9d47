// The security functions that advapi32 exports (SIDs, ACLs, security descriptors, key security, account names)
// and the local heap (LocalAlloc/LocalFree) in which they hand out memory, over platform/security and
// platform/registry. The loader offers them as the exports of the built-in system module "advapi32.dll".
//
// What the platform has no meaning for fails honestly: file security, services and token queries answer
// ERROR_CALL_NOT_IMPLEMENTED; a thread never impersonates here, so OpenThreadToken answers ERROR_NO_TOKEN.
// Functions returning BOOL set the last error on failure; those returning DWORD return the error.
// All functions are safe for concurrent use; a caller's buffers are its own to guard.
#pragma once
#include <cstddef>

#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/WinTypes.h"

inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;

// The local heap.
using HLOCAL = void*;
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_MOVEABLE = 0x0002;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Explicit access entries (SetEntriesInAclW, GetExplicitEntriesFromAclW).
enum ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
  SET_AUDIT_SUCCESS = 5,
  SET_AUDIT_FAILURE = 6,
};
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE = 1 };
enum TRUSTEE_FORM {
  TRUSTEE_IS_SID = 0,
  TRUSTEE_IS_NAME = 1,
  TRUSTEE_BAD_FORM = 2,
  TRUSTEE_IS_OBJECTS_AND_SID = 3,
  TRUSTEE_IS_OBJECTS_AND_NAME = 4,
};
enum TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_DOMAIN = 3,
  TRUSTEE_IS_ALIAS = 4,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
  TRUSTEE_IS_DELETED = 6,
  TRUSTEE_IS_INVALID = 7,
  TRUSTEE_IS_COMPUTER = 8,
};
struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  wchar_t* ptstrName;  // with TRUSTEE_IS_SID: the SID
};
struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};
// grfInheritance: the ACE inheritance flags (OBJECT_INHERIT_ACE, ...) under these names.
inline constexpr DWORD NO_INHERITANCE = 0x0;
inline constexpr DWORD SUB_OBJECTS_ONLY_INHERIT = 0x1;
inline constexpr DWORD SUB_CONTAINERS_ONLY_INHERIT = 0x2;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;
inline constexpr DWORD INHERIT_NO_PROPAGATE = 0x4;
inline constexpr DWORD INHERIT_ONLY = 0x8;

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation = 2 };
struct ACL_REVISION_INFORMATION {
  DWORD AclRevision;
};
struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
};

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_SERVICE = 2,
  SE_PRINTER = 3,
  SE_REGISTRY_KEY = 4,
};

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2 };
enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };
using SC_HANDLE = void*;
using SECURITY_DESCRIPTOR_CONTROL = WORD;

inline constexpr WORD SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr WORD SE_SACL_AUTO_INHERIT_REQ = 0x0200;
inline constexpr WORD SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr WORD SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr WORD SE_SACL_PROTECTED = 0x2000;

// Well-known authorities.
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr DWORD SECURITY_WORLD_RID = 0;

namespace plat {

// LMEM_FIXED memory, zeroed with LMEM_ZEROINIT; null with ERROR_NOT_ENOUGH_MEMORY, or ERROR_INVALID_PARAMETER for
// LMEM_MOVEABLE (not offered). LocalFree returns null on success (also for null).
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);
HLOCAL LocalFree(HLOCAL memory);

// Merges the entries into a copy of oldAcl (null: an empty list) and returns it in *newAcl (free with LocalFree).
// GRANT_ACCESS adds rights to the trustee's explicit allow entries, SET_ACCESS replaces all its explicit entries
// by one allow entry, DENY_ACCESS adds a deny entry, REVOKE_ACCESS removes its explicit entries. Inherited
// entries and other trustees' entries stay. The result is in canonical order: explicit deny, explicit allow,
// then inherited. Trustees by SID, or by the names LookupAccountSidW gives (ERROR_NONE_MAPPED otherwise).
// Audit modes belong to a SACL: ERROR_INVALID_PARAMETER.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* oldAcl, ACL** newAcl);
// The explicit (not inherited) allow and deny entries of acl, in one LocalAlloc block.
DWORD GetExplicitEntriesFromAclW(ACL* acl, ULONG* count, EXPLICIT_ACCESS_W** entries);

BOOL GetFileSecurityW(const wchar_t* fileName, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor,
                      DWORD length, DWORD* lengthNeeded);
BOOL SetFileSecurityW(const wchar_t* fileName, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);

// Names of the SIDs this platform knows: the well-known ones, and S-1-22-1-<uid> / S-1-22-2-<gid> as the Unix
// user and group names (domains "Unix User" and "Unix Group"). Counts are in characters; too small buffers give
// ERROR_INSUFFICIENT_BUFFER with the counts needed (NUL included). Other machines: ERROR_CALL_NOT_IMPLEMENTED.
BOOL LookupAccountSidW(const wchar_t* systemName, PSID sid, wchar_t* name, DWORD* nameChars, wchar_t* domain,
                       DWORD* domainChars, SID_NAME_USE* use);

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
// Absolute descriptors only (a self-relative one: ERROR_INVALID_SECURITY_DESCR).
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl, BOOL defaulted);
// Either form; for a self-relative one *dacl points into the descriptor.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, ACL** dacl, BOOL* defaulted);
// Only the inheritance and protection bits may be changed (others: ERROR_INVALID_PARAMETER).
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits);

// At most 8 sub-authorities; free with FreeSid (which returns null).
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
void* FreeSid(PSID sid);
// Sets revision, count and authority; the sub-authorities are left to the caller.
BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE count);
// The address of sub-authority n; null with ERROR_INVALID_PARAMETER when the SID has fewer.
DWORD* GetSidSubAuthority(PSID sid, DWORD n);
BOOL EqualSid(PSID a, PSID b);

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, HANDLE* token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* info, DWORD length, DWORD* returnLength);

// An empty list of length bytes (a multiple of 4, at least 8, at most 65532) of revision 2 or 4.
BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision);
// Appends an allow entry; ERROR_ALLOTTED_SPACE_EXCEEDED when the list has no room for it.
BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid);
BOOL GetAce(ACL* acl, DWORD index, void** ace);
BOOL DeleteAce(ACL* acl, DWORD index);
BOOL GetAclInformation(ACL* acl, void* info, DWORD length, ACL_INFORMATION_CLASS cls);

// Registry keys (SE_REGISTRY_KEY) only: the descriptor in one LocalAlloc block, the other pointers into it.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor);
// Not offered: Windows would also carry inheritable entries down to existing children, which the registry here
// does not do on its own.
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                      ACL* dacl, ACL* sacl);

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD size, DWORD* needed);

}  // namespace plat
