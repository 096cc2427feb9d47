// Security descriptors as Windows lays them out: SIDs, access lists (ACL) of allow/deny entries (ACE), the
// absolute descriptor (a 40-byte struct of pointers) and the self-relative one (one byte block with offsets).
// A parsed model (SecurityDescriptorModel) is what stores keep; AccessCheck evaluates a DACL for the calling
// process, whose identities are mapped from Unix ids: everyone S-1-1-0, authenticated users S-1-5-11, the user
// S-1-22-1-<uid>, its groups S-1-22-2-<gid>, and for uid 0 also SYSTEM S-1-5-18 and Administrators
// S-1-5-32-544 (otherwise Users S-1-5-32-545). Pure functions; safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinTypes.h"

// Standard and generic access rights.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD ACCESS_SYSTEM_SECURITY = 0x01000000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;

// Which parts of a descriptor a call reads or writes.
using SECURITY_INFORMATION = DWORD;
inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

// What creation calls take for the new object's descriptor.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// The absolute form (InitializeSecurityDescriptor's buffer): 40 bytes on a 64-bit system.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  ACL* Sacl;
  ACL* Dacl;
};
// The self-relative form's fixed part; the offsets count from its first byte (0: absent).
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};

inline constexpr BYTE SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr BYTE ACL_REVISION = 2;
inline constexpr BYTE ACL_REVISION_DS = 4;
inline constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
inline constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr WORD SE_SACL_PRESENT = 0x0010;
inline constexpr WORD SE_DACL_PROTECTED = 0x1000;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 2;
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x1;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x2;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x8;
inline constexpr BYTE INHERITED_ACE = 0x10;
inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

namespace plat {

// A SID as its bytes (revision, count, authority, sub-authorities little-endian).
using SidBytes = std::vector<std::uint8_t>;
SidBytes MakeSid(std::uint64_t authority, std::vector<DWORD> subAuthorities);
std::optional<SidBytes> ParseSid(const std::uint8_t* data, std::size_t available);
std::wstring SidToString(const SidBytes& sid);  // "S-1-5-32-544"
std::optional<SidBytes> SidFromString(std::wstring_view text);

struct AceModel {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  SidBytes sid;  // empty for an entry of a type this layer does not interpret
  std::vector<std::uint8_t> raw;  // the whole entry as stored
};
struct AclModel {
  BYTE revision = ACL_REVISION;
  std::vector<AceModel> aces;
};
struct SecurityDescriptorModel {
  WORD control = 0;  // without SE_SELF_RELATIVE and the presence bits, which follow the fields below
  std::optional<SidBytes> owner;
  std::optional<SidBytes> group;
  bool daclPresent = false;
  std::optional<AclModel> dacl;  // present with no list: a null DACL, which grants everything
  bool saclPresent = false;
  std::optional<AclModel> sacl;
};

// Parses an ACL of at most `available` bytes (its AclSize must fit).
std::optional<AclModel> ParseAcl(const std::uint8_t* data, std::size_t available);
std::vector<std::uint8_t> SerializeAcl(const AclModel& acl);
// Parses a descriptor in either form. A self-relative one is read within `size` bytes; an absolute one is a
// SECURITY_DESCRIPTOR whose pointers the caller vouches for (as on Windows), so size is not used for it.
std::optional<SecurityDescriptorModel> ParseSecurityDescriptor(const void* descriptor, std::size_t size);
// Parses stored bytes: only the self-relative form, every offset and length checked against size.
std::optional<SecurityDescriptorModel> ParseSelfRelativeSecurityDescriptor(const void* descriptor, std::size_t size);
// The self-relative bytes of a descriptor.
std::vector<std::uint8_t> SerializeSelfRelative(const SecurityDescriptorModel& sd);

// Generic rights (GENERIC_READ, ...) mapped to specific ones.
struct GenericMapping {
  DWORD read, write, execute, all;
};
DWORD MapGenericRights(DWORD mask, const GenericMapping& mapping);

// The identities of the calling process (see the header comment).
std::vector<SidBytes> ProcessSids();
SidBytes ProcessUserSid();

// The rights of `desired` (generic rights mapped, MAXIMUM_ALLOWED: everything the list allows) that the DACL
// grants to sids, deny entries first in list order as Windows evaluates them; the owner always has READ_CONTROL
// and WRITE_DAC. Returns the granted mask, or nullopt when a requested right is not granted.
std::optional<DWORD> AccessCheck(const SecurityDescriptorModel& sd, const std::vector<SidBytes>& sids, DWORD desired,
                                 const GenericMapping& mapping);

// The entries a child created under a parent with this DACL inherits (containers: CONTAINER_INHERIT_ACE).
std::optional<AclModel> InheritedAcl(const std::optional<AclModel>& parentDacl);

}  // namespace plat
