// The process-wide validator: the validation service, the list check, the cabinet fallback and the
// Authenticode check of one file.
#include "modulesdk/trust/TrustValidator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/Atoms.h"
#include "platform/BuildTrust.h"
#include "platform/Files.h"
#include "platform/Loader.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  auto resolved = plat::WideToUtf8(path);
  if (!resolved) return std::nullopt;
  return plat::ReadRegularFile(*resolved);
}

bool EndsWithCab(const std::wstring& path) {
  return path.size() >= 4 && plat::EqualsNoCaseAZ(std::wstring_view(path).substr(path.size() - 4), L".cab");
}

constexpr const wchar_t* kPlatformKey = L"Software\\Tavrix\\Brantic";
constexpr const wchar_t* kValidationLibrary = L"tvxguard.dll";

std::optional<std::wstring> ReadPlatformString(HKEY key, const wchar_t* name) {
  wchar_t buffer[512] = {};
  DWORD type = 0;
  DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
  if (plat::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  return std::wstring(buffer);
}

// The platform version from "brantic_version" ("major.minor"): major * 100 + minor from 15.4 on, else 1504.
DWORD PlatformVersion(HKEY key) {
  DWORD version = 1504;
  auto text = ReadPlatformString(key, L"brantic_version");
  if (!text) return version;
  unsigned long major = 0;
  unsigned long minor = 0;
  const std::string narrow = plat::WideToUtf8Lossy(*text);
  std::sscanf(narrow.c_str(), "%lu.%lu", &major, &minor);
  if (major >= 15 && minor >= 4) version = static_cast<DWORD>(major * 100 + minor);
  return version;
}

// The validation interface from the trust-validation library in the platform's own folder. The library is
// loaded only from the folder the registry names, and only after the same maker check as any maker library;
// its load reference is kept for as long as the interface is used (the process's life).
IGvxValidationControl* ObtainValidationInterface(HKEY key) {
  auto folder = ReadPlatformString(key, sizeof(void*) == 8 ? L"szInstallDir64" : L"szInstallDir32");
  if (!folder || folder->empty()) return nullptr;
  const std::wstring path = *folder + L"\\" + kValidationLibrary;
  if (path.size() >= 260) return nullptr;
  auto resolved = plat::ResolveLibraryPath(path.c_str());
  if (!resolved) return nullptr;
  const std::wstring real = plat::Utf8ToWideLossy(*resolved);
  auto bytes = ReadWholeFile(real);
  if (!bytes) return nullptr;
  // The lists alone: the service being set up cannot vouch for itself.
  TrustValidator lists(TrustList::processList(), nullptr, 0);
  if (lists.checkImage(real, *bytes) != ERROR_SUCCESS) return nullptr;
  HMODULE module = plat::LoadVerifiedImage(*resolved, *bytes);
  if (module == nullptr) return nullptr;
  auto entry = reinterpret_cast<NotComDllGetInterfaceFn>(plat::GetProcAddress(module, "NotComDllGetInterface"));
  if (entry == nullptr) {
    plat::FreeLibrary(module);
    return nullptr;
  }
  for (const char* name : {kValidationControlName2, kValidationControlName}) {
    void* out = nullptr;
    if (entry(name, &out) == S_OK && out != nullptr) return static_cast<IGvxValidationControl*>(out);
  }
  plat::FreeLibrary(module);
  return nullptr;
}

struct BuiltIn {
  std::vector<std::wstring> names{plat::trust::build::kCodeSigningName};
  std::vector<plat::trust::Thumbprint> roots{plat::trust::BuildRootThumbprint()};
  std::vector<std::string> refused;  // none
  TrustLists lists{&names, &roots, &refused};
};

}  // namespace

const TrustLists& TrustValidator::builtInLists() {
  static const BuiltIn* builtIn = new BuiltIn();
  return builtIn->lists;
}

TrustValidator::TrustValidator(TrustList& list, IGvxValidationControl* service, DWORD platformVersion)
    : list_(list), service_(service), platformVersion_(platformVersion) {}

