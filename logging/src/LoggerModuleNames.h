// Names the two loggers derive from module paths.
#pragma once
#include <string>

#include "platform/WinTypes.h"

namespace ETWLogging::internal {

// The part after the last "/" or "\".
std::wstring FileNameOfPath(const std::wstring& path);
// The file name without its last extension; a shared object "libName.so" gives "Name", so that log folders
// keep the names the system's modules have on every platform.
std::wstring ModuleBaseName(const std::wstring& fileName);
// The file name of a module (null: the program); empty when unknown.
std::wstring ModuleFileName(HMODULE module);

}  // namespace ETWLogging::internal
