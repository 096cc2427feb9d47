// Facts about the running system: the version test wrapper (Fendral::WinOSVersionAPI), the classification
// computed once per proxy (Fendral::internal::OSInfoProxy), and Fendral::splitString.
//
// On this system the classification is not a Windows one: the family test answers neither 9x nor NT but
// plat::VER_PLATFORM_LINUX, the version id is 12 ("other"), the four numbers are the running kernel's, and the
// platform flag follows the kernel's machine (x86_64: 1 "x64", i386-i686: 0 "win32", others 2). The Windows
// families keep their rules, so a version answerer that reports one is classified as that system.
//
// The classification may be asked for from several threads at once; its computation runs once at a time
// (a once-state word with a busy wait) and a failed one, or one that throws, is tried again by the next call.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/OsVersion.h"
#include "platform/WinTypes.h"

namespace Fendral {

// Splits at `separator`; an empty text gives no pieces; `skipEmpty` leaves out empty pieces.
std::vector<std::wstring> splitString(const std::wstring& text, wchar_t separator, bool skipEmpty);

class WinOSVersionAPI {
 public:
  virtual ~WinOSVersionAPI() = default;
  // VerifyVersionInfoW: TRUE when the system confirms every test in `typeMask`.
  virtual BOOL VerifyVersionInfo(plat::OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG conditionMask);
};

namespace internal {

// Version ids.
enum OSVersionId : DWORD {
  OS_UNKNOWN = 0,
  OS_WIN95 = 1,
  OS_WIN98 = 2,
  OS_WINNT4 = 3,
  OS_WIN2000 = 4,
  OS_WINME = 5,
  OS_WINXP = 6,
  OS_VISTA = 7,
  OS_WIN7 = 8,
  OS_WIN8 = 9,
  OS_WIN81 = 10,
  OS_WIN10 = 11,
  OS_OTHER = 12,
};

struct OSClassification {
  DWORD versionId = OS_UNKNOWN;
  DWORD platform = 2;
  DWORD major = 0, minor = 0;
  WORD servicePack = 0;
  DWORD numbers[4] = {};  // major, minor, build, revision of the system's core
};

// What the system says of its core: the product version text ("10.0.19041.1") and the machine ("x86_64").
struct CoreVersion {
  std::wstring productVersion;
  std::string machine;
};

using VersionTest = std::function<BOOL(plat::OSVERSIONINFOEXW*, DWORD, ULONGLONG)>;

// The product version split at '.', the first four pieces as unsigned decimal numbers (missing or empty
// pieces 0). false for an empty text, or a piece that is not a number below 2^32.
bool ParseProductVersion(const std::wstring& text, DWORD (&numbers)[4]);
// The classification from the version answers and the core's version; nullopt when it cannot be made.
std::optional<OSClassification> ClassifyOS(const VersionTest& test, const CoreVersion& core);
// The running kernel's numbers as a product version, and its machine.
CoreVersion ReadRunningCoreVersion();
bool ConfirmsPlatform(const VersionTest& test, DWORD platformId);

template <class API>
class OSInfoProxy {
 public:
  class _Impl {
   public:
    explicit _Impl(API* api) : api_(api) {}
    virtual ~_Impl() = default;
    _Impl(const _Impl&) = delete;
    _Impl& operator=(const _Impl&) = delete;

    // The one replaceable step: what the system says of its core.
    virtual CoreVersion ReadCoreVersion() { return ReadRunningCoreVersion(); }

    // Computes once; false (defaults stay) while no computation has succeeded.
    bool Ensure() {
      for (;;) {
        std::uint32_t expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
          std::optional<OSClassification> result;
          try {
            result = ClassifyOS(Test(), ReadCoreVersion());
          } catch (...) {
            result.reset();  // a throwing computation counts as failed; the state must not stay "computing"
          }
          if (result) values_ = *result;
          state_.store(result ? 2 : 0, std::memory_order_release);
          return result.has_value();
        }
        if (expected == 2) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        std::this_thread::yield();
      }
    }
    const OSClassification& Values() const { return values_; }
    VersionTest Test() const {
      API* api = api_;
      return [api](plat::OSVERSIONINFOEXW* info, DWORD type, ULONGLONG cond) {
        return api->VerifyVersionInfo(info, type, cond);
      };
    }

   protected:
    API* api() const { return api_; }

   private:
    std::atomic<std::uint32_t> state_{0};  // 0 not computed, 1 being computed, 2 computed
    OSClassification values_;
    API* api_;
  };

  OSInfoProxy() : impl_(std::make_shared<_Impl>(&api_)) {}
  // A proxy over another _Impl (tests replace the reading of the core's version).
  template <class Impl>
  explicit OSInfoProxy(std::in_place_type_t<Impl>) : impl_(std::make_shared<Impl>(&api_)) {}
  virtual ~OSInfoProxy() = default;
  OSInfoProxy(const OSInfoProxy&) = delete;
  OSInfoProxy& operator=(const OSInfoProxy&) = delete;

  // The version id; 0 when not available.
  virtual DWORD GetVersionId() { return impl_->Ensure() ? impl_->Values().versionId : 0; }
  // The platform flag: 0 "win32", 1 "x64", 2 not available.
  virtual DWORD GetPlatform() { return impl_->Ensure() ? impl_->Values().platform : 2; }
  // Major, minor and service pack (zeroed first); true when available and the id is not 12.
  virtual bool GetVersion(plat::OSVERSIONINFOEXW& version) {
    version = plat::OSVERSIONINFOEXW{};
    if (!impl_->Ensure()) return false;
    const auto& v = impl_->Values();
    version.dwMajorVersion = v.major;
    version.dwMinorVersion = v.minor;
    version.wServicePackMajor = v.servicePack;
    return v.versionId != OS_OTHER;
  }
  virtual bool GetIdAndPlatform(DWORD& id, DWORD& platform) {
    id = 0;
    platform = 2;
    if (!impl_->Ensure()) return false;
    id = impl_->Values().versionId;
    platform = impl_->Values().platform;
    return true;
  }
  // A 32-bit process on a 64-bit system. Not cached.
  virtual bool IsWow64() {
    BOOL wow = FALSE;
    return plat::IsWow64Process(&wow) && wow == TRUE;
  }
  // The system confirms the NT family. Not cached.
  virtual bool IsNT() { return ConfirmsPlatform(impl_->Test(), plat::VER_PLATFORM_WIN32_NT); }
  virtual bool GetFileVersionNumbers(DWORD& major, DWORD& minor, DWORD& build, DWORD& revision) {
    major = minor = build = revision = 0;
    if (!impl_->Ensure()) return false;
    const auto& n = impl_->Values().numbers;
    major = n[0];
    minor = n[1];
    build = n[2];
    revision = n[3];
    return true;
  }

  API& api() { return api_; }

 private:
  API api_;
  std::shared_ptr<_Impl> impl_;
};

}  // namespace internal
}  // namespace Fendral
