// Process ids and Windows-style session ids. A session here is the login (audit) session the kernel records
// for a process; a process outside any login session, or one whose session cannot be read, is in session 0,
// which the system treats as "no session" (it filters nothing).
// Safe to call from any thread.
#pragma once
#include "platform/WinTypes.h"

namespace plat {

// The calling process's id.
DWORD CurrentProcessId();

// Stores the login session of process `pid` in `sessionId` and returns true. Returns false and leaves
// `sessionId` unchanged when the process does not exist or its session cannot be read. A process without a
// login session yields true with session 0.
bool ProcessIdToSessionId(DWORD pid, DWORD& sessionId);

}  // namespace plat
