// The library loader over the dynamic linker: name mapping, the System-folder rule, checked images mapped from
// sealed anonymous files, reference counts and the real path of each handle.
#include "platform/Loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "SystemModules.h"
#include "platform/KnownFolders.h"
#include "platform/LastError.h"
#include "platform/ModulePath.h"
#include "platform/Text.h"

namespace plat {
namespace {

struct Module {
  void* dl = nullptr;
  int imageFd = -1;  // the anonymous file a checked image is mapped from, open while it is loaded
  std::string realPath;
  unsigned refs = 0;
  bool verified = false;  // mapped from bytes that were checked
};

struct Table {
  std::recursive_mutex mutex;  // dlopen runs the library's constructors, which may load libraries themselves
  std::map<HMODULE, Module> modules;
  // By real path, apart for checked images: a module loaded without a check never satisfies a checked load.
  std::map<std::string, HMODULE> byPath;
  std::map<std::string, HMODULE> verifiedByPath;
};

Table& table() {
  static Table* t = new Table();  // lives until exit: modules may be freed from static destructors
  return *t;
}

std::atomic<DWORD> g_defaultDirectories{0};

std::optional<std::wstring> LookupPath(HMODULE module) { return LoadedModulePath(module); }

// Registers the real-path lookup with GetModuleFileNameW as soon as this loader is part of the program.
const bool g_registered = [] {
  SetLoadedModulePathLookup(&LookupPath);
  return true;
}();

HMODULE BaseOf(void* dl) {
  struct link_map* map = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  Dl_info info{};
  if (dladdr(map->l_ld, &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

bool EndsWithDll(std::wstring_view name) {
  return name.size() > 4 && EqualsNoCaseAZ(name.substr(name.size() - 4), L".dll");
}

// Adds a loaded image to the table, or raises the count of the entry it already has.
HMODULE Adopt(void* dl, int imageFd, const std::string& realPath, bool verified) {
  Table& t = table();
  const HMODULE base = BaseOf(dl);
  if (base == nullptr) {
    ::dlclose(dl);
    if (imageFd >= 0) ::close(imageFd);
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  auto it = t.modules.find(base);
  if (it != t.modules.end() && it->second.verified == verified) {
    // The linker gave back an image it already had: keep one reference of ours per load.
    ::dlclose(dl);
    if (imageFd >= 0) ::close(imageFd);
    ++it->second.refs;
    return base;
  }
  if (it != t.modules.end()) {  // cannot happen: a checked image is always a file of its own
    ::dlclose(dl);
    if (imageFd >= 0) ::close(imageFd);
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  Module m;
  m.dl = dl;
  m.imageFd = imageFd;
  m.realPath = realPath;
  m.refs = 1;
  m.verified = verified;
  t.modules.emplace(base, std::move(m));
  (verified ? t.verifiedByPath : t.byPath)[realPath] = base;
  return base;
}

// The built-in system module a path or name stands for: its bare name, or its name in the System folder.
const internal::SystemModule* BuiltinFor(const wchar_t* pathOrName) {
  if (pathOrName == nullptr) return nullptr;
  std::wstring path(pathOrName);
  for (auto& c : path)
    if (c == L'\\') c = L'/';
  const auto slash = path.find_last_of(L'/');
  if (slash == std::wstring::npos) return internal::FindSystemModule(path);
  const internal::SystemModule* module = internal::FindSystemModule(std::wstring_view(path).substr(slash + 1));
  if (module == nullptr || path[0] != L'/') return nullptr;
  std::wstring system;
  if (GetKnownFolderPath(FOLDERID_System, 0, nullptr, system) != S_OK) return nullptr;
  const auto folder = WideToUtf8(std::wstring_view(path).substr(0, slash));
  const auto systemFolder = WideToUtf8(system);
  if (!folder || !systemFolder || Canonical(*folder) != Canonical(*systemFolder)) return nullptr;
  return module;
}

HMODULE FindLoaded(const std::map<std::string, HMODULE>& byPath, const std::string& realPath) {
  auto it = byPath.find(realPath);
  return it == byPath.end() ? nullptr : it->second;
}

}  // namespace

std::wstring MapLibraryFileName(std::wstring_view windowsName) {
  if (!EndsWithDll(windowsName)) return std::wstring(windowsName);
  const std::wstring_view stem = windowsName.substr(0, windowsName.size() - 4);
  // A name that already carries the prefix ("libcef.dll") keeps it once.
  return (stem.starts_with(L"lib") ? L"" : L"lib") + std::wstring(stem) + L".so";
}

std::optional<std::string> ResolveLibraryPath(const wchar_t* pathOrName) {
  if (pathOrName == nullptr || *pathOrName == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  std::wstring path(pathOrName);
  for (auto& c : path)
    if (c == L'\\') c = L'/';
  const auto slash = path.find_last_of(L'/');
  std::wstring folder;
  std::wstring name;
  if (slash == std::wstring::npos) {
    // A bare name: the System folder only.
    if (path == L"." || path == L"..") {
      SetLastError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    if (GetKnownFolderPath(FOLDERID_System, 0, nullptr, folder) != S_OK) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return std::nullopt;
    }
    name = path;
  } else {
    if (path[0] != L'/') {
      SetLastError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    folder = path.substr(0, slash);
    name = path.substr(slash + 1);
    if (name.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
  }
  auto utf8 = WideToUtf8(folder + L"/" + MapLibraryFileName(name));
  if (!utf8) {
    SetLastError(ERROR_BAD_PATHNAME);
    return std::nullopt;
  }
  return utf8;
}

HMODULE LoadLibraryExW(const wchar_t* path, HANDLE file, DWORD flags) {
  constexpr DWORD kAccepted = LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                              LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                              LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (file != nullptr || (flags & ~kAccepted) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (const internal::SystemModule* builtin = BuiltinFor(path)) return internal::HandleOf(*builtin);
  auto resolved = ResolveLibraryPath(path);
  if (!resolved) return nullptr;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const std::string real = Canonical(*resolved);
  Table& t = table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  if (HMODULE loaded = FindLoaded(t.byPath, real)) {
    ++t.modules[loaded].refs;
    return loaded;
  }
  void* dl = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  return Adopt(dl, -1, real, false);
}

HMODULE LoadLibraryW(const wchar_t* path) { return LoadLibraryExW(path, nullptr, 0); }

namespace {

constexpr unsigned kImageSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

int NewImageFile() {
  const int fd = ::memfd_create("lumeris-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return fd;
}

// Sealed: nobody, this process included, can change the bytes after this. Closes fd on failure.
bool Seal(int fd) {
  if (::fcntl(fd, F_ADD_SEALS, kImageSeals) == 0) return true;
  ::close(fd);
  SetLastError(ERROR_GEN_FAILURE);
  return false;
}

// Copies the whole file behind from (from offset 0) to the end of to, in the kernel where it can.
bool CopyFile(int from, int to) {
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::sendfile(to, from, &offset, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if ((errno == EINVAL || errno == ENOSYS) && offset == 0) break;  // no sendfile between these files
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    offset += n;
  }
}

}  // namespace

int SealedImageFile(std::string_view bytes) {
  const int fd = NewImageFile();
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return Seal(fd) ? fd : -1;
}

std::optional<SealedImage> SealedImage::FromFile(int fd) {
  const int image = NewImageFile();
  if (image < 0) return std::nullopt;
  if (!CopyFile(fd, image)) {
    ::close(image);
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  if (!Seal(image)) return std::nullopt;
  struct stat st {};
  if (::fstat(image, &st) != 0) {
    ::close(image);
    SetLastError(ERROR_GEN_FAILURE);
    return std::nullopt;
  }
  SealedImage sealed;
  sealed.fd_ = image;
  sealed.size_ = static_cast<std::size_t>(st.st_size);
  if (sealed.size_ > 0) {
    void* data = ::mmap(nullptr, sealed.size_, PROT_READ, MAP_SHARED | MAP_POPULATE, image, 0);
    if (data == MAP_FAILED) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return std::nullopt;
    }
    sealed.data_ = static_cast<const char*>(data);
  }
  return sealed;
}

SealedImage::SealedImage(SealedImage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SealedImage& SealedImage::operator=(SealedImage&& other) noexcept {
  if (this != &other) {
    this->~SealedImage();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SealedImage::~SealedImage() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Maps the sealed file fd (owned from here on) as the image of realPath; the caller holds the table's lock.
HMODULE LoadSealedFile(const std::string& realPath, int fd) {
  // The descriptor stays open while the image is loaded, so that its /proc name is never reused for another
  // image while the linker still knows this one by it.
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  void* dl = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    ::close(fd);
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  return Adopt(dl, fd, realPath, true);
}

// The checked image of that path already loaded, with its count raised; null when there is none.
HMODULE LoadedVerified(Table& t, const std::string& realPath) {
  HMODULE loaded = FindLoaded(t.verifiedByPath, realPath);
  if (loaded != nullptr) ++t.modules[loaded].refs;
  return loaded;
}

}  // namespace

HMODULE LoadVerifiedImage(const std::string& realPath, const std::string& bytes) {
  Table& t = table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  if (HMODULE loaded = LoadedVerified(t, realPath)) return loaded;
  const int fd = SealedImageFile(bytes);
  if (fd < 0) return nullptr;
  return LoadSealedFile(realPath, fd);
}

HMODULE LoadSealedImage(const std::string& realPath, SealedImage image) {
  Table& t = table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  if (HMODULE loaded = LoadedVerified(t, realPath)) return loaded;
  // Only a file that nobody can change any more is mapped as a checked image.
  const int seals = image.fd_ >= 0 ? ::fcntl(image.fd_, F_GET_SEALS) : -1;
  if (seals < 0 || (static_cast<unsigned>(seals) & kImageSeals) != kImageSeals) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadSealedFile(realPath, std::exchange(image.fd_, -1));
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (const internal::SystemModule* builtin = internal::SystemModuleOf(module)) {
    FARPROC proc = internal::FindSystemExport(*builtin, name);
    if (proc == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return proc;
  }
  Table& t = table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  auto it = t.modules.find(module);
  if (it == t.modules.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* symbol = ::dlsym(it->second.dl, name);
  Dl_info info{};
  // dlsym also searches the library's dependencies; an export is the module's own only.
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fbase != static_cast<void*>(module)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (internal::SystemModuleOf(module) != nullptr) return TRUE;  // always loaded
  Table& t = table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  auto it = t.modules.find(module);
  if (it == t.modules.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (it->second.refs == 0) return TRUE;  // pinned: stays loaded
  if (--it->second.refs > 0) return TRUE;
  Module& m = it->second;
  const std::string name = m.imageFd >= 0 ? "/proc/self/fd/" + std::to_string(m.imageFd) : m.realPath;
  ::dlclose(m.dl);
  // An image linked with -z nodelete stays mapped after its last dlclose. It keeps its entry (later loads of
  // its path get it back) and its descriptor, so that its /proc name is never taken by another image.
  if (void* still = ::dlopen(name.c_str(), RTLD_NOLOAD | RTLD_LAZY)) {
    m.dl = still;
    return TRUE;
  }
  if (m.imageFd >= 0) ::close(m.imageFd);
  auto& byPath = m.verified ? t.verifiedByPath : t.byPath;
  auto p = byPath.find(m.realPath);
  if (p != byPath.end() && p->second == module) byPath.erase(p);
  t.modules.erase(it);
  return TRUE;
}

BOOL GetModuleHandleExW(DWORD flags, const wchar_t* nameOrAddress, HMODULE* out) {
  if (out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = nullptr;
  Table& t = table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  HMODULE found = nullptr;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    found = GetModuleHandleFromAddress(nameOrAddress);
    if (found == nullptr) return FALSE;
  } else if (const internal::SystemModule* builtin = BuiltinFor(nameOrAddress)) {
    *out = internal::HandleOf(*builtin);
    return TRUE;
  } else {
    auto resolved = ResolveLibraryPath(nameOrAddress);
    if (!resolved) return FALSE;
    const std::string real = Canonical(*resolved);
    found = FindLoaded(t.byPath, real);
    if (found == nullptr) found = FindLoaded(t.verifiedByPath, real);
    if (found == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
  }
  auto it = t.modules.find(found);
  if (it != t.modules.end() && !(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) ++it->second.refs;
  *out = found;
  return TRUE;
}

HMODULE GetModuleHandleW(const wchar_t* name) {
  if (name == nullptr) {
    void* self = ::dlopen(nullptr, RTLD_NOW);
    const HMODULE program = self != nullptr ? BaseOf(self) : nullptr;
    if (self != nullptr) ::dlclose(self);
    if (program == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
    return program;
  }
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module) ? module : nullptr;
}

BOOL SetDefaultDllDirectories(DWORD flags) {
  if (flags != LOAD_LIBRARY_SEARCH_SYSTEM32 && flags != LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_defaultDirectories.store(flags);
  return TRUE;
}

DWORD DefaultDllDirectories() { return g_defaultDirectories.load(); }

ModuleOrigin LoadedModuleOrigin(HMODULE module) {
  Table& t = table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  auto it = t.modules.find(module);
  if (it == t.modules.end()) return ModuleOrigin::Other;
  return it->second.verified ? ModuleOrigin::Checked : ModuleOrigin::Unchecked;
}

std::optional<std::wstring> LoadedModulePath(HMODULE module) {
  (void)g_registered;
  if (const internal::SystemModule* builtin = internal::SystemModuleOf(module)) {
    std::wstring system;
    if (GetKnownFolderPath(FOLDERID_System, 0, nullptr, system) != S_OK) return std::nullopt;
    return system + L"/" + MapLibraryFileName(builtin->name);
  }
  Table& t = table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  auto it = t.modules.find(module);
  if (it == t.modules.end()) return std::nullopt;
  return Utf8ToWideLossy(it->second.realPath);
}

}  // namespace plat
