// The resource manager: package paths, attaching packages and the lookups across them.
#include "pamsdk/ResourceManager.h"

#include "AnalyticsAPI/Catalogue.h"
#include "logging/Logging.h"
#include "platform/FileApi.h"
#include "platform/FullPath.h"

namespace Orvex {

namespace Internal {

bool normalizePackagePath(std::wstring& path) {
  // std::size counts the final L'\0', so the view holds seven characters and a path with an
  // embedded NUL is refused as well.
  static constexpr wchar_t kRefused[] = {L'"', L'*', L'<', L'>', L'?', L'|', L'\0'};
  if (path.find_first_of(std::wstring_view(kRefused, std::size(kRefused))) != std::wstring::npos) return false;
  auto full = plat::GetFullPathNameW(path);
  // Refuses full paths of 260 or more UTF-16 units. path is replaced only on success.
  if (!full || plat::Utf16Length(*full) >= 260) return false;
  path = std::move(*full);
  return true;
}

}  // namespace Internal

namespace {

constexpr const wchar_t* kLogFile = L"ResourceManager";
constexpr const wchar_t* kAttachFunction = L"Orvex::ResourceManager::AttachOverlay";

// Something exists at the full path and it is not a folder.
bool IsExistingFile(const std::wstring& path) {
  const DWORD attributes = plat::GetFileAttributesW(path);
  return attributes != plat::INVALID_FILE_ATTRIBUTES && (attributes & plat::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The text after the last separator.
std::wstring FileNamePart(const std::wstring& path) {
  // Either separator counts; a path with neither is returned whole.
  const std::size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Packages named in this set are not reported to analytics when they are missing.
ResourceManager::ResourceManager() : optionalPackages_{L"developer_tools.pam"} {}

ResourceManager::~ResourceManager() = default;

// path is normalized in place, so on success the caller's string holds the full path. A refused
// path goes down the not-found branch. A load failure is logged at level 4, and a missing file at
// level 2.
bool ResourceManager::AttachOverlay(std::wstring& path, int* outId) {
  const bool valid = Internal::normalizePackagePath(path);
  if (valid && IsExistingFile(path)) {
    Internal::v2::PAMFile package;
    if (Internal::LoadPAMFile(path, package)) {
      // The const form: the caller's path keeps its letter case (file names are case-sensitive here).
      const std::wstring& name = path;
      return addOverlay(name, std::move(package), outId);
    }
    Analytics::SendEvent(Analytics::Events::FailedPamLoad, {{L"Trigger", path}});
    ETW_LOG(4, kLogFile, kAttachFunction, L"Failed to load PAM file: %ls", path);
    return false;
  }
  // The optional check compares only the text after the last separator.
  if (optionalPackages_.count(FileNamePart(path)) == 0) {
    Analytics::SendEvent(Analytics::Events::FailedPamNotFound, {{L"Trigger", path}});
  }
  ETW_LOG(2, kLogFile, kAttachFunction, L"PAM file not found: %ls", path);
  return false;
}

// Normalizes a copy, so different spellings of one file find the same entry and the caller's
// string is untouched.
bool ResourceManager::getOverlayId(const std::wstring& path, int* outId) {
  std::wstring full = path;
  if (!Internal::normalizePackagePath(full)) return false;
  return lookupOverlayId(full, outId);
}

bool ResourceManager::getString(std::wstring& key, std::wstring& outValue) const {
  // Lowercases the caller's key in place before the lookup, so the caller sees the changed key
  // afterwards.
  key = plat::ToLowerAZ(key);
  return findNewestFirst([&](const std::shared_ptr<Internal::v2::PAMFile>& package) {
    return package->getString(key, outValue);
  });
}

bool ResourceManager::getFile(std::wstring_view name, const void** outData, DWORD* outSize) const {
  return getFile(name, outData, outSize, nullptr);
}

bool ResourceManager::getFile(std::wstring_view name, const void** outData, DWORD* outSize,
                              std::shared_ptr<const void>* keeper) const {
  // Unlike PAMFile::getFile, both out-pointers are required here.
  if (outData == nullptr || outSize == nullptr) return false;
  return findNewestFirst([&](const std::shared_ptr<Internal::v2::PAMFile>& package) {
    if (!package->getFile(name, outData, outSize)) return false;
    // Holds the package itself, so the buffer that *outData points into stays alive for as long as
    // the caller keeps keeper.
    if (keeper != nullptr) *keeper = package;
    return true;
  });
}

}  // namespace Orvex
