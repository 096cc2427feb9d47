// System-folder library loading over the platform loader.
#include "logging/SystemLibraries.h"

#include <string>
#include <string_view>

#include "platform/KnownFolders.h"
#include "platform/LastError.h"

namespace Orvex {

bool initializeSecureDllLoading() {
  HMODULE kernel32 = plat::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return false;
  using SetDefaultDllDirectories_t = BOOL (*)(DWORD);
  auto setDirectories =
      reinterpret_cast<SetDefaultDllDirectories_t>(plat::GetProcAddress(kernel32, "SetDefaultDllDirectories"));
  return setDirectories != nullptr && setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) == 1;
}

HMODULE loadSystemLibrary(const wchar_t* fileName) { return loadSystemLibrary(fileName, 0); }

HMODULE loadSystemLibrary(const wchar_t* fileName, DWORD flags) {
  if (fileName == nullptr || *fileName == L'\0') return nullptr;
  // A name only: one with a separator, or a dot folder, would lead out of the System folder.
  const std::wstring_view name(fileName);
  if (name.find_first_of(L"\\/") != std::wstring_view::npos || name == L"." || name == L"..") {
    plat::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::wstring folder;
  if (plat::GetKnownFolderPath(FOLDERID_System, 0, nullptr, folder) != S_OK) return nullptr;
  const std::wstring path = folder + L"\\" + fileName;
  return plat::LoadLibraryExW(path.c_str(), nullptr, flags & ~LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace Orvex
