// The advapi32 security functions: merging entries into lists, building lists and SIDs by hand, descriptors in
// both forms, account names, key security through GetSecurityInfo, and the honest failures.
#include "platform/SecurityApi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/testing/TempRegistryRoot.h"

using namespace plat;

namespace {

// Dereferences the parsed result directly, so it is only given well-formed SID text.
SidBytes Sid(const wchar_t* text) { return *SidFromString(text); }

AceModel Ace(BYTE type, DWORD mask, const wchar_t* sid, BYTE flags = 0) {
  AceModel a;
  a.type = type;
  a.mask = mask;
  a.sid = Sid(sid);
  a.flags = flags;
  return a;
}

// The trustee's name field carries a pointer to `sid`'s bytes rather than text, so the entry
// borrows that storage and `sid` must outlive every use of the returned entry.
EXPLICIT_ACCESS_W Entry(ACCESS_MODE mode, DWORD mask, SidBytes& sid, DWORD inheritance = NO_INHERITANCE) {
  EXPLICIT_ACCESS_W e{};
  e.grfAccessPermissions = mask;
  e.grfAccessMode = mode;
  e.grfInheritance = inheritance;
  e.Trustee = {nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_UNKNOWN, reinterpret_cast<wchar_t*>(sid.data())};
  return e;
}

// "type:mask:sid:flags" per entry, for readable expectations.
std::vector<std::wstring> Describe(const ACL* acl) {
  // Parses exactly AclSize bytes from the header, so a size that disagrees with the entries makes
  // the parse fail and the check below reports it.
  auto model = ParseAcl(reinterpret_cast<const std::uint8_t*>(acl), acl->AclSize);
  EXPECT_TRUE(model);
  std::vector<std::wstring> out;
  if (!model) return out;
  // Each entry becomes decimal type, mask and flags around the SID's string form; for example an
  // allow entry for S-1-1-0 with mask 0x10 and flags 3 reads "0:16:S-1-1-0:3".
  for (const AceModel& a : model->aces)
    out.push_back(std::to_wstring(a.type) + L":" + std::to_wstring(a.mask) + L":" + SidToString(a.sid) + L":" +
                  std::to_wstring(a.flags));
  return out;
}

TEST(SecurityApi, SetEntriesInAclMergesByMode) {
  AclModel old;
  // The old list holds explicit allow 0x1 and deny 0x2 for S-1-1-0, an allow 0x4 for another SID,
  // and an inherited allow 0x8 for S-1-1-0 (INHERITED_ACE is 16 in the flags column).
  old.aces = {Ace(ACCESS_ALLOWED_ACE_TYPE, 0x1, L"S-1-1-0"),
              Ace(ACCESS_DENIED_ACE_TYPE, 0x2, L"S-1-1-0"),
              Ace(ACCESS_ALLOWED_ACE_TYPE, 0x4, L"S-1-5-21-1-2-3-1001"),
              Ace(ACCESS_ALLOWED_ACE_TYPE, 0x8, L"S-1-1-0", INHERITED_ACE)};
  std::vector<std::uint8_t> oldBytes = SerializeAcl(old);
  struct Case {
    const char* what;
    ACCESS_MODE mode;
    DWORD inheritance;
    std::vector<std::wstring> expected;
  };
  // Each case applies mask 0x10 (16) for S-1-1-0. Set drops both explicit S-1-1-0 entries and adds
  // 16 with flags 3. Grant ORs 16 into the allow entry of matching inheritance, 1 | 16 = 17. Deny
  // adds a deny 16 after the existing deny and ahead of the allows. Revoke adds nothing. Inherited
  // entries survive every mode and stay last.
  const Case cases[] = {
      {"set replaces the trustee's explicit entries, keeps others and inherited ones", SET_ACCESS, 3,
       {L"0:4:S-1-5-21-1-2-3-1001:0", L"0:16:S-1-1-0:3", L"0:8:S-1-1-0:16"}},
      {"grant adds to the allow entry of the same inheritance, keeps the deny entry", GRANT_ACCESS, 0,
       {L"1:2:S-1-1-0:0", L"0:4:S-1-5-21-1-2-3-1001:0", L"0:17:S-1-1-0:0", L"0:8:S-1-1-0:16"}},
      {"deny comes first", DENY_ACCESS, 0,
       {L"1:2:S-1-1-0:0", L"1:16:S-1-1-0:0", L"0:1:S-1-1-0:0", L"0:4:S-1-5-21-1-2-3-1001:0", L"0:8:S-1-1-0:16"}},
      {"revoke removes the explicit entries only", REVOKE_ACCESS, 0,
       {L"0:4:S-1-5-21-1-2-3-1001:0", L"0:8:S-1-1-0:16"}},
  };
  for (const Case& c : cases) {
    // A fresh SID per iteration, because the entry built on the next line points into it.
    SidBytes world = Sid(L"S-1-1-0");
    EXPLICIT_ACCESS_W e = Entry(c.mode, 0x10, world, c.inheritance);
    ACL* result = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &e, reinterpret_cast<ACL*>(oldBytes.data()), &result), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(Describe(result), c.expected) << c.what;
    LocalFree(result);
  }

