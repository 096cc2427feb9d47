// The hive files: cache per file, reading the newest file and the write protocol (lock, reread, change,
// replace whole).
#include "HiveStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Win32Error.h"

namespace plat::reg {
namespace {

// A store that cannot be written says so: in the registry, "not found" codes would read as a missing key.
DWORD StoreError(int err) {
  const DWORD e = Win32ErrorFromErrno(err, ERROR_CANTWRITE);
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ERROR_CANTWRITE : e;
}

DWORD MakeFolders(const std::string& file) {
  std::string dir = file.substr(0, file.rfind('/'));
  std::size_t pos = 1;
  while (true) {
    pos = dir.find('/', pos);
    const std::string part = pos == std::string::npos ? dir : dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) == 0) {
      if (chmod(part.c_str(), 0755) != 0) return StoreError(errno);  // whatever the umask
    } else if (errno != EEXIST) {
      return StoreError(errno);
    }
    if (pos == std::string::npos) return ERROR_SUCCESS;
    ++pos;
  }
}

// From the system's random source: forked processes must not repeat each other's nonces.
std::uint64_t FreshNonce() {
  std::uint64_t v = 0;
  while (v == 0) {
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = 0;
  }
  return v;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

HiveStore& HiveStore::ForPath(const std::string& path, bool privateFile) {
  static Mutex mu;
  static auto* stores = new std::map<std::string, std::unique_ptr<HiveStore>>();  // lives until exit
  MutexLock lock(mu);
  auto& slot = (*stores)[path];
  if (!slot) slot.reset(new HiveStore(path, privateFile));
  return *slot;
}

// Brings cache_ up to the file.
DWORD HiveStore::Refresh() {
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
    if (!valid_ || cache_->nonce != 0) {
      cache_ = std::make_unique<Hive>();
      valid_ = true;
    }
    return ERROR_SUCCESS;
  }
  std::uint8_t header[kHiveHeaderSize];
  ssize_t n;
  do {
    n = pread(fd, header, sizeof header, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof header)) {
    close(fd);
    return ERROR_REGISTRY_CORRUPT;
  }
  const auto nonce = HeaderNonce(header);
  if (!nonce) {
    close(fd);
    return ERROR_REGISTRY_CORRUPT;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return ERROR_CANTREAD;
  }
  if (valid_ && cache_->nonce == *nonce && *nonce != 0 && SameFile(st, seen_)) {
    close(fd);
    return ERROR_SUCCESS;
  }
  const std::optional<std::string> bytes = ReadWholeFile(fd);
  close(fd);
  if (!bytes) return ERROR_CANTREAD;
  auto hive = std::make_unique<Hive>();
  if (!ParseHive(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size(), *hive))
    return ERROR_REGISTRY_CORRUPT;
  cache_ = std::move(hive);
  valid_ = true;
  seen_ = st;
  return ERROR_SUCCESS;
}

// Removes temporary files that a writer killed mid-way left behind.
void HiveStore::RemoveStaleTemporaries() {
  const std::size_t slash = path_.rfind('/');
  const std::string dir = path_.substr(0, slash);
  const std::string prefix = path_.substr(slash + 1) + ".tmp.";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// Writes the hive to a temporary file, syncs it and renames it over the hive.
DWORD HiveStore::Commit(Hive& hive) {
  hive.nonce = FreshNonce();
  const std::vector<std::uint8_t> bytes = SerializeHive(hive);
  if (!WriteFileAtomically(path_, bytes.data(), bytes.size(), privateFile_ ? 0600 : 0644, true)) {
    return StoreError(errno);
  }
  if (stat(path_.c_str(), &seen_) != 0) valid_ = false;
  hive.dirty = false;
  return ERROR_SUCCESS;
}

DWORD HiveStore::Read(const std::function<DWORD(Hive&)>& fn) {
  MutexLock lock(mu_);
  if (const DWORD e = Refresh()) return e;
  return fn(*cache_);
}

DWORD HiveStore::Write(const std::function<DWORD(Hive&)>& fn) {
  MutexLock lock(mu_);
  if (const DWORD e = MakeFolders(path_)) return e;
  // The writers' lock file is open to the store's owner only.
  const FileLock fileLock(path_ + ".lock", true);
  if (!fileLock.held()) return StoreError(errno);
  DWORD result = Refresh();
  if (result == ERROR_SUCCESS) {
    Hive& hive = *cache_;
    hive.dirty = false;
    result = fn(hive);
    if (result == ERROR_SUCCESS && hive.dirty) {
      RemoveStaleTemporaries();
      result = Commit(hive);
    }
    if (result != ERROR_SUCCESS || hive.dirty) valid_ = false;  // reread: the cache may hold a failed change
  }
  return result;
}

}  // namespace plat::reg