std::unique_ptr<TrustValidator> TrustValidator::fromRegistry(TrustList& list) {
  HKEY key = nullptr;
  if (plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPlatformKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return std::make_unique<TrustValidator>(list, nullptr, 0);
  const DWORD version = PlatformVersion(key);
  IGvxValidationControl* service = ObtainValidationInterface(key);
  plat::RegCloseKey(key);
  return std::make_unique<TrustValidator>(list, service, version);
}

TrustValidator& TrustValidator::instance() {
  static TrustValidator* validator = fromRegistry(TrustList::processList()).release();
  return *validator;
}

bool TrustValidator::checkAuthenticode(std::string_view bytes, const TrustLists& lists) {
  auto file = plat::trust::SignedFile::FromView(bytes);
  if (!file) return false;
  const std::time_t now = std::time(nullptr);
  for (std::size_t i = 0; i < file->signerCount(); ++i) {
    if (lists.refusedSerials != nullptr) {
      const std::string serial = file->signerSerialHex(i);
      const bool refused = std::any_of(lists.refusedSerials->begin(), lists.refusedSerials->end(),
                                       [&](const std::string& s) { return plat::EqualsNoCaseAZ(s, serial); });
      if (refused) continue;
    }
    if (lists.acceptedNames != nullptr && !lists.acceptedNames->empty()) {
      const std::wstring name = file->signerDisplayName(i);
      const bool accepted = !name.empty() && std::any_of(lists.acceptedNames->begin(), lists.acceptedNames->end(),
                                                         [&](const std::wstring& n) { return plat::EqualsNoCaseAZ(n, name); });
      if (!accepted) continue;
    }
    // No timestamps: the chain is built at the current time; unauthenticated attributes are never read.
    std::vector<plat::trust::Thumbprint> roots;
    if (!file->buildChain(i, now, roots)) continue;
    if (lists.acceptedRoots != nullptr && !lists.acceptedRoots->empty()) {
      const bool rootAccepted = std::any_of(roots.begin(), roots.end(), [&](const plat::trust::Thumbprint& r) {
        return std::find(lists.acceptedRoots->begin(), lists.acceptedRoots->end(), r) != lists.acceptedRoots->end();
      });
      if (!rootAccepted) continue;
    }
    if (!file->verifyContent(i)) continue;
    return true;
  }
  return false;
}

// The list check. A trust list is used in place of the built-in lists only when its version is higher than
// the built-in one: an older list on disk must not narrow newer built-in lists.
bool TrustValidator::checkWithLists(std::string_view bytes) {
  auto usable = [this] { return list_.isLoaded() && list_.version() > kBuiltInTrustListVersion; };
  auto withList = [&] { return list_.withLists([&](const TrustLists& l) { return checkAuthenticode(bytes, l); }); };
  if (usable()) {
    if (withList()) return true;
    // Another process may have installed a newer list since this one was read.
    if (plat::GlobalFindAtomW(kTrustListAtom) != 0 && list_.reload() && usable()) return withList();
    return false;
  }
  if (checkAuthenticode(bytes, builtInLists())) return true;
  const bool loaded = list_.isLoaded() ? list_.reload() : list_.load();
  if (loaded && usable()) return withList();
  return false;
}

bool TrustValidator::checkWithCabinet(const std::wstring& path, std::string_view bytes) {
  if (checkWithLists(bytes)) return true;
  if (!EndsWithCab(path)) return false;
  if (!list_.extractFromCabinet(path)) return false;
  return checkWithLists(bytes);
}

// The service reads the file it is named. It is named a sealed copy of the bytes this check holds, so that a
// file changed after they were read is never vouched for in their place.
bool TrustValidator::serviceVouches(std::string_view bytes) {
  if (service_ == nullptr) return false;
  const int image = plat::SealedImageFile(bytes);
  if (image < 0) return false;
  const std::wstring name = L"/proc/self/fd/" + std::to_wstring(image);
  ValidationRecord record{};
  const bool current = platformVersion_ > 1504;
  service_->ValidateFile(name.c_str(), current ? kValidateCurrent : kValidateLegacy, &record);
  ::close(image);
  const bool checked = (record.state & 0x2) != 0;
  const bool verdict = (record.verdict & (current ? 0x8u : 0x1u)) != 0;
  return checked && verdict;
}

DWORD TrustValidator::checkImage(const std::wstring& path, std::string_view bytes) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  if (serviceVouches(bytes)) return ERROR_SUCCESS;
  return checkWithCabinet(path, bytes) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD TrustValidator::checkFile(const std::wstring& path) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  auto bytes = ReadWholeFile(path);
  if (!bytes) return ERROR_ACCESS_DENIED;
  return checkImage(path, *bytes);
}

DWORD TrustCheckFile(const wchar_t* path) {
  if (path == nullptr || *path == L'\0') return ERROR_INVALID_PARAMETER;
  // A library name means the file the loader would map ("...\Korrit.dll" is ".../libKorrit.so").
  auto resolved = plat::ResolveLibraryPath(path);
  if (!resolved) return ERROR_ACCESS_DENIED;
  return TrustValidator::instance().checkFile(plat::Utf8ToWideLossy(*resolved));
}
