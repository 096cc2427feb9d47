// Instavo: the maker's installer, as far as the container needs one: installs a container (or a staged
// installation) from a folder, uninstalls what it installed, carries out deletions put off until restart.
// --help says more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "logging/LogBuilder.h"
#include "logging/ObfuscatedRegKey.h"
#include "platform/FileApi.h"
#include "platform/Files.h"
#include "platform/ModulePath.h"
#include "platform/PendingDelete.h"
#include "platform/Registry.h"
#include "platform/SystemMessages.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kContainerKey = L"Software\\Tavrix\\Lumeris";
constexpr const wchar_t* kInstallerKey = L"Software\\Tavrix\\Instavo\\InstallSettings";
constexpr const wchar_t* kRecordsKey = L"Software\\Tavrix\\Instavo\\Installed";
constexpr const wchar_t* kInfName = L"lumeris64.inf";
constexpr const wchar_t* kEngineKey = L"SOFTWARE\\Tavrix\\CEF";
constexpr const wchar_t* kBusKey = L"SOFTWARE\\TAVRIX\\ZORBEL";
constexpr const wchar_t* kLoggingKey = L"SOFTWARE\\Tavrix\\Logging";

constexpr char kUsage[] =
    "usage: Instavo /install SOURCE TARGET\n"
    "       Instavo /uninstall INF\n"
    "       Instavo /cleanup\n"
    "       Instavo --help\n";

constexpr char kHelp[] =
    "The installer stand-in.\n"
    "/install    copies the files and folders below SOURCE into TARGET (created when missing; links are not\n"
    "            copied), records them, writes TARGET/lumeris64.inf and sets \"Install Dir\" of HKLM\n"
    "            \"Software\\Tavrix\\Lumeris\" to TARGET and of HKLM \"Software\\Tavrix\\Instavo\\InstallSettings\" to\n"
    "            this program's folder. A SOURCE with the folders Lumeris, CEF and Zorbel is a staged installation\n"
    "            (build/<preset>/installation): each goes into TARGET/<name>, the engine's and the bus's folders\n"
    "            are named by \"Install Dir\" of HKLM \"SOFTWARE\\Tavrix\\CEF\" and \"SOFTWARE\\TAVRIX\\ZORBEL\", and\n"
    "            the programs are set to write file logs (\"Logging Mechanism\" 1 under\n"
    "            HKLM \"SOFTWARE\\Tavrix\\Logging\"; the logs go to <root>/programdata/Tavrix/TVXLOGS). An Instavo\n"
    "            folder beside them installs the installer too, and that copy is the one registered.\n"
    "            Each file is written beside its target and renamed over it once all are written: a failed\n"
    "            install changes nothing, and running programs keep the files they loaded. Folders and\n"
    "            programs get mode 0755, other files 0644, whatever the umask.\n"
    "/uninstall  removes what the install that wrote INF (a lumeris64.inf) recorded: its files, then its folders\n"
    "            that are left empty, only inside INF's folder and never through a symbolic link; then the\n"
    "            container's key and the record.\n"
    "/cleanup    carries out the deletions put off until restart (\"PendingFileRenameOperations\"): files and\n"
    "            links are unlinked, folders removed only when empty.\n"
    "\n"
    "Keys and records (HKLM \"Software\\Tavrix\\Instavo\\Installed\\<name>\") are kept in the registry store\n"
    "under the machine root (LUMERIS_ROOT, default /var/lib/lumeris). Exit code 0 on success, 1 on failure (the\n"
    "reason is printed), 2 on bad arguments.\n";

// Writes a value under HKLM; says which and why when it cannot.
bool SetValue(const std::wstring& keyPath, const wchar_t* name, DWORD type, const std::wstring& data) {
  HKEY key = nullptr;
  LSTATUS rc =
      plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc == 0) {
    rc = plat::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    plat::RegCloseKey(key);
  }
  if (rc != 0)
    std::fprintf(stderr, "Instavo: cannot write HKLM\\%s \"%s\": %s\n", plat::WideToUtf8Lossy(keyPath).c_str(),
                 plat::WideToUtf8Lossy(name).c_str(), plat::ErrorDescription(static_cast<DWORD>(rc)).c_str());
  return rc == 0;
}

bool SetString(const std::wstring& keyPath, const wchar_t* name, const std::wstring& value) {
  return SetValue(keyPath, name, REG_SZ, value + L'\0');
}

bool SetMulti(const std::wstring& keyPath, const wchar_t* name, const std::vector<std::wstring>& values) {
  std::wstring data;
  for (const auto& v : values) data += v + L'\0';
  return SetValue(keyPath, name, REG_MULTI_SZ, data + L'\0');
}

