// The platform loader: name mapping, the System-folder rule, reference counts, own exports, real paths.
#include <gtest/gtest.h>

#include <filesystem>

#include "TrustFixtures.h"
#include "logging/SystemLibraries.h"
#include "platform/KnownFolders.h"
#include "platform/LastError.h"
#include "platform/Loader.h"
#include "platform/ModulePath.h"
#include "platform/Text.h"

namespace trusttest {
namespace {

class LoaderTest : public TrustTest {};

TEST_F(LoaderTest, NamesMapInOnePlace) {
  // Only a final ".dll" in any letter case becomes ".so" with a "lib" prefix; a bare suffix,
  // ".dllx" and ".so" names pass unchanged, and a stem already starting with lower-case "lib" gets
  // no second prefix while upper-case "LIB" does.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"Korrit.dll", L"libKorrit.so"}, {L"tvxguard.DLL", L"libtvxguard.so"}, {L"Cabinet.dll", L"libCabinet.so"},
      {L"libfoo.so", L"libfoo.so"},     {L".dll", L".dll"},                  {L"a.dllx", L"a.dllx"},
      {L"libcef.dll", L"libcef.so"},    {L"LIBCEF.dll", L"libLIBCEF.so"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(plat::MapLibraryFileName(in), out) << in;
}

TEST_F(LoaderTest, BareNamesComeFromTheSystemFolderOnly) {
  std::wstring system;
  ASSERT_EQ(plat::GetKnownFolderPath(FOLDERID_System, 0, nullptr, system), S_OK);
  // The System folder is created only further down, so resolving a bare name builds the path
  // without checking that the file exists.
  auto resolved = plat::ResolveLibraryPath(L"Korrit.dll");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(Wide(*resolved), system + L"/libKorrit.so");
  // A full path keeps its folder, with backslashes turned into slashes; only the last part is
  // mapped.
  EXPECT_EQ(*plat::ResolveLibraryPath(L"/opt/x\\Korrit.dll"), "/opt/x/libKorrit.so");

  // Refused: the empty name, a parent reference, relative names with either separator or a leading
  // "./", and a path ending in a separator, which has no file name.
  for (const wchar_t* refused : {L"", L"..", L"sub/Korrit.dll", L"..\\Korrit.dll", L"./Korrit.dll", L"/opt/"}) {
    // Clearing the error first shows the refusal itself sets ERROR_INVALID_PARAMETER.
    plat::SetLastError(0);
    EXPECT_FALSE(plat::ResolveLibraryPath(refused)) << refused;
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER) << refused;
  }
  EXPECT_EQ(plat::LoadLibraryExW(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);

  // A library beside the program is not found by name; the copy in the System folder is.
  const std::string beside = scratch_ + "/libSampleSigned.so";
  std::filesystem::copy_file(SAMPLE_SIGNED, beside);
  const auto cwd = std::filesystem::current_path();
  // The working folder holds the copy, so a search of it would find the library; it is restored
  // before the error is read, which must still be the load's.
  std::filesystem::current_path(scratch_);
  EXPECT_EQ(plat::LoadLibraryW(L"SampleSigned.dll"), nullptr);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(plat::GetLastError(), ERROR_MOD_NOT_FOUND);
  // Only now does the System folder exist, so the bare name finds the copy placed in it.
  std::filesystem::create_directories(system);
  std::filesystem::copy_file(SAMPLE_SIGNED, plat::WideToUtf8Lossy(system) + "/libSampleSigned.so");
  HMODULE module = plat::LoadLibraryW(L"SampleSigned.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(*plat::GetModuleFileNameW(module), system + L"/libSampleSigned.so");
  EXPECT_TRUE(plat::FreeLibrary(module));
}

TEST_F(LoaderTest, CountsExportsAndPaths) {
  const std::wstring path = Wide(SAMPLE_UNSIGNED);
  // The System-folder search flag does not stop a full path from loading.
  HMODULE first = plat::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(first, nullptr);
  // The same path returns the same handle with a count of two, used up by the two frees below.
  HMODULE second = plat::LoadLibraryW(path.c_str());
  EXPECT_EQ(first, second) << "a path already loaded is the same module";
  EXPECT_EQ(*plat::GetModuleFileNameW(first), path);

  // SampleWhich tells the sample builds apart: 2 for the unsigned one, 1 for the signed one and 4
  // for the pinned one.
  auto which = reinterpret_cast<int (*)()>(plat::GetProcAddress(first, "SampleWhich"));
  ASSERT_NE(which, nullptr);
  EXPECT_EQ(which(), 2);
  // An export of a dependency is not the module's own.
  EXPECT_EQ(plat::GetProcAddress(first, "malloc"), nullptr);
  EXPECT_EQ(plat::GetLastError(), ERROR_PROC_NOT_FOUND);

  HMODULE byName = nullptr;
  // UNCHANGED_REFCOUNT keeps the count at two, so no free has to follow the lookup.
  ASSERT_TRUE(plat::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &byName));
  EXPECT_EQ(byName, first);
  HMODULE byAddress = nullptr;
  // FROM_ADDRESS reads the name argument as an address, here the export's code, and finds the
  // module holding it.
  ASSERT_TRUE(plat::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                       reinterpret_cast<const wchar_t*>(which), &byAddress));
  EXPECT_EQ(byAddress, first);

  EXPECT_TRUE(plat::FreeLibrary(first));
  EXPECT_TRUE(plat::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &byName))
      << "still loaded once";
  EXPECT_TRUE(plat::FreeLibrary(second));
  // At a count of zero the path is no longer found; flags of 0 would otherwise have taken a
  // reference.
  EXPECT_FALSE(plat::GetModuleHandleExW(0, path.c_str(), &byName));
  EXPECT_EQ(plat::GetLastError(), ERROR_MOD_NOT_FOUND);
  // A handle whose module is gone cannot be freed again.
  EXPECT_FALSE(plat::FreeLibrary(first));
}

TEST_F(LoaderTest, CheckedImageIsWhatLoads) {
  // The bytes read (and checked) are mapped; what lies at the path afterwards does not matter.
  const std::string path = scratch_ + "/libSwap.so";
  const std::string original = ReadBytes(SAMPLE_SIGNED);
  WriteBytes(path, ReadBytes(SAMPLE_UNSIGNED));
  // The file holds the unsigned build, but the signed bytes are passed; SampleWhich returning 1
  // shows those bytes were mapped.
  HMODULE module = plat::LoadVerifiedImage(path, original);
  ASSERT_NE(module, nullptr);
  auto which = reinterpret_cast<int (*)()>(plat::GetProcAddress(module, "SampleWhich"));
  ASSERT_NE(which, nullptr);
  EXPECT_EQ(which(), 1);
  // The module reports the path it was given, though its code came from the passed bytes.
  EXPECT_EQ(*plat::GetModuleFileNameW(module), Wide(path));
  EXPECT_TRUE(plat::FreeLibrary(module));
  EXPECT_EQ(plat::LoadVerifiedImage(path, "not an image"), nullptr);
  EXPECT_EQ(plat::GetLastError(), ERROR_BAD_FORMAT);
}

TEST_F(LoaderTest, ImageThatStaysMappedKeepsItsHandle) {
  // Linked with -z nodelete: after its last free it is still the module of its path, and the image loaded
  // next is another module.
  const std::string path = scratch_ + "/libPinned.so";
  WriteBytes(path, ReadBytes(SAMPLE_PINNED));
  HMODULE pinned = plat::LoadVerifiedImage(path, ReadBytes(path));
  ASSERT_NE(pinned, nullptr);
  EXPECT_TRUE(plat::FreeLibrary(pinned));
  HMODULE again = nullptr;
  // After its last free the module is still found by its path, with the same handle.
  ASSERT_TRUE(plat::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, Wide(path).c_str(), &again));
  EXPECT_EQ(again, pinned);
  EXPECT_EQ(plat::LoadVerifiedImage(path, ReadBytes(path)), pinned);
  // A different image gets its own handle and code, as SampleWhich returning 2 shows.
  HMODULE other = plat::LoadVerifiedImage(scratch_ + "/libOther.so", ReadBytes(SAMPLE_UNSIGNED));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, pinned);
  auto which = reinterpret_cast<int (*)()>(plat::GetProcAddress(other, "SampleWhich"));
  ASSERT_NE(which, nullptr);
  EXPECT_EQ(which(), 2);
  EXPECT_TRUE(plat::FreeLibrary(other));
  // The pinned module's code is still callable after its last free.
  auto pinnedWhich = reinterpret_cast<int (*)()>(plat::GetProcAddress(pinned, "SampleWhich"));
  ASSERT_NE(pinnedWhich, nullptr);
  EXPECT_EQ(pinnedWhich(), 4);
}

