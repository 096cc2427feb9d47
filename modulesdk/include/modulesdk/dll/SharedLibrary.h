// Orvex::SharedLibrary: one of the maker's libraries, found in an ordered list of folders (path macros
// allowed), refused when the platform has blocked its version, loaded through the trusted loader, with its four
// entry points imported. Loaded in the constructor, unloaded in the destructor. Built and destroyed by one
// thread; the table of never-blocked names is shared and read-only.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "logging/FileVersionInfo.h"
#include "logging/RegKey.h"
#include "modulesdk/PathHelpers.h"
#include "modulesdk/PathSearch.h"
#include "modulesdk/dll/DllLoader.h"

namespace Orvex {

struct LibraryDescription {
  std::wstring fileName;               // the Windows name, e.g. "Korrit.dll" (the loader maps it to a file)
  std::vector<std::wstring> folders;   // search folders, in order; may hold path macros
};

// The four entry points every library of the module platform exports, in this order.
struct SharedLibraryFunctions {
  FARPROC CreateObject = nullptr;
  FARPROC ReleaseObject = nullptr;
  FARPROC GetVersionStr = nullptr;
  FARPROC GetVersionNum = nullptr;
};

class SharedLibrary {
 public:
  // Empty collaborators are replaced by defaults (the version reader and a scrambled-settings key,
  // Fendral::CObfuscatedRegKey, are made per check).
  // Throws ModuleException "Failed to load library" or "Failed to import functions from library".
  SharedLibrary(LibraryDescription description, std::shared_ptr<DllLoader> loader = nullptr,
                std::shared_ptr<PathHelpers> pathHelpers = nullptr, std::shared_ptr<PathSearch> pathSearch = nullptr,
                std::shared_ptr<Fendral::FileVersionInfo> versionInfo = nullptr,
                std::shared_ptr<Fendral::CRegKey> registryKey = nullptr);
  virtual ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of the function table (SharedLibraryFunctions).
  virtual void* getFunctions();

  // 0; 0x80000001 blocked; 0x80000002 not loadable or not trusted; 0x8000000A not found.
  std::uint32_t loadLibrary();
  // 0, or 0x8000000A at the first missing export (the ones before it stay filled).
  std::uint32_t importFunctions();
  // 0; 0x80000002 when freeing fails (the handle is kept); 0x8000000F for an exception.
  std::uint32_t unloadLibrary();

  // True when the platform blocks this version of the library in this folder (see the .cpp).
  bool isBlocked(const std::wstring& folder, const std::wstring& fileName);

  HMODULE module() const { return module_; }
  const std::vector<std::wstring>& folders() const { return description_.folders; }

 private:
  LibraryDescription description_;
  std::shared_ptr<DllLoader> loader_;
  std::shared_ptr<PathHelpers> pathHelpers_;
  std::shared_ptr<PathSearch> pathSearch_;
  std::shared_ptr<Fendral::FileVersionInfo> versionInfo_;
  std::shared_ptr<Fendral::CRegKey> registryKey_;
  HMODULE module_ = nullptr;
  SharedLibraryFunctions functions_;
};

}  // namespace Orvex
