// The advapi32 security functions over the descriptor model of platform/security and the registry's key
// security; the local heap.
#include "platform/SecurityApi.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/Text.h"

namespace plat {
namespace {

// Largest list InitializeAcl accepts and SetEntriesInAclW may produce: the largest multiple of 4
// that fits the 16-bit AclSize field, 65532.
constexpr std::size_t kMaxAclSize = 0xFFFC;
// The ACE flag bits that carry inheritance; other bits, INHERITED_ACE among them, are stripped
// from grfInheritance and from the entries reported back.
constexpr BYTE kInheritanceFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE;

// For the BOOL exports: records the error as last error and yields FALSE, so a failure reads as
// return Fail(code).
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Reads a 16-bit field at any alignment in host byte order; memcpy avoids a misaligned access into
// caller buffers.
std::uint16_t Read16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void Write16(void* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }

// A SID in memory the caller vouches for, checked for a sane header.
std::optional<SidBytes> SidAt(const void* sid) {
  if (sid == nullptr) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(sid);
  // The header is checked before anything past it is read, then ParseSid gets exactly 8 + 4 *
  // count bytes; a count of 2 gives 16 bytes.
  if (p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  return ParseSid(p, 8 + 4 * std::size_t{p[1]});
}

// The list in memory the caller vouches for, within its own AclSize.
std::optional<AclModel> AclAt(const ACL* acl) {
  if (acl == nullptr) return std::nullopt;
  // The length comes from the list's own AclSize at offset 2, so parsing is bounded by what the
  // header claims.
  return ParseAcl(reinterpret_cast<const std::uint8_t*>(acl), Read16(reinterpret_cast<const std::uint8_t*>(acl) + 2));
}

// The bytes the entries of a valid list take, header included.
std::optional<std::size_t> BytesInUse(const ACL* acl) {
  if (acl == nullptr) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(acl);
  // Only revisions 2 and 4 (ACL_REVISION, ACL_REVISION_DS) are accepted.
  if (p[0] != ACL_REVISION && p[0] != ACL_REVISION_DS) return std::nullopt;
  const std::size_t size = Read16(p + 2);
  const std::size_t count = Read16(p + 4);
  if (size < sizeof(ACL)) return std::nullopt;
  std::size_t at = sizeof(ACL);
  // Walks entry by entry using each ACE_HEADER's size at offset 2; each header and whole entry
  // must lie within AclSize, and a size below the header is refused so the walk always advances.
  // AclSize 28 with one 20-byte entry gives 8 + 20 = 28 in use.
  for (std::size_t k = 0; k < count; ++k) {
    if (at + sizeof(ACE_HEADER) > size) return std::nullopt;
    const std::size_t aceSize = Read16(p + at + 2);
    if (aceSize < sizeof(ACE_HEADER) || at + aceSize > size) return std::nullopt;
    at += aceSize;
  }
  // The end of the last entry, which may be below AclSize; the rest is free space
  // AddAccessAllowedAce appends into.
  return at;
}

// Offset of entry `index` in a valid list, or nullopt.
std::optional<std::size_t> AceOffset(const ACL* acl, DWORD index) {
  // Validating the whole list first keeps the unchecked walk that follows within AclSize; an index
  // at or past AceCount is refused.
  if (!BytesInUse(acl) || index >= Read16(reinterpret_cast<const std::uint8_t*>(acl) + 4)) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(acl);
  std::size_t at = sizeof(ACL);
  for (DWORD k = 0; k < index; ++k) at += Read16(p + at + 2);
  return at;
}

// Names for well-known SIDs, matched by SID text in AccountOf and by name, plus domain when given,
// in SidOfName.
struct KnownAccount {
  const wchar_t* sid;
  const wchar_t* name;
  const wchar_t* domain;
  SID_NAME_USE use;
};
// Everyone has an empty domain, so a sizing call to LookupAccountSidW reports a domain count of 1,
// the NUL alone.
constexpr KnownAccount kKnownAccounts[] = {
    {L"S-1-1-0", L"Everyone", L"", SidTypeWellKnownGroup},
    {L"S-1-5-11", L"Authenticated Users", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {L"S-1-5-18", L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {L"S-1-5-32-544", L"Administrators", L"BUILTIN", SidTypeAlias},
    {L"S-1-5-32-545", L"Users", L"BUILTIN", SidTypeAlias},
};
// Used both to report Unix accounts and to qualify names given to SidOfName.
constexpr const wchar_t* kUnixUserDomain = L"Unix User";
constexpr const wchar_t* kUnixGroupDomain = L"Unix Group";

struct Account {
  std::wstring name, domain;
  SID_NAME_USE use;
};

std::optional<Account> AccountOf(const SidBytes& sid) {
  const std::wstring text = SidToString(sid);
  // Table entries are checked before the Unix mapping.
  for (const KnownAccount& k : kKnownAccounts)
    if (text == k.sid) return Account{k.name, k.domain, k.use};
  // S-1-22-1-<uid>, S-1-22-2-<gid>
  if (sid.size() == 16 && sid[1] == 2 && SidToString(sid).rfind(L"S-1-22-", 0) == 0) {
    DWORD kind, id;
    std::memcpy(&kind, &sid[8], 4);
    std::memcpy(&id, &sid[12], 4);
    // The _r lookups keep their strings in this buffer; a record needing more than 16384 bytes
    // fails and the SID counts as unmapped.
    std::vector<char> buf(16384);
    if (kind == 1) {
      passwd pw{}, *found = nullptr;
      // The reentrant _r form uses only this call's buffer, so concurrent lookups share no static
      // storage; an unknown uid leaves found null.
      if (getpwuid_r(id, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return Account{Utf8ToWideLossy(found->pw_name), kUnixUserDomain, SidTypeUser};
    } else if (kind == 2) {
      group gr{}, *found = nullptr;
      if (getgrgid_r(id, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return Account{Utf8ToWideLossy(found->gr_name), kUnixGroupDomain, SidTypeGroup};
    }
  }
  return std::nullopt;
}

// A trustee name: a well-known account ("Everyone", "BUILTIN\Administrators"), a Unix user or group
// ("Unix User\name"), or "CURRENT_USER".
std::optional<SidBytes> SidOfName(std::wstring_view text) {
  // CURRENT_USER is matched exactly, case included, unlike the other names.
  if (text == L"CURRENT_USER") return ProcessUserSid();
  std::wstring_view domain, name = text;
  // Splits at the first backslash: "BUILTIN\Administrators" gives domain BUILTIN and name
  // Administrators; with no backslash the domain is not checked.
  const auto slash = text.find(L'\\');
  if (slash != std::wstring_view::npos) {
    domain = text.substr(0, slash);
    name = text.substr(slash + 1);
  }
  // Table names compare without regard to A-Z case; a bare "everyone" matches here before Unix
  // accounts are tried.
  for (const KnownAccount& k : kKnownAccounts)
    if (EqualsNoCaseAZ(name, k.name) && (slash == std::wstring_view::npos || EqualsNoCaseAZ(domain, k.domain)))
      return SidFromString(k.sid);
  // A name that cannot be converted to UTF-8 maps to nothing.
  const auto utf8 = WideToUtf8(std::wstring(name));
  if (!utf8) return std::nullopt;
  std::vector<char> buf(16384);
  // An unqualified name tries Unix users first, then groups, so a user and a group of the same
  // name resolve to the user.
  if (slash == std::wstring_view::npos || EqualsNoCaseAZ(domain, kUnixUserDomain)) {
    passwd pw{}, *found = nullptr;
    if (getpwnam_r(utf8->c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      return MakeSid(22, {1, static_cast<DWORD>(found->pw_uid)});
  }
  if (slash == std::wstring_view::npos || EqualsNoCaseAZ(domain, kUnixGroupDomain)) {
    group gr{}, *found = nullptr;
    if (getgrnam_r(utf8->c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      return MakeSid(22, {2, static_cast<DWORD>(found->gr_gid)});
  }
  return std::nullopt;
}

// Returns a Win32 error and fills out only on ERROR_SUCCESS; only a single trustee given by SID or
// by name is accepted, other forms giving ERROR_INVALID_PARAMETER.
DWORD TrusteeSid(const TRUSTEE_W& trustee, SidBytes& out) {
  if (trustee.pMultipleTrustee != nullptr || trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE)
    return ERROR_INVALID_PARAMETER;
  if (trustee.ptstrName == nullptr) return ERROR_INVALID_PARAMETER;
  if (trustee.TrusteeForm == TRUSTEE_IS_SID) {
    // With TRUSTEE_IS_SID the name pointer holds SID bytes, not text.
    auto sid = SidAt(trustee.ptstrName);
    if (!sid) return ERROR_INVALID_SID;
    out = std::move(*sid);
    return ERROR_SUCCESS;
  }
  if (trustee.TrusteeForm == TRUSTEE_IS_NAME) {
    auto sid = SidOfName(trustee.ptstrName);
    if (!sid) return ERROR_NONE_MAPPED;
    out = std::move(*sid);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

// Explicit means INHERITED_ACE is clear; SetEntriesInAclW edits only these.
bool IsExplicit(const AceModel& ace) { return (ace.flags & INHERITED_ACE) == 0; }

AceModel MakeAce(BYTE type, BYTE flags, DWORD mask, const SidBytes& sid) {
  AceModel a;
  a.type = type;
  a.flags = flags;
  a.mask = mask;
  a.sid = sid;
  return a;
}

// Copies bytes into a new LocalAlloc block.
HLOCAL CopyToLocal(const std::vector<std::uint8_t>& bytes) {
  HLOCAL block = LocalAlloc(LMEM_FIXED, bytes.size());
  // With empty input nothing is copied, yet LocalAlloc still returns a 1-byte block.
  if (block != nullptr && !bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

// REQUIRES room for the text and its NUL; *chars becomes the length without the NUL.
void CopyText(const std::wstring& text, wchar_t* buffer, DWORD* chars) {
  // LookupAccountSidW checks capacities first; here *chars excludes the NUL, while its too-small
  // path reports counts that include it.
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
  *chars = static_cast<DWORD>(text.size());
}

}  // namespace

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
  // Any flag besides LMEM_ZEROINIT fails, LMEM_MOVEABLE included, since blocks here are plain
  // pointers.
  if ((flags & LMEM_MOVEABLE) != 0 || (flags & ~(LMEM_MOVEABLE | LMEM_ZEROINIT)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A zero-byte request still gets a 1-byte block, so success never returns the null that callers
  // read as failure.
  const std::size_t size = bytes == 0 ? 1 : bytes;
  // calloc zeroes for LMEM_ZEROINIT (LPTR); blocks come from the C heap, which is why LocalFree is
  // std::free.
  void* p = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(1, size) : std::malloc(size);
  if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL memory) {
  // free accepts null, so LocalFree(nullptr) also returns null as success.
  std::free(memory);
  return nullptr;
}

DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* oldAcl, ACL** newAcl) {
  // Outputs are checked before use; *newAcl is cleared right away so every error return leaves it
  // null.
  if (newAcl == nullptr || (count != 0 && entries == nullptr)) return ERROR_INVALID_PARAMETER;
  *newAcl = nullptr;
  AclModel acl;
  // A null oldAcl starts from an empty list with AclModel's default revision.
  if (oldAcl != nullptr) {
    auto parsed = AclAt(oldAcl);
    if (!parsed) return ERROR_INVALID_ACL;
    acl = std::move(*parsed);
  }
  std::vector<AceModel> explicitAces, inherited;
  // Splits into explicit and inherited entries, keeping the order within each; edits touch only
  // the explicit ones.
  for (AceModel& ace : acl.aces) (IsExplicit(ace) ? explicitAces : inherited).push_back(std::move(ace));

  // Entries apply in array order, each seeing the result of the earlier ones; a failing entry ends
  // the call before anything is allocated.
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& e = entries[i];
    if (e.grfAccessMode == NOT_USED_ACCESS) continue;
    SidBytes sid;
    if (const DWORD rc = TrusteeSid(e.Trustee, sid)) return rc;
    // Only the four inheritance bits become ACE flags; SUB_CONTAINERS_AND_OBJECTS_INHERIT (0x3)
    // gives object and container inherit.
    const auto flags = static_cast<BYTE>(e.grfInheritance & kInheritanceFlags);
    // Builds a predicate matching this trustee's entries of one ACE type, whatever their flags.
    auto ofTrustee = [&sid](BYTE type) {
      return [&sid, type](const AceModel& a) { return a.sid == sid && a.type == type; };
    };
    switch (e.grfAccessMode) {
      // Merges into the trustee's allow entries with identical flags: masks are OR-ed, those
      // entries removed and one appended, so allow 0x1 plus grant 0x2 gives one entry 0x3. Allows
      // with other flags and denies stay.
      case GRANT_ACCESS: {
        DWORD mask = e.grfAccessPermissions;
        for (const AceModel& a : explicitAces)
          if (a.sid == sid && a.type == ACCESS_ALLOWED_ACE_TYPE && a.flags == flags) mask |= a.mask;
        std::erase_if(explicitAces, [&](const AceModel& a) {
          return a.sid == sid && a.type == ACCESS_ALLOWED_ACE_TYPE && a.flags == flags;
        });
        explicitAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid));
        break;
      }
      // Drops the trustee's explicit allow and deny entries, whatever their flags, then adds one
      // allow entry.
      case SET_ACCESS:
        std::erase_if(explicitAces, ofTrustee(ACCESS_ALLOWED_ACE_TYPE));
        std::erase_if(explicitAces, ofTrustee(ACCESS_DENIED_ACE_TYPE));
        explicitAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid));
        break;
      // Appends without merging, so repeated denies give separate entries.
      case DENY_ACCESS:
        explicitAces.push_back(MakeAce(ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sid));
        break;
      // Removes the trustee's explicit allow and deny entries and adds nothing.
      case REVOKE_ACCESS:
        std::erase_if(explicitAces, ofTrustee(ACCESS_ALLOWED_ACE_TYPE));
        std::erase_if(explicitAces, ofTrustee(ACCESS_DENIED_ACE_TYPE));
        break;
      default:  // the audit modes describe a SACL, not this list
        return ERROR_INVALID_PARAMETER;
    }
  }

  // Canonical order: explicit deny entries, the other explicit ones, then the inherited ones.
  AclModel result;
  // The result keeps the old list's revision.
  result.revision = acl.revision;
  // Each group keeps its existing order, so a deny added later still precedes earlier allows.
  for (AceModel& a : explicitAces)
    if (a.type == ACCESS_DENIED_ACE_TYPE) result.aces.push_back(std::move(a));
  for (AceModel& a : explicitAces)
    if (a.type != ACCESS_DENIED_ACE_TYPE) result.aces.push_back(std::move(a));
  for (AceModel& a : inherited) result.aces.push_back(std::move(a));
  const std::vector<std::uint8_t> bytes = SerializeAcl(result);
  // A result over 65532 bytes cannot be described by AclSize and is refused before any allocation.
  if (bytes.size() > kMaxAclSize) return ERROR_INVALID_PARAMETER;
  HLOCAL block = CopyToLocal(bytes);
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *newAcl = static_cast<ACL*>(block);
  return ERROR_SUCCESS;
}

DWORD GetExplicitEntriesFromAclW(ACL* acl, ULONG* count, EXPLICIT_ACCESS_W** entries) {
  // Outputs are zeroed before parsing so an error leaves count 0 and null entries.
  if (acl == nullptr || count == nullptr || entries == nullptr) return ERROR_INVALID_PARAMETER;
  *count = 0;
  *entries = nullptr;
  auto parsed = AclAt(acl);
  if (!parsed) return ERROR_INVALID_ACL;
  std::vector<const AceModel*> chosen;
  // Only explicit allow and deny entries with a SID are reported; other ACE types and inherited
  // entries are skipped.
  for (const AceModel& a : parsed->aces)
    if (IsExplicit(a) && !a.sid.empty() && (a.type == ACCESS_ALLOWED_ACE_TYPE || a.type == ACCESS_DENIED_ACE_TYPE))
      chosen.push_back(&a);
  // One block: the entries, then a copy of each SID (8-byte aligned) that the entries point to.
  std::size_t size = chosen.size() * sizeof(EXPLICIT_ACCESS_W);
  // Each SID copy is rounded up to 8 bytes, so a 12-byte SID takes 16; the entries point into this
  // same block, so one LocalFree releases them and their SIDs.
  for (const AceModel* a : chosen) size += (a->sid.size() + 7) & ~std::size_t{7};
  // LPTR zeroes the padding; with nothing chosen the size is 0 and LocalAlloc still returns a
  // 1-byte block.
  auto* block = static_cast<std::uint8_t*>(LocalAlloc(LPTR, size));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* list = reinterpret_cast<EXPLICIT_ACCESS_W*>(block);
  std::uint8_t* sids = block + chosen.size() * sizeof(EXPLICIT_ACCESS_W);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const AceModel& a = *chosen[i];
    std::memcpy(sids, a.sid.data(), a.sid.size());
    list[i].grfAccessPermissions = a.mask;
    // Allow entries report as GRANT_ACCESS and deny entries as DENY_ACCESS, modes SetEntriesInAclW
    // takes back.
    list[i].grfAccessMode = a.type == ACCESS_ALLOWED_ACE_TYPE ? GRANT_ACCESS : DENY_ACCESS;
    list[i].grfInheritance = a.flags & kInheritanceFlags;
    // The trustee is by SID, ptstrName pointing at the copy in this block.
    list[i].Trustee = TRUSTEE_W{nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_UNKNOWN,
                                reinterpret_cast<wchar_t*>(sids)};
    sids += (a.sid.size() + 7) & ~std::size_t{7};
  }
  *count = static_cast<ULONG>(chosen.size());
  *entries = list;
  return ERROR_SUCCESS;
}

BOOL GetFileSecurityW(const wchar_t*, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, DWORD*) {
  return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL SetFileSecurityW(const wchar_t*, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR) {
  return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL LookupAccountSidW(const wchar_t* systemName, PSID sid, wchar_t* name, DWORD* nameChars, wchar_t* domain,
                       DWORD* domainChars, SID_NAME_USE* use) {
  // The counts are required; the buffers may be null for a sizing call.
  if (nameChars == nullptr || domainChars == nullptr || use == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Only the local machine: a null or empty system name.
  if (systemName != nullptr && *systemName != L'\0') return Fail(ERROR_CALL_NOT_IMPLEMENTED);
  const auto bytes = SidAt(sid);
  if (!bytes) return Fail(ERROR_INVALID_SID);
  const auto account = AccountOf(*bytes);
  if (!account) return Fail(ERROR_NONE_MAPPED);
  const DWORD nameCapacity = *nameChars;
  const DWORD domainCapacity = *domainChars;
  const std::wstring& n = account->name;
  const std::wstring& d = account->domain;
  // A missing or short buffer writes no text and reports both needed counts with the NUL: for
  // Everyone, name 9 and domain 1.
  if (name == nullptr || nameCapacity < n.size() + 1 || domain == nullptr || domainCapacity < d.size() + 1) {
    *nameChars = static_cast<DWORD>(n.size() + 1);
    *domainChars = static_cast<DWORD>(d.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // On success the counts become lengths without the NUL: Everyone gives 8.
  CopyText(n, name, nameChars);
  CopyText(d, domain, domainChars);
  *use = account->use;
  return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  // Zeroes the whole absolute header, so owner, group, lists and control start empty; the caller
  // must supply that much room.
  std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl, BOOL defaulted) {
  if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  // Only the absolute layout holds pointers; a self-relative one stores offsets this function does
  // not set.
  if ((sd->Control & SE_SELF_RELATIVE) != 0) return Fail(ERROR_INVALID_SECURITY_DESCR);
  // A non-null list must walk cleanly within its AclSize; a present but null DACL is allowed.
  if (present && dacl != nullptr && !BytesInUse(dacl)) return Fail(ERROR_INVALID_ACL);
  // Clears the old DACL bits first so defaulted is set only along with present; other control bits
  // are kept.
  WORD control = static_cast<WORD>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) {
    control |= SE_DACL_PRESENT;
    if (defaulted) control |= SE_DACL_DEFAULTED;
    // The caller's pointer is stored, not a copy, so the list must outlive the descriptor's use.
    sd->Dacl = dacl;
  } else {
    sd->Dacl = nullptr;
  }
  sd->Control = control;
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, ACL** dacl, BOOL* defaulted) {
  if (descriptor == nullptr || present == nullptr || dacl == nullptr || defaulted == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  // Revision and control are read by raw offset, which both layouts share.
  const auto* p = static_cast<std::uint8_t*>(descriptor);
  if (p[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  const WORD control = Read16(p + 2);
  *present = (control & SE_DACL_PRESENT) != 0 ? TRUE : FALSE;
  *defaulted = (control & SE_DACL_DEFAULTED) != 0 ? TRUE : FALSE;
  *dacl = nullptr;
  if (!*present) return TRUE;
  // Self-relative: Dacl is an offset from the descriptor's start, 0 meaning present but null;
  // absolute: it is a pointer.
  if ((control & SE_SELF_RELATIVE) != 0) {
    SECURITY_DESCRIPTOR_RELATIVE rel;
    std::memcpy(&rel, descriptor, sizeof rel);
    if (rel.Dacl != 0) *dacl = reinterpret_cast<ACL*>(static_cast<std::uint8_t*>(descriptor) + rel.Dacl);
  } else {
    *dacl = static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Dacl;
  }
  return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
  // Only the auto-inherit and protected bits; a bit in mask or bits outside this set fails.
  constexpr WORD kSettable = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED |
                             SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED | SE_SACL_PROTECTED;
  if (descriptor == nullptr || (mask & ~kSettable) != 0 || (bits & ~kSettable) != 0) return Fail(ERROR_INVALID_PARAMETER);
  auto* p = static_cast<std::uint8_t*>(descriptor);
  if (p[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  const WORD control = Read16(p + 2);
  // Bits in mask take their value from bits, the others keep theirs: control 0x0400, mask 0x2400,
  // bits 0x2000 gives 0x2000.
  Write16(p + 2, static_cast<WORD>((control & ~mask) | (bits & mask)));
  return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (sid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *sid = nullptr;
  // At most 8 here, matching the eight value parameters; values past count are ignored.
  if (authority == nullptr || count > 8) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Uses malloc, not LocalAlloc, so the SID goes back through FreeSid; 8 + 4 * count bytes, 12 for
  // one sub-authority.
  auto* p = static_cast<std::uint8_t*>(std::malloc(8 + 4 * std::size_t{count}));
  if (p == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  p[0] = SID_REVISION;
  p[1] = count;
  std::memcpy(p + 2, authority->Value, 6);
  for (BYTE i = 0; i < count; ++i) std::memcpy(p + 8 + 4 * i, &subs[i], 4);
  *sid = p;
  return TRUE;
}

void* FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

// Sub-authorities are not touched; the caller's buffer must hold 8 + 4 * count bytes.
BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE count) {
  if (sid == nullptr || authority == nullptr || count > SID_MAX_SUB_AUTHORITIES) return Fail(ERROR_INVALID_PARAMETER);
  auto* p = static_cast<std::uint8_t*>(sid);
  p[0] = SID_REVISION;
  p[1] = count;
  std::memcpy(p + 2, authority->Value, 6);
  return TRUE;
}

DWORD* GetSidSubAuthority(PSID sid, DWORD n) {
  auto* p = static_cast<std::uint8_t*>(sid);
  if (p == nullptr || p[0] != SID_REVISION || n >= p[1]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Last error is cleared on success, since null is the only failure sign of this pointer return.
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<DWORD*>(p + 8 + 4 * std::size_t{n});
}

BOOL EqualSid(PSID a, PSID b) {
  const auto sa = SidAt(a);
  const auto sb = SidAt(b);
  if (!sa || !sb) return Fail(ERROR_INVALID_SID);
  // Last error is cleared because FALSE here also means unequal, not only failure.
  SetLastError(ERROR_SUCCESS);
  return *sa == *sb ? TRUE : FALSE;
}

BOOL OpenThreadToken(HANDLE, DWORD, BOOL, HANDLE* token) {
  // The token output is nulled though the call always fails.
  if (token != nullptr) *token = nullptr;
  return Fail(ERROR_NO_TOKEN);
}

BOOL GetTokenInformation(HANDLE, TOKEN_INFORMATION_CLASS, void*, DWORD, DWORD*) {
  return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision) {
  // Bounds and alignment are checked before the minimum, so 4 gives ERROR_INSUFFICIENT_BUFFER but
  // 6 gives ERROR_INVALID_PARAMETER.
  if (acl == nullptr || length > kMaxAclSize || length % 4 != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(ACL)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return Fail(ERROR_UNKNOWN_REVISION);
  // Only the header is written; bytes past it stay as they are until entries are added.
  std::memset(acl, 0, sizeof(ACL));
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->AclSize = static_cast<WORD>(length);
  return TRUE;
}

BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid) {
  const auto used = BytesInUse(acl);
  if (!used) return Fail(ERROR_INVALID_ACL);
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return Fail(ERROR_UNKNOWN_REVISION);
  const auto bytes = SidAt(sid);
  if (!bytes) return Fail(ERROR_INVALID_SID);
  // An allow entry is a 4-byte header, a 4-byte mask, then the SID: 8 + 12 = 20 bytes for S-1-1-0.
  const std::size_t aceSize = 8 + bytes->size();
  // Appends right after the entries in use; refused when the entry would pass AclSize.
  if (*used + aceSize > acl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  auto* at = reinterpret_cast<std::uint8_t*>(acl) + *used;
  at[0] = ACCESS_ALLOWED_ACE_TYPE;
  at[1] = 0;
  Write16(at + 2, static_cast<std::uint16_t>(aceSize));
  std::memcpy(at + 4, &mask, 4);
  std::memcpy(at + 8, bytes->data(), bytes->size());
  acl->AceCount = static_cast<WORD>(acl->AceCount + 1);
  // The list's revision only rises, to the highest revision passed in.
  if (acl->AclRevision < revision) acl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL GetAce(ACL* acl, DWORD index, void** ace) {
  if (ace == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto at = AceOffset(acl, index);
  if (!at) return Fail(ERROR_INVALID_PARAMETER);
  *ace = reinterpret_cast<std::uint8_t*>(acl) + *at;
  return TRUE;
}

BOOL DeleteAce(ACL* acl, DWORD index) {
  const auto at = AceOffset(acl, index);
  if (!at) return Fail(ERROR_INVALID_PARAMETER);
  // AceOffset already validated the list, so the dereference holds.
  const std::size_t used = *BytesInUse(acl);
  auto* p = reinterpret_cast<std::uint8_t*>(acl);
  const std::size_t size = Read16(p + *at + 2);
  // Shifts the following entries down over the deleted one and zeroes the freed tail: deleting a
  // 20-byte entry from 48 in use leaves 28.
  std::memmove(p + *at, p + *at + size, used - *at - size);
  std::memset(p + used - size, 0, size);
  acl->AceCount = static_cast<WORD>(acl->AceCount - 1);
  return TRUE;
}

BOOL GetAclInformation(ACL* acl, void* info, DWORD length, ACL_INFORMATION_CLASS cls) {
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto used = BytesInUse(acl);
  if (!used) return Fail(ERROR_INVALID_ACL);
  if (cls == AclRevisionInformation) {
    if (length < sizeof(ACL_REVISION_INFORMATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    static_cast<ACL_REVISION_INFORMATION*>(info)->AclRevision = acl->AclRevision;
    return TRUE;
  }
  if (cls == AclSizeInformation) {
    if (length < sizeof(ACL_SIZE_INFORMATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* s = static_cast<ACL_SIZE_INFORMATION*>(info);
    s->AceCount = acl->AceCount;
    s->AclBytesInUse = static_cast<DWORD>(*used);
    // The space AddAccessAllowedAce can still append into.
    s->AclBytesFree = static_cast<DWORD>(acl->AclSize - *used);
    return TRUE;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor) {
  // Only registry keys; the handle is taken as an HKEY.
  if (type != SE_REGISTRY_KEY) return ERROR_CALL_NOT_IMPLEMENTED;
  if (descriptor == nullptr) return ERROR_INVALID_PARAMETER;
  *descriptor = nullptr;
  for (void** out : {owner, group}) if (out != nullptr) *out = nullptr;
  for (ACL** out : {dacl, sacl}) if (out != nullptr) *out = nullptr;
  const HKEY key = static_cast<HKEY>(handle);
  DWORD size = 0;
  // A null buffer only asks the size; any other answer ends here, and a success there is reported
  // as ERROR_INVALID_SECURITY_DESCR.
  LSTATUS rc = RegGetKeySecurity(key, info, nullptr, &size);
  if (rc != static_cast<LSTATUS>(ERROR_INSUFFICIENT_BUFFER)) return rc == 0 ? ERROR_INVALID_SECURITY_DESCR : static_cast<DWORD>(rc);
  auto* block = static_cast<std::uint8_t*>(LocalAlloc(LPTR, size));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Fills the block; on failure it is freed before the error is returned.
  rc = RegGetKeySecurity(key, info, block, &size);
  if (rc != 0) {
    LocalFree(block);
    return static_cast<DWORD>(rc);
  }
  SECURITY_DESCRIPTOR_RELATIVE rel;
  std::memcpy(&rel, block, sizeof rel);
  // An offset of 0 means absent; others point into the block, so every pointer handed out is
  // released by LocalFree(*descriptor).
  auto at = [block](DWORD off) -> std::uint8_t* { return off == 0 ? nullptr : block + off; };
  if (owner != nullptr) *owner = at(rel.Owner);
  if (group != nullptr) *group = at(rel.Group);
  // A list pointer is set only when the control marks it present; otherwise it stays null from
  // above.
  if (dacl != nullptr && (rel.Control & SE_DACL_PRESENT) != 0) *dacl = reinterpret_cast<ACL*>(at(rel.Dacl));
  if (sacl != nullptr && (rel.Control & SE_SACL_PRESENT) != 0) *sacl = reinterpret_cast<ACL*>(at(rel.Sacl));
  *descriptor = block;
  return ERROR_SUCCESS;
}

DWORD SetSecurityInfo(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, ACL*, ACL*) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}

BOOL QueryServiceStatusEx(SC_HANDLE, SC_STATUS_TYPE, BYTE*, DWORD, DWORD*) { return Fail(ERROR_CALL_NOT_IMPLEMENTED); }

}  // namespace plat
