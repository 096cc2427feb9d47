// The registration tool's program flow and the uninstall it runs when the last product leaves.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "logging/SystemLibraries.h"
#include "platform/WinTypes.h"

namespace Orvex::registrar {

// Reads a string value under HKEY_LOCAL_MACHINE (at most 260 characters); true when key and value could be read.
bool readRegistryString(const wchar_t* keyPath, const wchar_t* valueName, std::wstring& out);

// Starts the program given as an argument vector, without a console, waits for it and fetches its exit code;
// true when the exit code could be fetched.
bool runProcess(const std::vector<std::wstring>& argv, DWORD& exitCode);

// Runs the installer's uninstall of the container and, when it succeeded, schedules the tool itself (toolPath,
// the program's path taken when it started; none: not scheduled), the reference list and the container's
// folder for deletion at the next restart.
bool uninstallCollectiveComponent(const wchar_t* referenceFilePath, const std::optional<std::wstring>& toolPath);

// The program: returns the exit code (0 success, 1 failure). argv[0] is the program's path. Its first step
// restricts the process's library search to the System folder (restrictLibrarySearch; tests give another)
// and stops with 1 when that fails.
DWORD registrarMain(int argc, const wchar_t* const* argv,
                    bool (*restrictLibrarySearch)() = &Orvex::initializeSecureDllLoading);

}  // namespace Orvex::registrar
