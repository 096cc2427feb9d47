// The LumerisReg program run by absolute path, against a registry in a temporary machine root, with a recording
// installer and with the real installer stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Files.h"
#include "platform/Loader.h"
#include "platform/PendingDelete.h"
#include "platform/Registry.h"
#include "platform/Spawn.h"
#include "platform/testing/TempRegistryRoot.h"
#include "registrar/Uninstall.h"

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file reads as an empty string.
std::string Read(const fs::path& p) { return plat::ReadWholeFile(p).value_or(""); }

// TempRegistryRoot supplies root_ and the machine registry the tool reads. The container and
// installer folders live under root_.
class LumerisRegTest : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    container = fs::path(root_) / "Lumeris";
    installer = fs::path(root_) / "Instavo";
    fs::create_directories(container);
    fs::create_directories(installer);
  }
  // An installer that records its arguments, one per line, and exits with the code in installer.exit.
  void UseRecordingInstaller() {
    // The script appends each argument on its own line to installer.log. It exits with the number
    // in installer.exit, or with 0 when that file is absent, since cat then fails and echo 0 runs
    // instead.
    const fs::path script = installer / "Instavo";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '" << root_
                          << "/installer.log'\nexit $(cat '" << root_ << "/installer.exit' 2>/dev/null || echo 0)\n";
    // owner_all makes the script executable.
    fs::permissions(script, fs::perms::owner_all);
    // These are the two values that registrarMain and uninstallCollectiveComponent read, here
    // pointed at the test folders.
    SetString(L"Software\\Tavrix\\Instavo\\InstallSettings", L"Install Dir", installer.wstring());
    SetString(L"Software\\Tavrix\\Lumeris", L"Install Dir", container.wstring());
  }
  // The program path becomes argv[0]. code starts at 99 so that a value never set by the process
  // stands out, and the expectation checks that the process could be run at all.
  DWORD Run(std::vector<std::wstring> args) {
    args.insert(args.begin(), program.wstring());
    DWORD code = 99;
    EXPECT_TRUE(plat::RunProcessAndWait(args, code));
    return code;
  }

  fs::path container;
  fs::path installer;
  fs::path program = LUMERIS_REG_PATH;
};

TEST_F(LumerisRegTest, LastUnregistrationRunsTheInstallerAndSchedulesDeletions) {
  UseRecordingInstaller();
  EXPECT_EQ(Run({L"-register=AppOne"}), 0u);
  EXPECT_EQ(Run({L"-register=AppTwo"}), 0u);
  // AppTwo is still listed after this, so no installer runs and no log exists yet.
  EXPECT_EQ(Run({L"-unregister=AppOne"}), 0u);
  EXPECT_FALSE(fs::exists(fs::path(root_) / "installer.log"));
  EXPECT_EQ(Run({L"-unregister=AppTwo"}), 0u);
  // The expected name is the one chosen when GetPlatform() reports 1. The .inf path passes through
  // NativePath, so it is built here with "/".
  EXPECT_EQ(Read(fs::path(root_) / "installer.log"),
            "/uninstall\n" + (container / "lumeris64.inf").string() + "\n")
      << "exactly the uninstall switch and the .inf path";
  // Same order in which uninstallCollectiveComponent schedules them: tool, list, lock file,
  // folder. These paths are passed on without conversion, so they keep the "\" separator.
  const std::vector<std::wstring> expected = {fs::path(LUMERIS_REG_PATH).wstring(),
                                              container.wstring() + L"\\appregistry.dat",
                                              container.wstring() + L"\\appregistry.dat.lock", container.wstring()};
  EXPECT_EQ(plat::PendingDeletions(), expected);
}

TEST_F(LumerisRegTest, FailingInstallerFailsAndSchedulesNothing) {
  UseRecordingInstaller();
  // Makes the recording script exit with 3, which the tool treats as a failed uninstall.
  std::ofstream(fs::path(root_) / "installer.exit") << "3";
  // Registration does not start the installer, so it still succeeds.
  EXPECT_EQ(Run({L"-register=Only"}), 0u);
  EXPECT_EQ(Run({L"-unregister=Only"}), 1u);
  EXPECT_TRUE(plat::PendingDeletions().empty());
  fs::remove(installer / "Instavo");
  EXPECT_EQ(Run({L"-unregister=Any"}), 1u) << "an installer that cannot be started";
  EXPECT_TRUE(plat::PendingDeletions().empty());
}

