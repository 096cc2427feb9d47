// Orvex::SharedLibrary: search, blocked-version check, trusted load and the four imports.
#include "modulesdk/dll/SharedLibrary.h"

#include <array>

#include "logging/Logging.h"
#include "logging/ObfuscatedRegKey.h"
#include "modulesdk/ModuleException.h"
#include "modulesdk/ModuleStatus.h"
#include "platform/Loader.h"
#include "platform/Text.h"

namespace Orvex {
namespace {

// The lower-cased file name is appended to this to form the per-library key that isBlocked opens
// under HKEY_LOCAL_MACHINE.
constexpr const wchar_t* kBlockedListKey = L"SOFTWARE\\Tavrix\\Zorbel\\List\\";

// Lower case per UTF-16 unit, as towlower would give for these names (A-Z folding, locale-free).
std::wstring Lower(const std::wstring& s) { return plat::ToLowerAZ(s); }

// Built once on first use and lower-cased here, so isBlocked can compare it with its own
// lower-cased name.
const std::vector<std::wstring>& NeverBlocked() {
  static const std::vector<std::wstring> names = [] {
    std::vector<std::wstring> v;
    for (const wchar_t* n : {L"Pelvane.dll", L"Ostrile.dll", L"Quenby.dll", L"Korrit.dll"}) v.push_back(Lower(n));
    return v;
  }();
  return names;
}

}  // namespace

// Null collaborators get defaults, while versionInfo_ and registryKey_ stay null and are replaced
// per call in isBlocked. Loading finishes inside the constructor, so a constructed object has
// module_ loaded and all four imports set.
SharedLibrary::SharedLibrary(LibraryDescription description, std::shared_ptr<DllLoader> loader,
                             std::shared_ptr<PathHelpers> pathHelpers, std::shared_ptr<PathSearch> pathSearch,
                             std::shared_ptr<Fendral::FileVersionInfo> versionInfo,
                             std::shared_ptr<Fendral::CRegKey> registryKey)
    : description_(std::move(description)),
      loader_(loader ? std::move(loader) : std::make_shared<DllLoader>(std::make_shared<DllAPI>())),
      pathHelpers_(pathHelpers ? std::move(pathHelpers) : std::make_shared<PathHelpers>()),
      pathSearch_(pathSearch ? std::move(pathSearch) : std::make_shared<PathSearch>()),
      versionInfo_(std::move(versionInfo)),
      registryKey_(std::move(registryKey)) {
  if (loadLibrary() != MODULE_STATUS_SUCCESS) {
    ETW_LOG(4, L"SharedLibrary", L"Orvex::SharedLibrary::SharedLibrary",
            L"Failed to load library: %ls. Throwing ModuleException.", description_.fileName.c_str());
    throw ModuleException("Failed to load library");
  }
  if (importFunctions() != MODULE_STATUS_SUCCESS) {
    ETW_LOG(4, L"SharedLibrary", L"Orvex::SharedLibrary::SharedLibrary",
            L"Failed to import functions from library: %ls. Throwing ModuleException.",
            description_.fileName.c_str());
    // The destructor does not run when a constructor throws, so the module loaded above is freed
    // here.
    unloadLibrary();
    throw ModuleException("Failed to import functions from library");
  }
}

SharedLibrary::~SharedLibrary() { unloadLibrary(); }

// Points into this object, so the table is valid only while the object lives and the module stays
// loaded.
void* SharedLibrary::getFunctions() { return &functions_; }

std::uint32_t SharedLibrary::loadLibrary() {
  const std::wstring& fileName = description_.fileName;
  // Each folder is expanded in place, so description_.folders holds the resolved paths afterwards.
  // A failed expansion stops the load.
  for (auto& folder : description_.folders) {
    if (!pathHelpers_->expand(folder)) {
      ETW_LOG(4, L"SharedLibrary", L"Orvex::SharedLibrary::loadLibrary",
              L"Failed to resolve file path, %ls, for library: %ls.", folder.c_str(), fileName.c_str());
      return MODULE_STATUS_NOT_FOUND;
    }
  }
  // Appended after any folders pathSearch_ already holds, and those folders are searched first.
  pathSearch_->addSearchPaths(description_.folders);
  // The file on this system carries the mapped name ("Korrit.dll" is libKorrit.so).
  std::wstring folder;
  if (!pathSearch_->findFilePath(plat::MapLibraryFileName(fileName), folder)) {
    ETW_LOG(4, L"SharedLibrary", L"Orvex::SharedLibrary::loadLibrary", L"Failed to find valid path for library: %ls.",
            fileName.c_str());
    return MODULE_STATUS_NOT_FOUND;
  }
  ETW_LOG(1, L"SharedLibrary", L"Orvex::SharedLibrary::loadLibrary", L"Loading %ls from %ls.", fileName.c_str(),
          folder.c_str());
  const std::wstring fullPath = folder + L"\\" + fileName;
  // The block check runs before loading, so a blocked file is never loaded. It returns
  // MODULE_STATUS_NOT_SUPPORTED rather than a not-found status.
  if (isBlocked(folder, fileName)) {
    ETW_LOG(3, L"SharedLibrary", L"Orvex::SharedLibrary::loadLibrary", L"Blocked library: %ls.", fullPath.c_str());
    return MODULE_STATUS_NOT_SUPPORTED;
  }
  if (!loader_->loadDLL(fullPath, &module_)) {
    // Cleared so that unloadLibrary, and through it the destructor, never frees a handle left by a
    // failed load.
    module_ = nullptr;
    ETW_LOG(4, L"SharedLibrary", L"Orvex::SharedLibrary::loadLibrary", L"Failed to load library: %ls.",
            fileName.c_str());
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  return MODULE_STATUS_SUCCESS;
}

// A library is blocked when its key under the List key (named after the lower-cased file name) has a scrambled
// string value named after the file's FileVersion whose text is that same version. The platform's own libraries are
// never blocked.
bool SharedLibrary::isBlocked(const std::wstring& folder, const std::wstring& fileName) {
  // Each early false below means not blocked: empty input, a platform library, unreadable version
  // information, no FileVersion string, or no key for this file.
  if (fileName.empty() || folder.empty()) return false;
  const std::wstring lowerName = Lower(fileName);
  for (const auto& never : NeverBlocked())
    if (lowerName == never) return false;
  std::shared_ptr<Fendral::FileVersionInfo> version =
      versionInfo_ ? versionInfo_ : std::make_shared<Fendral::FileVersionInfo>();
  // The folder as written: letter case matters on this file system.
  if (!version->Load(folder + L"/" + plat::MapLibraryFileName(fileName))) return false;
  const std::wstring fileVersion = version->GetString(L"FileVersion");
  if (fileVersion.empty()) return false;
  // The list's values are stored scrambled; a plain value reads as invalid data, which blocks nothing.
  std::shared_ptr<Fendral::CRegKey> key =
      registryKey_ ? registryKey_ : std::make_shared<Fendral::CObfuscatedRegKey>();
  if (key->Open(HKEY_LOCAL_MACHINE, (kBlockedListKey + lowerName).c_str(), KEY_READ) != ERROR_SUCCESS) return false;
  std::wstring blocked;
  if (key->QueryStringValue(fileVersion.c_str(), blocked) != ERROR_SUCCESS) blocked.clear();
  key->Close();
  return blocked == fileVersion;
}

std::uint32_t SharedLibrary::importFunctions() {
  // Each pair ties an exported name to the field of functions_ that receives its address.
  const std::array<std::pair<const char*, FARPROC*>, 4> imports{{{"CreateObject", &functions_.CreateObject},
                                                                 {"ReleaseObject", &functions_.ReleaseObject},
                                                                 {"GetVersionStr", &functions_.GetVersionStr},
                                                                 {"GetVersionNum", &functions_.GetVersionNum}}};
  for (const auto& [name, slot] : imports) {
    *slot = loader_->getProcAddress(module_, name);
    // Stops at the first missing export, and slots filled before it keep their addresses; the
    // constructor then unloads the module.
    if (*slot == nullptr) {
      ETW_LOG(4, L"SharedLibrary", L"Orvex::SharedLibrary::importFunctions",
              L"Failed to load %hs function from library: %ls.", name, description_.fileName.c_str());
      return MODULE_STATUS_NOT_FOUND;
    }
  }
  return MODULE_STATUS_SUCCESS;
}

std::uint32_t SharedLibrary::unloadLibrary() {
  try {
    // A module that is already unloaded or never loaded counts as success, so repeated calls from
    // the constructor and destructor are harmless.
    if (module_ == nullptr) return MODULE_STATUS_SUCCESS;
    // On failure module_ keeps its handle.
    if (!loader_->freeDLL(module_)) {
      ETW_LOG(4, L"SharedLibrary", L"Orvex::SharedLibrary::unloadLibrary", L"Failed to free library: %ls.",
              description_.fileName.c_str());
      return MODULE_STATUS_UNSUCCESSFUL;
    }
    module_ = nullptr;
    return MODULE_STATUS_SUCCESS;
  } catch (...) {
    // Exceptions become a status because the destructor calls this and must not throw.
    return MODULE_STATUS_UNKNOWN_EXCEPTION;
  }
}

}  // namespace Orvex
