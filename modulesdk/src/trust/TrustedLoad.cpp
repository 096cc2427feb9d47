// TrustedLoadLibraryExW and TrustedCoCreateInstance.
#include "modulesdk/trust/TrustedLoad.h"

#include <fcntl.h>
#include <unistd.h>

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
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    plat::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  char real[4096];
  const std::string fdLink = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t realLength = ::readlink(fdLink.c_str(), real, sizeof real - 1);
  const std::string realPath = realLength > 0 ? std::string(real, static_cast<std::size_t>(realLength)) : *resolved;
  std::optional<std::string> read = plat::ReadWholeFile(fd);
  ::close(fd);
  if (!read) {
    plat::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::string& bytes = *read;
  (void)flags;  // every name is searched in the System folder only; see platform/Loader.h
  const DWORD trust = validator.checkImage(plat::Utf8ToWideLossy(realPath), bytes);
  if (trust != ERROR_SUCCESS) {
    plat::SetLastError(trust);
    return nullptr;
  }
  return plat::LoadVerifiedImage(realPath, bytes);
}

HRESULT TrustedCoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** out,
                                bool check) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!check) return plat::CoCreateInstance(clsid, outer, context, iid, out);
  ITrustedClassFactory* factory = nullptr;
  HRESULT hr = plat::CoGetClassObject(clsid, context, nullptr, IID_ITrustedClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr))
    hr = plat::CoGetClassObject(clsid, context, nullptr, IID_ITrustedClassFactoryAlternate,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // The module whose code the class object runs: the one that holds the first entry of its method table.
  void* firstMethod = (*reinterpret_cast<void***>(factory))[0];
  std::wstring modulePath;
  if (HMODULE module = plat::GetModuleHandleFromAddress(firstMethod)) {
    if (auto path = plat::GetModuleFileNameW(module)) modulePath = *path;
  }
  if (modulePath.empty() || TrustValidator::instance().checkFile(modulePath) != ERROR_SUCCESS) {
    hr = E_ACCESSDENIED;
  } else {
    hr = factory->CreateInstance(iid, out);
  }
  factory->Release();
  return hr;
}
