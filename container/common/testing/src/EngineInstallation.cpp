// A temporary installation of the browser engine, copied from the build tree's engine folder.
#include "container/testing/EngineInstallation.h"

#include <filesystem>
#include <fstream>

#include "platform/Registry.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace containertest {

// ec carries the first filesystem error; once it is set, the remaining items are neither checked
// nor copied, and the error is reported against the target folder.
std::string InstallEngine(const std::string& root, std::string* error) {
  const fs::path from(LUMERIS_BUILD_ENGINE_DIR);
  const fs::path to = fs::path(root) / "programfiles" / "CEF";
  std::error_code ec;
  fs::create_directories(to, ec);
  // webkit-extension is a directory, hence the recursive copy; without overwrite options, copying
  // a file over one that already exists sets ec.
  for (const char* item : {"libcef.so", "resources.pam", "webkit-extension"}) {
    if (!ec && !fs::exists(from / item)) {
      *error = (from / item).string() + " is not built";
      return {};
    }
    if (!ec) fs::copy(from / item, to / item, fs::copy_options::recursive, ec);
  }
  if (ec) {
    *error = to.string() + ": " + ec.message();
    return {};
  }
  const std::wstring folder = plat::Utf8ToWideLossy(to.string());
  HKEY key = nullptr;
  // The stored byte count includes the terminating null, (n + 1) * sizeof(wchar_t).
  if (plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\CEF", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != 0 ||
      plat::RegSetValueExW(key, L"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                           static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) != 0) {
    // The key is open when creation succeeded but setting the value failed, so it is closed before
    // returning.
    if (key) plat::RegCloseKey(key);
    *error = "the engine folder could not be registered";
    return {};
  }
  plat::RegCloseKey(key);
  return to.string();
}

}  // namespace containertest

void TempEngineInstallation::SetUp() {
  TempRegistryRoot::SetUp();
  std::string error;
  // root_ comes from TempRegistryRoot, so this must run after the base SetUp.
  engineFolder_ = containertest::InstallEngine(root_, &error);
  ASSERT_FALSE(engineFolder_.empty()) << error;
}

void TempEngineInstallation::FlipLibraryByte(long offset) {
  // Toggles the lowest bit of one byte, so the byte always differs afterwards; past the end of the
  // file the read fails, good() turns false, and the assertion below fails.
  std::fstream file(libraryPath(), std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open());
  file.seekg(offset);
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x01);
  file.seekp(offset);
  file.write(&byte, 1);
  ASSERT_TRUE(file.good());
}

void TempEngineInstallation::SetInstallDir(const std::wstring& folder) {
  SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", folder);
}

void TempEngineInstallation::RemoveInstallDir() {
  HKEY key = nullptr;
  // A missing key means there is no value to remove.
  if (plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\CEF", 0, KEY_ALL_ACCESS, &key) != 0) return;
  plat::RegDeleteValueW(key, L"Install Dir");
  plat::RegCloseKey(key);
}
