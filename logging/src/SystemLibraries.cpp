// System-folder library loading over the platform loader.
#include "logging/SystemLibraries.h"

#include <string>

#include "platform/KnownFolders.h"

namespace Orvex {

bool initializeSecureDllLoading() { return plat::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) == 1; }

HMODULE loadSystemLibrary(const wchar_t* fileName) { return loadSystemLibrary(fileName, 0); }

HMODULE loadSystemLibrary(const wchar_t* fileName, DWORD flags) {
  if (fileName == nullptr || *fileName == L'\0') return nullptr;
  std::wstring folder;
  if (plat::GetKnownFolderPath(FOLDERID_System, 0, nullptr, folder) != S_OK) return nullptr;
  const std::wstring path = folder + L"\\" + fileName;
  return plat::LoadLibraryExW(path.c_str(), nullptr, flags & ~LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace Orvex
