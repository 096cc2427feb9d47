// File-system calls in the Win32 shape over wide paths. A "\" in a path is a separator and reaches the file
// system as "/"; wide text reaches it as UTF-8. Every call that fails sets the thread's last error
// (plat::GetLastError) to the Win32 code that matches the OS error. Safe to call from several threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace plat {

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link

// The path as the file system takes it ("/" separators, UTF-8); nullopt when the text is not valid Unicode.
std::optional<std::string> NativePath(std::wstring_view path);

// Attributes of the entry itself (a symbolic link is not followed: it reports REPARSE_POINT, plus DIRECTORY
// when it points to a folder). READONLY when the owner may not write. INVALID_FILE_ATTRIBUTES on failure.
DWORD GetFileAttributesW(std::wstring_view path);
// Honours only READONLY: set removes every write permission, clear gives the owner write permission.
// Never follows a symbolic link (a link's own permissions are left alone, with success).
bool SetFileAttributesW(std::wstring_view path, DWORD attributes);
// mkdir; ERROR_ALREADY_EXISTS when anything is in the way, ERROR_PATH_NOT_FOUND for a missing parent.
bool CreateDirectoryW(std::wstring_view path);
// rmdir of an empty folder; ERROR_DIR_NOT_EMPTY otherwise. A symbolic link is refused (ERROR_DIRECTORY).
bool RemoveDirectoryW(std::wstring_view path);
// Deletes a file or a symbolic link (never its target); a folder is refused with ERROR_ACCESS_DENIED.
bool DeleteFileW(std::wstring_view path);
// Renames; fails with ERROR_ALREADY_EXISTS when the target exists.
bool MoveFileW(std::wstring_view from, std::wstring_view to);
// The current directory; empty on failure.
std::wstring GetCurrentDirectoryW();

// _wstat: follows symbolic links; mode uses the same type bits as Windows (0x8000 regular, 0x4000 folder).
struct FileStat {
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
};
bool StatW(std::wstring_view path, FileStat& out);

// FindFirstFileW / FindNextFileW / FindClose over "folder\pattern": '*' and '?' in the last part, "*.*"
// matching every name, "." and ".." included as Windows lists them. Names match case-sensitively.
struct FindData {
  std::wstring fileName;
  DWORD attributes = 0;  // as GetFileAttributesW of the entry
};
using FindHandle = void*;
inline const FindHandle INVALID_FIND_HANDLE = nullptr;
// Nothing matching: INVALID_FIND_HANDLE with ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND for a missing folder).
FindHandle FindFirstFileW(std::wstring_view pattern, FindData& first);
// false with ERROR_NO_MORE_FILES after the last entry.
bool FindNextFileW(FindHandle handle, FindData& next);
bool FindClose(FindHandle handle);

// Whether a name matches a Windows wildcard pattern ('*', '?', "*.*" matches everything).
bool MatchesWildcard(std::wstring_view pattern, std::wstring_view name);

}  // namespace plat