std::optional<std::vector<std::wstring>> GetMulti(const std::wstring& keyPath, const wchar_t* name) {
  HKEY key = nullptr;
  if (plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != 0) return std::nullopt;
  DWORD type = 0;
  DWORD bytes = 0;
  std::optional<std::vector<std::wstring>> out;
  if (plat::RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == 0 && type == REG_MULTI_SZ) {
    std::wstring data(bytes / sizeof(wchar_t), L'\0');
    if (plat::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) == 0) {
      out.emplace();
      std::size_t start = 0;
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != L'\0') continue;
        if (i > start) out->push_back(data.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  plat::RegCloseKey(key);
  return out;
}

std::wstring Wide(const fs::path& p) { return plat::Utf8ToWideLossy(p.string()); }

// The modes of what is installed, whatever the umask: folders and programs 0755, data 0644.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kDataMode = 0644;

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// An install that completes or changes nothing. Prepare puts each new file beside its target under a name of
// its own and makes the missing folders; Commit renames every file over its target (a running program keeps
// the copy it mapped) and puts the old files back when a rename fails; an install not committed removes what
// it prepared.
class Installation {
 public:
  Installation() = default;
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  ~Installation() {
    if (!committed_) Abandon();
  }

  // Makes the folder (0755) and its missing parents (0755), adding the folder to made when it is new; the
  // folder itself, when it exists already, is set to 0755 at commit.
  bool MakeFolder(const fs::path& folder, std::vector<std::wstring>* made = nullptr, bool ours = true) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(folder, "not a folder");
      if (ours) folders_.push_back(folder);
      return true;
    }
    if (folder.has_parent_path() && folder.parent_path() != folder &&
        !MakeFolder(folder.parent_path(), nullptr, false))
      return false;
    if (::mkdir(folder.c_str(), kFolderMode) != 0 || ::chmod(folder.c_str(), kFolderMode) != 0)
      return Fail(folder, std::strerror(errno));
    made_.push_back(folder);
    if (made) made->push_back(Wide(folder));
    return true;
  }

  // Writes the new content of target beside it.
  bool StageFile(const fs::path& source, const fs::path& target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return Fail(source, std::strerror(errno));
    struct stat st {};
    std::string bytes;
    bool read = ::fstat(in, &st) == 0;
    if (read) {
      auto all = plat::ReadWholeFile(in);
      read = all.has_value();
      if (read) bytes = std::move(*all);
    }
    const int error = errno;
    ::close(in);
    if (!read) return Fail(source, std::strerror(error));
    return StageBytes(target, bytes, (st.st_mode & S_IXUSR) != 0 ? kProgramMode : kDataMode);
  }

  bool StageBytes(const fs::path& target, const std::string& bytes, mode_t mode) {
    const fs::path temporary = Beside(target, "new");
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return Fail(temporary, std::strerror(errno));
    staged_.push_back({temporary, target, {}});
    const bool ok = WriteAll(out, bytes.data(), bytes.size()) && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
    const int error = errno;
    if (::close(out) != 0 || !ok) return Fail(temporary, std::strerror(ok ? errno : error));
    return true;
  }

  bool Commit() {
    // The old files are kept under a second name until every new one is in place.
    for (auto& file : staged_) {
      struct stat st {};
      if (::lstat(file.target.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) return Fail(file.target, "a folder is in the way");
      file.backup = Beside(file.target, "old");
      if (::link(file.target.c_str(), file.backup.c_str()) != 0) {
        const int error = errno;
        file.backup.clear();
        return Fail(file.target, std::strerror(error));
      }
    }
    std::size_t done = 0;
    for (; done < staged_.size(); ++done) {
      if (::rename(staged_[done].temporary.c_str(), staged_[done].target.c_str()) != 0) break;
    }
    if (done < staged_.size()) {
      Fail(staged_[done].target, std::strerror(errno));
      for (std::size_t i = 0; i < done; ++i) {
        const auto& file = staged_[i];
        if (file.backup.empty())
          ::unlink(file.target.c_str());
        else
          ::rename(file.backup.c_str(), file.target.c_str());
      }
      return false;
    }
    committed_ = true;
    for (const auto& file : staged_)
      if (!file.backup.empty()) ::unlink(file.backup.c_str());
    for (const auto& folder : folders_) ::chmod(folder.c_str(), kFolderMode);
    return true;
  }

 private:
  struct Staged {
    fs::path temporary;
    fs::path target;
    fs::path backup;
  };

  static fs::path Beside(const fs::path& target, const char* what) {
    static unsigned counter = 0;
    return target.parent_path() / ("." + target.filename().string() + ".instavo-" + what + "-" +
                                   std::to_string(::getpid()) + "-" + std::to_string(counter++));
  }

  bool Fail(const fs::path& path, const std::string& why) {
    std::fprintf(stderr, "Instavo: %s: %s\n", path.c_str(), why.c_str());
    return false;
  }

  void Abandon() {
    for (const auto& file : staged_) {
      ::unlink(file.temporary.c_str());
      if (!file.backup.empty()) ::unlink(file.backup.c_str());
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  }

  std::vector<Staged> staged_;
  std::vector<fs::path> made_;     // folders this install made, parents first
  std::vector<fs::path> folders_;  // folders that existed already
  bool committed_ = false;
};

// Prepares the files and folders below source for target (made when missing) and adds what it will put there
// to files and folders. Links are not installed.
bool StageTree(Installation& install, const fs::path& source, const fs::path& target, std::vector<std::wstring>& files,
               std::vector<std::wstring>& folders) {
  if (!install.MakeFolder(target, &folders)) return false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path to = target / fs::relative(it->path(), source);
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      if (!install.MakeFolder(to, &folders)) return false;
    } else if (it->is_regular_file()) {
      if (!install.StageFile(it->path(), to)) return false;
      files.push_back(Wide(to));
    }
  }
  if (ec) std::fprintf(stderr, "Instavo: reading %s failed: %s\n", source.c_str(), ec.message().c_str());
  return !ec;
}

