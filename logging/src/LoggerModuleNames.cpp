// Module file names for the loggers.
#include "LoggerModuleNames.h"

#include "platform/ModulePath.h"

namespace ETWLogging::internal {

// Both separators count on every platform, so "C:\dir/app.exe" gives "app.exe"; a path ending in a
// separator gives an empty name.
std::wstring FileNameOfPath(const std::wstring& path) {
  const std::size_t sep = path.find_last_of(L"/\\");
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

// Only the last extension goes: "a.b.dll" gives "a.b". The "lib" prefix is cut only when a name
// remains after it, so "libx.so" gives "x" but "lib.so" stays "lib".
std::wstring ModuleBaseName(const std::wstring& fileName) {
  const std::size_t dot = fileName.rfind(L'.');
  if (dot == std::wstring::npos) return fileName;
  std::wstring base = fileName.substr(0, dot);
  if (fileName.compare(dot, std::wstring::npos, L".so") == 0 && base.size() > 3 && base.compare(0, 3, L"lib") == 0)
    base.erase(0, 3);
  return base;
}

// A failed lookup gives an empty name, not an error.
std::wstring ModuleFileName(HMODULE module) {
  auto path = plat::GetModuleFileNameW(module);
  return path ? FileNameOfPath(*path) : std::wstring();
}

}  // namespace ETWLogging::internal
