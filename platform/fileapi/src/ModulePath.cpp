// Program and module paths from /proc/self/exe and the dynamic loader.
#include "platform/ModulePath.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/LastError.h"
#include "platform/Text.h"

namespace plat {
namespace {

// The file mapped at `base` with offset 0, from /proc/self/maps.
std::optional<std::string> MappedFileAt(const void* base) {
  // Each line reads "start-end perms offset dev inode path". %n records where the path column
  // begins. Only the mapping that starts exactly at base with file offset 0 qualifies, and lines
  // with no '/' after that point, such as anonymous mappings, are skipped.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0, offset = 0;
    char perms[8] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s%n", &start, &end, perms, &offset, &consumed) < 4) continue;
    if (start != reinterpret_cast<std::uintptr_t>(base) || offset != 0) continue;
    const auto slash = line.find('/', static_cast<std::size_t>(consumed));
    if (slash != std::string::npos) return line.substr(slash);
  }
  return std::nullopt;
}

// Atomic, so the loader can set the hook while other threads read it.
std::atomic<LoadedModulePathLookup> g_loadedModulePath{nullptr};

}  // namespace

void SetLoadedModulePathLookup(LoadedModulePathLookup lookup) { g_loadedModulePath.store(lookup); }

std::optional<std::wstring> GetModuleFileNameW(HMODULE module) {
  if (module != nullptr) {
    // For a handle, the loader's hook is asked first; if it does not know the module, the dynamic
    // loader's answer is used instead.
    if (auto lookup = g_loadedModulePath.load()) {
      if (auto loaded = lookup(module)) return loaded;
    }
  }
  std::string path;
  if (module == nullptr) {
    std::vector<char> buf(512);
    for (;;) {
      // readlink writes no terminating zero, and a result that fills the buffer may be cut short,
      // so the buffer doubles (512, 1024, ...) until the result is shorter than the buffer.
      const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
      }
      if (static_cast<std::size_t>(n) < buf.size()) {
        path.assign(buf.data(), static_cast<std::size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
  } else {
    Dl_info info{};
    // dli_fbase must equal the handle, so an address inside an image that is not its start is
    // refused.
    if (dladdr(module, &info) == 0 || info.dli_fbase != static_cast<void*>(module) || info.dli_fname == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return std::nullopt;
    }
    path = info.dli_fname;
    // The loader names the main program as it was started (perhaps relatively); the mapping names the file.
    if (path.empty() || path[0] != '/') {
      auto mapped = MappedFileAt(module);
      if (!mapped) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return std::nullopt;
      }
      path = std::move(*mapped);
    }
  }
  auto wide = Utf8ToWide(path);
  if (!wide) {
    SetLastError(ERROR_BAD_PATHNAME);
    return std::nullopt;
  }
  return wide;
}

HMODULE GetModuleHandleFromAddress(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The load address of the containing image, the same value GetModuleFileNameW accepts as a
  // handle.
  return static_cast<HMODULE>(info.dli_fbase);
}

}  // namespace plat