bool Record(const std::wstring& name, const std::vector<std::wstring>& files, const std::vector<std::wstring>& folders) {
  const std::wstring record = std::wstring(kRecordsKey) + L"\\" + name;
  return SetMulti(record, L"Files", files) && SetMulti(record, L"Folders", folders);
}

// What one component puts where, for its record.
struct Component {
  std::wstring record;
  std::vector<std::wstring> files;
  std::vector<std::wstring> folders;
};

// The container: its files and TARGET/lumeris64.inf.
bool StageContainer(Installation& install, const fs::path& source, const fs::path& target, Component& out) {
  if (!StageTree(install, source, target, out.files, out.folders)) return false;
  const fs::path inf = target / fs::path(std::wstring(kInfName));
  if (!install.StageBytes(inf, "[Lumeris]\nInstallDir=" + target.string() + "\n", kDataMode)) return false;
  out.files.push_back(Wide(inf));
  out.record = Wide(inf.stem());
  return true;
}

// The programs write file logs (under ProgramData\Tavrix\TVXLOGS) that a person can read.
LONG SetFileLogging() {
  Fendral::CObfuscatedRegKey key;
  const LONG rc = key.Create(HKEY_LOCAL_MACHINE, kLoggingKey);
  return rc != 0 ? rc : key.SetDWORDValue(L"Logging Mechanism", ETWLogging::kFileLoggerMechanism);
}

// SOURCE either holds a staged installation (the folders Lumeris, CEF and Zorbel: container, engine and bus,
// each installed into the folder of that name below TARGET, the installer itself when an Instavo folder is
// there, plus the logging settings) or is the container. The files are all in place, or none changed.
int Install(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    std::fprintf(stderr, "Instavo: %s: %s\n", source.c_str(),
                 ec ? ec.message().c_str() : fs::exists(source, ec) ? "not a folder" : "No such file or directory");
    return 1;
  }
  const bool staged = fs::is_directory(source / "Lumeris", ec) && fs::is_directory(source / "CEF", ec) &&
                      fs::is_directory(source / "Zorbel", ec);
  const bool withInstaller = staged && fs::is_directory(source / "Instavo", ec);
  Installation install;
  Component container, engine, bus, installer;
  engine.record = L"cef64";
  bus.record = L"zorbel64";
  installer.record = L"instavo64";
  if (staged) {
    if (!StageTree(install, source / "CEF", target / "CEF", engine.files, engine.folders) ||
        !StageTree(install, source / "Zorbel", target / "Zorbel", bus.files, bus.folders) ||
        (withInstaller &&
         !StageTree(install, source / "Instavo", target / "Instavo", installer.files, installer.folders)) ||
        !StageContainer(install, source / "Lumeris", target / "Lumeris", container))
      return 1;
  } else if (!StageContainer(install, source, target, container)) {
    return 1;
  }
  if (!install.Commit()) return 1;

  // The uninstaller the registration tool starts: the installed copy, else this program.
  std::optional<std::wstring> installerFolder;
  if (withInstaller) {
    installerFolder = Wide(target / "Instavo");
  } else if (auto self = plat::GetModuleFileNameW(nullptr)) {
    installerFolder = Wide(fs::path(*self).parent_path());
  }
  const fs::path containerFolder = staged ? target / "Lumeris" : target;
  bool ok = Record(container.record, container.files, container.folders) &&
            SetString(kContainerKey, L"Install Dir", Wide(containerFolder)) &&
            (!installerFolder || SetString(kInstallerKey, L"Install Dir", *installerFolder));
  if (ok && staged) {
    ok = Record(engine.record, engine.files, engine.folders) &&
         SetString(kEngineKey, L"Install Dir", Wide(target / "CEF")) && Record(bus.record, bus.files, bus.folders) &&
         SetString(kBusKey, L"Install Dir", Wide(target / "Zorbel")) &&
         (!withInstaller || Record(installer.record, installer.files, installer.folders));
    if (ok) {
      if (const LONG rc = SetFileLogging(); rc != 0) {
        std::fprintf(stderr, "Instavo: cannot write the logging settings (HKLM\\%s): %s\n",
                     plat::WideToUtf8Lossy(kLoggingKey).c_str(),
                     plat::ErrorDescription(static_cast<DWORD>(rc)).c_str());
        ok = false;
      }
    }
  }
  return ok ? 0 : 1;
}