TEST_F(LoaderTest, SystemLibrariesComeFromTheSystemFolder) {
  std::wstring system;
  ASSERT_EQ(plat::GetKnownFolderPath(FOLDERID_System, 0, nullptr, system), S_OK);
  EXPECT_EQ(Orvex::loadSystemLibrary(nullptr), nullptr);
  EXPECT_EQ(Orvex::loadSystemLibrary(L""), nullptr);
  EXPECT_EQ(Orvex::loadSystemLibrary(L"SampleUnsigned.dll"), nullptr) << "not in the System folder";
  std::filesystem::create_directories(system);
  std::filesystem::copy_file(SAMPLE_UNSIGNED, plat::WideToUtf8Lossy(system) + "/libSampleUnsigned.so");
  {
    // While the System folder cannot be looked up the load fails, even with the file present; the
    // failure ends with the scope.
    plat::ScopedKnownFolderFailure failing(FOLDERID_System);
    EXPECT_EQ(Orvex::loadSystemLibrary(L"SampleUnsigned.dll"), nullptr);
  }
  HMODULE module = Orvex::loadSystemLibrary(L"SampleUnsigned.dll", LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(*plat::GetModuleFileNameW(module), system + L"/libSampleUnsigned.so");
  EXPECT_TRUE(plat::FreeLibrary(module));
  // Secure loading leaves the default search limited to the System folder.
  EXPECT_TRUE(Orvex::initializeSecureDllLoading());
  EXPECT_EQ(plat::DefaultDllDirectories(), LOAD_LIBRARY_SEARCH_SYSTEM32);
}

TEST_F(LoaderTest, DefaultDirectories) {
  // An empty set of directories is refused with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(plat::SetDefaultDllDirectories(0));
  EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(plat::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32));
  EXPECT_EQ(plat::DefaultDllDirectories(), LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace
}  // namespace trusttest
