// The pending deletion list in the registry store, guarded by a lock file between processes.
#include "platform/PendingDelete.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/FileApi.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/MachineRoot.h"
#include "platform/Registry.h"
#include "platform/Win32Error.h"

namespace plat {
namespace {

// Every process that uses the same machine root shares this one lock file.
std::string LockPath() { return MachineRoot() + "/pending-operations.lock"; }

// Reads the list as pairs (name, new name).
std::vector<std::wstring> ReadEntries() {
  std::vector<std::wstring> out;
  HKEY key = nullptr;
  // A missing key gives an empty list.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, &key) != 0) return out;
  DWORD type = 0;
  DWORD bytes = 0;
  // This first query passes a null buffer and only learns the type and the size in bytes.
  if (RegQueryValueExW(key, kPendingOperationsValue, nullptr, &type, nullptr, &bytes) == 0 && type == REG_MULTI_SZ &&
      bytes >= sizeof(wchar_t)) {
    std::wstring data(bytes / sizeof(wchar_t), L'\0');
    if (RegQueryValueExW(key, kPendingOperationsValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) ==
        0) {
      // The size is trimmed to the bytes the second query actually returned.
      data.resize(bytes / sizeof(wchar_t));
      // Strings end with NUL; names and empty new names alternate, so split on every NUL.
      std::size_t start = 0;
      // Example: "a\0\0b\0\0\0" splits into "a", "", "b", "", "": five strings, so the trailing
      // one is dropped, leaving two pairs.
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == L'\0') {
          out.push_back(data.substr(start, i - start));
          start = i + 1;
        }
      }
    }
  }
  RegCloseKey(key);
  // The list ends with an extra empty string; keep whole pairs only.
  if (out.size() % 2 == 1) out.pop_back();
  return out;
}

bool WriteEntries(const std::vector<std::wstring>& entries) {
  HKEY key = nullptr;
  // The key is created when missing, so the first recorded deletion also creates it.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr,
                      &key, nullptr) != 0)
    return false;
  LSTATUS rc;
  if (entries.empty()) {
    // An empty list removes the value entirely, and a value that was already absent counts as
    // success.
    rc = RegDeleteValueW(key, kPendingOperationsValue);
    if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) rc = 0;
  } else {
    std::wstring data;
    for (const auto& e : entries) {
      data += e;
      data.push_back(L'\0');
    }
    // Each string ends with a NUL and the list ends with one more, so {"a", ""} becomes "a\0\0\0";
    // ReadEntries reads that back as the same single pair.
    data.push_back(L'\0');
    rc = RegSetValueExW(key, kPendingOperationsValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  }
  RegCloseKey(key);
  return rc == 0;
}

}  // namespace

BOOL MoveFileExW(const wchar_t* existing, const wchar_t* newName, DWORD flags) {
  if (existing == nullptr || existing[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (newName != nullptr && newName[0] != L'\0') {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    // The lock object lives until the function returns, so the read, the append and the write
    // below all happen while it is held.
    FileLock lock(LockPath(), true);
    if (!lock.held()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    std::vector<std::wstring> entries = ReadEntries();
    entries.emplace_back(existing);
    // The empty second name is what marks this pair as a deletion.
    entries.emplace_back();
    if (!WriteEntries(entries)) {
      SetLastError(ERROR_CANTWRITE);
      return FALSE;
    }
    return TRUE;
  }
  if (newName == nullptr) {
    // An immediate deletion.
    return DeleteFileW(existing) ? TRUE : FALSE;
  }
  // Without MOVEFILE_REPLACE_EXISTING, MoveFileW is used, and it fails when the target already
  // exists.
  if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return MoveFileW(existing, newName) ? TRUE : FALSE;
  auto from = NativePath(existing);
  auto to = NativePath(newName);
  if (!from || !to) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // rename replaces an existing target in a single step.
  if (::rename(from->c_str(), to->c_str()) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

std::vector<std::wstring> PendingDeletions() {
  FileLock lock(LockPath(), true);
  std::vector<std::wstring> names;
  const auto entries = ReadEntries();
  for (std::size_t i = 0; i + 1 < entries.size(); i += 2)
    if (entries[i + 1].empty()) names.push_back(entries[i]);
  return names;
}

std::vector<std::wstring> ProcessPendingDeletions() {
  FileLock lock(LockPath(), true);
  std::vector<std::wstring> failed;
  const auto entries = ReadEntries();
  // Entries are handled in the order they were recorded.
  for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
    if (!entries[i + 1].empty()) continue;
    const std::wstring& name = entries[i];
    auto native = NativePath(name);
    // A path with no native form counts as EINVAL, so it is reported as failed.
    const int error = native ? RemoveNoFollow(*native) : EINVAL;
    if (error != 0 && error != ENOENT) failed.push_back(name);  // an entry already gone counts as done
  }
  // The whole list is cleared, failed entries and rename pairs included; failed entries reach the
  // caller only through the returned list, and the write's result is ignored.
  WriteEntries({});
  return failed;
}

}  // namespace plat
