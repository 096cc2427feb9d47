// Where the bus of this user lives: a private folder (mode 0700, owned by the user) holding the broker's socket
// "bus.sock", its lock "broker.lock", the start lock "start.lock" and its log "broker.log".
//   $KORRIT_RUNTIME_DIR/korrit   when set (tests and demos: never the real user's folder)
//   $XDG_RUNTIME_DIR/korrit      else, the user's run-time folder
//   <machine root>/run/korrit-<uid>  else
// Variables that do not hold an absolute path are ignored (BusFolderNote says so).
#pragma once
#include <string>

namespace korrit {

inline constexpr const char* kRuntimeDirVariable = "KORRIT_RUNTIME_DIR";
// Set to 1, the library keeps its bus inside the process and never looks for a broker (test runs).
inline constexpr const char* kNoBrokerVariable = "KORRIT_NO_BROKER";

// The folder for the current environment and effective user; empty when none can be named.
std::string BusFolder();
// A line about the variables BusFolder ignored, for those who can show it; empty when none was.
std::string BusFolderNote();

// True when the program at `path` may be started for this user: a regular file that it and its folder are
// owned by root or the effective user and writable by no one else (else another user could put a program of
// theirs there). `error` says why not.
bool MayStartProgram(const std::string& path, std::string& error);

// Creates the folder when missing (and the machine root's "run" folder); true when it is a real folder (not a
// link) owned by the effective user with no access for others. A folder of ours with wider access is narrowed.
bool PrepareBusFolder(const std::string& folder, std::string& error);

inline std::string SocketPath(const std::string& folder) { return folder + "/bus.sock"; }

}  // namespace korrit
