// The built-in system modules of the loader: their names and export tables.
#pragma once
#include <cstddef>
#include <string_view>

#include "platform/Loader.h"

namespace plat::internal {

struct SystemExport {
  const char* name;
  FARPROC proc;
};

struct SystemModule {
  const wchar_t* name;  // the Windows name, "kernel32.dll"
  const SystemExport* exports;
  std::size_t count;
};

// The built-in module of a Windows library name (A-Z folded), or null.
const SystemModule* FindSystemModule(std::wstring_view windowsName);
// The built-in module a handle stands for, or null.
const SystemModule* SystemModuleOf(HMODULE module);
HMODULE HandleOf(const SystemModule& module);
// The export of that exact name, or null.
FARPROC FindSystemExport(const SystemModule& module, const char* name);

}  // namespace plat::internal