TEST_F(LumerisRegTest, ADamagedListUninstallsNothing) {
  UseRecordingInstaller();
  EXPECT_EQ(Run({L"-register=A"}), 0u);
  EXPECT_EQ(Run({L"-register=B"}), 0u);
  // Plain text replaces the UTF-16 list, so reading the list fails before any uninstall decision
  // and the file stays as written.
  std::ofstream(container / "appregistry.dat", std::ios::trunc) << "damaged";
  EXPECT_EQ(Run({L"-unregister=A"}), 1u);
  EXPECT_FALSE(fs::exists(fs::path(root_) / "installer.log")) << "the installer did not run";
  EXPECT_TRUE(plat::PendingDeletions().empty());
  EXPECT_EQ(Read(container / "appregistry.dat"), "damaged");
}

TEST_F(LumerisRegTest, TheToolsOwnPathIsTakenBeforeTheInstallerRemovesIt) {
  UseRecordingInstaller();
  // The tool runs from a folder that the installer empties, as the real one does with the installation.
  program = container / "LumerisReg";
  fs::copy_file(LUMERIS_REG_PATH, program);
  const fs::path script = installer / "Instavo";
  // Replaces the recording script with one that only removes the tool's copy and succeeds.
  std::ofstream(script) << "#!/bin/sh\nrm -f '" << program.string() << "'\nexit 0\n";
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_EQ(Run({L"-register=Only"}), 0u);
  EXPECT_EQ(Run({L"-unregister=Only"}), 0u);
  EXPECT_FALSE(fs::exists(program));
  const auto pending = plat::PendingDeletions();
  ASSERT_FALSE(pending.empty());
  // registrarMain read its own path before the installer ran, so the deleted copy is still the
  // first scheduled deletion.
  EXPECT_EQ(pending[0], program.wstring());
}

// The program writes nothing on the console in any failure, nor does the installer it starts: the answer is
// the exit code (and the log).
TEST_F(LumerisRegTest, FailuresLeaveTheConsoleEmpty) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // No registry values are set yet, so the tool stops at reading the install folder.
  EXPECT_EQ(Run({L"-register=A"}), 1u) << "no install folder in the registry";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  SetString(L"Software\\Tavrix\\Lumeris", L"Install Dir", container.wstring());
  // The real installer stand-in, which explains on its standard error that it installed nothing.
  SetString(L"Software\\Tavrix\\Instavo\\InstallSettings", L"Install Dir", installer.wstring());
  // Nothing has been installed here, so the last case's uninstall fails in the installer.
  fs::copy_file(INSTAVO_PATH, installer / "Instavo");
  struct Case {
    const char* what;
    std::vector<std::wstring> args;
  };
  const Case cases[] = {
      {"no switch", {}},
      {"two switches", {L"-register=A", L"-register=B"}},
      {"help", {L"/?"}},
      {"unknown switch", {L"-Register=A"}},
      {"not a switch", {L"register"}},
      {"empty code", {L"-register="}},
      {"uninstall without a list, the installer fails", {L"-unregister=A"}},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Neither the tool nor the installer it starts may write to this process's standard output or
    // error.
    EXPECT_EQ(Run(c.args), 1u) << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.what;
  }
  // No case gets as far as saving a list.
  EXPECT_FALSE(fs::exists(container / "appregistry.dat"));
  EXPECT_TRUE(plat::PendingDeletions().empty());
}

TEST_F(LumerisRegTest, StopsWhenTheLibrarySearchCannotBeRestricted) {
  UseRecordingInstaller();
  const std::wstring self = program.wstring();
  const wchar_t* argv[] = {self.c_str(), L"-register=AppOne"};
  // With a first step that fails, registrarMain returns 1 before reading the registry or touching
  // the list.
  EXPECT_EQ(Orvex::registrar::registrarMain(2, argv, [] { return false; }), 1u);
  EXPECT_FALSE(fs::exists(container / "appregistry.dat")) << "nothing after the failed first step ran";
  // The two-argument call uses the default step declared with registrarMain. The next expectation
  // shows that this step restricts the library search to the system folder.
  EXPECT_EQ(Orvex::registrar::registrarMain(2, argv), 0u);
  EXPECT_EQ(plat::DefaultDllDirectories(), LOAD_LIBRARY_SEARCH_SYSTEM32) << "the default first step restricts";
  EXPECT_TRUE(fs::exists(container / "appregistry.dat"));
}

