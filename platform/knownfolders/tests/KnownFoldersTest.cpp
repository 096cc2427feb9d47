// Where each known folder lies, from the machine root, $HOME and the XDG variables; injected failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/KnownFolders.h"

namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Puts each touched variable back as it was before its first Set: it is reset if it existed and
  // removed if it did not.
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first Set of a name saves the old value, so setting a variable twice still restores
    // its pre-test state.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

 private:
  // nullopt marks a variable that was unset before the test.
  std::map<std::string, std::optional<std::string>> saved_;
};

std::wstring Folder(plat::KnownFolderId id) {
  // Starts as "stale", so a call that succeeded without writing the path would show up as a
  // mismatch.
  std::wstring path = L"stale";
  const HRESULT hr = plat::GetKnownFolderPath(id, 0, nullptr, path);
  EXPECT_EQ(hr, S_OK) << plat::KnownFolderName(id);
  return path;
}

class KnownFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the XDG variables so the runner's own environment cannot move any folder.
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_DESKTOP_DIR",
                          "XDG_DOCUMENTS_DIR"}) {
      env_.Set(v, std::nullopt);
    }
    // Trailing slashes here check that the results come back trimmed.
    env_.Set("HOME", "/home/tester/");
    env_.Set("LUMERIS_ROOT", "/srv/root/");
  }
  ScopedEnv env_;
};

TEST_F(KnownFolders, DefaultLayout) {
  // ProgramFiles and its X64 twin expect the same path, as do the two Common ids.
  const std::pair<plat::KnownFolderId, const wchar_t*> cases[] = {
      {FOLDERID_System, L"/srv/root/system"},
      {FOLDERID_ProgramData, L"/srv/root/programdata"},
      {FOLDERID_ProgramFiles, L"/srv/root/programfiles"},
      {FOLDERID_ProgramFilesX64, L"/srv/root/programfiles"},
      {FOLDERID_ProgramFilesX86, L"/srv/root/programfiles-x86"},
      {FOLDERID_ProgramFilesCommon, L"/srv/root/programfiles/common"},
      {FOLDERID_ProgramFilesCommonX64, L"/srv/root/programfiles/common"},
      {FOLDERID_ProgramFilesCommonX86, L"/srv/root/programfiles-x86/common"},
      {FOLDERID_Profile, L"/home/tester"},
      {FOLDERID_Desktop, L"/home/tester/Desktop"},
      {FOLDERID_Documents, L"/home/tester/Documents"},
      {FOLDERID_LocalAppData, L"/home/tester/.local/share"},
      {FOLDERID_LocalAppDataLow, L"/home/tester/.local/state"},
      {FOLDERID_RoamingAppData, L"/home/tester/.config"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(Folder(id), expected) << plat::KnownFolderName(id);
}

TEST_F(KnownFolders, XdgVariablesMoveUserFoldersAndRelativeOnesAreIgnored) {
  // "/data/" is expected back trimmed, and the relative state value falls back to the home
  // default.
  env_.Set("XDG_DATA_HOME", "/data/");
  env_.Set("XDG_STATE_HOME", "relative/state");
  env_.Set("XDG_CONFIG_HOME", "/cfg");
  env_.Set("XDG_DESKTOP_DIR", "/desk");
  EXPECT_EQ(Folder(FOLDERID_LocalAppData), L"/data");
  EXPECT_EQ(Folder(FOLDERID_LocalAppDataLow), L"/home/tester/.local/state");
  EXPECT_EQ(Folder(FOLDERID_RoamingAppData), L"/cfg");
  EXPECT_EQ(Folder(FOLDERID_Desktop), L"/desk");
}

TEST_F(KnownFolders, UserDirsFileNamesDesktopAndDocuments) {
  // A directory per process id, so runs in parallel do not share the file.
  const auto dir = std::filesystem::temp_directory_path() / ("kf-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The comment line and the MUSIC entry match no requested key; the Documents value also checks
  // that trailing slashes are trimmed.
  std::ofstream(dir / "user-dirs.dirs") << "# written by a user tool\n"
                                        << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                        << "XDG_DOCUMENTS_DIR=\"/mnt/docs/\"\n"
                                        << "XDG_MUSIC_DIR=\"$HOME/Musik\"\n";
  env_.Set("XDG_CONFIG_HOME", dir.string());
  // The file's entry beats this variable.
  env_.Set("XDG_DESKTOP_DIR", "/ignored-when-the-file-names-it");
  EXPECT_EQ(Folder(FOLDERID_Desktop), L"/home/tester/Schreibtisch");
  EXPECT_EQ(Folder(FOLDERID_Documents), L"/mnt/docs");
  // EXPECT failures do not abort the test, so the directory is removed either way.
  std::filesystem::remove_all(dir);
}

TEST_F(KnownFolders, RootWithoutVariableIsTheStandardPlace) {
  env_.Set("LUMERIS_ROOT", std::nullopt);
  // Without the variable, the root falls back to its standard place.
  EXPECT_EQ(Folder(FOLDERID_ProgramData), L"/var/lib/lumeris/programdata");
  env_.Set("LUMERIS_ROOT", "/");
  // A root of "/" gives "/system" with no doubled slash.
  EXPECT_EQ(Folder(FOLDERID_System), L"/system");
}

TEST_F(KnownFolders, InjectedFailureHitsOnlyThatFolderUntilItsScopesEnd) {
  std::wstring path;
  {
    // Two scopes on one id: the failure outlives the inner scope and ends with the outer one.
    plat::ScopedKnownFolderFailure outer(FOLDERID_System);
    {
      plat::ScopedKnownFolderFailure inner(FOLDERID_System);
      path = L"stale";
      EXPECT_EQ(plat::GetKnownFolderPath(FOLDERID_System, 0, nullptr, path), E_FAIL);
      // A failed lookup still clears the stale path.
      EXPECT_TRUE(path.empty());
    }
    EXPECT_EQ(plat::GetKnownFolderPath(FOLDERID_System, 0, nullptr, path), E_FAIL);
    // A failure injected for System leaves other ids resolving normally.
    EXPECT_EQ(Folder(FOLDERID_ProgramData), L"/srv/root/programdata");
  }
  EXPECT_EQ(Folder(FOLDERID_System), L"/srv/root/system");
}

TEST_F(KnownFolders, UnsupportedFlagsAreRefused) {
  std::wstring path;
  // Any nonzero flag is refused, whatever its meaning.
  EXPECT_EQ(plat::GetKnownFolderPath(FOLDERID_Profile, 0x8000 /* create */, nullptr, path), E_INVALIDARG);
}

}  // namespace
