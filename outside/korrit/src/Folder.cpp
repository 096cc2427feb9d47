/*
 * Names and prepares the per-user folder that holds the bus, and decides whether a program at a
 * given path may be started. BusFolder takes its base from two environment variables, or from the
 * machine root when neither holds an absolute path. BusFolderNote reports the variables it
 * skipped. PrepareBusFolder creates the folder, checks it and narrows its mode before the folder
 * is used. MayStartProgram resolves the path and checks the owner and write bits of both the file
 * and its folder.
 */
#include "Folder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cstdlib>
#include <cstring>

#include "platform/MachineRoot.h"

namespace korrit {
namespace {

// An unset, empty or relative value gives an empty string, which BusFolder treats as unset so it
// moves on to the next choice.
std::string AbsoluteVariable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
}

}  // namespace

std::string BusFolderNote() {
  std::string note;
  for (const char* name : {kRuntimeDirVariable, "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0' && v[0] != '/') {
      // Example: KORRIT_RUNTIME_DIR=tmp gives "KORRIT_RUNTIME_DIR=tmp is not an absolute path:
      // ignored"; a second bad variable is appended after "; ".
      note += std::string(note.empty() ? "" : "; ") + name + "=" + v + " is not an absolute path: ignored";
    }
  }
  return note;
}

bool MayStartProgram(const std::string& path, std::string& error) {
  char real[PATH_MAX];
  // realpath resolves links first, so the checks below apply to the real file and its real folder,
  // not to a link pointing at them.
  if (::realpath(path.c_str(), real) == nullptr) {
    error = "no program at " + path;
    return false;
  }
  const std::string file = real;
  const auto slash = file.find_last_of('/');
  // For "/prog" the slash is at 0, so the folder becomes "/" rather than an empty string.
  const std::string folder = slash == 0 ? "/" : file.substr(0, slash);
  for (const std::string& p : {file, folder}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      error = "cannot read " + p;
      return false;
    }
    if (p == file && !S_ISREG(st.st_mode)) {
      error = p + " is not a regular file";
      return false;
    }
    // The folder is checked as well as the file, because anyone able to write the folder could
    // replace the file in it.
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      error = "will not start " + file + ": " + p + " may be changed by another user";
      return false;
    }
  }
  return true;
}

std::string BusFolder() {
  std::string base = AbsoluteVariable(kRuntimeDirVariable);
  if (base.empty()) base = AbsoluteVariable("XDG_RUNTIME_DIR");
  if (!base.empty()) return base + "/korrit";
  const std::string root = plat::MachineRoot();
  if (root.empty()) return {};
  return root + "/run/korrit-" + std::to_string(::geteuid());
}

bool PrepareBusFolder(const std::string& folder, std::string& error) {
  if (folder.empty()) {
    error = "no folder for the bus";
    return false;
  }
  const auto slash = folder.find_last_of('/');
  // Same slash-at-0 rule as in MayStartProgram: a folder directly under "/" has "/" as its parent.
  const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
  // Only the machine root's "run" folder is made here; a run-time folder must exist already.
  if (parent.size() > 4 && parent.compare(parent.size() - 4, 4, "/run") == 0 &&
      folder.compare(slash + 1, 7, "korrit-") == 0) {
    ::mkdir(parent.c_str(), 0755);
  }
  // EEXIST is accepted; an existing path is then checked below for its type, owner and mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path fails the folder test instead of
  // being followed.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = folder + " is not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = folder + " belongs to another user";
    return false;
  }
  // Only the group and other bits are looked at: for example, mode 0755 is narrowed to 0700, while
  // 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    error = "cannot make " + folder + " private";
    return false;
  }
  return true;
}

}  // namespace korrit
