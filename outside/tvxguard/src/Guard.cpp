// libtvxguard.so: the system platform's trust-validation library. It hands out its validation interface through
// NotComDllGetInterface and vouches for a file when the file's appended code signature covers it and chains to
// the build's root with the code-signing usage at the current time.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "modulesdk/trust/ValidationControl.h"
#include "platform/FileApi.h"
#include "platform/Trust.h"

namespace {

constexpr DWORD kInterfaceVersion2 = 2;
constexpr DWORD kInterfaceVersion1 = 1;
constexpr BYTE kChecked = 0x2;
constexpr DWORD kVerdictLegacy = 0x1;   // answers kValidateLegacy
constexpr DWORD kVerdictCurrent = 0x8;  // answers kValidateCurrent
constexpr HRESULT kFileError = static_cast<HRESULT>(0x80092003u);

// One object per interface name, alive for the library's life (the library is never unloaded: see the
// CMakeLists), so the reference count only counts.
class ValidationControl final : public IGvxValidationControl {
 public:
  explicit ValidationControl(DWORD version) : version_(version) {}

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }

  HRESULT GetVersion(DWORD* version) override {
    if (version == nullptr) return E_POINTER;
    *version = version_;
    return S_OK;
  }
  HRESULT GetCapabilities(DWORD* flags) override {
    if (flags == nullptr) return E_POINTER;
    *flags = kValidateLegacy | kValidateCurrent;
    return S_OK;
  }

  // Checks the file's signature. On success marks the record checked and sets the verdict bit that answers
  // the flags; a failed check, or flags it does not know, leaves the record as it was.
  HRESULT ValidateFile(const wchar_t* path, DWORD flags, ValidationRecord* record) override {
    if (record == nullptr) return E_POINTER;
    if (path == nullptr || *path == L'\0') return E_INVALIDARG;
    DWORD verdict = 0;
    if (flags == kValidateCurrent) {
      verdict = kVerdictCurrent;
    } else if (flags == kValidateLegacy) {
      verdict = kVerdictLegacy;
    } else {
      return E_INVALIDARG;
    }
    const auto native = plat::NativePath(path);
    if (!native) return E_INVALIDARG;
    const int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kFileError;
    const std::uint32_t result = plat::trust::VerifyFileTrust(fd);
    ::close(fd);
    if (result != 0) return static_cast<HRESULT>(result);
    record->state |= kChecked;
    record->verdict |= verdict;
    return S_OK;
  }

 private:
  const DWORD version_;
  std::atomic<ULONG> refs_{1};
};

ValidationControl g_control2(kInterfaceVersion2);
ValidationControl g_control1(kInterfaceVersion1);

}  // namespace

// The interface of the given name ("GvxValidationControl2" or "GvxValidationControl"), AddRef'd, and 0; or
// E_POINTER, E_INVALIDARG for no name, E_NOINTERFACE for another name (out then null).
extern "C" __attribute__((visibility("default"))) HRESULT NotComDllGetInterface(const char* interfaceName, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (interfaceName == nullptr) return E_INVALIDARG;
  ValidationControl* control = nullptr;
  if (std::strcmp(interfaceName, kValidationControlName2) == 0) {
    control = &g_control2;
  } else if (std::strcmp(interfaceName, kValidationControlName) == 0) {
    control = &g_control1;
  } else {
    return E_NOINTERFACE;
  }
  control->AddRef();
  *out = static_cast<IGvxValidationControl*>(control);
  return S_OK;
}
