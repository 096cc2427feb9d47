// Registry keys: typed reads against stored bytes, writes, opening, closing and deletion.
#include "logging/RegKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/testing/TempRegistryRoot.h"

using Fendral::CRegKey;
using Fendral::internal::CRegKeyImpl;

namespace {

constexpr const wchar_t* kPath = L"SOFTWARE\\Tavrix\\Test";
constexpr DWORD W = sizeof(wchar_t);

// Each test gets the key at kPath, created on the fixture's temporary registry root.
class RegKey : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    ASSERT_EQ(key_.Create(HKEY_LOCAL_MACHINE, kPath, nullptr, 0, KEY_ALL_ACCESS), 0);
  }
  // Stores raw bytes of a type, bypassing every check of the key classes.
  void Store(const wchar_t* name, DWORD type, const std::vector<std::uint8_t>& bytes) {
    // Writes bytes with RegSetValueExW directly, so malformed sizes and mismatched types reach the
    // reads under test.
    ASSERT_EQ(plat::RegSetValueExW(key_.GetHKEY(), name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), 0);
  }
  // Copies the wide characters' raw bytes and adds no NUL; callers put NULs in by building
  // std::wstring with an explicit length.
  static std::vector<std::uint8_t> Wide(std::wstring_view text) {
    std::vector<std::uint8_t> b(text.size() * W);
    std::memcpy(b.data(), text.data(), b.size());
    return b;
  }
  CRegKey key_;
};

std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<std::uint8_t>(v.begin(), v.end()); }

