// The registry store: names, typed values, access masks, deletion, enumeration, security and durability
// between processes.
#include "platform/Registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/TempRegistryRoot.h"

using namespace plat;

namespace {

// Adds handle-based helpers over the fixture. Each test starts with an empty registry folder.
class Registry : public TempRegistryRoot {
 protected:
  HKEY Create(const wchar_t* path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY h = nullptr;
    // EXPECT rather than ASSERT lets the helper still return, possibly a null handle, and the
    // message names the failing path.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, sam, nullptr, &h, nullptr), 0) << path;
    return h;
  }
  static void SetString(HKEY h, const wchar_t* name, const std::wstring& text) {
    // The size includes the NUL, counted in wchar_t units.
    ASSERT_EQ(RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              0);
  }
  static std::wstring GetString(HKEY h, const wchar_t* name) {
    // The zero-filled buffer keeps the result terminated when the stored string is shorter than
    // the buffer. A failure returns "<error>" so that comparisons fail visibly.
    wchar_t buf[512] = {};
    DWORD cb = sizeof buf, type = 0;
    if (RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb) != 0) return L"<error>";
    return std::wstring(buf);
  }
};

TEST_F(Registry, KeysAndValuesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
  HKEY a = Create(L"SOFTWARE\\Tavrix\\CEF");
  SetString(a, L"Install Dir", L"/opt/cef");
  HKEY b = nullptr;
  // Different case and a trailing backslash still reach the key created above.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\TAVRIX\\cef\\", 0, KEY_READ, &b), 0);
  EXPECT_EQ(GetString(b, L"INSTALL dir"), L"/opt/cef");
  DWORD disposition = 0;
  HKEY c = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\TAVRIX", 0, nullptr, 0, KEY_READ, nullptr, &c, &disposition),
            0);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  wchar_t name[64];
  DWORD cch = 64;
  // Enumeration returns the stored spelling "CEF", and the count excludes the NUL.
  ASSERT_EQ(RegEnumKeyExW(c, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(name, L"CEF");
  EXPECT_EQ(cch, 3u);
  for (HKEY h : {a, b, c}) EXPECT_EQ(RegCloseKey(h), 0);
}

TEST_F(Registry, TypedValuesRoundTripAndReportTheNeededSize) {
  HKEY h = Create(L"Software\\Types");
  const DWORD dw = 0x01020304;
  const QWORD qw = 0x1122334455667788ull;
  const BYTE bin[3] = {9, 8, 7};
  ASSERT_EQ(RegSetValueExW(h, L"d", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4), 0);
  ASSERT_EQ(RegSetValueExW(h, L"q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&qw), 8), 0);
  ASSERT_EQ(RegSetValueExW(h, L"b", 0, REG_BINARY, bin, 3), 0);
  ASSERT_EQ(RegSetValueExW(h, L"n", 0, REG_NONE, nullptr, 0), 0);
  ASSERT_EQ(RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"def"), 16), 0);
  // Null data with a nonzero size is refused.
  EXPECT_EQ(RegSetValueExW(h, L"x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);

  DWORD type = 99, cb = 0;
  // Null data makes this a size query: the type and the 8-byte size come back without any copy.
  EXPECT_EQ(RegQueryValueExW(h, L"Q", nullptr, &type, nullptr, &cb), 0);
  EXPECT_EQ(type, REG_QWORD);
  EXPECT_EQ(cb, 8u);
  BYTE small[2];
  cb = 2;
  // A 2-byte buffer for the 3-byte value gets the needed size and ERROR_MORE_DATA.
  EXPECT_EQ(RegQueryValueExW(h, L"b", nullptr, &type, small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 3u);
  BYTE big[8] = {};
  cb = 8;
  ASSERT_EQ(RegQueryValueExW(h, L"b", nullptr, &type, big, &cb), 0);
  EXPECT_EQ(cb, 3u);
  EXPECT_EQ(std::memcmp(big, bin, 3), 0);
  cb = 8;
  // An empty REG_NONE value reports a size of 0.
  ASSERT_EQ(RegQueryValueExW(h, L"n", nullptr, &type, big, &cb), 0);
  EXPECT_EQ(type, REG_NONE);
  EXPECT_EQ(cb, 0u);
  EXPECT_EQ(GetString(h, L""), L"def");
  EXPECT_EQ(RegQueryValueExW(h, L"missing", nullptr, &type, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  cb = 4;
  // Passing data without a size pointer is refused.
  EXPECT_EQ(RegQueryValueExW(h, L"d", nullptr, &type, big, nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(h);
}

TEST_F(Registry, NarrowCallsConvertNamesAndStringsButNotBytes) {
  HKEY h = Create(L"Software\\Narrow");
  const char text[] = "gr\xC3\xBC\xC3\x9F";  // "grüß" in UTF-8
  ASSERT_EQ(RegSetValueExA(h, "N\xC3\xA4me", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
  // Both the narrow name and the UTF-8 data are stored as wide text.
  EXPECT_EQ(GetString(h, L"N\u00E4me"), L"gr\u00FC\u00DF");
  SetString(h, L"wide", L"\u00E9t\u00E9");
  char out[16] = {};
  DWORD cb = sizeof out, type = 0;
  ASSERT_EQ(RegQueryValueExA(h, "WIDE", nullptr, &type, reinterpret_cast<BYTE*>(out), &cb), 0);
  EXPECT_EQ(cb, 6u);  // two 2-byte characters, one ASCII, the NUL
  EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");
  const BYTE raw[5] = {0xFF, 0, 1, 2, 3};
  // Binary data is not converted, even bytes such as 0xFF that are not valid UTF-8.
  ASSERT_EQ(RegSetValueExA(h, "raw", 0, REG_BINARY, raw, 5), 0);
  BYTE back[5] = {};
  cb = 5;
  ASSERT_EQ(RegQueryValueExA(h, "raw", nullptr, &type, back, &cb), 0);
  EXPECT_EQ(std::memcmp(raw, back, 5), 0);
  RegCloseKey(h);
}

TEST_F(Registry, AccessMasksAreHonoured) {
  Create(L"Software\\Masks");
  HKEY reader = nullptr, writer = nullptr;
  // The WOW64 bit is stripped by Grant, so this open succeeds with KEY_READ.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Masks", 0, KEY_READ | KEY_WOW64_32KEY, &reader), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Masks", 0, KEY_SET_VALUE, &writer), 0);
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(reader, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(reader, L"v"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExW(writer, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  DWORD cb = 4, v = 0;
  // The writer's mask lacks KEY_QUERY_VALUE, even though it just wrote the value.
  EXPECT_EQ(RegQueryValueExW(writer, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExW(reader, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), 0);
  HKEY child = nullptr;
  // The child would sit directly under the handle's key, so the reader's mask decides and lacks
  // KEY_CREATE_SUB_KEY.
  EXPECT_EQ(RegCreateKeyExW(reader, L"child", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), ERROR_ACCESS_DENIED);
  wchar_t name[8];
  DWORD cch = 8;
  EXPECT_EQ(RegEnumKeyExW(writer, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(reader);
  RegCloseKey(writer);
}

TEST_F(Registry, PathsThatCouldEscapeOrAreMalformedAreRefused) {
  struct Case {
    const wchar_t* path;
    LSTATUS code;
  } cases[] = {
      {L"..", ERROR_BAD_PATHNAME},          {L"Software\\..\\x", ERROR_BAD_PATHNAME},
      {L".", ERROR_BAD_PATHNAME},           {L"Software/../../etc", ERROR_BAD_PATHNAME},
      {L"a\\\\b", ERROR_BAD_PATHNAME},      {L"\\Software", ERROR_BAD_PATHNAME},
  };
  for (const Case& c : cases) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), c.code)
        << c.path;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &h), c.code) << c.path;
  }
  // 256 characters fail the length check first, so the code is ERROR_INVALID_PARAMETER rather than
  // ERROR_BAD_PATHNAME.
  const std::wstring tooLong(256, L'k');
  HKEY h = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, tooLong.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_INVALID_PARAMETER);
  // Nothing but the hive and its lock was written.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_))
    EXPECT_TRUE(e.path().filename() == "registry" || e.path().filename().string().rfind("HKLM.hive", 0) == 0)
        << e.path();
}

// A DACL that lets everyone read and nothing else, inherited by subkeys.
std::vector<std::uint8_t> ReadOnlyDescriptor() {
  SecurityDescriptorModel sd;
  sd.daclPresent = true;
  AclModel acl;
  AceModel ace;
  ace.type = ACCESS_ALLOWED_ACE_TYPE;
  // The container-inherit flag makes MakeChild's InheritedAcl pass the entry on to new subkeys.
  // GENERIC_READ alone leaves KEY_SET_VALUE, DELETE and WRITE_DAC refused.
  ace.flags = CONTAINER_INHERIT_ACE;
  ace.mask = GENERIC_READ;
  ace.sid = MakeSid(1, {0});
  acl.aces.push_back(ace);
  sd.dacl = acl;
  return SerializeSelfRelative(sd);
}

TEST_F(Registry, DeletionOfKeysTreesAndTheHandlesLeftBehind) {
  HKEY top = Create(L"Software\\Del");
  Create(L"Software\\Del\\a\\b\\c");
  HKEY leaf = Create(L"Software\\Del\\leaf");
  // "a" still holds "b", so the leaf form refuses it.
  EXPECT_EQ(RegDeleteKeyExW(top, L"a", KEY_WOW64_64KEY, 0), ERROR_ACCESS_DENIED);  // has subkeys
  EXPECT_EQ(RegDeleteKeyW(top, L"missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(top, L"LEAF"), 0);
  const DWORD one = 1;
  // The deleted key's handle is still valid, but its key is gone.
  EXPECT_EQ(RegSetValueExW(leaf, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_KEY_DELETED);
  // The tree form removes "a", "b" and "c" at once.
  EXPECT_EQ(RegDeleteTreeW(top, L"a"), 0);
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExW(top, L"a\\b", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(leaf), 0);
  // The first close removed the handle, so a second one finds nothing.
  EXPECT_EQ(RegCloseKey(leaf), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(leaf, L"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  // An empty subkey name deletes the key of the handle itself, as the key's access list allows: the handle's
  // own mask does not matter.
  Create(L"Software\\Del\\x\\y");
  HKEY x = nullptr;
  ASSERT_EQ(RegOpenKeyExW(top, L"x", 0, KEY_READ, &x), 0);
  EXPECT_EQ(SHDeleteKeyW(x, L""), 0);
  EXPECT_EQ(RegOpenKeyExW(top, L"x", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  // The key was removed by the previous call, so the same handle now gets ERROR_KEY_DELETED.
  EXPECT_EQ(SHDeleteKeyW(x, L""), ERROR_KEY_DELETED);
  RegCloseKey(x);
  EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, L""), ERROR_ACCESS_DENIED);
  HKEY locked = Create(L"Software\\Del\\locked");
  // The handle from Create was opened with full access before the list was replaced, so it still
  // holds WRITE_DAC.
  ASSERT_EQ(RegSetKeySecurity(locked, DACL_SECURITY_INFORMATION, ReadOnlyDescriptor().data()), 0);
  EXPECT_EQ(SHDeleteKeyW(locked, L""), ERROR_ACCESS_DENIED);
  // Both forms check the key's own list, which refuses DELETE whether the path starts at the key
  // itself or at its parent.
  EXPECT_EQ(SHDeleteKeyW(top, L"locked"), ERROR_ACCESS_DENIED);
  RegCloseKey(locked);
  RegCloseKey(top);
}

TEST_F(Registry, EnumerationOrderAndLimits) {
  HKEY h = Create(L"Software\\Enum");
  // The keys are created in the order beta, Alpha, gamma, and the values in the order z, A, m.
  for (const wchar_t* k : {L"beta", L"Alpha", L"gamma"}) RegCloseKey(Create((std::wstring(L"Software\\Enum\\") + k).c_str()));
  for (const wchar_t* v : {L"z", L"A", L"m"}) SetString(h, v, v);
  std::vector<std::wstring> keys, values;
  wchar_t name[16];
  for (DWORD i = 0;; ++i) {
    DWORD cch = 16;
    const LSTATUS rc = RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, 0);
    keys.push_back(name);
  }
  for (DWORD i = 0;; ++i) {
    DWORD cch = 16;
    const LSTATUS rc = RegEnumValueW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, 0);
    values.push_back(name);
  }
  // Subkeys come back ordered alphabetically without regard to case, while values keep the order
  // they were first set.
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
  EXPECT_EQ(values, (std::vector<std::wstring>{L"z", L"A", L"m"}));
  DWORD cch = 5;  // "Alpha" needs 6 with its NUL
  EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  DWORD subKeys = 0, nValues = 0, maxName = 0;
  ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subKeys, &maxName, nullptr, &nValues, nullptr, nullptr,
                             nullptr, nullptr),
            0);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(nValues, 3u);
  // The longest subkey name is 5 characters ("Alpha" or "gamma"), counted without the NUL.
  EXPECT_EQ(maxName, 5u);
  RegCloseKey(h);
}

TEST_F(Registry, KeySecurityIsKeptWithTheKeyAndGovernsAccess) {
  HKEY h = Create(L"Software\\Locked");
  auto sd = ReadOnlyDescriptor();
  ASSERT_EQ(RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, sd.data()), 0);
  HKEY child = nullptr;
  // The child is created through a handle opened before the list was set. It inherits the
  // read-only entry, so both keys then refuse writes.
  ASSERT_EQ(RegCreateKeyExW(h, L"child", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), 0);
  for (const wchar_t* path : {L"Software\\Locked", L"Software\\Locked\\child"}) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_SET_VALUE, &k), ERROR_ACCESS_DENIED) << path;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k), 0) << path;
    RegCloseKey(k);
  }
  DWORD cb = 0;
  // The first call with a null buffer only reports the needed size in cb.
  EXPECT_EQ(RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, nullptr, &cb), ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> back(cb);
  ASSERT_EQ(RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, back.data(), &cb), 0);
  auto model = ParseSecurityDescriptor(back.data(), back.size());
  ASSERT_TRUE(model && model->dacl);
  ASSERT_EQ(model->dacl->aces.size(), 1u);
  EXPECT_EQ(model->dacl->aces[0].mask, GENERIC_READ);
  // Twenty bytes that do not parse as a descriptor are refused before the key changes.
  const std::uint8_t garbage[20] = {1, 0, 0x04, 0x80, 0xFF, 0xFF};
  EXPECT_EQ(RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, const_cast<std::uint8_t*>(garbage)),
            static_cast<LSTATUS>(ERROR_INVALID_SECURITY_DESCR));
  EXPECT_EQ(RegSetKeySecurity(child, DACL_SECURITY_INFORMATION, sd.data()), ERROR_ACCESS_DENIED);  // no WRITE_DAC
  RegCloseKey(child);
  RegCloseKey(h);
}

// Runs in forked children. _exit skips the test framework's exit handlers, and codes 2 and 3 tell
// a failed create from a failed set.
void WriteDword(const wchar_t* key, const std::wstring& name, DWORD v) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) != 0) _exit(2);
  if (RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != 0) _exit(3);
  RegCloseKey(h);
}

