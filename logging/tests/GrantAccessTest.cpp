// System-folder loading, the security function table and the registry key's GrantAccess over a registry in a
// temporary machine root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logging/RegKey.h"
#include "logging/SecurityFunctions.h"
#include "logging/SystemLibraries.h"
#include "platform/KnownFolders.h"
#include "platform/LastError.h"
#include "platform/Loader.h"
#include "platform/ModulePath.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/Text.h"
#include "platform/testing/TempRegistryRoot.h"

namespace {

using Fendral::CRegKey;
using Fendral::internal::SecurityFunctions;

// Maps the generic rights to key rights for AccessCheck in WorldMay.
constexpr plat::GenericMapping kKeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
// Entries carrying these flags are inherited by both subkeys and values. Allow uses them by
// default; Deny does not.
constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// The parse result is dereferenced without a check.
plat::SidBytes Sid(const wchar_t* text) { return *plat::SidFromString(text); }
// S-1-1-0 is the well-known everyone SID. The other two are accounts distinct from the process
// user.
const plat::SidBytes kWorld = Sid(L"S-1-1-0");
const plat::SidBytes kOther = Sid(L"S-1-5-21-7-7-7-1001");
const plat::SidBytes kForeign = Sid(L"S-1-5-21-7-7-7-500");

plat::AceModel Ace(BYTE type, DWORD mask, const plat::SidBytes& sid, BYTE flags) {
  plat::AceModel a;
  a.type = type;
  a.mask = mask;
  a.sid = sid;
  a.flags = flags;
  return a;
}
plat::AceModel Allow(DWORD mask, const plat::SidBytes& sid, BYTE flags = kInherit) {
  return Ace(ACCESS_ALLOWED_ACE_TYPE, mask, sid, flags);
}
plat::AceModel Deny(DWORD mask, const plat::SidBytes& sid, BYTE flags = 0) {
  return Ace(ACCESS_DENIED_ACE_TYPE, mask, sid, flags);
}

// A present DACL holding exactly the given entries, unlike the descriptor in SetUp that has no
// DACL.
plat::SecurityDescriptorModel Descriptor(std::vector<plat::AceModel> aces, plat::SidBytes owner) {
  plat::SecurityDescriptorModel sd;
  sd.owner = std::move(owner);
  sd.daclPresent = true;
  sd.dacl = plat::AclModel{};
  sd.dacl->aces = std::move(aces);
  return sd;
}

// A version answerer that confirms one platform id only.
class FamilyAnswer : public Fendral::WinOSVersionAPI {
 public:
  explicit FamilyAnswer(DWORD platformId) : platformId_(platformId) {}
  BOOL VerifyVersionInfo(plat::OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG) override {
    // Only platform-id queries can succeed, and only for the id given to the constructor; any
    // other type mask gets false.
    return typeMask == plat::VER_PLATFORMID && info->dwPlatformId == platformId_;
  }