TEST_F(LumerisRegTest, WithTheRealInstaller) {
  // Install a small container with the installer stand-in, register two products, remove both.
  const fs::path source = fs::path(root_) / "payload";
  fs::create_directories(source / "locales");
  std::ofstream(source / "lumeris.pam") << "package";
  std::ofstream(source / "locales" / "en.pak") << "strings";
  fs::copy_file(INSTAVO_PATH, installer / "Instavo");
  // Removed so that the installer creates the installation folder itself.
  fs::remove(container);
  DWORD code = 99;
  // /install copies the payload folder into the container folder.
  ASSERT_TRUE(plat::RunProcessAndWait({(installer / "Instavo").wstring(), L"/install", source.wstring(),
                                       container.wstring()},
                                      code));
  ASSERT_EQ(code, 0u);
  EXPECT_TRUE(fs::exists(container / "locales" / "en.pak"));
  // The tool runs from the installation, as products' installers find it.
  program = container / "LumerisReg";
  fs::copy_file(LUMERIS_REG_PATH, program);
  EXPECT_EQ(Run({L"-register=AppOne"}), 0u);
  // The only registration goes, so the tool runs the uninstall.
  EXPECT_EQ(Run({L"-unregister=AppOne"}), 0u);
  EXPECT_FALSE(fs::exists(container / "lumeris.pam")) << "the installer removed what it installed";
  EXPECT_FALSE(fs::exists(container / "locales"));
  EXPECT_TRUE(fs::exists(container / "appregistry.dat")) << "the list stays until the restart";
  // The restart: pending deletions are carried out.
  ASSERT_TRUE(plat::RunProcessAndWait({(installer / "Instavo").wstring(), L"/cleanup"}, code));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(fs::exists(container)) << "the tool, the list, its lock file and the folder are gone";
}

// The record the uninstall reads lists the installed files plus one file outside the installation,
// named directly and once more through "..". The locales folder is also replaced by a link that
// points outside.
TEST_F(LumerisRegTest, TheInstallersUninstallStaysInsideTheInstallation) {
  const fs::path source = fs::path(root_) / "payload";
  fs::create_directories(source / "locales");
  std::ofstream(source / "lumeris.pam") << "package";
  std::ofstream(source / "locales" / "en.pak") << "strings";
  fs::remove(container);
  const fs::path instavo = installer / "Instavo";
  fs::copy_file(INSTAVO_PATH, instavo);
  DWORD code = 99;
  ASSERT_TRUE(plat::RunProcessAndWait({instavo.wstring(), L"/install", source.wstring(), container.wstring()}, code));
  ASSERT_EQ(code, 0u);
  // Outside the installation: a file the record is made to list, and the target of a link that replaced a
  // recorded sub-folder.
  const fs::path outside = fs::path(root_) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim.txt") << "keep";
  std::ofstream(outside / "en.pak") << "keep";
  fs::remove_all(container / "locales");
  fs::create_directory_symlink(outside, container / "locales");
  HKEY record = nullptr;
  ASSERT_EQ(plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tavrix\\Instavo\\Installed\\lumeris64", 0,
                                KEY_ALL_ACCESS, &record),
            0);
  std::wstring files;
  for (const fs::path& p : {outside / "victim.txt", container / ".." / "outside" / "victim.txt",
                            container / "lumeris.pam", container / "locales" / "en.pak", container / "lumeris64.inf"})
    files += p.wstring() + L'\0';
  files += L'\0';
  ASSERT_EQ(plat::RegSetValueExW(record, L"Files", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(files.data()),
                                 static_cast<DWORD>(files.size() * sizeof(wchar_t))),
            0);
  plat::RegCloseKey(record);
  // An .inf of the same name in another folder selects the record but deletes nothing of this installation.
  const fs::path elsewhere = fs::path(root_) / "elsewhere";
  fs::create_directories(elsewhere);
  // Exit code 1 with lumeris.pam still present shows that this uninstall removed nothing of the
  // installation.
  ASSERT_TRUE(plat::RunProcessAndWait({instavo.wstring(), L"/uninstall", (elsewhere / "lumeris64.inf").wstring()}, code));
  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(fs::exists(container / "lumeris.pam"));
  // From its own folder: what lies inside goes, nothing outside and nothing through the link.
  ASSERT_TRUE(plat::RunProcessAndWait({instavo.wstring(), L"/uninstall", (container / "lumeris64.inf").wstring()}, code));
  // The files inside the installation are removed, while victim.txt and en.pak reached through the
  // link remain.
  EXPECT_EQ(code, 1u) << "entries outside the installation are reported";
  EXPECT_FALSE(fs::exists(container / "lumeris.pam"));
  EXPECT_FALSE(fs::exists(container / "lumeris64.inf"));
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
  EXPECT_TRUE(fs::exists(outside / "en.pak"));
}

}  // namespace
