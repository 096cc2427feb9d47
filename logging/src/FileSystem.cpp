// File-system helpers over the Win32-shaped file calls.
#include "logging/FileSystem.h"

#include "platform/FileApi.h"
#include "platform/LastError.h"
#include "platform/ModulePath.h"

namespace Fendral::FileSystem {
namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Null and empty names count as dot names too, so both removers below reject them before building
// any path.
bool IsDotName(const wchar_t* p) {
  return p == nullptr || *p == 0 || std::wstring_view(p) == L"." || std::wstring_view(p) == L"..";
}

// Creates path and its missing parents, parents first, by recursing on the text before the last
// separator. For "/a//b" the call recurses to "/a/", which recurses to "/a" and creates it; "/a/"
// then returns success because its last separator ends it, and finally "/a//b" is created. A
// leading part with no separator in it is not created and counts as present.
DWORD MakeFolder(const std::wstring& path) {
  if (IsDirectory(path)) return ERROR_SUCCESS;
  const std::size_t sep = path.find_last_of(L"/\\");
  if (sep == std::wstring::npos) return ERROR_SUCCESS;
  if (sep > 0) {
    if (const DWORD e = MakeFolder(path.substr(0, sep)); e != ERROR_SUCCESS) return e;
  }
  if (sep + 1 == path.size()) return ERROR_SUCCESS;
  if (plat::CreateDirectoryW(path)) return ERROR_SUCCESS;
  const DWORD e = plat::GetLastError();
  // This code comes either from a folder created in the meantime or from a file of that name; the
  // check below tells them apart.
  if (e != ERROR_ALREADY_EXISTS) return e;
  // Something is in the way: only a folder (or a link to one) will do.
  return IsDirectory(path) ? ERROR_SUCCESS : ERROR_FILE_EXISTS;
}

}  // namespace

bool IsDirectory(const std::wstring& path) {
  if (path.empty()) return false;
  const DWORD a = plat::GetFileAttributesW(path);
  return a != plat::INVALID_FILE_ATTRIBUTES && (a & plat::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(const std::wstring& path) {
  if (path.empty()) return false;
  const DWORD a = plat::GetFileAttributesW(path);
  return a != plat::INVALID_FILE_ATTRIBUTES && (a & plat::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsRegularFile(const std::wstring& path) {
  plat::FileStat st;
  return plat::StatW(path, st) && (st.mode & 0x8000u) != 0;
}

// When error is non-null it receives ERROR_SUCCESS on creation, ERROR_ALREADY_EXISTS with a true
// result when the folder was already there, or the failure code with false.
bool CreateDirectoryPath(const wchar_t* path, DWORD* error) {
  const auto report = [error](DWORD code, bool result) {
    if (error) *error = code;
    return result;
  };
  if (path == nullptr || *path == 0) return report(ERROR_INVALID_PARAMETER, false);
  std::wstring full = path;
  if (!IsSeparator(full.front())) {
    const std::wstring cwd = plat::GetCurrentDirectoryW();
    if (cwd.empty()) return report(plat::GetLastError(), false);
    full = cwd + L"/" + full;
  }
  while (full.size() > 1 && IsSeparator(full.back())) full.pop_back();
  // Trailing separators are stripped first, keeping a lone "/", so this check and MakeFolder both
  // see one form of the path.
  if (IsDirectory(full)) return report(ERROR_ALREADY_EXISTS, true);
  const DWORD e = MakeFolder(full);
  return report(e, e == ERROR_SUCCESS);
}

// pattern is a find pattern, and the text up to its last separator names the folder that entry
// names are appended to. Deletion goes on after a failure. The result is false if any entry could
// not be removed or the pattern matched nothing.
bool DeleteDirectoryContents(const wchar_t* pattern, bool recursive) {
  if (IsDotName(pattern)) return false;
  const std::wstring text = pattern;
  const std::size_t sep = text.find_last_of(L"/\\");
  if (sep == std::wstring::npos || sep + 1 == text.size()) return false;
  const std::wstring folder = text.substr(0, sep + 1);

  plat::FindData entry;
  plat::FindHandle h = plat::FindFirstFileW(text, entry);
  if (h == plat::INVALID_FIND_HANDLE) return false;
  bool ok = true;
  do {
    if (entry.fileName == L"." || entry.fileName == L"..") continue;
    const std::wstring full = folder + entry.fileName;
    if (entry.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT) {
      ok = plat::DeleteFileW(full) && ok;  // the link, never what it points to
    } else if (entry.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) {
      if (recursive) ok = RemoveDirectoryTree(full.c_str()) && ok;
    } else {
      // Read-only files are made writable first, since deleting a read-only file fails.
      plat::SetFileAttributesW(full, entry.attributes & ~plat::FILE_ATTRIBUTE_READONLY);
      // ok comes after the call so the delete still runs once ok is already false.
      ok = plat::DeleteFileW(full) && ok;
    }
  } while (plat::FindNextFileW(h, entry));
  plat::FindClose(h);
  return ok;
}

bool RemoveDirectoryTree(const wchar_t* path) {
  if (IsDotName(path)) return false;
  std::wstring folder = path;
  while (folder.size() > 1 && IsSeparator(folder.back())) folder.pop_back();
  const DWORD a = plat::GetFileAttributesW(folder);
  if (a == plat::INVALID_FILE_ATTRIBUTES || (a & plat::FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  if (a & plat::FILE_ATTRIBUTE_REPARSE_POINT) return plat::DeleteFileW(folder);
  // Here a folder's entries can be deleted only while it is writable, so it is made writable first.
  plat::SetFileAttributesW(folder, a & ~plat::FILE_ATTRIBUTE_READONLY);
  if (!DeleteDirectoryContents((folder + L"/*.*").c_str(), true)) return false;
  return plat::RemoveDirectoryW(folder);
}

// For "C:\app\x.dll", folder is "C:\app\" with keepSeparator and "C:\app" without it, and fileName
// is "x.dll". Both outputs are left unchanged when false is returned.
bool SplitModulePath(HMODULE module, std::wstring& folder, bool keepSeparator, std::wstring& fileName) {
  const auto path = plat::GetModuleFileNameW(module);
  if (!path || path->empty()) return false;
  const std::size_t sep = path->find_last_of(L"/\\");
  if (sep == std::wstring::npos) return false;
  folder = path->substr(0, keepSeparator ? sep + 1 : sep);
  fileName = path->substr(sep + 1);
  return true;
}

}  // namespace Fendral::FileSystem
