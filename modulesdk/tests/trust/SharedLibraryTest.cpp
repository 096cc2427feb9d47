// The module SDK's library loader: search order, the blocked-version table, reuse of a loaded module, a
// missing entry point, and trusted creation of classes.
#include <gtest/gtest.h>

#include <filesystem>

#include "TrustFixtures.h"
#include "logging/ObfuscatedRegKey.h"
#include "modulesdk/MessageBusFunctions.h"
#include "modulesdk/ModuleException.h"
#include "modulesdk/dll/SharedLibrary.h"
#include "modulesdk/trust/TrustedLoad.h"
#include "platform/Com.h"
#include "platform/Loader.h"
#include "platform/ModulePath.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace trusttest {
namespace {

constexpr CLSID kSampleClass = {0x2B9E61C4, 0x51A7, 0x4F0E, {0x9A, 0x11, 0x3C, 0x52, 0x77, 0x10, 0xAB, 0x01}};

// Gives each test folders that hold one sample library under the mapped name, and values under the
// List key of the local machine for the blocking rules.
class SharedLibraryTest : public TrustTest {
 protected:
  // Creates scratch/name and copies the sample there as libSample.so, the file the name Sample.dll
  // maps to; copy_file throws on an existing file, so each name serves one folder only.
  std::string folder(const std::string& name, const char* sample) {
    const std::string dir = scratch_ + "/" + name;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(sample, dir + "/libSample.so");
    return dir;
  }
  // Writes the value of the List key as the platform does: scrambled, or (scrambled false) plainly.
  void block(const wchar_t* fileName, const wchar_t* valueName, const wchar_t* text, bool scrambled = true) {
    // One key per file name under the List key; the value's name and text are supplied by each
    // case.
    const std::wstring path = std::wstring(L"SOFTWARE\\Tavrix\\Zorbel\\List\\") + fileName;
    std::unique_ptr<Fendral::CRegKey> key =
        scrambled ? std::make_unique<Fendral::CObfuscatedRegKey>() : std::make_unique<Fendral::CRegKey>();
    // An ASSERT inside this helper ends only the helper, so a failed write shows up as a failure
    // here and not at the call.
    ASSERT_EQ(key->Create(HKEY_LOCAL_MACHINE, path.c_str()), 0);
    ASSERT_EQ(key->SetStringValue(valueName, text), 0);
  }
};

TEST_F(SharedLibraryTest, FirstFolderWinsAndLoadedModulesAreReused) {
  const std::string first = folder("first", SAMPLE_SIGNED);
  const std::string second = folder("second", SAMPLE_SIGNED);
  // The first folder carries a trailing backslash to show that such an entry is still searched
  // first and kept as given.
  Orvex::SharedLibrary a({L"Sample.dll", {Wide(first) + L"\\", Wide(second)}});
  EXPECT_EQ(a.folders()[0], Wide(first) + L"\\");
  EXPECT_EQ(*plat::GetModuleFileNameW(a.module()), Wide(first + "/libSample.so"));
  // The function table is filled from the library's exports, GetVersionNum among them.
  auto* table = static_cast<Orvex::SharedLibraryFunctions*>(a.getFunctions());
  EXPECT_NE(table->GetVersionNum, nullptr);
  // The same path again: the loaded module, even after its file was replaced by an unsigned one.
  WriteBytes(first + "/libSample.so", ReadBytes(SAMPLE_UNSIGNED));
  Orvex::SharedLibrary b({L"Sample.dll", {Wide(first)}});
  EXPECT_EQ(b.module(), a.module());
}

TEST_F(SharedLibraryTest, RefusedLibrariesThrow) {
  const std::string unsignedDir = folder("unsigned", SAMPLE_UNSIGNED);
  const std::string noVersionNum = folder("partial", SAMPLE_NO_VERSION_NUM);
  struct Case {
    const char* what;
    std::vector<std::wstring> folders;
    const char* message;
  };
  // Unsigned code and a folder without libSample.so fail to load, as does a macro that resolves to
  // no folder; a library lacking GetVersionNum loads but fails when its functions are imported.
  const Case cases[] = {
      {"unsigned", {Wide(unsignedDir)}, "Failed to load library"},
      {"in no folder", {Wide(scratch_)}, "Failed to load library"},
      {"unresolved macro", {L"$(App.Nowhere)"}, "Failed to load library"},
      {"missing GetVersionNum", {Wide(noVersionNum)}, "Failed to import functions from library"},
  };
  for (const Case& c : cases) {
    try {
      Orvex::SharedLibrary library({L"Sample.dll", c.folders});
      // Reaching this line means the constructor returned instead of throwing.
      ADD_FAILURE() << c.what;
    } catch (const Orvex::ModuleException& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
  HMODULE left = nullptr;
  // Flags of 0 would take a reference if the module were found, so a false result shows nothing
  // from the partial library stayed loaded.
  EXPECT_FALSE(plat::GetModuleHandleExW(0, Wide(noVersionNum + "/libSample.so").c_str(), &left))
      << "a library missing an entry point is unloaded again";
}

TEST_F(SharedLibraryTest, BlockedVersions) {
  const std::string dir = folder("blocked", SAMPLE_SIGNED);  // FileVersion 1.2.3.4
  // Loaded once so isBlocked can be asked about the sample's version under several names and keys.
  Orvex::SharedLibrary probe({L"Sample.dll", {Wide(dir)}});
  struct Case {
    const char* what;
    const wchar_t* keyName;
    const wchar_t* valueName;
    const wchar_t* text;
    const wchar_t* asked;
    bool blocked;
    bool scrambled = true;
  };
  // Blocked only when the key under the lower-case file name holds a value named by the file's
  // version whose text is that version, stored scrambled; another text, another version, a key for
  // another file, the platform's own bus library in any letter case and a plainly stored value all
  // leave the file allowed.
  const Case cases[] = {
      {"value of the version holding the version", L"sample.dll", L"1.2.3.4", L"1.2.3.4", L"Sample.dll", true},
      {"the name asked in upper case", L"sample.dll", L"1.2.3.4", L"1.2.3.4", L"SAMPLE.DLL", true},
      {"value holding another text", L"sample.dll", L"1.2.3.4", L"yes", L"Sample.dll", false},
      {"value of another version", L"sample.dll", L"1.2.3.5", L"1.2.3.5", L"Sample.dll", false},
      {"no key", L"other.dll", L"1.2.3.4", L"1.2.3.4", L"Sample.dll", false},
      {"a platform library in any letter case", L"korrit.dll", L"1.2.3.4", L"1.2.3.4", L"KoRRit.dll", false},
      {"the version's value stored plainly", L"sample.dll", L"1.2.3.4", L"1.2.3.4", L"Sample.dll", false, false},
  };
  for (const Case& c : cases) {
    // The whole List key is cleared first so each case sees only the value it writes.
    plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Zorbel\\List");
    block(c.keyName, c.valueName, c.text, c.scrambled);
    // The file carries the name as asked (file names are case-sensitive here); the key is the folded name.
    const std::string file = dir + "/" + plat::WideToUtf8Lossy(plat::MapLibraryFileName(c.asked));
    // Sample.dll and SAMPLE.DLL map to different files, and the lower-case name repeats over the
    // cases, so the copy is made only when missing.
    if (!std::filesystem::exists(file)) std::filesystem::copy_file(SAMPLE_SIGNED, file);
    EXPECT_EQ(probe.isBlocked(Wide(dir), c.asked), c.blocked) << c.what;
  }
  // An empty folder or an empty name is never blocked.
  EXPECT_FALSE(probe.isBlocked(L"", L"Sample.dll"));
  EXPECT_FALSE(probe.isBlocked(Wide(dir), L""));
  // A blocked library is refused when it is loaded.
  plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Zorbel\\List");
  block(L"sample.dll", L"1.2.3.4", L"1.2.3.4");
  // A new folder gives a path that is not loaded yet, so the load goes through the blocking rule
  // rather than reusing the probe's module.
  const std::string other = folder("blocked2", SAMPLE_SIGNED);
  EXPECT_THROW(Orvex::SharedLibrary({L"Sample.dll", {Wide(other)}}), Orvex::ModuleException);
}

TEST_F(SharedLibraryTest, BusLibraryLoadsSignedAndRefusesATamperedCopy) {
  const std::string good = scratch_ + "/bus";
  std::filesystem::create_directories(good);
  std::filesystem::copy_file(KORRIT_LIBRARY, good + "/libKorrit.so");
  {
    // The scope releases the bus library before the damaged copy is tried.
    Orvex::SharedLibrary bus({L"Korrit.dll", {Wide(good)}});
    auto* table = static_cast<Orvex::SharedLibraryFunctions*>(bus.getFunctions());
    // CreateObject is used as a factory that takes the interface version and returns the bus
    // function table.
    auto create = reinterpret_cast<const MessageBusFunctions* (*)(std::uint32_t)>(table->CreateObject);
    const MessageBusFunctions* functions = create(kMessageBusInterfaceVersion);
    ASSERT_NE(functions, nullptr);
    void* handle = nullptr;
    // open returns 0 and a handle on success, and release takes that handle back.
    ASSERT_EQ(functions->open(&handle), 0u);
    EXPECT_EQ(functions->release(handle), 0u);
  }
  const std::string tampered = scratch_ + "/tampered";
  std::filesystem::create_directories(tampered);
  std::string bytes = ReadBytes(KORRIT_LIBRARY);
  // Flips one bit in the byte a third of the way in, byte 100000 of a 300000-byte file, so the
  // content no longer matches its signature.
  bytes[bytes.size() / 3] ^= 0x20;
  WriteBytes(tampered + "/libKorrit.so", bytes);
  EXPECT_THROW(Orvex::SharedLibrary({L"Korrit.dll", {Wide(tampered)}}), Orvex::ModuleException);
}

TEST_F(SharedLibraryTest, TrustedCreationChecksTheFactoryModule) {
  const std::string signedDir = folder("server-signed", SAMPLE_SIGNED);
  const std::string unsignedDir = folder("server-unsigned", SAMPLE_UNSIGNED);
  IUnknown* object = nullptr;
  // A null output pointer is refused with E_POINTER before the class is looked up.
  EXPECT_EQ(TrustedCoCreateInstance(kSampleClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr, true), E_POINTER);
  EXPECT_EQ(TrustedCoCreateInstance(kSampleClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                    reinterpret_cast<void**>(&object), true),
            REGDB_E_CLASSNOTREG);

  // An unsigned server is refused before any of its code runs: its load-time code would put a signed file over
  // its own path, and the check must not see that file.
  ASSERT_EQ(plat::RegisterInprocServer(kSampleClass, Wide(unsignedDir) + L"\\Sample.dll"), 0);
  const std::string unsignedBytes = ReadBytes(unsignedDir + "/libSample.so");
  // The sample's load-time code reads this variable for the file to copy over its own path, which
  // makes any run of that code visible.
  ASSERT_EQ(setenv("SAMPLE_SWAP_IN", SAMPLE_SIGNED, 1), 0);
  // A non-null value beforehand shows the refusal clears the output.
  object = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(TrustedCoCreateInstance(kSampleClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                    reinterpret_cast<void**>(&object), true),
            E_ACCESSDENIED);
  EXPECT_EQ(object, nullptr);
  // The unsigned file being unchanged proves none of its code ran during the refused creation.
  EXPECT_EQ(ReadBytes(unsignedDir + "/libSample.so"), unsignedBytes) << "the unsigned library's code ran";
  HMODULE server = nullptr;
  EXPECT_FALSE(plat::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        Wide(unsignedDir + "/libSample.so").c_str(), &server));
  // Without the check it is a plain creation: the library loads (and swaps the signed file in).
  EXPECT_EQ(TrustedCoCreateInstance(kSampleClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                    reinterpret_cast<void**>(&object), false),
            S_OK);
  ASSERT_NE(object, nullptr);
  object->Release();
  // Unset here so later loads of the sample do not copy files.
  unsetenv("SAMPLE_SWAP_IN");
  ASSERT_TRUE(plat::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                       Wide(unsignedDir + "/libSample.so").c_str(), &server));
  // SampleCreatedCount belongs to the module loaded from the path and counts objects that module
  // created.
  auto created = reinterpret_cast<int (*)()>(plat::GetProcAddress(server, "SampleCreatedCount"));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created(), 1);
  EXPECT_EQ(ReadBytes(unsignedDir + "/libSample.so"), ReadBytes(SAMPLE_SIGNED));
  // The file now passes the check, but the unchecked module loaded from it never serves a checked creation:
  // the checked bytes are mapped on their own.
  object = nullptr;
  // Although the file now holds signed bytes, the checked creation maps those bytes as its own
  // module, so the count of the unchecked module stays at one.
  EXPECT_EQ(TrustedCoCreateInstance(kSampleClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                    reinterpret_cast<void**>(&object), true),
            S_OK);
  ASSERT_NE(object, nullptr);
  object->Release();
  EXPECT_EQ(created(), 1) << "the unchecked module created nothing more";

  // Registering the signed folder replaces the server path of the class.
  ASSERT_EQ(plat::RegisterInprocServer(kSampleClass, Wide(signedDir) + L"\\Sample.dll"), 0);
  EXPECT_EQ(TrustedCoCreateInstance(kSampleClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                    reinterpret_cast<void**>(&object), true),
            S_OK);
  ASSERT_NE(object, nullptr);
  object->Release();
}

}  // namespace
}  // namespace trusttest