// The recorded path as a native path inside the installation folder (the folder itself included); nothing for
// a path outside it or one that climbs out with "..".
std::optional<std::string> InsideInstallation(const std::wstring& recorded, const fs::path& installation) {
  auto native = plat::NativePath(recorded);
  if (!native || native->empty() || (*native)[0] != '/') return std::nullopt;
  for (const auto& part : fs::path(*native))
    if (part == "..") return std::nullopt;
  const std::string path = fs::path(*native).lexically_normal().string();
  const std::string folder = installation.string();
  if (path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                         path[folder.size()] == '/'))
    return path;
  return std::nullopt;
}

int Uninstall(const fs::path& inf) {
  const std::wstring record = std::wstring(kRecordsKey) + L"\\" + Wide(inf.stem());
  auto files = GetMulti(record, L"Files");
  auto folders = GetMulti(record, L"Folders");
  if (!files) {
    std::fprintf(stderr, "Instavo: nothing was installed with %s\n", inf.c_str());
    return 1;
  }
  // Deletions stay inside the folder the .inf lies in and never follow a symbolic link.
  const fs::path installation = inf.lexically_normal().parent_path();
  bool ok = true;
  for (const auto& f : *files) {
    const auto inside = InsideInstallation(f, installation);
    if (!inside) {
      std::fprintf(stderr, "Instavo: %s is outside %s: left alone\n", plat::WideToUtf8Lossy(f).c_str(),
                   installation.c_str());
      ok = false;
      continue;
    }
    const int error = plat::RemoveNoFollow(*inside);
    if (error != 0 && error != ENOENT) {
      std::fprintf(stderr, "Instavo: could not remove %s: %s\n", inside->c_str(), std::strerror(error));
      ok = false;
    }
  }
  if (folders) {
    // Deepest first; a folder that still holds something (the reference list, say) stays.
    std::vector<std::string> order;
    for (const auto& d : *folders)
      if (const auto inside = InsideInstallation(d, installation)) order.push_back(*inside);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& d : order) plat::RemoveNoFollow(d);
  }
  if (!ok) return 1;  // the record stays for what was left
  plat::SHDeleteKeyW(HKEY_LOCAL_MACHINE, kContainerKey);
  plat::SHDeleteKeyW(HKEY_LOCAL_MACHINE, record.c_str());
  return 0;
}

// Entries that could not be removed are dropped from the list all the same (as a restart does) and named.
int Cleanup() {
  const auto failed = plat::ProcessPendingDeletions();
  for (const auto& f : failed)
    std::fprintf(stderr,
                 "Instavo: could not remove %s (a folder that is not empty, a path through a symbolic link, or no "
                 "access)\n",
                 plat::WideToUtf8Lossy(f).c_str());
  return failed.empty() ? 0 : 1;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(022);  // what it makes besides the installed files (registry store, logs) is not open to others
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (argc == 2 && (command == "--help" || command == "-h" || command == "/?")) {
    std::printf("%s\n%s", kUsage, kHelp);
    return 0;
  }
  if (command == "/install" && argc == 4) return Install(fs::absolute(argv[2]), fs::absolute(argv[3]));
  if (command == "/uninstall" && argc == 3) return Uninstall(fs::absolute(argv[2]));
  if (command == "/cleanup" && argc == 2) return Cleanup();
  return Usage();
}