// The typed reads as one table: what is stored, which read, what comes back.
TEST_F(RegKey, TypedReadsOfStoredBytes) {
  enum Op { Dword, Qword, String, Multi, Binary, Guid };
  struct Case {
    const char* what;
    DWORD type;
    std::vector<std::uint8_t> bytes;
    Op op;
    LONG code;
    std::wstring text;       // String / Multi: the text read (Multi: with its NULs)
    ULONGLONG number = 0;    // Dword / Qword: the value afterwards (it starts as 0xAAAA...)
  };
  // The output starts as this pattern (0xAAAAAAAA for a DWORD), so a row can show whether a
  // failing read wrote anything.
  const ULONGLONG kUntouched = 0xAAAAAAAAAAAAAAAAull;
  // Most failures leave outputs untouched. However, a 4-byte REG_BINARY read as a dword writes 7
  // and still returns 13, and a failed GUID read leaves GUID_NULL. An empty REG_SZ reads as an
  // empty string, a multi-string must end in two NULs (one NUL alone is an empty list), and a GUID
  // needs its braces.
  const std::vector<Case> cases = {
      {"dword", REG_DWORD, Bytes({5, 0, 0, 0}), Dword, 0, L"", 5},
      {"dword of REG_SZ", REG_SZ, Wide(std::wstring(L"ab\0", 3)), Dword, 13, L"", kUntouched},
      {"dword of 4-byte binary fills then 13", REG_BINARY, Bytes({7, 0, 0, 0}), Dword, 13, L"", 7},
      {"dword of 2 bytes", REG_DWORD, Bytes({1, 2}), Dword, 13, L"", kUntouched},
      {"dword of 8 bytes", REG_DWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0}), Dword, 13, L"", kUntouched},
      {"dword of 0 bytes", REG_DWORD, {}, Dword, 13, L"", kUntouched},
      {"qword", REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 1}), Qword, 0, L"", 0x0100000000000001ull},
      {"qword of 4 bytes", REG_QWORD, Bytes({1, 0, 0, 0}), Qword, 13, L"", kUntouched},
      {"qword of REG_DWORD", REG_DWORD, Bytes({1, 0, 0, 0}), Qword, 13, L"", kUntouched},
      {"string", REG_SZ, Wide(std::wstring(L"abc\0", 4)), String, 0, L"abc"},
      {"expand string is not expanded", REG_EXPAND_SZ, Wide(std::wstring(L"%TEMP%\0", 7)), String, 0, L"%TEMP%"},
      {"string without NUL", REG_SZ, Wide(L"abc"), String, 13, L""},
      {"string of partial character", REG_SZ, Bytes({'a', 0, 0, 0, 0, 0}), String, 13, L""},
      {"string of 0 bytes", REG_SZ, {}, String, 0, L""},
      {"string of REG_DWORD", REG_DWORD, Bytes({1, 0, 0, 0}), String, 13, L""},
      {"multi", REG_MULTI_SZ, Wide(std::wstring(L"a\0bc\0\0", 6)), Multi, 0, std::wstring(L"a\0bc\0\0", 6)},
      {"multi of one NUL", REG_MULTI_SZ, Wide(std::wstring(L"\0", 1)), Multi, 0, std::wstring(L"\0", 1)},
      {"multi with a single final NUL", REG_MULTI_SZ, Wide(std::wstring(L"ab\0", 3)), Multi, 13, L""},
      {"multi of 0 bytes", REG_MULTI_SZ, {}, Multi, 13, L""},
      {"multi of REG_SZ", REG_SZ, Wide(std::wstring(L"a\0\0", 3)), Multi, 13, L""},
      {"binary", REG_BINARY, Bytes({1, 2, 3}), Binary, 0, L""},
      {"binary of REG_DWORD", REG_DWORD, Bytes({1, 2, 3, 4}), Binary, 13, L""},
      {"guid", REG_SZ, Wide(std::wstring(L"{56FDF344-FD6D-11D0-958A-006097C9A090}\0", 39)), Guid, 0, L""},
      {"guid without braces", REG_SZ, Wide(std::wstring(L"56FDF344-FD6D-11D0-958A-006097C9A090\0", 37)), Guid, 13, L""},
      {"guid of garbage", REG_SZ, Wide(std::wstring(L"{nonsense}\0", 11)), Guid, 13, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row overwrites the same value name, "v".
    Store(L"v", c.type, c.bytes);
    switch (c.op) {
      case Dword: {
        DWORD v = static_cast<DWORD>(kUntouched);
        EXPECT_EQ(key_.QueryDWORDValue(L"v", v), c.code);
        EXPECT_EQ(v, static_cast<DWORD>(c.number));
        break;
      }
      case Qword: {
        ULONGLONG v = kUntouched;
        EXPECT_EQ(key_.QueryQWORDValue(L"v", v), c.code);
        EXPECT_EQ(v, c.number);
        break;
      }
      case String: {
        std::wstring s = L"old";
        EXPECT_EQ(key_.QueryStringValue(L"v", s), c.code);
        if (c.code == 0) {
          EXPECT_EQ(s, c.text);
        }
        break;
      }
      case Multi: {
        wchar_t buf[32];
        DWORD chars = 32;
        EXPECT_EQ(key_.QueryMultiStringValue(L"v", buf, &chars), c.code);
        if (c.code == 0) {
          EXPECT_EQ(std::wstring(buf, chars), c.text);
        } else {
          // A failed multi-string read sets the character count to 0.
          EXPECT_EQ(chars, 0u);
        }
        break;
      }
      case Binary: {
        std::uint8_t buf[8];
        DWORD bytes = 8;
        EXPECT_EQ(key_.QueryBinaryValue(L"v", buf, &bytes), c.code);
        // The byte count is the stored size even when the read fails on the type, as in the
        // REG_DWORD row (4).
        EXPECT_EQ(bytes, c.bytes.size());
        break;
      }
      case Guid: {
        GUID g = {1, 2, 3, {4}};
        EXPECT_EQ(key_.QueryGUIDValue(L"v", g), c.code);
        if (c.code != 0) {
          EXPECT_EQ(g, GUID_NULL);
        } else {
          EXPECT_EQ(plat::GuidToString(g), L"{56FDF344-FD6D-11D0-958A-006097C9A090}");
        }
        break;
      }
    }
  }
  DWORD v = 0;
  EXPECT_EQ(key_.QueryDWORDValue(L"missing", v), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegKey, StringBufferReadsReportCharactersAndMoreData) {
  ASSERT_EQ(key_.SetStringValue(L"s", L"hello"), 0);
  wchar_t small[2];
  DWORD chars = 2;
  // A too-small buffer gives ERROR_MORE_DATA with the count set to 0, not to the needed size. A
  // null buffer returns 0 and reports 6, "hello" plus NUL.
  EXPECT_EQ(key_.QueryStringValue(L"s", small, &chars), static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(chars, 0u);
  chars = 0;
  EXPECT_EQ(key_.QueryStringValue(L"s", nullptr, &chars), 0);
  EXPECT_EQ(chars, 6u);
  wchar_t buf[6];
  EXPECT_EQ(key_.QueryStringValue(L"s", buf, &chars), 0);
  EXPECT_STREQ(buf, L"hello");
  wchar_t one[1] = {L'x'};
  chars = 1;
  // A one-character buffer on a REG_SZ value gives ERROR_INSUFFICIENT_BUFFER, not the
  // type-mismatch code.
  EXPECT_EQ(key_.QueryMultiStringValue(L"s", one, &chars), static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(RegKey, WritesStoreExactSizesAndRefuseEmptyInput) {
  ASSERT_EQ(key_.SetMultiStringValue(L"m", L"ab\0c\0"), 0);
  ASSERT_EQ(key_.SetStringValue(L"e", L"", REG_EXPAND_SZ), 0);
  ASSERT_EQ(key_.SetGUIDValue(L"g", GUID{0x56FDF344, 0xFD6D, 0x11D0, {0x95, 0x8A, 0, 0x60, 0x97, 0xC9, 0xA0, 0x90}}), 0);
  ASSERT_EQ(key_.SetQWORDValue(L"q", 1), 0);
  ASSERT_EQ(key_.SetBinaryValue(L"b", "xyz", 3), 0);
  struct Expect {
    const wchar_t* name;
    DWORD type;
    DWORD bytes;
  } expected[] = {{L"m", REG_MULTI_SZ, 6 * W}, {L"e", REG_EXPAND_SZ, W}, {L"g", REG_SZ, 39 * W},
                  {L"q", REG_QWORD, 8},        {L"b", REG_BINARY, 3}};
  for (const Expect& e : expected) {
    DWORD type = 0, bytes = 0;
    ASSERT_EQ(key_.QueryValue(e.name, &type, nullptr, &bytes), 0) << e.name;
    EXPECT_EQ(type, e.type) << e.name;
    EXPECT_EQ(bytes, e.bytes) << e.name;
  }
  // A zero length with data, a null pointer with a length, and null strings are refused. The
  // ERROR_FILE_NOT_FOUND below shows none of them created "z".
  EXPECT_EQ(key_.SetValue(L"z", REG_BINARY, "x", 0), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(key_.SetValue(L"z", REG_BINARY, nullptr, 4), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(key_.SetStringValue(L"z", nullptr), static_cast<LONG>(ERROR_INVALID_DATA));
  EXPECT_EQ(key_.SetMultiStringValue(L"z", nullptr), static_cast<LONG>(ERROR_INVALID_DATA));
  DWORD bytes = 0;
  EXPECT_EQ(key_.QueryValue(L"z", nullptr, nullptr, &bytes), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

// A key never opened answers 87 for value, deletion, enumeration and security calls, and Close on
// it returns 0.
TEST_F(RegKey, WithoutAKeyOperationsGive87) {
  CRegKey closed;
  DWORD d = 0, chars = 4, bytes = 4;
  ULONGLONG q = 0;
  wchar_t buf[4];
  EXPECT_EQ(closed.QueryDWORDValue(L"v", d), 87);
  EXPECT_EQ(closed.QueryQWORDValue(L"v", q), 87);
  EXPECT_EQ(closed.QueryStringValue(L"v", buf, &chars), 87);
  EXPECT_EQ(closed.QueryBinaryValue(L"v", buf, &bytes), 87);
  EXPECT_EQ(closed.Flush(), 87);
  EXPECT_EQ(closed.DeleteValue(L"v"), 87);
  EXPECT_EQ(closed.DeleteSubKey(L"v"), 87);
  EXPECT_EQ(closed.RecurseDeleteKey(L"v"), 87);
  EXPECT_EQ(closed.EnumKey(0, buf, &chars), 87);
  EXPECT_EQ(closed.GetKeySecurity(DACL_SECURITY_INFORMATION, buf, &bytes), 87);
  EXPECT_EQ(closed.GrantAccess(false), 87);
  // The multi-string read asks the registry directly, which refuses the missing handle.
  chars = 4;
  // chars is reset because the earlier string read may have changed it.
  EXPECT_EQ(closed.QueryMultiStringValue(L"v", buf, &chars), static_cast<LONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(closed.Close(), 0);
}

TEST_F(RegKey, OpenKeepsTheHeldKeyOnFailureAndReplacesItOnSuccess) {
  ASSERT_EQ(key_.SetDWORDValue(L"marker", 1), 0);
  // A failed Open keeps the key already held, so "marker" is still readable afterwards.
  EXPECT_EQ(key_.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", KEY_READ), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  DWORD v = 0;
  EXPECT_EQ(key_.QueryDWORDValue(L"marker", v), 0);
  DWORD disposition = 99;
  CRegKey other;
  // The path with ".." is refused, and the disposition is set to 0 rather than left at 99.
  EXPECT_EQ(other.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\..", nullptr, 0, KEY_ALL_ACCESS, nullptr, &disposition),
            static_cast<LONG>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(disposition, 0u);
  // The path differs from kPath only in case, yet the subkey lands under the fixture's key (opened
  // below as "SUB"). The 32-bit view bit asked for is remembered.
  ASSERT_EQ(other.Create(HKEY_LOCAL_MACHINE, L"software\\tavrix\\test\\sub", nullptr, 0,
                         KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &disposition),
            0);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(other.impl()->viewBits(), KEY_WOW64_32KEY);
  ASSERT_EQ(other.Open(key_.GetHKEY(), L"SUB", KEY_READ), 0);
  // Reopening without a view bit clears the remembered bits to 0.
  EXPECT_EQ(other.impl()->viewBits(), 0u);
}

TEST_F(RegKey, FacadesSharingAnImplementationCloseItTogether) {
  // Both facades hold the same implementation, so a handle opened through one is seen by the
  // other.
  auto impl = std::make_shared<CRegKeyImpl>();
  auto first = std::make_unique<CRegKey>(impl);
  CRegKey second(impl);
  ASSERT_EQ(first->Open(HKEY_LOCAL_MACHINE, kPath, KEY_READ), 0);
  EXPECT_NE(second.GetHKEY(), nullptr);
  // Destroying one facade closes the shared handle for the other as well.
  first.reset();
  EXPECT_EQ(second.GetHKEY(), nullptr);
  CRegKey made(nullptr);
  // A null implementation makes the facade create its own.
  EXPECT_NE(made.impl(), nullptr);
}

TEST_F(RegKey, DeletionDetachAttachAndDeleteOnClose) {
  CRegKey tree;
  ASSERT_EQ(tree.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Test\\a\\b\\c", nullptr, 0, KEY_ALL_ACCESS), 0);
  tree.Close();
  ASSERT_EQ(tree.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Test\\a\\b2", nullptr, 0, KEY_ALL_ACCESS), 0);
  tree.Close();
  // A plain delete of a key that has subkeys is refused. The recursive delete finds "A" despite
  // the case difference and removes the whole tree, leaving the test key with no subkeys.
  EXPECT_EQ(key_.DeleteSubKey(L"a"), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(key_.RecurseDeleteKey(L"missing"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key_.RecurseDeleteKey(L"A"), 0);
  wchar_t name[16];
  DWORD chars = 16;
  EXPECT_EQ(key_.EnumKey(0, name, &chars), static_cast<LONG>(ERROR_NO_MORE_ITEMS));

  // Delete-on-close deletes the key as its access list allows, whatever access the handle was opened with.
  for (const REGSAM access : {static_cast<REGSAM>(KEY_ALL_ACCESS), static_cast<REGSAM>(KEY_READ),
                              static_cast<REGSAM>(KEY_READ | KEY_WRITE)}) {
    CRegKey temp;
    ASSERT_EQ(temp.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Test\\temp\\sub", nullptr, 0, KEY_ALL_ACCESS), 0);
    // Opening again replaces the handle from Create. The key keeps its subkey, so delete-on-close
    // must remove a key that is not empty.
    ASSERT_EQ(temp.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Test\\temp", access), 0);
    temp.impl()->SetDeleteOnClose(true);
    EXPECT_TRUE(temp.impl()->GetDeleteOnClose());
    EXPECT_EQ(temp.Close(), 0) << access;
    // Close clears the delete-on-close flag, so a later Close of the same object deletes nothing.
    EXPECT_FALSE(temp.impl()->GetDeleteOnClose());
    EXPECT_EQ(temp.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Test\\temp", KEY_READ),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        << access;
  }
  // A key whose access list refuses the deletion stays, and Close says so.
  CRegKey locked;
  ASSERT_EQ(locked.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Test\\locked", nullptr, 0, KEY_ALL_ACCESS), 0);
  // The access list grants only GENERIC_READ to one SID, so deleting this key is refused.
  plat::SecurityDescriptorModel readOnly;
  readOnly.daclPresent = true;
  plat::AceModel ace;
  ace.type = ACCESS_ALLOWED_ACE_TYPE;
  ace.mask = GENERIC_READ;
  ace.sid = plat::MakeSid(1, {0});
  readOnly.dacl = plat::AclModel{};
  readOnly.dacl->aces.push_back(ace);
  auto descriptor = plat::SerializeSelfRelative(readOnly);
  ASSERT_EQ(locked.SetKeySecurity(DACL_SECURITY_INFORMATION, descriptor.data()), 0);
  locked.impl()->SetDeleteOnClose(true);
  // Close reports the refused deletion but still releases the handle, and the key remains, as the
  // later Open shows.
  EXPECT_EQ(locked.Close(), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(locked.GetHKEY(), nullptr);
  EXPECT_EQ(locked.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Test\\locked", KEY_READ), 0);

  // Detach hands over the handle without closing it, and Attach makes another facade use it for
  // writes, reads and deletions.
  HKEY raw = key_.Detach();
  EXPECT_EQ(key_.GetHKEY(), nullptr);
  CRegKey again;
  again.Attach(raw);
  DWORD v = 0;
  EXPECT_EQ(again.SetDWORDValue(L"x", 3), 0);
  EXPECT_EQ(again.QueryDWORDValue(L"x", v), 0);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(again.DeleteValue(L"x"), 0);
  // A second deletion of the same value reports it missing.
  EXPECT_EQ(again.DeleteValue(L"x"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
