// File-system wrapper over the base library's helpers and the Win32-shaped file calls.
#include "modulesdk/wrappers/PathAPI.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "logging/FileSystem.h"
#include "platform/Files.h"
#include "platform/LastError.h"

namespace Orvex {

bool PathAPI::isFile(const std::wstring& path) { return Fendral::FileSystem::IsFile(path); }
bool PathAPI::isDirectory(const std::wstring& path) { return Fendral::FileSystem::IsDirectory(path); }
bool PathAPI::isRegularFile(const std::wstring& path) { return Fendral::FileSystem::IsRegularFile(path); }

bool PathAPI::deleteFolderContents(const std::wstring& pattern, bool recursive) {
  return Fendral::FileSystem::DeleteDirectoryContents(pattern.c_str(), recursive);
}

bool PathAPI::createFolderPath(const std::wstring& path) {
  return Fendral::FileSystem::CreateDirectoryPath(path.c_str());
}

bool PathAPI::removeFolderTree(const std::wstring& path) {
  return Fendral::FileSystem::RemoveDirectoryTree(path.c_str());
}

bool PathAPI::moveFile(const std::wstring& from, const std::wstring& to) { return plat::MoveFileW(from, to); }
bool PathAPI::deleteFile(const std::wstring& path) { return plat::DeleteFileW(path); }

// Cuts after the last '/' or '\\', whichever comes later: "a\\b/c.txt" gives "c.txt", a name with
// no separator comes back whole, and a path ending in a separator gives an empty string.
std::wstring PathAPI::findFileName(const std::wstring& path) {
  const std::size_t sep = path.find_last_of(L"/\\");
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

// The alertable flag is ignored: the thread always sleeps the full time and 0 is returned, so no
// early wake is ever reported.
DWORD PathAPI::sleepEx(DWORD milliseconds, bool /*alertable*/) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}

plat::FindHandle PathAPI::findFirstFile(const std::wstring& pattern, plat::FindData& data) {
  return plat::FindFirstFileW(pattern, data);
}
bool PathAPI::findNextFile(plat::FindHandle handle, plat::FindData& data) { return plat::FindNextFileW(handle, data); }
bool PathAPI::findClose(plat::FindHandle handle) { return plat::FindClose(handle); }
DWORD PathAPI::getLastError() { return plat::GetLastError(); }

// Each byte becomes one wchar_t of value 0 to 255, with no UTF-8 or UTF-16 decoding, so a 3-byte
// file gives 3 characters. If the path cannot be converted or the read fails, false is returned
// and out is left as it was.
bool PathAPI::readFile(const std::wstring& path, std::wstring& out) {
  const auto native = plat::NativePath(path);
  if (!native) return false;
  const auto bytes = plat::ReadWholeFile(*native);
  if (!bytes) return false;
  out.assign(bytes->size(), L'\0');
  for (std::size_t i = 0; i < bytes->size(); ++i)
    out[i] = static_cast<wchar_t>(static_cast<unsigned char>((*bytes)[i]));
  return true;
}

// The reverse of readFile: any character above 0xFF fails before the file is opened, leaving an
// existing file untouched. Otherwise each character is written as one byte, the file is truncated
// and a newline is always added, so writing "ab" and reading it back gives "ab\n".
bool PathAPI::writeFile(const std::wstring& path, const std::wstring& text) {
  const auto native = plat::NativePath(path);
  if (!native) return false;
  std::string bytes;
  bytes.reserve(text.size() + 1);
  for (wchar_t c : text) {
    if (static_cast<std::uint32_t>(c) > 0xFF) return false;
    bytes.push_back(static_cast<char>(c));
  }
  bytes.push_back('\n');
  std::ofstream outFile(*native, std::ios::binary | std::ios::trunc);
  if (!outFile) return false;
  outFile.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  outFile.flush();
  return outFile.good();
}

}  // namespace Orvex