TEST_F(Registry, ChangesOfOtherProcessesAreSeenAndConcurrentWritersLoseNothing) {
  // Four processes each write 25 distinct names into one key at once. All 100 must be present, so
  // no writer's reread and rename can drop another's changes.
  constexpr int kWriters = 4, kEach = 25;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) WriteDword(L"Software\\Shared", L"w" + std::to_wstring(w) + L"_" + std::to_wstring(i), static_cast<DWORD>(i));
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Shared", 0, KEY_READ, &h), 0);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                             nullptr),
            0);
  EXPECT_EQ(count, static_cast<DWORD>(kWriters * kEach));
  DWORD v = 0, cb = 4;
  // The last value written by the last writer holds its own index.
  ASSERT_EQ(RegQueryValueExW(h, L"w3_24", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), 0);
  EXPECT_EQ(v, 24u);
  RegCloseKey(h);
}

TEST_F(Registry, AWriterKilledMidWayLeavesTheOldOrTheNewValue) {
  // A 256 KiB blob makes each commit slow enough that a kill can land in the middle of one.
  constexpr DWORD kSize = 256 * 1024;
  const std::vector<BYTE> first(kSize, 'A');
  HKEY h = Create(L"Software\\Crash");
  ASSERT_EQ(RegSetValueExW(h, L"blob", 0, REG_BINARY, first.data(), kSize), 0);
  for (int round = 0; round < 5; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child rewrites the blob with a different fill byte each time until it is killed; the
      // loop never ends on its own.
      for (int i = 0;; ++i) {
        const std::vector<BYTE> data(kSize, static_cast<BYTE>('B' + i % 20));
        HKEY k = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Crash", 0, KEY_ALL_ACCESS, &k);
        RegSetValueExW(k, L"blob", 0, REG_BINARY, data.data(), kSize);
        RegCloseKey(k);
      }
    }
    // The delay differs each round, so the kill lands at different points in a write.
    usleep(20000 + round * 7000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::vector<BYTE> back(kSize);
    DWORD cb = kSize, type = 0;
    ASSERT_EQ(RegQueryValueExW(h, L"blob", nullptr, &type, back.data(), &cb), 0);
    ASSERT_EQ(cb, kSize);
    // Every byte equals the first, so the value is one whole blob from a single write, never a
    // mix.
    for (BYTE b : back) ASSERT_EQ(b, back[0]);
  }
  // The next writer clears what the killed one left half-written.
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(h, L"after", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/registry"))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  RegCloseKey(h);
}

TEST_F(Registry, ACorruptHiveIsReportedNotTrusted) {
  RegCloseKey(Create(L"Software\\X"));
  // One flipped byte in a hive put in place as writers do (a new file renamed over the old one).
  const std::string hive = root_ + "/registry/HKLM.hive";
  // The byte is flipped in a copy that is then renamed over the hive, so the store sees a new file
  // just as it would after another writer.
  std::filesystem::copy_file(hive, hive + ".copy");
  {
    std::fstream f(hive + ".copy", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(50);
    f.put('\x7F');
  }
  std::filesystem::rename(hive + ".copy", hive);
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\X", 0, KEY_READ, &h),
            static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT));
  // A file far too short to be a hive is refused the same way.
  std::ofstream(hive + ".copy") << "junk";
  std::filesystem::rename(hive + ".copy", hive);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\X", 0, KEY_READ, &h),
            static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT));
}

