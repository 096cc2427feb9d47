// Known folders from the machine root, $HOME and the XDG base and user directories.
#include "platform/KnownFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/MachineRoot.h"
#include "platform/Text.h"

namespace plat {
namespace {

// Counts the ids 0 through System. Every per-id table in this file is indexed by the id's numeric
// value and sized by this count, and GetKnownFolderPath refuses ids at or above it.
constexpr std::size_t kFolderCount = static_cast<std::size_t>(KnownFolderId::System) + 1;
// Per-id count of live ScopedKnownFolderFailure objects; while it is above zero,
// GetKnownFolderPath returns E_FAIL for that id. A count rather than a flag lets nested scopes on
// one id overlap: the failure lasts until the last of them ends.
std::array<std::atomic<int>, kFolderCount> g_failing{};

// Keeps a lone "/": "/home/tester/" becomes "/home/tester", and "///" becomes "/".
std::string TrimTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A root base would otherwise give a doubled slash: Join("/", "system") is "/system", while
// Join("/home/t", ".config") is "/home/t/.config".
std::string Join(const std::string& base, const char* rest) {
  if (base == "/") return std::string("/") + rest;
  return base + "/" + rest;
}

// An XDG variable counts only when it holds an absolute path.
std::optional<std::string> AbsoluteEnv(const char* name) {
  // An empty value fails the same test, because its first character is the terminator, so callers
  // fall back to their defaults.
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return TrimTrailingSlashes(v);
}

// Uses $HOME when it is absolute, otherwise the password entry of the effective user; nullopt when
// neither is absolute, which makes every home-based folder not found.
std::optional<std::string> Home() {
  if (auto h = AbsoluteEnv("HOME")) return h;
  // If the entry's strings need more than these 16384 bytes, getpwuid_r fails and the function
  // returns nullopt.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr &&
      pw.pw_dir[0] == '/') {
    return TrimTrailingSlashes(pw.pw_dir);
  }
  return std::nullopt;
}

// An absolute variable wins; otherwise, with home "/home/tester" and fallback ".local/share", the
// result is "/home/tester/.local/share".
std::string BaseDir(const char* variable, const std::string& home, const char* fallback) {
  if (auto v = AbsoluteEnv(variable)) return *v;
  return Join(home, fallback);
}

// One entry of user-dirs.dirs: XDG_<NAME>_DIR="$HOME/Folder" or an absolute path; later lines win.
std::optional<std::string> UserDirFromFile(const std::string& home, const std::string& key) {
  // The file lies under the config base, so XDG_CONFIG_HOME moves it too. A missing file reads no
  // lines and gives nullopt.
  std::ifstream in(Join(BaseDir("XDG_CONFIG_HOME", home, ".config"), "user-dirs.dirs"));
  std::optional<std::string> result;
  std::string line;
  while (std::getline(in, line)) {
    // A prefix test that includes "=", so a longer key such as XDG_DESKTOP_DIR_X never matches;
    // leading spaces also make a line miss.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    // $HOME expands only as a whole first component: "$HOME/Schreibtisch" becomes
    // "/home/tester/Schreibtisch". "$HOMEX" stays as it is and is then dropped as relative.
    if (v.rfind("$HOME", 0) == 0 && (v.size() == 5 || v[5] == '/')) {
      v = home + v.substr(5);
    }
    // A relative value keeps the earlier match, and each absolute match overwrites it, so the last
    // one wins.
    if (!v.empty() && v[0] == '/') result = TrimTrailingSlashes(v);
  }
  return result;
}

// Precedence is the user-dirs.dirs entry, then the XDG_<NAME>_DIR variable, then home plus the
// fallback.
std::string UserDir(const std::string& home, const char* name, const char* fallback) {
  const std::string key = std::string("XDG_") + name + "_DIR";
  if (auto v = UserDirFromFile(home, key)) return *v;
  if (auto v = AbsoluteEnv(key.c_str())) return *v;
  return Join(home, fallback);
}

std::optional<std::string> Resolve(KnownFolderId id) {
  // Machine-wide folders need only the machine root, so they resolve even when no home can be
  // found.
  const auto machine = [](const char* rest) { return Join(MachineRoot(), rest); };
  switch (id) {
    case KnownFolderId::System: return machine("system");
    case KnownFolderId::ProgramData: return machine("programdata");
    case KnownFolderId::ProgramFiles:
    // ProgramFiles and ProgramFilesX64 resolve to one folder; the Common pair below does the same.
    case KnownFolderId::ProgramFilesX64: return machine("programfiles");
    case KnownFolderId::ProgramFilesX86: return machine("programfiles-x86");
    case KnownFolderId::ProgramFilesCommon:
    case KnownFolderId::ProgramFilesCommonX64: return machine("programfiles/common");
    case KnownFolderId::ProgramFilesCommonX86: return machine("programfiles-x86/common");
    default: break;
  }
  // Home is looked up only after the machine ids have been handled.
  const auto home = Home();
  if (!home) return std::nullopt;
  switch (id) {
    case KnownFolderId::Profile: return *home;
    case KnownFolderId::Desktop: return UserDir(*home, "DESKTOP", "Desktop");
    case KnownFolderId::Documents: return UserDir(*home, "DOCUMENTS", "Documents");
    case KnownFolderId::LocalAppData: return BaseDir("XDG_DATA_HOME", *home, ".local/share");
    case KnownFolderId::LocalAppDataLow: return BaseDir("XDG_STATE_HOME", *home, ".local/state");
    case KnownFolderId::RoamingAppData: return BaseDir("XDG_CONFIG_HOME", *home, ".config");
    // Any id not named in either switch gives nullopt, which the caller reports as
    // ERROR_PATH_NOT_FOUND.
    default: return std::nullopt;
  }
}

}  // namespace

const wchar_t* KnownFolderName(KnownFolderId id) {
  // Entries are read by the id's numeric value, so their order has to follow the enumeration's.
  static constexpr const wchar_t* kNames[kFolderCount] = {
      L"Profile",         L"Desktop",         L"Documents",          L"LocalAppDataLow",       L"LocalAppData",
      L"RoamingAppData",  L"ProgramData",     L"ProgramFiles",       L"ProgramFilesX64",       L"ProgramFilesX86",
      L"ProgramFilesCommon", L"ProgramFilesCommonX64", L"ProgramFilesCommonX86", L"System",
  };
  const auto i = static_cast<std::size_t>(id);
  return i < kFolderCount ? kNames[i] : L"";
}

HRESULT GetKnownFolderPath(KnownFolderId id, DWORD flags, HANDLE /*token*/, std::wstring& path) {
  // Cleared first, so every failure return leaves the path empty.
  path.clear();
  const auto i = static_cast<std::size_t>(id);
  // Any nonzero flag is refused; the token is ignored.
  if (i >= kFolderCount || flags != 0) return E_INVALIDARG;
  // Checked before Resolve, so an injected failure reads no environment or file.
  if (g_failing[i].load(std::memory_order_acquire) > 0) return E_FAIL;
  const auto folder = Resolve(id);
  if (!folder) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  auto wide = Utf8ToWide(*folder);
  if (!wide) return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
  path = std::move(*wide);
  return S_OK;
}

ScopedKnownFolderFailure::ScopedKnownFolderFailure(KnownFolderId id) : id_(id) {
  g_failing[static_cast<std::size_t>(id_)].fetch_add(1, std::memory_order_acq_rel);
}

ScopedKnownFolderFailure::~ScopedKnownFolderFailure() {
  g_failing[static_cast<std::size_t>(id_)].fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace plat
