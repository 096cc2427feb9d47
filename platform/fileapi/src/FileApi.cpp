// Win32-shaped file-system calls over POSIX.
#include "platform/FileApi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/Win32Error.h"

namespace plat {
namespace {

// Sets the thread's last error and returns false, so callers can write "return Fail(code)" or end
// an "ok || Fail" chain.
bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Reads errno at the moment of the call, so it must run right after the failing system call,
// before anything else can change errno.
bool FailErrno() { return Fail(Win32ErrorFromErrno(errno)); }

// st comes from lstat. A link reports REPARSE_POINT, plus DIRECTORY when its target is a folder;
// READONLY applies only to non-links without owner write. NORMAL is returned only when no other
// bit is set: a 0644 file gives 0x80, a 0444 file gives 0x1 alone, a 0755 folder gives 0x10.
DWORD AttributesFromStat(const struct stat& st, bool followedIsDir) {
  DWORD a = 0;
  if (S_ISLNK(st.st_mode)) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (followedIsDir) a |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISDIR(st.st_mode)) {
    a |= FILE_ATTRIBUTE_DIRECTORY;
  }
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) a |= FILE_ATTRIBUTE_READONLY;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

// lstat describes the entry itself; only for a link is stat used, to learn whether the target is a
// folder. A dangling link makes stat fail, so it reports plain REPARSE_POINT.
DWORD AttributesOf(const std::string& native) {
  struct stat st {};
  if (lstat(native.c_str(), &st) != 0) {
    FailErrno();
    return INVALID_FILE_ATTRIBUTES;
  }
  bool dirTarget = false;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    dirTarget = stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  }
  return AttributesFromStat(st, dirTarget);
}

// A snapshot of every match taken by FindFirstFileW; next is the index of the entry FindNextFileW
// hands out next. The handle owns it until FindClose.
struct FindState {
  std::vector<FindData> entries;
  std::size_t next = 0;
};

}  // namespace

// L"a\\b/c" becomes "a/b/c". An embedded zero is refused because the C calls that take the result
// would cut the path there.
std::optional<std::string> NativePath(std::wstring_view path) {
  std::wstring p(path);
  for (auto& c : p) {
    if (c == L'\\') c = L'/';
  }
  auto utf8 = WideToUtf8(p);
  if (!utf8 || utf8->find('\0') != std::string::npos) return std::nullopt;
  return utf8;
}

DWORD GetFileAttributesW(std::wstring_view path) {
  const auto native = NativePath(path);
  // An empty path is reported as ERROR_PATH_NOT_FOUND without reaching the file system; text that
  // is not valid Unicode gives ERROR_BAD_PATHNAME.
  if (!native || native->empty()) {
    Fail(native ? ERROR_PATH_NOT_FOUND : ERROR_BAD_PATHNAME);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(*native);
}

bool SetFileAttributesW(std::wstring_view path, DWORD attributes) {
  const auto native = NativePath(path);
  if (!native) return Fail(ERROR_BAD_PATHNAME);
  struct stat st {};
  if (lstat(native->c_str(), &st) != 0) return FailErrno();
  if (S_ISLNK(st.st_mode)) return true;
  // Only write bits change; 07777 keeps the setuid, setgid and sticky bits. Setting READONLY turns
  // 0664 into 0444, and clearing it turns 0444 into 0644 (owner write only).
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else mode |= S_IWUSR;
  // When the mode is already as asked, chmod is skipped and the call succeeds.
  if (mode == (st.st_mode & 07777)) return true;
  return chmod(native->c_str(), mode) == 0 || FailErrno();
}

bool CreateDirectoryW(std::wstring_view path) {
  const auto native = NativePath(path);
  if (!native) return Fail(ERROR_BAD_PATHNAME);
  // The requested 0777 is further limited by the process umask.
  if (mkdir(native->c_str(), 0777) == 0) return true;
  // A missing parent is mapped to ERROR_PATH_NOT_FOUND here instead of through the general errno
  // mapping.
  if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
  return FailErrno();
}

bool RemoveDirectoryW(std::wstring_view path) {
  const auto native = NativePath(path);
  if (!native) return Fail(ERROR_BAD_PATHNAME);
  struct stat st {};
  // lstat, so a link to a folder is not a folder here and gets ERROR_DIRECTORY; a non-empty folder
  // fails in rmdir and gets its code from errno.
  if (lstat(native->c_str(), &st) != 0) return FailErrno();
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  return rmdir(native->c_str()) == 0 || FailErrno();
}

bool DeleteFileW(std::wstring_view path) {
  const auto native = NativePath(path);
  if (!native) return Fail(ERROR_BAD_PATHNAME);
  struct stat st {};
  // lstat, so a link to a folder passes the folder check and unlink removes the link alone.
  if (lstat(native->c_str(), &st) != 0) return FailErrno();
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  return unlink(native->c_str()) == 0 || FailErrno();
}

bool MoveFileW(std::wstring_view from, std::wstring_view to) {
  const auto a = NativePath(from);
  const auto b = NativePath(to);
  if (!a || !b) return Fail(ERROR_BAD_PATHNAME);
  // RENAME_NOREPLACE makes the check for an existing target part of the rename itself, with no gap
  // between the check and the move.
  return renameat2(AT_FDCWD, a->c_str(), AT_FDCWD, b->c_str(), RENAME_NOREPLACE) == 0 || FailErrno();
}

std::wstring GetCurrentDirectoryW() {
  std::vector<char> buf(256);
  // getcwd fails with ERANGE while the buffer is too small; the buffer doubles (256, 512, 1024,
  // ...) until the path fits.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      FailErrno();
      return {};
    }
    buf.resize(buf.size() * 2);
  }
  auto wide = Utf8ToWide(buf.data());
  if (!wide) {
    Fail(ERROR_BAD_PATHNAME);
    return {};
  }
  return *wide;
}