// A hive file with a correct checksum around a root key whose descriptor bytes are given.
std::vector<std::uint8_t> HiveWithRootDescriptor(const std::vector<std::uint8_t>& descriptor) {
  // The payload is one root key with id 1, time 0, no name or class, the given descriptor bytes
  // with their length, and no values or subkeys.
  std::vector<std::uint8_t> payload;
  // Integers are written little-endian, low byte first.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u64 = [&](std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u64(payload, 1);  // id
  u64(payload, 0);  // last write
  u32(0);           // name
  u32(0);           // class
  u32(static_cast<std::uint32_t>(descriptor.size()));
  payload.insert(payload.end(), descriptor.begin(), descriptor.end());
  u32(0);  // values
  u32(0);  // subkeys
  std::uint64_t sum = 1469598103934665603ull;
  // The sum folds each payload byte in with xor and then a multiply, starting from a fixed seed.
  // The good file at the end of the next test shows that the parser accepts this sum.
  for (std::uint8_t b : payload) sum = (sum ^ b) * 1099511628211ull;
  // The header holds the fixed eight-byte tag, a nonce, the next key id, the payload length and
  // the sum, and the payload follows.
  std::vector<std::uint8_t> file = {'L', 'M', 'R', 'H', 'I', 'V', 'E', '1'};
  u64(file, 7);  // nonce
  u64(file, 2);  // next id
  u64(file, payload.size());
  u64(file, sum);
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

TEST_F(Registry, StoredDescriptorsMustBeSelfRelativeAndWhole) {
  RegCloseKey(Create(L"Software\\X"));
  const std::string hive = root_ + "/registry/HKLM.hive";
  std::vector<std::uint8_t> absolute(sizeof(SECURITY_DESCRIPTOR), 0x41);  // pointers taken from the file
  absolute[0] = SECURITY_DESCRIPTOR_REVISION;
  absolute[2] = static_cast<std::uint8_t>(SE_DACL_PRESENT);
  absolute[3] = 0;
  std::vector<std::uint8_t> cut = ReadOnlyDescriptor();
  cut.resize(cut.size() - 1);
  // The absolute form, one byte, three bytes and a whole descriptor cut short by one byte must
  // each make the hive read as corrupt.
  const std::vector<std::uint8_t> cases[] = {absolute, {1}, {1, 0, 0x04}, cut};
  for (const auto& descriptor : cases) {
    const auto bytes = HiveWithRootDescriptor(descriptor);
    std::ofstream(hive + ".copy", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
    std::filesystem::rename(hive + ".copy", hive);
    HKEY h = nullptr;
    // A null subkey opens the root, which forces the hive to be read and checked.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &h), static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT))
        << descriptor.size();
  }
  // The same file with a whole self-relative descriptor reads.
  const auto good = HiveWithRootDescriptor(ReadOnlyDescriptor());
  std::ofstream(hive + ".copy", std::ios::binary).write(reinterpret_cast<const char*>(good.data()),
                                                        static_cast<std::streamsize>(good.size()));
  std::filesystem::rename(hive + ".copy", hive);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &h), 0);
  RegCloseKey(h);
}