  // No old list: the entries alone. Names resolve like LookupAccountSidW's.
  EXPLICIT_ACCESS_W byName{};
  byName.grfAccessPermissions = GENERIC_READ;
  byName.grfAccessMode = SET_ACCESS;
  byName.Trustee = {nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_NAME, TRUSTEE_IS_WELL_KNOWN_GROUP,
                    const_cast<wchar_t*>(L"BUILTIN\\Administrators")};
  ACL* fresh = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &byName, nullptr, &fresh), ERROR_SUCCESS);
  // GENERIC_READ is 0x80000000, printed as 2147483648, and the name resolves to S-1-5-32-544.
  EXPECT_EQ(Describe(fresh), std::vector<std::wstring>{L"0:2147483648:S-1-5-32-544:0"});
  LocalFree(fresh);

  byName.Trustee.ptstrName = const_cast<wchar_t*>(L"no such account here");
  // A name that maps to no account fails the whole call rather than being skipped.
  EXPECT_EQ(SetEntriesInAclW(1, &byName, nullptr, &fresh), ERROR_NONE_MAPPED);
  SidBytes world = Sid(L"S-1-1-0");
  EXPLICIT_ACCESS_W audit = Entry(SET_AUDIT_SUCCESS, 1, world);
  // Audit modes are refused, and the output pointer is left null on failure.
  EXPECT_EQ(SetEntriesInAclW(1, &audit, nullptr, &fresh), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  std::vector<std::uint8_t> broken = oldBytes;
  // Byte 2 is the low byte of AclSize. The old list is 104 bytes (header 8, three 20-byte entries
  // for the one-subauthority SID, one 36-byte entry for the five-subauthority SID), so it now
  // claims 4. The call reports ERROR_INVALID_ACL rather than the audit mode's
  // ERROR_INVALID_PARAMETER, so the old list is checked first.
  broken[2] = 4;  // a size smaller than its entries
  EXPECT_EQ(SetEntriesInAclW(1, &audit, reinterpret_cast<ACL*>(broken.data()), &fresh), ERROR_INVALID_ACL);
}

TEST(SecurityApi, ExplicitEntriesOfAList) {
  AclModel model;
  model.aces = {Ace(ACCESS_DENIED_ACE_TYPE, 0x2, L"S-1-5-32-545"), Ace(ACCESS_ALLOWED_ACE_TYPE, 0x1, L"S-1-1-0", 3),
                Ace(ACCESS_ALLOWED_ACE_TYPE, 0x8, L"S-1-5-18", INHERITED_ACE)};
  std::vector<std::uint8_t> bytes = SerializeAcl(model);
  ULONG count = 0;
  EXPLICIT_ACCESS_W* entries = nullptr;
  // The inherited entry is left out, so three entries yield two: deny maps to DENY_ACCESS and
  // allow maps to GRANT_ACCESS, keeping their flags.
  ASSERT_EQ(GetExplicitEntriesFromAclW(reinterpret_cast<ACL*>(bytes.data()), &count, &entries), ERROR_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].grfAccessMode, DENY_ACCESS);
  EXPECT_EQ(entries[1].grfAccessMode, GRANT_ACCESS);
  EXPECT_EQ(entries[1].grfInheritance, 3u);
  EXPECT_EQ(entries[1].Trustee.TrusteeForm, TRUSTEE_IS_SID);
  // The trustee again points at raw SID bytes; 12 is the size of a SID with one subauthority
  // (8-byte header plus 4).
  auto sid = ParseSid(reinterpret_cast<std::uint8_t*>(entries[1].Trustee.ptstrName), 12);
  ASSERT_TRUE(sid);
  EXPECT_EQ(SidToString(*sid), L"S-1-1-0");
  LocalFree(entries);
}

