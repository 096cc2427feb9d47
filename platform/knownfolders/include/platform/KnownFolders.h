// Known folders (the shell's SHGetKnownFolderPath): where each folder the system names lies on this machine.
// Machine-wide folders live under plat::MachineRoot(); per-user folders follow the XDG variables and $HOME.
// Paths are absolute, use "/", and carry no trailing separator. Nothing is created or checked on disk.
// Safe for concurrent use from several threads.
#pragma once
#include <string>

#include "platform/WinTypes.h"

namespace plat {

enum class KnownFolderId {
  Profile,
  Desktop,
  Documents,
  LocalAppDataLow,
  LocalAppData,
  RoamingAppData,
  ProgramData,
  ProgramFiles,
  ProgramFilesX64,
  ProgramFilesX86,
  ProgramFilesCommon,
  ProgramFilesCommonX64,
  ProgramFilesCommonX86,
  System,
};

// The folder's Windows name without its prefix ("ProgramData"), for logs and the README table.
const wchar_t* KnownFolderName(KnownFolderId id);

// On success S_OK and the path in `path`. On failure an error HRESULT and `path` emptied:
// HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when the user's home is unknown, E_FAIL for a folder made to fail,
// HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME) for a folder whose name is not valid UTF-8.
// `flags` and `token` are accepted for the shape of the call; no flag is supported (non-zero: E_INVALIDARG).
HRESULT GetKnownFolderPath(KnownFolderId id, DWORD flags, HANDLE token, std::wstring& path);

// Test support: while an object lives, the named folder fails with E_FAIL in this process. Scopes nest;
// several folders may fail at once.
class ScopedKnownFolderFailure {
 public:
  explicit ScopedKnownFolderFailure(KnownFolderId id);
  ~ScopedKnownFolderFailure();
  ScopedKnownFolderFailure(const ScopedKnownFolderFailure&) = delete;
  ScopedKnownFolderFailure& operator=(const ScopedKnownFolderFailure&) = delete;

 private:
  KnownFolderId id_;
};

}  // namespace plat

// The identifiers under the names the system uses.
inline constexpr plat::KnownFolderId FOLDERID_Profile = plat::KnownFolderId::Profile;
inline constexpr plat::KnownFolderId FOLDERID_Desktop = plat::KnownFolderId::Desktop;
inline constexpr plat::KnownFolderId FOLDERID_Documents = plat::KnownFolderId::Documents;
inline constexpr plat::KnownFolderId FOLDERID_LocalAppDataLow = plat::KnownFolderId::LocalAppDataLow;
inline constexpr plat::KnownFolderId FOLDERID_LocalAppData = plat::KnownFolderId::LocalAppData;
inline constexpr plat::KnownFolderId FOLDERID_RoamingAppData = plat::KnownFolderId::RoamingAppData;
inline constexpr plat::KnownFolderId FOLDERID_ProgramData = plat::KnownFolderId::ProgramData;
inline constexpr plat::KnownFolderId FOLDERID_ProgramFiles = plat::KnownFolderId::ProgramFiles;
inline constexpr plat::KnownFolderId FOLDERID_ProgramFilesX64 = plat::KnownFolderId::ProgramFilesX64;
inline constexpr plat::KnownFolderId FOLDERID_ProgramFilesX86 = plat::KnownFolderId::ProgramFilesX86;
inline constexpr plat::KnownFolderId FOLDERID_ProgramFilesCommon = plat::KnownFolderId::ProgramFilesCommon;
inline constexpr plat::KnownFolderId FOLDERID_ProgramFilesCommonX64 = plat::KnownFolderId::ProgramFilesCommonX64;
inline constexpr plat::KnownFolderId FOLDERID_ProgramFilesCommonX86 = plat::KnownFolderId::ProgramFilesCommonX86;
inline constexpr plat::KnownFolderId FOLDERID_System = plat::KnownFolderId::System;
