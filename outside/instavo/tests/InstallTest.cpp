// Instavo /install of a whole staged installation: the three folders, their keys and the logging settings,
// modes whatever the umask, reinstalling under running programs, all or nothing; the container's uninstall
// leaves the shared engine and bus in place; a cleanup that leaves an entry fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "logging/LogBuilder.h"
#include "logging/ObfuscatedRegKey.h"
#include "logging/RegKey.h"
#include "platform/PendingDelete.h"
#include "platform/Spawn.h"
#include "platform/Text.h"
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

void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A staged installation whose bus folder holds a program (a copy of sleep) and a library of the given bytes.
fs::path Stage(const fs::path& stage, const std::string& library) {
  Touch(stage / "Lumeris" / "lumeris.pam");
  Touch(stage / "CEF" / "webkit-extension" / "libcef_webkit_extension.so");
  Put(stage / "CEF" / "libcef.so", library);
  Put(stage / "Zorbel" / "libKorrit.so", library);
  fs::copy_file("/bin/sleep", stage / "Zorbel" / "korrit-broker", fs::copy_options::overwrite_existing);
  fs::permissions(stage / "Zorbel" / "korrit-broker", fs::perms(0755));
  return stage;
}

// A process that maps a file and, when told, says whether the mapping still shows the bytes it had.
class Mapper {
 public:
  explicit Mapper(const fs::path& file) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(file.c_str(), O_RDONLY);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) _exit(3);
      const std::size_t size = static_cast<std::size_t>(st.st_size);
      auto* view = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
      if (view == MAP_FAILED) _exit(3);
      std::string before(view, size);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(3);
      _exit(std::string(view, size) == before ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    go_ = go[1];
  }
  // The child's exit status: 0 when its mapping kept the old bytes.
  int Check() {
    char c = 'g';
    EXPECT_EQ(::write(go_, &c, 1), 1);
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return status;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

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

TEST_F(InstavoInstall, ModesAreSetWhateverTheUmask) {
  const fs::path stage = Stage(fs::path(root_) / "stage", "library");
  const fs::path target = fs::path(root_) / "programfiles" / "Tavrix";
  const mode_t saved = ::umask(0);
  const DWORD code = Instavo({L"/install", stage.wstring(), target.wstring()});
  ::umask(saved);
  ASSERT_EQ(code, 0u);
  for (const fs::path& folder : {target.parent_path(), target, target / "Zorbel", target / "CEF" / "webkit-extension"})
    EXPECT_EQ(Mode(folder), 0755u) << folder;
  EXPECT_EQ(Mode(target / "Zorbel" / "korrit-broker"), 0755u);
  EXPECT_EQ(Mode(target / "Zorbel" / "libKorrit.so"), 0644u);
  EXPECT_EQ(Mode(target / "Lumeris" / "lumeris64.inf"), 0644u);
}

// A reinstall renames new files over the old ones: a running program and a process that mapped the old library
// go on with the copies they have, and the installation is wholly new.
TEST_F(InstavoInstall, ReinstallUnderRunningProgramsReplacesEveryFile) {
  const fs::path target = fs::path(root_) / "programfiles" / "Tavrix";
  const std::string oldLibrary(256 * 1024, 'o');
  ASSERT_EQ(Instavo({L"/install", Stage(fs::path(root_) / "v1", oldLibrary).wstring(), target.wstring()}), 0u);

  const pid_t program = ::fork();
  if (program == 0) {
    ::execl((target / "Zorbel" / "korrit-broker").c_str(), "korrit-broker", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  Mapper mapper(target / "Zorbel" / "libKorrit.so");
  const std::string newLibrary(1000, 'n');
  EXPECT_EQ(Instavo({L"/install", Stage(fs::path(root_) / "v2", newLibrary).wstring(), target.wstring()}), 0u);

  EXPECT_EQ(mapper.Check(), 0) << "the mapped library changed under its process";
  EXPECT_EQ(::kill(program, 0), 0) << "the running program ended";
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_EQ(Get(target / "Zorbel" / "libKorrit.so"), newLibrary);
  EXPECT_EQ(Get(target / "CEF" / "libcef.so"), newLibrary);
  for (const auto& e : fs::recursive_directory_iterator(target))
    EXPECT_EQ(e.path().filename().string().find(".instavo-"), std::string::npos) << e.path();
}

// An install that fails part way leaves every installed file as it was.
TEST_F(InstavoInstall, AFailedInstallChangesNothing) {
  const fs::path target = fs::path(root_) / "programfiles" / "Tavrix";
  ASSERT_EQ(Instavo({L"/install", Stage(fs::path(root_) / "v1", "old").wstring(), target.wstring()}), 0u);
  fs::create_directories(target / "Lumeris" / "blocked" / "inside");  // the new installation has a file there
  const fs::path v2 = Stage(fs::path(root_) / "v2", "new");
  Touch(v2 / "Lumeris" / "blocked");
  EXPECT_EQ(Instavo({L"/install", v2.wstring(), target.wstring()}), 1u);
  EXPECT_EQ(Get(target / "CEF" / "libcef.so"), "old");
  EXPECT_EQ(Get(target / "Zorbel" / "libKorrit.so"), "old");
  for (const auto& e : fs::recursive_directory_iterator(target))
    EXPECT_EQ(e.path().filename().string().find(".instavo-"), std::string::npos) << e.path();
}

// A staged installation that carries the installer registers the installed copy as the uninstaller.
TEST_F(InstavoInstall, TheInstalledInstallerIsTheOneRegistered) {
  const fs::path stage = Stage(fs::path(root_) / "stage", "library");
  Put(stage / "Instavo" / "Instavo", "program");
  fs::permissions(stage / "Instavo" / "Instavo", fs::perms(0755));
  const fs::path target = fs::path(root_) / "programfiles" / "Tavrix";
  ASSERT_EQ(Instavo({L"/install", stage.wstring(), target.wstring()}), 0u);
  EXPECT_EQ(Get(target / "Instavo" / "Instavo"), "program");
  EXPECT_EQ(Read(L"Software\\Tavrix\\Instavo\\InstallSettings"), (target / "Instavo").wstring());
}

// scripts/install.sh takes a relative root from the folder it is run in, never from the checkout, and the
// uninstaller it registers is the installed copy of the installer.
TEST_F(InstavoInstall, InstallScriptTakesARelativeRootFromWhereItRuns) {
  const fs::path source(LUMERIS_SOURCE_DIR), build(LUMERIS_BINARY_DIR);
  if (build.parent_path() != source / "build" || !fs::is_directory(build / "installation"))
    GTEST_SKIP() << "needs the staged installation of a preset build under build/";
  const fs::path here = fs::path(root_) / "here";
  fs::create_directories(here);
  const std::string relative = "install-root-" + std::to_string(::getpid());
  const std::string script = (source / "scripts" / "install.sh").string();
  const std::string command = "cd '" + here.string() + "' && exec bash '" + script + "' " + relative + " " +
                              build.filename().string() + " >/dev/null";
  DWORD status = 99;
  ASSERT_TRUE(plat::RunProcessAndWait({L"/bin/bash", L"-c", plat::Utf8ToWideLossy(command)}, status));
  const bool inCheckout = fs::exists(source / relative);
  if (inCheckout) fs::remove_all(source / relative);
  EXPECT_FALSE(inCheckout) << "installed inside the checkout";
  ASSERT_EQ(status, 0u);
  const fs::path installed = here / relative / "programfiles" / "Tavrix";
  EXPECT_TRUE(fs::exists(installed / "Lumeris" / "LumerisHost"));
  EXPECT_TRUE(fs::exists(installed / "Instavo" / "Instavo"));
  setenv("LUMERIS_ROOT", (here / relative).c_str(), 1);
  EXPECT_EQ(Read(L"Software\\Tavrix\\Instavo\\InstallSettings"), (installed / "Instavo").wstring());
  setenv("LUMERIS_ROOT", root_.c_str(), 1);
}
