// Orvex::PathSearch: finds the first folder of an ordered list that holds a given file. One object serves one
// thread at a time; folders are only ever appended.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "modulesdk/wrappers/PathAPI.h"

namespace Orvex {

class DllAPI;

class PathSearch {
 public:
  // An empty PathAPI is replaced by a default one. The DllAPI is held for the library loader; the search
  // does not use it.
  explicit PathSearch(std::shared_ptr<PathAPI> pathApi = nullptr, std::shared_ptr<DllAPI> dllApi = nullptr);
  virtual ~PathSearch() = default;

  virtual std::vector<std::wstring> getSearchPaths();
  virtual void addSearchPaths(const std::vector<std::wstring>& folders);
  virtual void addSearchPath(const wchar_t* folder);
  virtual void addSearchPath(const std::wstring& folder);
  // The first folder, in list order, whose folder + "/" + fileName is a file; reported without one trailing
  // separator. A folder that still holds a macro ("$(" ... ")") is skipped: it was not resolved.
  virtual bool findFilePath(const std::wstring& fileName, std::wstring& outFolder);
  virtual bool checkIfExists(const std::wstring& path);

 private:
  std::shared_ptr<PathAPI> pathApi_;
  std::shared_ptr<DllAPI> dllApi_;
  std::vector<std::wstring> folders_;
};

}  // namespace Orvex