bool StatW(std::wstring_view path, FileStat& out) {
  const auto native = NativePath(path);
  if (!native || native->empty()) return Fail(native ? ERROR_FILE_NOT_FOUND : ERROR_BAD_PATHNAME);
  struct stat st {};
  if (stat(native->c_str(), &st) != 0) return FailErrno();
  // Follows links. For example, a regular 0644 file gives 0x8000 | 0x1A4 = 0x81A4. Types other
  // than regular file and folder get no type bit.
  out.mode = (S_ISREG(st.st_mode) ? 0x8000u : 0u) | (S_ISDIR(st.st_mode) ? 0x4000u : 0u) |
             static_cast<std::uint32_t>(st.st_mode & 0777);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool MatchesWildcard(std::wstring_view pattern, std::wstring_view name) {
  if (pattern == L"*.*" || pattern == L"*") return true;
  // Iterative glob with one backtrack point for the last '*'.
  std::size_t p = 0, n = 0, star = std::wstring_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = n;
    } else if (star != std::wstring_view::npos) {
      // The last '*' absorbs one more name character and matching resumes after it. For "*.txt"
      // against "a.txt.bak", every retry leaves pattern characters unmatched, so the result is
      // false.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

FindHandle FindFirstFileW(std::wstring_view pattern, FindData& first) {
  std::wstring text(pattern);
  for (auto& c : text) {
    if (c == L'\\') c = L'/';
  }
  const auto slash = text.rfind(L'/');
  // The last separator splits folder and pattern: no separator means the current folder, and a
  // separator at position 0 means "/".
  const std::wstring folder = slash == std::wstring::npos ? L"." : (slash == 0 ? L"/" : text.substr(0, slash));
  const std::wstring part = slash == std::wstring::npos ? text : text.substr(slash + 1);
  const auto nativeFolder = NativePath(folder);
  // A pattern that ends in a separator has nothing to match and gives ERROR_FILE_NOT_FOUND.
  if (!nativeFolder || part.empty()) {
    Fail(nativeFolder ? ERROR_FILE_NOT_FOUND : ERROR_BAD_PATHNAME);
    return INVALID_FIND_HANDLE;
  }
  // The deleter closes the folder on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(nativeFolder->c_str()), closedir);
  if (!dir) {
    Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    return INVALID_FIND_HANDLE;
  }
  auto state = std::make_unique<FindState>();
  // The whole folder is read up front, in readdir order. Names that are not valid UTF-8 are
  // skipped, and each match gets its attributes through lstat, as GetFileAttributesW would give
  // them.
  while (dirent* e = readdir(dir.get())) {
    auto name = Utf8ToWide(e->d_name);
    if (!name || !MatchesWildcard(part, *name)) continue;
    const std::string entryPath = *nativeFolder + "/" + e->d_name;
    const DWORD attrs = AttributesOf(entryPath);
    if (attrs == INVALID_FILE_ATTRIBUTES) continue;  // gone since it was listed
    state->entries.push_back({std::move(*name), attrs});
  }
  // The folder exists but nothing matched, which is a different error from a missing folder.
  if (state->entries.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_FIND_HANDLE;
  }
  first = state->entries[0];
  state->next = 1;
  // Ownership passes to the caller until FindClose.
  return state.release();
}

bool FindNextFileW(FindHandle handle, FindData& next) {
  if (handle == INVALID_FIND_HANDLE) return Fail(ERROR_INVALID_HANDLE);
  auto* state = static_cast<FindState*>(handle);
  // Once every entry has been handed out, this and every later call fail with ERROR_NO_MORE_FILES.
  if (state->next >= state->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  next = state->entries[state->next++];
  return true;
}

bool FindClose(FindHandle handle) {
  if (handle == INVALID_FIND_HANDLE) return Fail(ERROR_INVALID_HANDLE);
  // Frees the snapshot; the handle must not be used after this.
  delete static_cast<FindState*>(handle);
  return true;
}

}  // namespace plat
