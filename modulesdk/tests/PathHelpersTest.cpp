// Module SDK path macros, with the platform's installation folder, and path search over expanded folder lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "modulesdk/PathHelpers.h"
#include "modulesdk/PathSearch.h"
#include "platform/Text.h"
#include "logging/RegKey.h"
#include "modulesdk/wrappers/RegistryAPI.h"
#include "platform/testing/TempRegistryRoot.h"

namespace fs = std::filesystem;

namespace {

// Registry double that answers only for the key SOFTWARE\TAVRIX\ZORBEL spelled exactly so, failing
// with 0x80000002 for anything else or a missing value, and records every key|name it is asked.
struct FakeRegistry : Orvex::RegistryAPI {
  std::map<std::wstring, std::wstring> values;  // value name -> text, under the platform's key
  std::vector<std::wstring> asked;
  std::uint32_t readString(const std::wstring& key, const std::wstring& name, std::wstring& out) override {
    asked.push_back(key + L"|" + name);
    auto v = values.find(name);
    if (key != L"SOFTWARE\\TAVRIX\\ZORBEL" || v == values.end()) return 0x80000002;
    out = v->second;
    return 0;
  }
};

// Fixed platform number and WOW64 answer, letting cases choose between the Install Dir and Install
// Dir32 values and set the OS.Platform text.
struct FixedOS : Fendral::OSInfo {
  FixedOS(DWORD p, bool w) : platform(p), wow64(w) {}
  DWORD GetPlatform() override { return platform; }
  bool IsWow64() override { return wow64; }
  DWORD platform;
  bool wow64;
};

// Only the ProgramData known folder resolves; any other id clears the path and fails, which must
// leave its macro unexpanded.
struct FakeShell : Orvex::ShlObjAPI {
  HRESULT getKnownFolderPath(plat::KnownFolderId id, DWORD, HANDLE, std::wstring& path) override {
    if (id != FOLDERID_ProgramData) {
      path.clear();
      return E_FAIL;
    }
    path = L"/machine/programdata";
    return S_OK;
  }
};

// Reads the running binary's path through /proc/self/exe; kFolder keeps the trailing slash, the
// form $(App.Folder) expands to.
const std::wstring kSelf = fs::read_symlink("/proc/self/exe").wstring();
const std::wstring kFolder = kSelf.substr(0, kSelf.rfind(L'/') + 1);

TEST(PathHelpers, ExpansionTable) {
  struct Case {
    const char* what;
    std::map<std::wstring, std::wstring> registry;
    bool wow64;
    DWORD platform;
    std::wstring in, out;
  };
  // expand returns true in every case, including those where the macro stays as literal text.
  // Macro names match case-sensitively, and a substituted value is not scanned again, so a macro
  // inside it survives.
  const Case cases[] = {
      {"install folder and a name", {{L"Install Dir", L"/opt/quillet"}}, false, 1,
       L"$(Quillet.InstallDir)\\Korrit", L"/opt/quillet\\Korrit"},
      {"install folder missing stays", {}, false, 1, L"$(Quillet.InstallDir)\\Korrit", L"$(Quillet.InstallDir)\\Korrit"},
      {"32-bit process reads its own value", {{L"Install Dir", L"/opt/q64"}, {L"Install Dir32", L"/opt/q32"}}, true, 1,
       L"$(Quillet.InstallDir)", L"/opt/q32"},
      {"32-bit value missing stays", {{L"Install Dir", L"/opt/q64"}}, true, 1, L"$(Quillet.InstallDir)",
       L"$(Quillet.InstallDir)"},
      {"empty value stays", {{L"Install Dir", L""}}, false, 1, L"$(Quillet.InstallDir)", L"$(Quillet.InstallDir)"},
      {"lower case is unknown", {{L"Install Dir", L"/opt/q"}}, false, 1, L"$(quillet.installdir)",
       L"$(quillet.installdir)"},
      {"program folder", {}, false, 1, L"$(App.Folder)", kFolder},
      {"known folder", {}, false, 1, L"$(FOLDERID_ProgramData)\\x", L"/machine/programdata\\x"},
      {"failing known folder stays", {}, false, 1, L"$(FOLDERID_Profile)", L"$(FOLDERID_Profile)"},
      {"platform", {}, false, 0, L"$(OS.Platform)", L"win32"},
      {"value holding a macro is not expanded again", {{L"Install Dir", L"$(App.Name)"}}, false, 1,
       L"$(Quillet.InstallDir)", L"$(App.Name)"},
  };
  for (const auto& c : cases) {
    auto registry = std::make_shared<FakeRegistry>();
    registry->values = c.registry;
    Orvex::PathHelpers helpers(std::make_shared<FakeShell>(), std::make_shared<FixedOS>(c.platform, c.wow64), registry);
    std::wstring text = c.in;
    EXPECT_TRUE(helpers.expand(text)) << c.what;
    EXPECT_EQ(text, c.out) << c.what;
  }
}

class ExpandedSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Per-process folder under the temp directory, with one probe library in install.
    dir_ = fs::temp_directory_path() / ("xsearch-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "install");
    std::ofstream(dir_ / "install" / "libSearchProbe.so") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Expands the folders as the library loader does and searches them for the file.
  bool Find(std::map<std::wstring, std::wstring> registryValues, std::vector<std::wstring> folders,
            const std::wstring& file, std::wstring& out) {
    auto registry = std::make_shared<FakeRegistry>();
    registry->values = std::move(registryValues);
    // No known-folder macro appears in these searches, so no shell collaborator is given.
    Orvex::PathHelpers helpers(nullptr, std::make_shared<FixedOS>(1, false), registry);
    // expand's result is ignored, so a folder whose macro stays unresolved reaches the search
    // still holding the macro text.
    for (auto& f : folders) helpers.expand(f);
    Orvex::PathSearch search;
    search.addSearchPaths(folders);
    return search.findFilePath(file, out);
  }
  fs::path dir_;
};

TEST_F(ExpandedSearch, InstallFolderFromTheRegistryIsSearchedInOrder) {
  const std::wstring install = (dir_ / "install").wstring();
  std::wstring out;
  ASSERT_TRUE(Find({{L"Install Dir", install}}, {L"$(App.Folder)", L"$(Quillet.InstallDir)"}, L"libSearchProbe.so", out));
  EXPECT_EQ(out, install);
  // The program's folder wins when it holds the file.
  ASSERT_TRUE(Find({{L"Install Dir", install}}, {L"$(App.Folder)", L"$(Quillet.InstallDir)"}, L"modulesdk_tests", out));
  // The search reports folders without a trailing separator, so the expected value is kFolder
  // minus its last slash.
  EXPECT_EQ(out, kFolder.substr(0, kFolder.size() - 1));
  // A trailing separator in the registry value is dropped from the answer.
  ASSERT_TRUE(Find({{L"Install Dir", install + L"\\"}}, {L"$(Quillet.InstallDir)"}, L"libSearchProbe.so", out));
  EXPECT_EQ(out, install);
}

TEST_F(ExpandedSearch, UnresolvedInstallFolderIsSkippedNotSearchedRelatively) {
  // A real folder literally named after the macro, under the directory made current and holding
  // the probe: resolving the unresolved text relatively would find it.
  fs::create_directories(dir_ / "$(Quillet.InstallDir)");
  std::ofstream(dir_ / "$(Quillet.InstallDir)" / "libSearchProbe.so") << "planted";
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  std::wstring out = L"unchanged";
  const bool found = Find({}, {L"$(Quillet.InstallDir)", (dir_ / "missing").wstring()}, L"libSearchProbe.so", out);
  // The working directory is restored right after the search, before any check, so later tests run
  // from the original directory.
  fs::current_path(cwd);
  EXPECT_FALSE(found);
  EXPECT_EQ(out, L"unchanged");
}

// The default collaborators: the registry store and the known folders under a temporary machine root.
class DefaultPathHelpers : public TempRegistryRoot {};

TEST_F(DefaultPathHelpers, ReadTheRegistryStoreAndTheMachineRoot) {
  Orvex::PathHelpers helpers;
  std::wstring text = L"$(Quillet.InstallDir)|$(FOLDERID_ProgramData)";
  helpers.expand(text);
  // LUMERIS_ROOT names the temporary machine root, and ProgramData resolves to its programdata
  // folder; with no registry value yet, the install macro stays.
  const std::wstring root = plat::Utf8ToWide(getenv("LUMERIS_ROOT")).value();
  EXPECT_EQ(text, L"$(Quillet.InstallDir)|" + root + L"/programdata");

  // The key is written in mixed case while the helper asks for it in upper case, as the fake
  // shows; the store matches key names regardless of case, as RegistryAPITest also checks.
  Fendral::CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Zorbel", nullptr, 0, KEY_ALL_ACCESS), 0);
  ASSERT_EQ(key.SetStringValue(L"Install Dir", L"/opt/zorbel"), 0);
  text = L"$(Quillet.InstallDir)\\Korrit";
  helpers.expand(text);
  EXPECT_EQ(text, L"/opt/zorbel\\Korrit");
}

}  // namespace
