// Version strings of files and of System-folder files.
#include "logging/FileVersionInfo.h"

#include <cwchar>

#include "platform/VersionBlock.h"

namespace Fendral {

// Loads at most once, so a second call returns false and keeps the first block. On failure block_
// is emptied and loaded_ stays false.
bool FileVersionInfo::Load(const std::wstring& path) {
  if (loaded_) return false;
  const DWORD size = plat::GetFileVersionInfoSizeW(path);
  if (size == 0) return false;
  block_.assign(size, 0);
  loaded_ = plat::GetFileVersionInfoW(path, size, block_.data()) == 1;
  if (!loaded_) block_.clear();
  return loaded_;
}

std::wstring FileVersionInfo::GetString(const std::wstring& name) {
  if (!loaded_) return {};
  std::span<const std::uint8_t> table;
  if (!plat::VerQueryValueW(block_, L"\\VarFileInfo\\Translation", table)) return {};
  // A table shorter than one (language, code page) pair has no translation to try.
  for (std::size_t at = 0; at + 4 <= table.size(); at += 4) {
    // Each translation is a little-endian (language, code page) pair, so the bytes 01 02 03 04
    // give the id "02010403". Translations are tried in table order, and the first one that has
    // name wins.
    const unsigned lang = static_cast<unsigned>(table[at] | (table[at + 1] << 8));
    const unsigned cp = static_cast<unsigned>(table[at + 2] | (table[at + 3] << 8));
    wchar_t id[9];
    std::swprintf(id, 9, L"%04X%04X", lang, cp);
    if (auto text = plat::VerQueryString(block_, L"\\StringFileInfo\\" + std::wstring(id) + L"\\" + name)) {
      return *text;
    }
  }
  return {};
}

// A null shell is replaced by a default ShlObjAPI.
SystemFileVersionInfo::SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shell)
    : shell_(shell ? std::move(shell) : std::make_shared<ShlObjAPI>()) {}

bool SystemFileVersionInfo::Load(const std::wstring& fileName) {
  const std::wstring folder = GetSystemFolder();
  if (folder.empty()) return false;  // never a file at the file-system root instead
  return FileVersionInfo::Load(folder + fileName);
}

// The System folder is looked up once and cached with a trailing separator so a bare file name can
// be appended. A failed lookup returns empty and is tried again on the next call.
std::wstring SystemFileVersionInfo::GetSystemFolder() {
  if (!systemFolder_.empty()) return systemFolder_;
  std::wstring path;
  if (shell_->GetKnownFolderPath(FOLDERID_System, 0, nullptr, path) != S_OK || path.empty()) return {};
  if (path.back() != L'/' && path.back() != L'\\') path += L'/';
  systemFolder_ = path;
  return systemFolder_;
}

}  // namespace Fendral
