// Deletions at the next restart. Windows keeps them in the registry value "PendingFileRenameOperations" of
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager (pairs of names, an empty second name meaning delete)
// and carries them out at boot; here the same list is kept in the registry store and carried out when
// ProcessPendingDeletions runs (the installer's cleanup command). Safe across threads and processes.
#pragma once
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace plat {

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;

inline constexpr const wchar_t* kSessionManagerKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr const wchar_t* kPendingOperationsValue = L"PendingFileRenameOperations";

// With MOVEFILE_DELAY_UNTIL_REBOOT and no new name: appends existing to the pending deletions (it need not
// exist now). Without the flag: an immediate rename (MOVEFILE_REPLACE_EXISTING allows replacing). A delayed
// rename is not supported (ERROR_NOT_SUPPORTED). Sets the last error on failure.
BOOL MoveFileExW(const wchar_t* existing, const wchar_t* newName, DWORD flags);

// The pending deletions, in the order they were recorded.
std::vector<std::wstring> PendingDeletions();

// Carries out and clears the pending deletions, in order: a file or a symbolic link is unlinked (never its
// target); a folder is removed only when empty, never recursively; an entry reached through a symbolic link
// in any of its folders is not removed. Returns the entries that could not be removed (an entry that no longer
// exists counts as done). The list's lock file can be opened by the store's owner only.
std::vector<std::wstring> ProcessPendingDeletions();

}  // namespace plat