TEST(SecurityApi, ListsAndSidsBuiltByHand) {
  PSID world = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &world));
  // 16 bytes hold exactly a SID with two subauthorities: 8 bytes of header plus 2 × 4.
  BYTE sidBuffer[16] = {};
  ASSERT_TRUE(InitializeSid(sidBuffer, &SECURITY_NT_AUTHORITY, 2));
  *GetSidSubAuthority(sidBuffer, 0) = 32;
  *GetSidSubAuthority(sidBuffer, 1) = 544;
  // Index 2 is past the count given to InitializeSid, so no pointer is returned.
  EXPECT_EQ(GetSidSubAuthority(sidBuffer, 2), nullptr);
  EXPECT_EQ(SidToString(*ParseSid(sidBuffer, sizeof sidBuffer)), L"S-1-5-32-544");
  EXPECT_FALSE(EqualSid(world, sidBuffer));
  EXPECT_TRUE(EqualSid(world, world));
  PSID tooLong = nullptr;
  // Nine subauthorities are more than a SID may hold.
  EXPECT_FALSE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 9, 0, 0, 0, 0, 0, 0, 0, 0, &tooLong));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  alignas(4) BYTE aclBuffer[40];
  auto* acl = reinterpret_cast<ACL*>(aclBuffer);
  // Four bytes cannot hold the 8-byte ACL header.
  EXPECT_FALSE(InitializeAcl(acl, 4, ACL_REVISION));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION));
  // The entry is a 4-byte header plus a 4-byte mask plus the 12-byte SID, 20 bytes in all. With
  // the 8-byte list header that leaves 40 − 28 = 12 bytes free.
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, world));  // 8 + 12 bytes
  // The 16-byte SID needs a 24-byte entry, more than the 12 bytes left, and the list keeps its one
  // entry.
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, sidBuffer));  // 8 + 16 do not fit in 12
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(acl, &size, sizeof size, AclSizeInformation));
  EXPECT_EQ(size.AceCount, 1u);
  EXPECT_EQ(size.AclBytesInUse, 28u);
  EXPECT_EQ(size.AclBytesFree, 12u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, KEY_READ);
  EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, world));
  // Only index 0 exists, so index 1 fails, as does deleting from the emptied list below.
  EXPECT_FALSE(GetAce(acl, 1, &ace));
  ASSERT_TRUE(DeleteAce(acl, 0));
  EXPECT_EQ(acl->AceCount, 0);
  EXPECT_FALSE(DeleteAce(acl, 0));
  // FreeSid yields null when it releases the SID.
  EXPECT_EQ(FreeSid(world), nullptr);
}

TEST(SecurityApi, DescriptorsInBothForms) {
  SECURITY_DESCRIPTOR absolute;
  // Filling with 0xAB shows that initialization clears Control and the pointers rather than
  // finding them already zero.
  std::memset(&absolute, 0xAB, sizeof absolute);
  EXPECT_FALSE(InitializeSecurityDescriptor(&absolute, 2));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_EQ(absolute.Control, 0);
  EXPECT_EQ(absolute.Dacl, nullptr);

  AclModel model;
  model.aces = {Ace(ACCESS_ALLOWED_ACE_TYPE, KEY_READ, L"S-1-1-0")};
  std::vector<std::uint8_t> aclBytes = SerializeAcl(model);
  auto* acl = reinterpret_cast<ACL*>(aclBytes.data());
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE));
  BOOL present = FALSE, defaulted = TRUE;
  ACL* got = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&absolute, &present, &got, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  EXPECT_EQ(got, acl);
  // Setting SE_DACL_PROTECTED leaves SE_DACL_PRESENT from the earlier SetSecurityDescriptorDacl
  // untouched; SE_DACL_PRESENT itself is not among the bits this call may change, hence the
  // refusal below.
  ASSERT_TRUE(SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  EXPECT_EQ(absolute.Control, SE_DACL_PRESENT | SE_DACL_PROTECTED);
  EXPECT_FALSE(SetSecurityDescriptorControl(&absolute, SE_DACL_PRESENT, 0));

  SecurityDescriptorModel sd;
  sd.daclPresent = true;
  sd.dacl = model;
  std::vector<std::uint8_t> relative = SerializeSelfRelative(sd);
  // The self-relative form is read in place: the list comes back as a pointer inside `relative`,
  // and KEY_READ (0x20019) prints as 131097.
  ASSERT_TRUE(GetSecurityDescriptorDacl(relative.data(), &present, &got, &defaulted));
  EXPECT_TRUE(present);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Describe(got), std::vector<std::wstring>{L"0:131097:S-1-1-0:0"});
  // Only the absolute form accepts a new list; the self-relative block stores offsets, not
  // pointers.
  EXPECT_FALSE(SetSecurityDescriptorDacl(relative.data(), TRUE, acl, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);

  // Marking the list absent also clears the pointer that is read back.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, FALSE, nullptr, FALSE));
  ASSERT_TRUE(GetSecurityDescriptorDacl(&absolute, &present, &got, &defaulted));
  EXPECT_FALSE(present);
  EXPECT_EQ(got, nullptr);
}

