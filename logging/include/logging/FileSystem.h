// Fendral::FileSystem: tests for files and folders, folder creation with its parents, deletion of a folder's
// contents or tree, and the split of a module's path. Paths are wide; "/" and "\" both separate; a path is
// absolute when it begins with a separator. Deletion never follows a symbolic link: the link itself is removed
// and its target left alone. Nothing here logs.
#pragma once
#include <string>

#include "platform/WinTypes.h"

namespace Fendral::FileSystem {

bool IsDirectory(const std::wstring& path);
bool IsFile(const std::wstring& path);
// The path (links followed) is a regular file.
bool IsRegularFile(const std::wstring& path);

// Makes the folder and every missing parent. true when the folder exists afterwards. `error`, when given:
// 87 for no or an empty path, 183 when it already was a folder, 0 when folders were made, 80
// (ERROR_FILE_EXISTS) when a file stands where a folder must be, or the OS error of the failed step.
bool CreateDirectoryPath(const wchar_t* path, DWORD* error = nullptr);

// Deletes what `pattern` ("folder\*.*" or "folder/*.log") matches: files, links, and with `recursive` also
// folders with their trees. true when every deletion succeeded; goes on after a failure.
bool DeleteDirectoryContents(const wchar_t* pattern, bool recursive);

// Removes the folder with everything in it; read-only entries do not stop it. A symbolic link given as the
// folder is removed itself. true when the folder is gone.
bool RemoveDirectoryTree(const wchar_t* path);

// The path of `module` (nullptr: the program) split at its last separator. With `keepSeparator` the folder
// keeps its trailing separator. false, outputs untouched, when the path cannot be had.
bool SplitModulePath(HMODULE module, std::wstring& folder, bool keepSeparator, std::wstring& fileName);

}  // namespace Fendral::FileSystem
