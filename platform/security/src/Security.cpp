// Parsing and writing of SIDs, ACLs and security descriptors; the DACL access check.
#include "platform/Security.h"

#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>

namespace plat {
namespace {

// Little-endian reads and writes, the byte order of every sub-authority, ACL header and ACE field
// here. The Put helpers write into bytes the vector already has and never grow it.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
void Put16(std::vector<std::uint8_t>& o, std::size_t at, std::uint16_t v) {
  o[at] = static_cast<std::uint8_t>(v);
  o[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& o, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A SID's byte length from its count byte p[1]: 8 fixed bytes plus 4 per sub-authority, so a count
// of 2 gives 16.
std::size_t SidLength(const std::uint8_t* p) { return 8 + 4 * std::size_t{p[1]}; }

// An ACL's byte size as its header says, read from memory the caller vouches for.
std::size_t AclSizeAt(const void* acl) { return Get16(static_cast<const std::uint8_t*>(acl) + 2); }

// Fixed part of the self-relative form: revision, Sbz1, control, then the owner, group, SACL and
// DACL offsets at bytes 4, 8, 12 and 16.
constexpr std::size_t kRelativeHeader = 20;

}  // namespace

// The 48-bit authority goes in big-endian and the sub-authorities little-endian. For example,
// MakeSid(5, {32, 544}) gives 01 02 00 00 00 00 00 05 20 00 00 00 20 02 00 00.
SidBytes MakeSid(std::uint64_t authority, std::vector<DWORD> subs) {
  SidBytes s(8 + 4 * subs.size());
  s[0] = SID_REVISION;
  s[1] = static_cast<std::uint8_t>(subs.size());
  for (int i = 0; i < 6; ++i) s[2 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(authority >> (8 * (5 - i)));
  for (std::size_t i = 0; i < subs.size(); ++i) Put32(s, 8 + 4 * i, subs[i]);
  return s;
}

// Copies exactly SidLength bytes. Fails on a wrong revision, more than 15 sub-authorities, or a
// length that exceeds available.
std::optional<SidBytes> ParseSid(const std::uint8_t* data, std::size_t available) {
  if (data == nullptr || available < 8 || data[0] != SID_REVISION || data[1] > SID_MAX_SUB_AUTHORITIES)
    return std::nullopt;
  const std::size_t len = SidLength(data);
  if (len > available) return std::nullopt;
  return SidBytes(data, data + len);
}

std::wstring SidToString(const SidBytes& sid) {
  if (sid.size() < 8) return {};
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + static_cast<std::size_t>(i)];
  std::wstring s = L"S-" + std::to_wstring(sid[0]) + L"-" + std::to_wstring(authority);
  // Stops early if the vector is shorter than its count byte claims, so a truncated SID prints
  // only the sub-authorities it holds.
  for (std::size_t i = 0; i < sid[1] && 8 + 4 * i + 4 <= sid.size(); ++i) s += L"-" + std::to_wstring(Get32(&sid[8 + 4 * i]));
  return s;
}

// Reads dash-separated decimal numbers after "S-". An empty number (as in "S-1--5" or a trailing
// dash) or any other character fails.
std::optional<SidBytes> SidFromString(std::wstring_view text) {
  if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-') return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::size_t i = 2;
  while (i <= text.size()) {
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
      v = v * 10 + static_cast<std::uint64_t>(text[i] - L'0');
      // Every part is capped at the 48-bit authority range while reading, which also keeps v from
      // overflowing. Sub-authorities get the tighter 32-bit check below.
      if (v > 0xFFFFFFFFFFFFull) return std::nullopt;
      ++i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    parts.push_back(v);
    if (i == text.size()) break;
    if (text[i] != L'-') return std::nullopt;
    ++i;
  }
  // Only revision and authority are required, so "S-1-5" gives a SID with no sub-authorities.
  if (parts.size() < 2 || parts[0] != SID_REVISION || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  std::vector<DWORD> subs;
  for (std::size_t k = 2; k < parts.size(); ++k) {
    if (parts[k] > 0xFFFFFFFFu) return std::nullopt;
    subs.push_back(static_cast<DWORD>(parts[k]));
  }
  return MakeSid(parts[1], subs);
}

std::optional<AclModel> ParseAcl(const std::uint8_t* data, std::size_t available) {
  if (data == nullptr || available < sizeof(ACL)) return std::nullopt;
  AclModel acl;
  acl.revision = data[0];
  if (acl.revision != ACL_REVISION && acl.revision != ACL_REVISION_DS) return std::nullopt;
  const std::size_t size = Get16(data + 2);
  const std::size_t count = Get16(data + 4);
  // AclSize bounds everything: entries are read only inside it, and available need only cover it,
  // so bytes after the list are ignored.
  if (size < sizeof(ACL) || size > available) return std::nullopt;
  std::size_t at = sizeof(ACL);
  for (std::size_t k = 0; k < count; ++k) {
    if (at + sizeof(ACE_HEADER) > size) return std::nullopt;
    const std::size_t aceSize = Get16(data + at + 2);
    // An entry must be a whole number of 4-byte units and end within AclSize. Requiring at least
    // the header also keeps the offset advancing.
    if (aceSize < sizeof(ACE_HEADER) || aceSize % 4 != 0 || at + aceSize > size) return std::nullopt;
    AceModel ace;
    ace.type = data[at];
    ace.flags = data[at + 1];
    ace.raw.assign(data + at, data + at + aceSize);
    // Only allow, deny and audit entries are decoded to mask and SID. Other types keep just raw,
    // with an empty sid that later code treats as not interpreted.
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE || ace.type == SYSTEM_AUDIT_ACE_TYPE) {
      if (aceSize < 8) return std::nullopt;
      ace.mask = Get32(data + at + 4);
      // The SID must fit in the rest of the entry; any bytes after it stay only in raw.
      auto sid = ParseSid(data + at + 8, aceSize - 8);
      if (!sid) return std::nullopt;
      ace.sid = std::move(*sid);
    }
    acl.aces.push_back(std::move(ace));
    at += aceSize;
  }
  return acl;
}

std::vector<std::uint8_t> SerializeAcl(const AclModel& acl) {
  std::vector<std::uint8_t> out(sizeof(ACL), 0);
  out[0] = acl.revision;
  for (const AceModel& ace : acl.aces) {
    // Uninterpreted entries are written back verbatim from raw. Interpreted ones are rebuilt from
    // type, flags, mask and sid, so their size becomes 8 plus the SID length.
    if (ace.sid.empty()) {
      out.insert(out.end(), ace.raw.begin(), ace.raw.end());
      continue;
    }
    std::vector<std::uint8_t> e(8 + ace.sid.size(), 0);
    e[0] = ace.type;
    e[1] = ace.flags;
    Put16(e, 2, static_cast<std::uint16_t>(e.size()));
    Put32(e, 4, ace.mask);
    std::memcpy(e.data() + 8, ace.sid.data(), ace.sid.size());
    out.insert(out.end(), e.begin(), e.end());
  }
  // AclSize and AceCount are filled in last, once all entries are appended.
  Put16(out, 2, static_cast<std::uint16_t>(out.size()));
  Put16(out, 4, static_cast<std::uint16_t>(acl.aces.size()));
  return out;
}

std::optional<SecurityDescriptorModel> ParseSelfRelativeSecurityDescriptor(const void* descriptor, std::size_t size) {
  if (descriptor == nullptr || size < kRelativeHeader) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(descriptor);
  const WORD control = Get16(p + 2);
  if (p[0] != SECURITY_DESCRIPTOR_REVISION || (control & SE_SELF_RELATIVE) == 0) return std::nullopt;
  SecurityDescriptorModel sd;
  // The presence bits move into daclPresent and saclPresent, and SE_SELF_RELATIVE is dropped, so
  // the model's control keeps only the remaining flags.
  sd.control = static_cast<WORD>(control & ~(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_SACL_PRESENT));
  sd.daclPresent = (control & SE_DACL_PRESENT) != 0;
  sd.saclPresent = (control & SE_SACL_PRESENT) != 0;
  // An offset of 0 means absent. Any other offset must point past the 20-byte header and inside
  // size, and each part is then parsed with only the bytes left to the end.
  auto at = [&](std::size_t field) -> std::optional<std::size_t> {
    const std::size_t off = Get32(p + field);
    if (off != 0 && (off < kRelativeHeader || off >= size)) return std::nullopt;
    return off;
  };
  const auto owner = at(4), group = at(8), sacl = at(12), dacl = at(16);
  if (!owner || !group || !sacl || !dacl) return std::nullopt;
  if (*owner != 0) {
    sd.owner = ParseSid(p + *owner, size - *owner);
    if (!sd.owner) return std::nullopt;
  }
  if (*group != 0) {
    sd.group = ParseSid(p + *group, size - *group);
    if (!sd.group) return std::nullopt;
  }
  // A present bit with a zero offset leaves the optional empty. For the DACL, that is the null
  // DACL that AccessCheck treats as granting everything.
  if (sd.saclPresent && *sacl != 0) {
    sd.sacl = ParseAcl(p + *sacl, size - *sacl);
    if (!sd.sacl) return std::nullopt;
  }
  if (sd.daclPresent && *dacl != 0) {
    sd.dacl = ParseAcl(p + *dacl, size - *dacl);
    if (!sd.dacl) return std::nullopt;
  }
  return sd;
}

std::optional<SecurityDescriptorModel> ParseSecurityDescriptor(const void* descriptor, std::size_t size) {
  if (descriptor == nullptr) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(descriptor);
  if (p[0] != SECURITY_DESCRIPTOR_REVISION) return std::nullopt;
  // Self-relative input goes to the bounds-checked parser; only the absolute form follows
  // pointers.
  if ((Get16(p + 2) & SE_SELF_RELATIVE) != 0) return ParseSelfRelativeSecurityDescriptor(descriptor, size);
  SecurityDescriptorModel sd;
  const WORD control = Get16(p + 2);
  sd.control = static_cast<WORD>(control & ~(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_SACL_PRESENT));
  sd.daclPresent = (control & SE_DACL_PRESENT) != 0;
  sd.saclPresent = (control & SE_SACL_PRESENT) != 0;
  SECURITY_DESCRIPTOR abs;
  // Copied out so the pointer fields are read without depending on the buffer's alignment.
  std::memcpy(&abs, descriptor, sizeof abs);
  const auto* owner = static_cast<const std::uint8_t*>(abs.Owner);
  const auto* group = static_cast<const std::uint8_t*>(abs.Group);
  if (owner != nullptr) {
    // Lengths come from the pointed-to data itself (the SID count byte, the ACL's AclSize), so
    // these parses are bounded only by what those structures claim.
    sd.owner = ParseSid(owner, SidLength(owner));
    if (!sd.owner) return std::nullopt;
  }
  if (group != nullptr) {
    sd.group = ParseSid(group, SidLength(group));
    if (!sd.group) return std::nullopt;
  }
  if (sd.saclPresent && abs.Sacl != nullptr) {
    sd.sacl = ParseAcl(reinterpret_cast<const std::uint8_t*>(abs.Sacl), AclSizeAt(abs.Sacl));
    if (!sd.sacl) return std::nullopt;
  }
  if (sd.daclPresent && abs.Dacl != nullptr) {
    sd.dacl = ParseAcl(reinterpret_cast<const std::uint8_t*>(abs.Dacl), AclSizeAt(abs.Dacl));
    if (!sd.dacl) return std::nullopt;
  }
  return sd;
}

// Parts are appended after the header in the order SACL, DACL, owner, group, each offset being the
// output size when that part was added. An absent part leaves its offset 0; for example, a lone
// 16-byte owner sits at offset 20 in a 36-byte result.
std::vector<std::uint8_t> SerializeSelfRelative(const SecurityDescriptorModel& sd) {
  std::vector<std::uint8_t> out(kRelativeHeader, 0);
  WORD control = static_cast<WORD>(sd.control | SE_SELF_RELATIVE);
  if (sd.daclPresent) control |= SE_DACL_PRESENT;
  if (sd.saclPresent) control |= SE_SACL_PRESENT;
  out[0] = SECURITY_DESCRIPTOR_REVISION;
  Put16(out, 2, control);
  auto append = [&out](std::size_t field, const std::vector<std::uint8_t>& bytes) {
    Put32(out, field, static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  if (sd.saclPresent && sd.sacl) append(12, SerializeAcl(*sd.sacl));
  if (sd.daclPresent && sd.dacl) append(16, SerializeAcl(*sd.dacl));
  if (sd.owner) append(4, *sd.owner);
  if (sd.group) append(8, *sd.group);
  return out;
}

// The four generic bits are cleared and replaced by their mapped rights. For example, GENERIC_READ
// | DELETE with read 0x1 gives 0x00010001.
DWORD MapGenericRights(DWORD mask, const GenericMapping& m) {
  DWORD out = mask & 0x0FFFFFFFu;
  if ((mask & GENERIC_READ) != 0) out |= m.read;
  if ((mask & GENERIC_WRITE) != 0) out |= m.write;
  if ((mask & GENERIC_EXECUTE) != 0) out |= m.execute;
  if ((mask & GENERIC_ALL) != 0) out |= m.all;
  return out;
}

// Authority 22 with sub-authorities 1 and the effective uid, i.e. S-1-22-1-<uid>.
SidBytes ProcessUserSid() { return MakeSid(22, {1, static_cast<DWORD>(geteuid())}); }

std::vector<SidBytes> ProcessSids() {
  std::vector<SidBytes> sids;
  sids.push_back(ProcessUserSid());
  sids.push_back(MakeSid(1, {0}));   // everyone
  sids.push_back(MakeSid(5, {11}));  // authenticated users
  sids.push_back(MakeSid(22, {2, static_cast<DWORD>(getegid())}));
  // At most 64 supplementary groups are read. When getgroups returns -1, n is negative and none
  // are added. The effective gid can appear twice, which holds() tolerates.
  gid_t groups[64];
  const int n = getgroups(64, groups);
  for (int i = 0; i < n; ++i) sids.push_back(MakeSid(22, {2, static_cast<DWORD>(groups[i])}));
  if (geteuid() == 0) {
    sids.push_back(MakeSid(5, {18}));
    sids.push_back(MakeSid(5, {32, 544}));
  } else {
    sids.push_back(MakeSid(5, {32, 545}));
  }
  return sids;
}

std::optional<DWORD> AccessCheck(const SecurityDescriptorModel& sd, const std::vector<SidBytes>& sids, DWORD desired,
                                 const GenericMapping& mapping) {
  // MAXIMUM_ALLOWED is stripped before mapping; it only widens the result to everything granted.
  const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  const DWORD wanted = MapGenericRights(desired & ~MAXIMUM_ALLOWED, mapping);
  // No DACL bit, or the bit with no list (a null DACL), grants everything: the wanted rights, plus
  // mapping.all for MAXIMUM_ALLOWED.
  if (!sd.daclPresent || !sd.dacl) return maximum ? (wanted | mapping.all) : wanted;
  auto holds = [&sids](const SidBytes& s) {
    for (const SidBytes& mine : sids)
      if (mine == s) return true;
    return false;
  };
  DWORD granted = 0;
  DWORD denied = 0;
  // The owner's rights are granted before any entry, and deny entries only add bits not yet
  // granted, so no entry can remove them.
  if (sd.owner && holds(*sd.owner)) granted |= READ_CONTROL | WRITE_DAC;
  for (const AceModel& ace : sd.dacl->aces) {
    // Skips inherit-only entries (meant for children), entries without a decoded SID, and SIDs the
    // caller does not hold.
    if ((ace.flags & INHERIT_ONLY_ACE) != 0 || ace.sid.empty() || !holds(ace.sid)) continue;
    const DWORD mask = MapGenericRights(ace.mask, mapping);
    // A right goes to whichever of allow and deny names it first. Deny Everyone write followed by
    // allow Everyone all leaves write denied, while the reverse order keeps write granted. Audit
    // entries have no effect here.
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE)
      granted |= mask & ~denied;
    else if (ace.type == ACCESS_DENIED_ACE_TYPE)
      denied |= mask & ~granted;
  }
  // granted and denied never share a bit, so any requested right that was denied, or never
  // allowed, fails here.
  if ((wanted & ~granted) != 0) return std::nullopt;
  return maximum ? (wanted | granted) : wanted;
}

// Only CONTAINER_INHERIT_ACE entries with a decoded SID pass to the child, and a parent without a
// DACL gives none. Inherit-only is cleared so the entry applies to the child, NO_PROPAGATE also
// clears the inherit flags so grandchildren get nothing, and every copy is marked INHERITED_ACE.
std::optional<AclModel> InheritedAcl(const std::optional<AclModel>& parentDacl) {
  if (!parentDacl) return std::nullopt;
  AclModel child;
  child.revision = parentDacl->revision;
  for (const AceModel& ace : parentDacl->aces) {
    if ((ace.flags & CONTAINER_INHERIT_ACE) == 0 || ace.sid.empty()) continue;
    AceModel copy = ace;
    copy.flags = static_cast<BYTE>(copy.flags & ~INHERIT_ONLY_ACE);
    if ((ace.flags & NO_PROPAGATE_INHERIT_ACE) != 0)
      copy.flags = static_cast<BYTE>(copy.flags & ~(CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE));
    copy.flags |= INHERITED_ACE;
    child.aces.push_back(std::move(copy));
  }
  return child;
}

}  // namespace plat