TEST_F(Registry, ModesOfTheStoreDoNotFollowTheUmaskAndOnlyTheOwnerCanLock) {
  // A 077 umask would give 0600 files and 0700 folders if the store followed it; the expected
  // modes below differ from that.
  const mode_t oldMask = ::umask(077);
  RegCloseKey(Create(L"Software\\Modes"));
  HKEY user = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Mine", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user,
                            nullptr),
            0);
  RegCloseKey(user);
  ::umask(oldMask);
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const std::string folder = root_ + "/registry";
  EXPECT_EQ(mode(folder), 0755u);
  EXPECT_EQ(mode(folder + "/HKLM.hive"), 0644u);
  // The lock file is owner-only even in the machine hive, which everyone may read.
  EXPECT_EQ(mode(folder + "/HKLM.hive.lock"), 0600u);
  EXPECT_EQ(mode(folder + "/users"), 0755u);
  const std::string userHive = folder + "/users/" + std::to_string(::geteuid()) + ".hive";
  EXPECT_EQ(mode(userHive), 0600u);
  EXPECT_EQ(mode(userHive + ".lock"), 0600u);
  // Only root can switch users, so the check between users runs only then.
  if (::geteuid() == 0) {  // another user can read the machine hive but cannot open its lock
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // the test's root is made private by mkdtemp
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child drops to another uid and gid before opening the files.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
      if (::open((folder + "/HKLM.hive").c_str(), O_RDONLY) < 0) _exit(3);
      // Exit status 0 means the hive opened but the lock did not; 4 means the lock opened as well.
      _exit(::open((folder + "/HKLM.hive.lock").c_str(), O_RDONLY) < 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // A lock file left readable by an older store is restricted by the next writer.
  ASSERT_EQ(::chmod((folder + "/HKLM.hive.lock").c_str(), 0644), 0);
  RegCloseKey(Create(L"Software\\Again"));
  // A later writer sets the lock's mode back to 0600.
  EXPECT_EQ(mode(folder + "/HKLM.hive.lock"), 0600u);
}

TEST_F(Registry, NotificationIsReportedAsUnavailable) {
  HKEY h = Create(L"Software\\N");
  EXPECT_EQ(RegNotifyChangeKeyValue(h, TRUE, 0, nullptr, FALSE), static_cast<LSTATUS>(ERROR_CALL_NOT_IMPLEMENTED));
  // Flushing succeeds on a valid handle without doing anything.
  EXPECT_EQ(RegFlushKey(h), 0);
  RegCloseKey(h);
  // After the close, the same handle is refused.
  EXPECT_EQ(RegFlushKey(h), ERROR_INVALID_HANDLE);
}

}  // namespace