 private:
  DWORD platformId_;
};

class SystemLoading : public TempRegistryRoot {
 protected:
  // The System folder under the temporary root, converted to UTF-8 for path use.
  std::string System() {
    std::wstring system;
    EXPECT_EQ(plat::GetKnownFolderPath(FOLDERID_System, 0, nullptr, system), S_OK);
    return plat::WideToUtf8Lossy(system);
  }
};

TEST_F(SystemLoading, OnlyTheSystemFolderIsSearched) {
  // Copies beside the program and in the working folder are never taken.
  const std::string name = "libLoggingSample" + std::to_string(getpid()) + ".so";
  // The test expects this Windows-style name to find the lib-prefixed .so copied into the System
  // folder below.
  const std::wstring windowsName = L"LoggingSample" + std::to_wstring(getpid()) + L".dll";
  const auto programFolder = std::filesystem::path(plat::WideToUtf8Lossy(*plat::GetModuleFileNameW(nullptr))).parent_path();
  // Copies beside the program and in the working folder act as decoys that the load must not pick
  // up.
  const std::vector<std::filesystem::path> decoys = {programFolder / name, std::filesystem::current_path() / name};
  for (const auto& decoy : decoys) std::filesystem::copy_file(LOGGING_SAMPLE_LIBRARY, decoy, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(Orvex::loadSystemLibrary(windowsName.c_str()), nullptr);
  // A relative path that climbs out with ".." toward the program folder must be refused with
  // ERROR_INVALID_PARAMETER.
  const std::wstring escape = L"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\" + plat::Utf8ToWideLossy(programFolder.string()) + L"\\" + windowsName;
  EXPECT_EQ(Orvex::loadSystemLibrary(escape.c_str()), nullptr);
  EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
  // The decoys go before the genuine copy is made, so the success below can only come from the
  // System folder.
  for (const auto& decoy : decoys) std::filesystem::remove(decoy);

  std::filesystem::create_directories(System());
  std::filesystem::copy_file(LOGGING_SAMPLE_LIBRARY, System() + "/" + name);
  HMODULE module = Orvex::loadSystemLibrary(windowsName.c_str());
  ASSERT_NE(module, nullptr);
  auto answer = reinterpret_cast<int (*)()>(plat::GetProcAddress(module, "LoggingSampleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // The module's file name confirms that the System-folder copy is the one loaded.
  EXPECT_EQ(plat::WideToUtf8Lossy(*plat::GetModuleFileNameW(module)), System() + "/" + name);
  EXPECT_TRUE(plat::FreeLibrary(module));

  EXPECT_TRUE(Orvex::initializeSecureDllLoading());
  // Secure loading must leave the default search limited to the System folder.
  EXPECT_EQ(plat::DefaultDllDirectories(), LOAD_LIBRARY_SEARCH_SYSTEM32);
}

TEST_F(SystemLoading, SecurityTableLoadsFromTheSystemFolder) {
  SecurityFunctions table;
  EXPECT_TRUE(table.IsNT()) << "this platform's registry keeps NT descriptors";
  {
    plat::ScopedKnownFolderFailure noSystemFolder(FOLDERID_System);
    // Load fails while the System folder lookup fails.
    EXPECT_FALSE(table.Load());
  }
  // Shared by threads: each Load sees the whole table.
  std::vector<std::thread> threads;
  std::atomic<int> loaded{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (table.Load()) ++loaded;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded.load(), 4);
  SECURITY_DESCRIPTOR sd;
  EXPECT_TRUE(table.InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // Forwarded calls still reject a revision other than SECURITY_DESCRIPTOR_REVISION.
  EXPECT_FALSE(table.InitializeSecurityDescriptor(&sd, 7));
}

TEST_F(SystemLoading, ForwardingFallsBackWhenNotLoadedOrNotNT) {
  FamilyAnswer nt(plat::VER_PLATFORM_WIN32_NT);
  FamilyAnswer nineX(plat::VER_PLATFORM_WIN32_WINDOWS);
  // One table has an NT answer but is never loaded; the other loads but answers non-NT. Both must
  // fall back, so a successful Load alone does not enable forwarding.
  SecurityFunctions unloaded(nt);
  SecurityFunctions notNT(nineX);
  EXPECT_TRUE(unloaded.IsNT());
  EXPECT_FALSE(notNT.IsNT());
  ASSERT_TRUE(notNT.Load());
  for (SecurityFunctions* table : {&unloaded, &notNT}) {
    SECURITY_DESCRIPTOR sd{};
    PSID sid = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ACL* acl = nullptr;
    DWORD size = 0;
    // Fallbacks report failure: false and a still-null SID, and nonzero from the two calls that
    // return a status.
    EXPECT_FALSE(table->AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
    EXPECT_EQ(sid, nullptr);
    EXPECT_FALSE(table->InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_FALSE(table->GetSecurityDescriptorDacl(&sd, &present, &acl, &defaulted));
    EXPECT_FALSE(table->SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    EXPECT_EQ(table->RegGetKeySecurity(HKEY_LOCAL_MACHINE, DACL_SECURITY_INFORMATION, nullptr, &size), 1);
    EXPECT_EQ(table->SetEntriesInAclW(0, nullptr, nullptr, &acl), 1u);
  }
  ASSERT_TRUE(unloaded.Load());
  PSID sid = nullptr;
  ASSERT_TRUE(unloaded.AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
  // A SID with one subauthority takes 8 header bytes plus 4 per subauthority, which gives 12.
  EXPECT_EQ(plat::SidToString(*plat::ParseSid(static_cast<std::uint8_t*>(sid), 12)), L"S-1-1-0");
  plat::FreeSid(sid);
}

// A tree under HKLM\Software\Tree:
//   Tree           owner: us; deny Other set-value, allow us all, allow everyone all (an earlier world entry),
//                  allow Other read
//   Tree\Open      allow us all;  Tree\Open\Deep  allow us all
//   Tree\Locked    owner Foreign; allow Foreign all, everyone read: we cannot open it fully
//   Tree\NoDacl    no DACL: everyone has every right
class GrantAccess : public TempRegistryRoot {
 protected:
  // SetUp records each key's DACL in before_ in kPaths order, so tests compare by index: 1 is Open
  // and 3 is Locked.
  void SetUp() override {
    TempRegistryRoot::SetUp();
    me_ = plat::ProcessUserSid();
    // The world entry has flags 0, which keeps it apart from the inheritable world read entry that
    // GrantAccess writes.
    Make(HKEY_LOCAL_MACHINE, L"Software\\Tree",
         Descriptor({Deny(KEY_SET_VALUE, kOther), Allow(KEY_ALL_ACCESS, me_), Allow(KEY_ALL_ACCESS, kWorld, 0),
                     Allow(KEY_READ, kOther)},
                    me_));
    Make(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Open", Descriptor({Allow(KEY_ALL_ACCESS, me_)}, me_));
    Make(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Open\\Deep", Descriptor({Allow(KEY_ALL_ACCESS, me_)}, me_));
    // Locked belongs to kForeign and gives us only the world's read right, so GrantAccess cannot
    // change it.
    Make(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Locked",
         Descriptor({Allow(KEY_ALL_ACCESS, kForeign), Allow(KEY_READ, kWorld, 0)}, kForeign));
    // daclPresent stays false, so NoDacl is created with no DACL at all.
    plat::SecurityDescriptorModel none;
    none.owner = me_;
    Make(HKEY_LOCAL_MACHINE, L"Software\\Tree\\NoDacl", none);
    for (const wchar_t* path : kPaths) before_.push_back(Dacl(path));
  }

  static void Make(HKEY parent, const wchar_t* path, const plat::SecurityDescriptorModel& sd) {
    // The self-relative descriptor goes in as creation attributes, so the key is created with it.
    // A failing ASSERT here returns only from Make, not from the test.
    std::vector<std::uint8_t> bytes = plat::SerializeSelfRelative(sd);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, bytes.data(), FALSE};
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyExW(parent, path, 0, nullptr, 0, 0, &attributes, &key, nullptr), ERROR_SUCCESS)
        << plat::WideToUtf8Lossy(path);
    plat::RegCloseKey(key);
  }

  // The key's descriptor as the store keeps it (read through the machine's own rights).
  static plat::SecurityDescriptorModel StoredDescriptor(const wchar_t* path) {
    HKEY key = nullptr;
    // Opened with READ_CONTROL only. The first RegGetKeySecurity call with a null buffer asks for
    // the size, and the second fills the buffer.
    EXPECT_EQ(plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, READ_CONTROL, &key), ERROR_SUCCESS);
    DWORD size = 0;
    plat::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    EXPECT_EQ(plat::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, bytes.data(), &size), ERROR_SUCCESS);
    plat::RegCloseKey(key);
    auto sd = plat::ParseSecurityDescriptor(bytes.data(), bytes.size());
    EXPECT_TRUE(sd);
    return sd.value_or(plat::SecurityDescriptorModel{});
  }

  // "A|D mask sid flags" per entry; "none" without a DACL.
  static std::vector<std::wstring> Dacl(const wchar_t* path) {
    // Each entry prints as kind, mask, SID and flags; kInherit prints as 3, since
    // OBJECT_INHERIT_ACE is 1 and CONTAINER_INHERIT_ACE is 2.
    const plat::SecurityDescriptorModel sd = StoredDescriptor(path);
    if (!sd.daclPresent || !sd.dacl) return {L"none"};
    std::vector<std::wstring> out;
    for (const plat::AceModel& a : sd.dacl->aces)
      out.push_back(std::wstring(a.type == ACCESS_ALLOWED_ACE_TYPE ? L"A " : L"D ") + std::to_wstring(a.mask) + L" " +
                    plat::SidToString(a.sid) + L" " + std::to_wstring(a.flags));
    return out;
  }

  // Builds the same text as Dacl, so expectations compare as plain strings.
  std::wstring Entry(const wchar_t* kind, DWORD mask, const plat::SidBytes& sid, BYTE flags) {
    return std::wstring(kind) + L" " + std::to_wstring(mask) + L" " + plat::SidToString(sid) + L" " +
           std::to_wstring(flags);
  }
  std::wstring WorldRead() { return Entry(L"A", KEY_READ, kWorld, kInherit); }

  // What the world alone may do with the key.
  static bool WorldMay(const wchar_t* path, DWORD rights) {
    // Checks with only the world SID as the token, so the result reflects the world entries alone.
    return plat::AccessCheck(StoredDescriptor(path), {kWorld}, rights, kKeyMapping).has_value();
  }

  // before_ indices follow this order.
  static constexpr const wchar_t* kPaths[] = {L"Software\\Tree", L"Software\\Tree\\Open", L"Software\\Tree\\Open\\Deep",
                                              L"Software\\Tree\\Locked", L"Software\\Tree\\NoDacl"};
  plat::SidBytes me_;
  std::vector<std::vector<std::wstring>> before_;
};

TEST_F(GrantAccess, WithoutAKeyOrTheSecurityFunctions) {
  CRegKey closed;
  // A closed key fails both forms with the same code.
  EXPECT_EQ(closed.GrantAccess(false), 87);
  EXPECT_EQ(closed.GrantAccess(true), 87);
  CRegKey tree;
  ASSERT_EQ(tree.Open(HKEY_LOCAL_MACHINE, L"Software\\Tree", KEY_ALL_ACCESS), 0);
  plat::ScopedKnownFolderFailure noSystemFolder(FOLDERID_System);
  // With no System folder the security functions cannot load, and the key's DACL stays as it was.
  EXPECT_EQ(tree.GrantAccess(true), 2);
  EXPECT_EQ(Dacl(L"Software\\Tree"), before_[0]);
}

TEST_F(GrantAccess, NonRecursiveChangesOnlyTheKey) {
  CRegKey tree;
  ASSERT_EQ(tree.Open(HKEY_LOCAL_MACHINE, L"Software\\Tree", KEY_ALL_ACCESS), 0);
  ASSERT_EQ(tree.GrantAccess(false), 0);
  // The earlier world entry is replaced by a read entry that subkeys inherit; the other trustees' entries stay.
  const std::vector<std::wstring> expected = {Entry(L"D", KEY_SET_VALUE, kOther, 0),
                                              Entry(L"A", KEY_ALL_ACCESS, me_, kInherit),
                                              Entry(L"A", KEY_READ, kOther, kInherit), WorldRead()};
  EXPECT_EQ(Dacl(L"Software\\Tree"), expected);
  EXPECT_TRUE(WorldMay(L"Software\\Tree", KEY_READ));
  // Each write right is denied to the world, so the earlier all-access world entry is gone.
  for (DWORD write : {DWORD{KEY_SET_VALUE}, DWORD{KEY_CREATE_SUB_KEY}, DWORD{WRITE_DAC}, DWORD{DELETE}})
    EXPECT_FALSE(WorldMay(L"Software\\Tree", write)) << write;
  // Starts at 1 to skip Tree itself, because a non-recursive grant must leave every subkey
  // unchanged.
  for (std::size_t i = 1; i < std::size(kPaths); ++i) EXPECT_EQ(Dacl(kPaths[i]), before_[i]) << i;

  // A key made afterwards inherits the read entry.
  HKEY fresh = nullptr;
  // Null security attributes let the new key take only inherited entries, and those entries carry
  // INHERITED_ACE.
  ASSERT_EQ(plat::RegCreateKeyExW(tree.GetHKEY(), L"Fresh", 0, nullptr, 0, KEY_READ, nullptr, &fresh, nullptr), 0);
  plat::RegCloseKey(fresh);
  const auto inherited = Dacl(L"Software\\Tree\\Fresh");
  EXPECT_NE(std::find(inherited.begin(), inherited.end(), Entry(L"A", KEY_READ, kWorld, kInherit | INHERITED_ACE)),
            inherited.end());

  // Granting again changes nothing more.
  ASSERT_EQ(tree.GrantAccess(false), 0);
  // The second grant adds no duplicate world entry.
  EXPECT_EQ(Dacl(L"Software\\Tree"), expected);
}

TEST_F(GrantAccess, RecursiveChangesSubkeysAndSkipsThoseItCannotOpen) {
  CRegKey tree;
  ASSERT_EQ(tree.Open(HKEY_LOCAL_MACHINE, L"Software\\Tree", KEY_ALL_ACCESS), 0);
  ASSERT_EQ(tree.GrantAccess(true), 0);
  // Open and Deep keep their own entry and gain the world read entry.
  const std::vector<std::wstring> ours = {Entry(L"A", KEY_ALL_ACCESS, me_, kInherit), WorldRead()};
  EXPECT_EQ(Dacl(L"Software\\Tree\\Open"), ours);
  EXPECT_EQ(Dacl(L"Software\\Tree\\Open\\Deep"), ours);
  EXPECT_EQ(Dacl(L"Software\\Tree\\Locked"), before_[3]) << "not ours to change";
  // Without a DACL everyone may do everything already; a read-only list would take rights away.
  EXPECT_EQ(Dacl(L"Software\\Tree\\NoDacl"), std::vector<std::wstring>{L"none"});
  CRegKey noDacl;
  ASSERT_EQ(noDacl.Open(HKEY_LOCAL_MACHINE, L"Software\\Tree\\NoDacl", KEY_ALL_ACCESS), 0);
  // Setting a value on NoDacl still succeeds, so the recursion did not narrow its rights.
  EXPECT_EQ(noDacl.SetDWORDValue(L"still", 1), 0);
}

TEST_F(GrantAccess, RegistryErrorsComeBack) {
  // Without the right to change the DACL (not the owner, no WRITE_DAC) the registry's refusal is the answer.
  Make(HKEY_LOCAL_MACHINE, L"Software\\Foreign", Descriptor({Allow(KEY_READ, kWorld, 0)}, kForeign));
  CRegKey foreign;
  // Read access only; the DACL change itself must be refused, and the DACL must stay as it was.
  ASSERT_EQ(foreign.Open(HKEY_LOCAL_MACHINE, L"Software\\Foreign", KEY_READ), 0);
  const auto foreignBefore = Dacl(L"Software\\Foreign");
  EXPECT_EQ(foreign.GrantAccess(false), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Dacl(L"Software\\Foreign"), foreignBefore);

  // Without the right to read the descriptor.
  CRegKey blind;
  // KEY_SET_VALUE lacks READ_CONTROL, so reading the descriptor fails first.
  ASSERT_EQ(blind.Open(HKEY_LOCAL_MACHINE, L"Software\\Tree", KEY_SET_VALUE), 0);
  EXPECT_EQ(blind.GrantAccess(false), static_cast<LONG>(ERROR_ACCESS_DENIED));

  // A failure in the recursive part: the key keeps its change, the subkeys are not reached.
  CRegKey noEnumeration;
  // These rights allow the change to Tree's DACL but not the listing of its subkeys. Tree keeps
  // its new DACL while Open keeps before_[1].
  ASSERT_EQ(noEnumeration.Open(HKEY_LOCAL_MACHINE, L"Software\\Tree", READ_CONTROL | WRITE_DAC), 0);
  EXPECT_EQ(noEnumeration.GrantAccess(true), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(WorldMay(L"Software\\Tree", KEY_READ));
  EXPECT_FALSE(WorldMay(L"Software\\Tree", KEY_SET_VALUE));
  EXPECT_EQ(Dacl(L"Software\\Tree\\Open"), before_[1]);

  // A deleted key.
  CRegKey gone;
  // The handle is opened before the key is deleted through a second handle, so GrantAccess works
  // on a handle whose key is already gone.
  ASSERT_EQ(gone.Open(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Open\\Deep", KEY_ALL_ACCESS), 0);
  HKEY open = nullptr;
  ASSERT_EQ(plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Open", 0, KEY_ALL_ACCESS, &open), 0);
  ASSERT_EQ(plat::RegDeleteKeyW(open, L"Deep"), 0);
  plat::RegCloseKey(open);
  EXPECT_EQ(gone.GrantAccess(false), static_cast<LONG>(ERROR_KEY_DELETED));
}

}  // namespace
