// Where the web process extension lives.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>

#include "webkit_internal.h"

namespace cef_webkit {

// The folder of the web process extension: "webkit-extension" beside the program or library that holds the
// engine (the installed layout), else the build tree's folder (tests run from the build tree).
std::string ExtensionDirectory() {
  // The file that holds this code: the program itself (its link map has no name; argv[0] may be relative or
  // a bare name) or a shared library; as an absolute path whatever the working folder becomes later.
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&ExtensionDirectory), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0) {
    const char* file = (map && map->l_name && *map->l_name) ? map->l_name : "/proc/self/exe";
    if (char* real = realpath(file, nullptr)) {
      char* dir = g_path_get_dirname(real);
      char* folder = g_build_filename(dir, "webkit-extension", nullptr);
      char* candidate = g_build_filename(folder, "libcef_webkit_extension.so", nullptr);
      const std::string out = g_file_test(candidate, G_FILE_TEST_IS_REGULAR) ? folder : "";
      g_free(candidate);
      g_free(folder);
      g_free(dir);
      free(real);
      if (!out.empty()) return out;
    }
  }
  return CEF_WEBKIT_EXTENSION_DIR;
}

}  // namespace cef_webkit
