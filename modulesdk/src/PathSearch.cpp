// Search of an ordered folder list for a file.
#include "modulesdk/PathSearch.h"

#include "logging/CommonReplacements.h"
#include "logging/Logging.h"

namespace Orvex {

// A null path API is replaced by a default one; dllApi_ is stored as given, null included.
PathSearch::PathSearch(std::shared_ptr<PathAPI> pathApi, std::shared_ptr<DllAPI> dllApi)
    : pathApi_(pathApi ? std::move(pathApi) : std::make_shared<PathAPI>()), dllApi_(std::move(dllApi)) {}

// Returns a copy, so callers cannot change the search order through it.
std::vector<std::wstring> PathSearch::getSearchPaths() { return folders_; }

void PathSearch::addSearchPaths(const std::vector<std::wstring>& folders) {
  // Appends in order without removing duplicates; earlier folders keep priority in findFilePath.
  folders_.insert(folders_.end(), folders.begin(), folders.end());
}

// A null pointer adds an empty folder entry rather than being skipped.
void PathSearch::addSearchPath(const wchar_t* folder) { folders_.emplace_back(folder ? folder : L""); }

void PathSearch::addSearchPath(const std::wstring& folder) { folders_.push_back(folder); }

bool PathSearch::findFilePath(const std::wstring& fileName, std::wstring& outFolder) {
  ETW_LOG(1, L"PathSearch", L"Orvex::PathSearch::findFilePath", L"Entering findFilePath for file %ls", fileName);
  // The first folder in insertion order whose folder/fileName is a file wins, and outFolder is
  // left untouched when none is.
  for (const auto& folder : folders_) {
    // A macro left in the folder was not resolved; it must not become a folder relative to the current one.
    if (Fendral::internal::FindMacro(folder, 0).first != std::wstring::npos) continue;
    if (!checkIfExists(folder + L"/" + fileName)) continue;
    outFolder = folder;
    // Drops one trailing separator, so "/opt/lib/" is reported as "/opt/lib".
    if (!outFolder.empty() && (outFolder.back() == L'\\' || outFolder.back() == L'/')) outFolder.pop_back();
    ETW_LOG(1, L"PathSearch", L"Orvex::PathSearch::findFilePath", L"File found at path %ls. Returning success.",
            outFolder);
    return true;
  }
  ETW_LOG(2, L"PathSearch", L"Orvex::PathSearch::findFilePath", L"File not found.");
  return false;
}

bool PathSearch::checkIfExists(const std::wstring& path) {
  ETW_LOG(1, L"PathSearch", L"Orvex::PathSearch::checkIfExists", L"Entering checkIfExists for %ls", path);
  // Only pathApi_->isFile decides, and the outcome is logged either way.
  if (pathApi_->isFile(path)) {
    ETW_LOG(1, L"PathSearch", L"Orvex::PathSearch::checkIfExists", L"File exists");
    return true;
  }
  ETW_LOG(2, L"PathSearch", L"Orvex::PathSearch::checkIfExists", L"File does not exist.");
  return false;
}

}  // namespace Orvex
