// Instavo /install of a whole staged installation: the three folders, their keys and the logging settings;
// the container's uninstall leaves the shared engine and bus in place; a cleanup that leaves an entry fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logging/LogBuilder.h"
#include "logging/ObfuscatedRegKey.h"
#include "logging/RegKey.h"
#include "platform/PendingDelete.h"
#include "platform/Spawn.h"
#include "platform/testing/TempRegistryRoot.h"

namespace fs = std::filesystem;

namespace {

class InstavoInstall : public TempRegistryRoot {
 protected:
  static std::wstring Read(const wchar_t* key) {
    Fendral::CRegKey k;
    std::wstring value;
    if (k.Open(HKEY_LOCAL_MACHINE, key, KEY_READ) != 0 || k.QueryStringValue(L"Install Dir", value) != 0) return L"";
    return value;
  }
  DWORD Instavo(const std::vector<std::wstring>& args) {
    std::vector<std::wstring> argv = {fs::path(INSTAVO_PATH).wstring()};
    argv.insert(argv.end(), args.begin(), args.end());
    DWORD code = 99;
    EXPECT_TRUE(plat::RunProcessAndWait(argv, code));
    return code;
  }
};

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << p.filename().string();
}

}  // namespace

TEST_F(InstavoInstall, StagedInstallationGoesIntoThreeFoldersWithTheirKeys) {
  const fs::path stage = fs::path(root_) / "stage";
  Touch(stage / "Lumeris" / "LumerisHost");
  Touch(stage / "Lumeris" / "lumeris.pam");
  Touch(stage / "CEF" / "libcef.so");
  Touch(stage / "CEF" / "webkit-extension" / "libcef_webkit_extension.so");
  Touch(stage / "Zorbel" / "libKorrit.so");
  const fs::path target = fs::path(root_) / "programfiles" / "Tavrix";
  ASSERT_EQ(Instavo({L"/install", stage.wstring(), target.wstring()}), 0u);

  EXPECT_TRUE(fs::exists(target / "Lumeris" / "LumerisHost"));
  EXPECT_TRUE(fs::exists(target / "Lumeris" / "lumeris64.inf"));
  EXPECT_TRUE(fs::exists(target / "CEF" / "webkit-extension" / "libcef_webkit_extension.so"));
  EXPECT_TRUE(fs::exists(target / "Zorbel" / "libKorrit.so"));
  EXPECT_EQ(Read(L"SOFTWARE\\Tavrix\\Lumeris"), (target / "Lumeris").wstring());
  EXPECT_EQ(Read(L"SOFTWARE\\Tavrix\\CEF"), (target / "CEF").wstring());
  EXPECT_EQ(Read(L"SOFTWARE\\TAVRIX\\ZORBEL"), (target / "Zorbel").wstring());
  // The logging mechanism is a scrambled value: a plain reader does not see it as a number.
  Fendral::CObfuscatedRegKey logging;
  DWORD mechanism = 0;
  ASSERT_EQ(logging.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\Logging", KEY_READ), 0);
  EXPECT_EQ(logging.QueryDWORDValue(L"Logging Mechanism", mechanism), 0);
  EXPECT_EQ(mechanism, ETWLogging::kFileLoggerMechanism);

  // Removing the container leaves the shared engine and bus.
  ASSERT_EQ(Instavo({L"/uninstall", (target / "Lumeris" / "lumeris64.inf").wstring()}), 0u);
  EXPECT_FALSE(fs::exists(target / "Lumeris"));
  EXPECT_TRUE(fs::exists(target / "CEF" / "libcef.so"));
  EXPECT_TRUE(fs::exists(target / "Zorbel" / "libKorrit.so"));
  EXPECT_EQ(Read(L"SOFTWARE\\Tavrix\\Lumeris"), L"");
  EXPECT_EQ(Read(L"SOFTWARE\\Tavrix\\CEF"), (target / "CEF").wstring());
}

TEST_F(InstavoInstall, AFolderWithoutTheThreeComponentsIsTheContainer) {
  const fs::path stage = fs::path(root_) / "payload";
  Touch(stage / "CEF" / "x");  // a folder of that name alone does not make a staged installation
  Touch(stage / "lumeris.pam");
  const fs::path target = fs::path(root_) / "container";
  ASSERT_EQ(Instavo({L"/install", stage.wstring(), target.wstring()}), 0u);
  EXPECT_TRUE(fs::exists(target / "CEF" / "x"));
  EXPECT_EQ(Read(L"SOFTWARE\\Tavrix\\Lumeris"), target.wstring());
  EXPECT_EQ(Read(L"SOFTWARE\\Tavrix\\CEF"), L"");
}

TEST_F(InstavoInstall, CleanupFailsWhenAnEntryStays) {
  const fs::path full = fs::path(root_) / "full";
  const fs::path file = fs::path(root_) / "file.txt";
  Touch(full / "kept.txt");
  Touch(file);
  ASSERT_TRUE(plat::MoveFileExW(full.wstring().c_str(), nullptr, plat::MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(plat::MoveFileExW(file.wstring().c_str(), nullptr, plat::MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(Instavo({L"/cleanup"}), 1u) << "a folder that is not empty stays";
  EXPECT_TRUE(fs::exists(full / "kept.txt"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Instavo({L"/cleanup"}), 0u) << "the list was carried out once";
}
