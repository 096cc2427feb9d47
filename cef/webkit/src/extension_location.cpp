// Where the web process extension lives.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <mutex>

#include "webkit_internal.h"

namespace cef_webkit {
namespace {

std::mutex g_mutex;
std::string g_libraryFile;   // under g_mutex
std::string g_buildTreeDir;  // under g_mutex

// "webkit-extension" beside `file` when the extension is there, else empty.
std::string BesideFile(const char* file) {
  std::string out;
  if (char* real = realpath(file, nullptr)) {
    char* dir = g_path_get_dirname(real);
    char* folder = g_build_filename(dir, "webkit-extension", nullptr);
    char* candidate = g_build_filename(folder, "libcef_webkit_extension.so", nullptr);
    if (g_file_test(candidate, G_FILE_TEST_IS_REGULAR)) out = folder;
    g_free(candidate);
    g_free(folder);
    g_free(dir);
    free(real);
  }
  return out;
}

}  // namespace

void SetLibraryFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_libraryFile = path;
}

void UseBuildTreeExtension(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_buildTreeDir = folder;
}

std::string ExtensionDirectory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An engine library uses only the extension installed beside it.
  if (!g_libraryFile.empty()) return BesideFile(g_libraryFile.c_str());
  // The file that holds this code: the program itself (its link map has no name; argv[0] may be relative or
  // a bare name) or a shared library; as an absolute path whatever the working folder becomes later.
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&ExtensionDirectory), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0) {
    const char* file = (map && map->l_name && *map->l_name) ? map->l_name : "/proc/self/exe";
    if (std::string out = BesideFile(file); !out.empty()) return out;
  }
  return g_buildTreeDir;
}

}  // namespace cef_webkit