TEST(SecurityApi, AccountNamesOfKnownSids) {
  struct Case {
    const wchar_t* sid;
    const wchar_t* name;
    const wchar_t* domain;
    SID_NAME_USE use;
  };
  const Case cases[] = {{L"S-1-1-0", L"Everyone", L"", SidTypeWellKnownGroup},
                        {L"S-1-5-18", L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup},
                        {L"S-1-5-32-544", L"Administrators", L"BUILTIN", SidTypeAlias},
                        {L"S-1-22-1-0", L"root", L"Unix User", SidTypeUser},
                        {L"S-1-22-2-0", L"root", L"Unix Group", SidTypeGroup}};
  for (const Case& c : cases) {
    SidBytes sid = Sid(c.sid);
    wchar_t name[64], domain[64];
    DWORD nameChars = 64, domainChars = 64;
    SID_NAME_USE use{};
    // On success the counts hold the text length without the terminator, for example 14 for
    // "Administrators".
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid.data(), name, &nameChars, domain, &domainChars, &use)) << c.sid;
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(nameChars, std::wcslen(c.name));
    EXPECT_STREQ(domain, c.domain);
    EXPECT_EQ(use, c.use);
  }
  SidBytes admins = Sid(L"S-1-5-32-544");
  wchar_t small[4];
  DWORD nameChars = 4, domainChars = 4;
  SID_NAME_USE use{};
  // Both buffers are too small, so the counts report the sizes needed including the terminator:
  // "Administrators" is 14 + 1 = 15 and "BUILTIN" is 7 + 1 = 8.
  EXPECT_FALSE(LookupAccountSidW(nullptr, admins.data(), small, &nameChars, small, &domainChars, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(nameChars, 15u);
  EXPECT_EQ(domainChars, 8u);
  // A domain SID with no known account maps to nothing.
  SidBytes unknown = Sid(L"S-1-5-21-9-9-9-1000");
  nameChars = domainChars = 4;
  EXPECT_FALSE(LookupAccountSidW(nullptr, unknown.data(), small, &nameChars, small, &domainChars, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  // Only a null system name, the local machine, is served.
  EXPECT_FALSE(LookupAccountSidW(L"otherhost", admins.data(), small, &nameChars, small, &domainChars, &use));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST(SecurityApi, WhatThePlatformCannotDoFailsHonestly) {
  // Preset to a non-null value so the test sees the failure reset it to null.
  HANDLE token = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(OpenThreadToken(nullptr, 0x8, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_EQ(token, nullptr);
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(nullptr, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_FALSE(GetFileSecurityW(L"/tmp", DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  SECURITY_DESCRIPTOR sd{};
  EXPECT_FALSE(SetFileSecurityW(L"/tmp", DACL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_FALSE(QueryServiceStatusEx(nullptr, SC_STATUS_PROCESS_INFO, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(SetSecurityInfo(nullptr, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
            ERROR_CALL_NOT_IMPLEMENTED);
  PSECURITY_DESCRIPTOR got = nullptr;
  EXPECT_EQ(GetSecurityInfo(nullptr, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &got),
            ERROR_CALL_NOT_IMPLEMENTED);
  // Only fixed allocations are supported; a movable one is refused with a parameter error.
  EXPECT_EQ(LocalAlloc(LMEM_MOVEABLE, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

class KeySecurity : public TempRegistryRoot {};

TEST_F(KeySecurity, GetSecurityInfoOfAKey) {
  SecurityDescriptorModel sd;
  sd.owner = Sid(L"S-1-5-18");
  sd.daclPresent = true;
  sd.dacl = AclModel{};
  sd.dacl->aces = {Ace(ACCESS_ALLOWED_ACE_TYPE, KEY_ALL_ACCESS, L"S-1-1-0")};
  std::vector<std::uint8_t> bytes = SerializeSelfRelative(sd);
  // The self-relative descriptor is passed through the attributes, so the key is created with
  // owner S-1-5-18 and one allow entry.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, bytes.data(), FALSE};
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Guarded", 0, nullptr, 0, KEY_ALL_ACCESS, &attributes, &key,
                            nullptr),
            ERROR_SUCCESS);
  PSID owner = nullptr;
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR block = nullptr;
  // Owner and list come back as pointers into `block`, which is the single allocation to free. The
  // owner SID has one subauthority, hence the 12 bytes parsed below.
  ASSERT_EQ(GetSecurityInfo(key, SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &block),
            ERROR_SUCCESS);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(SidToString(*ParseSid(static_cast<std::uint8_t*>(owner), 12)), L"S-1-5-18");
  ASSERT_NE(dacl, nullptr);
  // KEY_ALL_ACCESS is 0xF003F, printed as 983103.
  EXPECT_EQ(Describe(dacl), std::vector<std::wstring>{L"0:983103:S-1-1-0:0"});
  LocalFree(block);
  RegCloseKey(key);
  // After RegCloseKey the same handle no longer names a key.
  EXPECT_EQ(GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &block),
            ERROR_INVALID_HANDLE);
}

}  // namespace
