// Instavo: the maker's installer, as far as the container needs one: installs a container (or a staged
// installation) from a folder, uninstalls what it installed, carries out deletions put off until restart.
// --help says more.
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
    "            HKLM \"SOFTWARE\\Tavrix\\Logging\"; the logs go to <root>/programdata/Tavrix/TVXLOGS).\n"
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

// Copies the files and folders below source into target (created when missing) and adds what it made to
// files and folders. Links are not installed.
bool CopyTree(const fs::path& source, const fs::path& target, std::vector<std::wstring>& files,
              std::vector<std::wstring>& folders) {
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    fs::create_directories(target, ec);
    if (ec) {
      std::fprintf(stderr, "Instavo: cannot create %s: %s\n", target.c_str(), ec.message().c_str());
      return false;
    }
    folders.push_back(Wide(target));
  }
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path to = target / fs::relative(it->path(), source);
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      if (!fs::exists(to)) {
        fs::create_directory(to, ec);
        if (ec) break;
        folders.push_back(Wide(to));
      }
    } else if (it->is_regular_file()) {
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
      if (ec) break;
      files.push_back(Wide(to));
    }
  }
  if (ec) std::fprintf(stderr, "Instavo: copying %s failed: %s\n", source.c_str(), ec.message().c_str());
  return !ec;
}

bool Record(const std::wstring& name, const std::vector<std::wstring>& files, const std::vector<std::wstring>& folders) {
  const std::wstring record = std::wstring(kRecordsKey) + L"\\" + name;
  return SetMulti(record, L"Files", files) && SetMulti(record, L"Folders", folders);
}

// The container: its files, TARGET/lumeris64.inf, the record, the container's and the installer's keys.
int InstallContainer(const fs::path& source, const fs::path& target) {
  std::vector<std::wstring> files;
  std::vector<std::wstring> folders;
  if (!CopyTree(source, target, files, folders)) return 1;
  const fs::path inf = target / fs::path(std::wstring(kInfName));
  const std::string infText = "[Lumeris]\nInstallDir=" + target.string() + "\n";
  if (!plat::WriteFileAtomically(inf.string(), infText.data(), infText.size())) {
    std::fprintf(stderr, "Instavo: cannot write %s: %s\n", inf.c_str(), std::strerror(errno));
    return 1;
  }
  files.push_back(Wide(inf));
  auto self = plat::GetModuleFileNameW(nullptr);
  const bool ok = Record(Wide(inf.stem()), files, folders) &&
                  SetString(kContainerKey, L"Install Dir", Wide(target)) &&
                  (!self || SetString(kInstallerKey, L"Install Dir", Wide(fs::path(*self).parent_path())));
  return ok ? 0 : 1;
}

// A shared component (the engine, the bus): its files, its record and the key naming its folder.
int InstallComponent(const fs::path& source, const fs::path& target, const wchar_t* recordName, const wchar_t* key) {
  std::vector<std::wstring> files;
  std::vector<std::wstring> folders;
  if (!CopyTree(source, target, files, folders)) return 1;
  return Record(recordName, files, folders) && SetString(key, L"Install Dir", Wide(target)) ? 0 : 1;
}

// The programs write file logs (under ProgramData\Tavrix\TVXLOGS) that a person can read.
LONG SetFileLogging() {
  Fendral::CObfuscatedRegKey key;
  const LONG rc = key.Create(HKEY_LOCAL_MACHINE, kLoggingKey);
  return rc != 0 ? rc : key.SetDWORDValue(L"Logging Mechanism", ETWLogging::kFileLoggerMechanism);
}

// SOURCE either holds a staged installation (the folders Lumeris, CEF and Zorbel: container, engine and bus,
// each installed into the folder of that name below TARGET, plus the logging settings) or is the container.
int Install(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    std::fprintf(stderr, "Instavo: %s: %s\n", source.c_str(),
                 ec ? ec.message().c_str() : fs::exists(source, ec) ? "not a folder" : "No such file or directory");
    return 1;
  }
  const bool staged = fs::is_directory(source / "Lumeris", ec) && fs::is_directory(source / "CEF", ec) &&
                      fs::is_directory(source / "Zorbel", ec);
  if (!staged) return InstallContainer(source, target);
  if (InstallComponent(source / "CEF", target / "CEF", L"cef64", kEngineKey) != 0 ||
      InstallComponent(source / "Zorbel", target / "Zorbel", L"zorbel64", kBusKey) != 0 ||
      InstallContainer(source / "Lumeris", target / "Lumeris") != 0)
    return 1;
  if (const LONG rc = SetFileLogging(); rc != 0) {
    std::fprintf(stderr, "Instavo: cannot write the logging settings (HKLM\\%s): %s\n",
                 plat::WideToUtf8Lossy(kLoggingKey).c_str(), plat::ErrorDescription(static_cast<DWORD>(rc)).c_str());
    return 1;
  }
  return 0;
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
