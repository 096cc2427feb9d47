// Starting a program and waiting for it to end. The program is given as an argument vector (argv[0] is the
// program's path, which must be absolute); no shell is ever involved, so no argument is interpreted.
// Safe to call from several threads.
#pragma once
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace plat {

// Runs the program with the caller's environment and current folder, waits without a time-out, and gives its
// exit code (a program ended by a signal reports 128 + the signal). False, with the last error set, when the
// program could not be started. noConsole (CREATE_NO_WINDOW): the program's standard input, output and error
// are /dev/null instead of the caller's.
bool RunProcessAndWait(const std::vector<std::wstring>& argv, DWORD& exitCode, bool noConsole = false);

}  // namespace plat
