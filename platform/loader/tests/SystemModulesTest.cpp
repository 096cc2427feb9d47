// The built-in system modules: found by name and by System-folder path, never replaced by a file, exports
// that are the platform's own functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/KnownFolders.h"
#include "platform/LastError.h"
#include "platform/Loader.h"
#include "platform/ModulePath.h"
#include "platform/SecurityApi.h"
#include "platform/Text.h"
#include "platform/testing/TempRegistryRoot.h"

namespace {

class SystemModules : public TempRegistryRoot {
 protected:
  // Uses EXPECT_EQ rather than ASSERT_EQ because gtest's ASSERT macros return void and cannot be
  // used in a function that returns a value; on failure the returned path may be empty.
  std::wstring System() {
    std::wstring system;
    EXPECT_EQ(plat::GetKnownFolderPath(FOLDERID_System, 0, nullptr, system), S_OK);
    return system;
  }
};

TEST_F(SystemModules, NamesAndSystemPathsGiveTheBuiltInModule) {
  const std::wstring system = System();
  // No LoadLibrary comes first: the built-in modules are present from the start, and the name
  // lookup ignores case, so the upper-case name gives the same handle.
  HMODULE kernel32 = plat::GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  EXPECT_EQ(plat::GetModuleHandleW(L"KERNEL32.DLL"), kernel32);
  // A full path into the System folder, with a backslash separator, resolves to the same built-in
  // module as the bare name.
  EXPECT_EQ(plat::LoadLibraryExW((system + L"\\kernel32.dll").c_str(), nullptr, 0), kernel32);
  // A forward slash and mixed case in the file name are accepted too.
  HMODULE advapi32 = plat::LoadLibraryExW((system + L"/Advapi32.dll").c_str(), nullptr, 0);
  ASSERT_NE(advapi32, nullptr);
  EXPECT_NE(advapi32, kernel32);
  EXPECT_EQ(plat::LoadLibraryW(L"advapi32.dll"), advapi32);
  // The file name reported is the System folder plus "/libadvapi32.so", even though the module is
  // never read from a file.
  EXPECT_EQ(*plat::GetModuleFileNameW(advapi32), system + L"/libadvapi32.so");

  // Only the System folder holds them: the same name elsewhere is an ordinary (here missing) file.
  EXPECT_EQ(plat::LoadLibraryExW(L"/opt/elsewhere/advapi32.dll", nullptr, 0), nullptr);
  // A path outside the System folder is treated as a real file, so the failure sets
  // ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(plat::GetLastError(), ERROR_MOD_NOT_FOUND);

  // Always loaded: freeing changes nothing.
  EXPECT_TRUE(plat::FreeLibrary(advapi32));
  // A second free still succeeds and the handle stays valid, so no reference count can reach zero
  // for a built-in module.
  EXPECT_TRUE(plat::FreeLibrary(advapi32));
  EXPECT_EQ(plat::GetModuleHandleW(L"advapi32.dll"), advapi32);
  EXPECT_EQ(plat::GetModuleHandleW(L"nothing.dll"), nullptr);
  EXPECT_EQ(plat::GetLastError(), ERROR_MOD_NOT_FOUND);
  // A null name gives the main program's handle, which is never null.
  EXPECT_NE(plat::GetModuleHandleW(nullptr), nullptr);
}

TEST_F(SystemModules, AFileOfTheSameNameIsNeverLoadedInTheirPlace) {
  const std::string system = plat::WideToUtf8Lossy(System());
  std::filesystem::create_directories(system);
  // A file at the very path the module reports as its file name, whose contents are not a library.
  std::ofstream(system + "/libadvapi32.so") << "not a library";
  HMODULE advapi32 = plat::LoadLibraryW(L"advapi32.dll");
  ASSERT_NE(advapi32, nullptr);
  // The export is still the platform's own function, so the fake file was never opened in the
  // module's place.
  EXPECT_EQ(reinterpret_cast<void*>(plat::GetProcAddress(advapi32, "SetEntriesInAclW")),
            reinterpret_cast<void*>(&plat::SetEntriesInAclW));
}

TEST_F(SystemModules, ExportsAreThePlatformsFunctions) {
  HMODULE kernel32 = plat::GetModuleHandleW(L"kernel32.dll");
  HMODULE advapi32 = plat::GetModuleHandleW(L"advapi32.dll");
  // The FARPROC must be cast back to the function's real signature before it is called.
  auto setDirectories = reinterpret_cast<BOOL (*)(DWORD)>(plat::GetProcAddress(kernel32, "SetDefaultDllDirectories"));
  ASSERT_NE(setDirectories, nullptr);
  EXPECT_EQ(setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), TRUE);
  // Calling through the exported pointer changes the same state that the platform's own getter
  // reads.
  EXPECT_EQ(plat::DefaultDllDirectories(), LOAD_LIBRARY_SEARCH_SYSTEM32);

  auto equalSid = reinterpret_cast<BOOL (*)(PSID, PSID)>(plat::GetProcAddress(advapi32, "EqualSid"));
  ASSERT_NE(equalSid, nullptr);
  // A minimal SID of 12 bytes, compared with itself.
  BYTE world[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_TRUE(equalSid(world, world));

  // Names are exact, and each module has only its own functions.
  EXPECT_EQ(plat::GetProcAddress(advapi32, "equalsid"), nullptr);
  EXPECT_EQ(plat::GetLastError(), ERROR_PROC_NOT_FOUND);
  // The same name asked of the other module finds nothing, because each table holds only its own
  // module's functions.
  EXPECT_EQ(plat::GetProcAddress(kernel32, "EqualSid"), nullptr);
  EXPECT_EQ(plat::GetProcAddress(advapi32, "SetDefaultDllDirectories"), nullptr);
}

}  // namespace
