// SIDs, descriptors in both layouts and the DACL evaluation.
#include "platform/Security.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace plat;

namespace {

// The mapping every AccessCheck call below uses; the expected grants in the cases are written in
// its mapped values, so changing an entry changes which cases pass.
constexpr GenericMapping kMapping = {0x20019, 0x20006, 0x20019, 0xF003F};

// Flags come last so most cases can omit them; the cases below pass raw types, 0 for allow and 1
// for deny, the values of ACCESS_ALLOWED_ACE_TYPE and ACCESS_DENIED_ACE_TYPE.
AceModel Ace(BYTE type, DWORD mask, const SidBytes& sid, BYTE flags = 0) {
  AceModel a;
  a.type = type;
  a.mask = mask;
  a.sid = sid;
  a.flags = flags;
  return a;
}

TEST(Security, SidTextRoundTrip) {
  // Each good text must parse and print back unchanged, so the printer has to reproduce the exact
  // form, a five-part SID included.
  for (const wchar_t* text : {L"S-1-1-0", L"S-1-5-32-544", L"S-1-22-1-1000", L"S-1-5-21-1-2-3-500"}) {
    auto sid = SidFromString(text);
    ASSERT_TRUE(sid) << text;
    EXPECT_EQ(SidToString(*sid), text);
  }
  // Refused: a revision other than 1, no authority, a wrong prefix, a trailing dash, and sixteen
  // sub-authorities.
  for (const wchar_t* bad : {L"S-2-1-0", L"S-1", L"X-1-1-0", L"S-1-1-", L"S-1-1-0-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"})
    EXPECT_FALSE(SidFromString(bad)) << bad;
}

// An owner and a two-entry DACL, written self-relative; parsing and writing again must give the
// same bytes.
TEST(Security, SelfRelativeAndAbsoluteFormsParseToTheSameModel) {
  SecurityDescriptorModel sd;
  sd.owner = MakeSid(5, {32, 544});
  sd.daclPresent = true;
  sd.dacl = AclModel{};
  sd.dacl->aces.push_back(Ace(ACCESS_DENIED_ACE_TYPE, 0x2, MakeSid(1, {0})));
  sd.dacl->aces.push_back(Ace(ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, MakeSid(1, {0}), CONTAINER_INHERIT_ACE));
  const auto bytes = SerializeSelfRelative(sd);
  auto back = ParseSecurityDescriptor(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(SerializeSelfRelative(*back), bytes);

  // The same descriptor in absolute layout: the header holds pointers to the owner and list, so
  // the locals owner and acl must stay alive while it is parsed.
  auto acl = SerializeAcl(*sd.dacl);
  SidBytes owner = *sd.owner;
  SECURITY_DESCRIPTOR abs{};
  abs.Revision = SECURITY_DESCRIPTOR_REVISION;
  abs.Control = SE_DACL_PRESENT;
  abs.Owner = owner.data();
  abs.Dacl = reinterpret_cast<ACL*>(acl.data());
  // Only the 40-byte header is passed as the length; the owner and list it points to lie outside
  // that length.
  static_assert(sizeof(SECURITY_DESCRIPTOR) == 40);
  auto fromAbs = ParseSecurityDescriptor(&abs, sizeof abs);
  ASSERT_TRUE(fromAbs);
  EXPECT_EQ(SerializeSelfRelative(*fromAbs), bytes);

  // Offsets outside the block and truncated lists are refused.
  for (std::size_t cut : {std::size_t{19}, bytes.size() - 1}) EXPECT_FALSE(ParseSecurityDescriptor(bytes.data(), cut)) << cut;
}

// Each case gives the DACL, the desired mask and the expected grant, nullopt meaning refusal; the
// caller's SIDs are me and Everyone, never other.
TEST(Security, AccessCheckFollowsTheListInOrder) {
  const SidBytes everyone = MakeSid(1, {0}), me = MakeSid(22, {1, 1000}), other = MakeSid(22, {1, 2000});
  const std::vector<SidBytes> mine = {me, everyone};
  struct Case {
    const char* what;
    std::vector<AceModel> aces;
    bool daclPresent;
    DWORD desired;
    std::optional<DWORD> granted;
  } cases[] = {
      {"no DACL grants all", {}, false, 0xF003F, 0xF003F},
      {"empty DACL grants nothing", {}, true, 0x1, std::nullopt},
      {"generic read maps", {Ace(0, GENERIC_READ, everyone)}, true, 0x20019, 0x20019},
      {"read does not give write", {Ace(0, GENERIC_READ, everyone)}, true, 0x2, std::nullopt},
      {"deny first wins", {Ace(1, 0x2, me), Ace(0, GENERIC_ALL, everyone)}, true, 0x2, std::nullopt},
      {"allow first wins", {Ace(0, GENERIC_ALL, everyone), Ace(1, 0x2, me)}, true, 0x2, 0x2},
      {"other trustee ignored", {Ace(0, GENERIC_ALL, other)}, true, 0x1, std::nullopt},
      {"inherit-only ignored", {Ace(0, GENERIC_ALL, me, INHERIT_ONLY_ACE | CONTAINER_INHERIT_ACE)}, true, 0x1, std::nullopt},
      {"maximum allowed", {Ace(0, 0x20019, me)}, true, MAXIMUM_ALLOWED, 0x20019},
  };
  // Without daclPresent the descriptor carries no list at all, which the first case expects to
  // grant everything desired.
  for (const Case& c : cases) {
    SecurityDescriptorModel sd;
    sd.daclPresent = c.daclPresent;
    if (c.daclPresent) sd.dacl = AclModel{ACL_REVISION, c.aces};
    EXPECT_EQ(AccessCheck(sd, mine, c.desired, kMapping), c.granted) << c.what;
  }
  // An owner with an empty DACL still gets READ_CONTROL and WRITE_DAC, whereas the empty-DACL case
  // above grants nothing for 0x1.
  SecurityDescriptorModel owned;
  owned.owner = me;
  owned.daclPresent = true;
  owned.dacl = AclModel{};
  EXPECT_EQ(AccessCheck(owned, mine, READ_CONTROL | WRITE_DAC, kMapping), READ_CONTROL | WRITE_DAC);
}

TEST(Security, ChildrenInheritContainerEntriesOnly) {
  const SidBytes everyone = MakeSid(1, {0});
  AclModel parent;
  parent.aces = {Ace(0, 1, everyone), Ace(0, 2, everyone, CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE),
                 Ace(0, 4, everyone, CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE)};
  // The entry without inheritance flags is dropped; the inherit-only one arrives with INHERIT_ONLY
  // cleared but CONTAINER_INHERIT kept, and the no-propagate one arrives with no inheritance
  // flags, so it stops at this child.
  auto child = InheritedAcl(parent);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->aces.size(), 2u);
  EXPECT_EQ(child->aces[0].flags, CONTAINER_INHERIT_ACE | INHERITED_ACE);
  EXPECT_EQ(child->aces[1].flags, INHERITED_ACE);
  // A parent without a list yields no child list.
  EXPECT_FALSE(InheritedAcl(std::nullopt));
}

}  // namespace
