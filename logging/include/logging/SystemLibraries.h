// Loading system libraries: the programs restrict the process's library search to the System folder before
// anything is loaded, and load system libraries by their full path in the System folder.
#pragma once
#include "platform/Loader.h"
#include "platform/WinTypes.h"

namespace Orvex {

// Restricts the default search for bare library names to the System folder (SetDefaultDllDirectories of the
// loaded kernel32.dll); true only when that function exists and answers 1.
bool initializeSecureDllLoading();

// Loads fileName from the System folder by full path (LOAD_WITH_ALTERED_SEARCH_PATH is cleared from flags);
// null for no name, a name holding a separator or a dot folder, when the System folder is unknown, or when
// loading fails.
HMODULE loadSystemLibrary(const wchar_t* fileName);
HMODULE loadSystemLibrary(const wchar_t* fileName, DWORD flags);

}  // namespace Orvex
