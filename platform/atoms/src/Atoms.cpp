// Global atoms as marker files under the machine root.
#include "platform/Atoms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/LastError.h"
#include "platform/MachineRoot.h"
#include "platform/Text.h"

namespace plat {
namespace {

std::string AtomFolder() { return MachineRoot() + "/run/atoms"; }

// Creates each folder on the path in turn, cutting at every '/' after index 0 and finally at the
// full path. An existing folder is accepted; any other mkdir error stops the walk.
bool MakeFolders(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The marker's file name (the folded name, so that lookups ignore A-Z case as Windows does), or empty.
std::string MarkerName(const wchar_t* name) {
  if (name == nullptr) return {};
  const std::wstring folded = ToLowerAZ(std::wstring_view(name));
  if (folded.empty() || folded.size() > 255 || folded.find(L'/') != std::wstring::npos || folded == L"." ||
      folded == L"..")
    return {};
  auto utf8 = WideToUtf8(folded);
  return utf8 ? *utf8 : std::string();
}

// Hashes the marker's bytes, keeps the low 14 bits and sets 0xC000, so every value lies in
// 0xC000-0xFFFF. Two different names can map to the same value.
ATOM ValueOf(const std::string& marker) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : marker) h = (h ^ c) * 16777619u;
  return static_cast<ATOM>(0xC000u | (h & 0x3FFFu));
}

}  // namespace

ATOM GlobalAddAtomW(const wchar_t* name) {
  const std::string marker = MarkerName(name);
  if (marker.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string folder = AtomFolder();
  if (!MakeFolders(folder)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // O_CREAT without O_EXCL lets adding an existing atom succeed and return the same value.
  // O_NOFOLLOW refuses a symbolic link in the marker's place.
  const int fd = ::open((folder + "/" + marker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  ::close(fd);
  return ValueOf(marker);
}

ATOM GlobalFindAtomW(const wchar_t* name) {
  const std::string marker = MarkerName(name);
  struct stat st {};
  // lstat does not follow links, and only a regular file counts as an atom.
  if (marker.empty() || ::lstat((AtomFolder() + "/" + marker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return ValueOf(marker);
}

}  // namespace plat
