// The hive files: each hive's cached contents, kept up with its file, and the protocol that writes it.
// A reader takes no lock between processes (files are replaced whole); a writer takes the hive's lock file,
// rereads the newest file, changes it and renames a synced copy over it.
#pragma once
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "Hive.h"
#include "platform/Mutex.h"
#include "platform/WinTypes.h"

namespace plat::reg {

// One hive file. Safe for concurrent use from several threads and processes; the functions given to Read and
// Write run under the store's lock and must not call the store again.
class HiveStore {
 public:
  // The store of the hive file at path (one per path for the life of the process). A private file is readable
  // by its owner only (per-user hives).
  static HiveStore& ForPath(const std::string& path, bool privateFile);

  HiveStore(const HiveStore&) = delete;
  HiveStore& operator=(const HiveStore&) = delete;

  // Runs fn on the newest hive and returns its result; a code of the file's failure (ERROR_CANTREAD,
  // ERROR_REGISTRY_CORRUPT, ERROR_ACCESS_DENIED) without running it. A missing file is an empty hive.
  DWORD Read(const std::function<DWORD(Hive&)>& fn) EXCLUDES(mu_);
  // Runs fn on the newest hive under the lock between processes and commits what it changed (fn sets
  // hive.dirty). A failed commit leaves the file as it was and returns why (ERROR_CANTWRITE, ERROR_DISK_FULL,
  // ERROR_ACCESS_DENIED, ...).
  DWORD Write(const std::function<DWORD(Hive&)>& fn) EXCLUDES(mu_);

 private:
  HiveStore(std::string path, bool privateFile) : path_(std::move(path)), privateFile_(privateFile) {}
  DWORD Refresh() REQUIRES(mu_);
  DWORD Commit(Hive& hive) REQUIRES(mu_);  // and the file lock
  void RemoveStaleTemporaries();           // REQUIRES the file lock

  const std::string path_;
  const bool privateFile_;
  Mutex mu_;
  std::unique_ptr<Hive> cache_ GUARDED_BY(mu_);
  bool valid_ GUARDED_BY(mu_) = false;
  struct stat seen_ GUARDED_BY(mu_) {};  // the file the cache was read from, to notice changes in place
};

}  // namespace plat::reg
