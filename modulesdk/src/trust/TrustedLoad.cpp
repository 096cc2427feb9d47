// TrustedLoadLibraryExW and TrustedCoCreateInstance.
#include "modulesdk/trust/TrustedLoad.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Loader.h"
#include "platform/ModulePath.h"
#include "platform/Text.h"

HMODULE TrustedLoadLibraryExW(const wchar_t* path, DWORD flags) {
  return TrustedLoadLibraryExW(TrustValidator::instance(), path, flags);
}

HMODULE TrustedLoadLibraryExW(TrustValidator& validator, const wchar_t* path, DWORD flags) {
  if (path == nullptr || *path == L'\0') {
    plat::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto resolved = plat::ResolveLibraryPath(path);
  if (!resolved) return nullptr;
  // Not blocking on a FIFO or a device: only a regular file is read.
  const int fd = plat::OpenRegularFile(*resolved);
  if (fd < 0) {
    plat::SetLastError(errno == EINVAL ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  char real[4096];
  const std::string fdLink = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t realLength = ::readlink(fdLink.c_str(), real, sizeof real - 1);
  const std::string realPath = realLength > 0 ? std::string(real, static_cast<std::size_t>(realLength)) : *resolved;
  // The bytes checked are those of the sealed copy that is then mapped.
  std::optional<plat::SealedImage> image = plat::SealedImage::FromFile(fd);
  ::close(fd);
  if (!image) {
    plat::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  (void)flags;  // every name is searched in the System folder only; see platform/Loader.h
  const DWORD trust = validator.checkImage(plat::Utf8ToWideLossy(realPath), image->bytes());
  if (trust != ERROR_SUCCESS) {
    plat::SetLastError(trust);
    return nullptr;
  }
  return plat::LoadSealedImage(realPath, std::move(*image));
}

namespace {

HMODULE LoadCheckedServer(const wchar_t* path) { return TrustedLoadLibraryExW(path, 0); }

// Whether the module holding code may serve a checked creation: a checked image, or a module of the program
// that this loader did not load (its file is checked); a library loaded without a check never.
bool ModuleTrusted(const void* code) {
  HMODULE module = plat::GetModuleHandleFromAddress(code);
  if (module == nullptr) return false;
  switch (plat::LoadedModuleOrigin(module)) {
    case plat::ModuleOrigin::Checked:
      return true;
    case plat::ModuleOrigin::Unchecked:
      return false;
    case plat::ModuleOrigin::Other:
      break;
  }
  const auto path = plat::GetModuleFileNameW(module);
  return path && !path->empty() && TrustValidator::instance().checkFile(*path) == ERROR_SUCCESS;
}

}  // namespace

HRESULT TrustedCoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** out,
                                bool check) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!check) return plat::CoCreateInstance(clsid, outer, context, iid, out);
  ITrustedClassFactory* factory = nullptr;
  // A class's library is read, checked and mapped from those same bytes before any of its code runs.
  HRESULT hr = plat::CoGetClassObjectLoadedBy(&LoadCheckedServer, clsid, context, nullptr, IID_ITrustedClassFactory,
                                              reinterpret_cast<void**>(&factory));
  if (FAILED(hr) && hr != E_ACCESSDENIED)
    hr = plat::CoGetClassObjectLoadedBy(&LoadCheckedServer, clsid, context, nullptr,
                                        IID_ITrustedClassFactoryAlternate, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // The module whose code the class object runs: the one that holds the first entry of its method table.
  void* firstMethod = (*reinterpret_cast<void***>(factory))[0];
  if (!ModuleTrusted(firstMethod)) {
    hr = E_ACCESSDENIED;
  } else {
    hr = factory->CreateInstance(iid, out);
  }
  factory->Release();
  return hr;
}
