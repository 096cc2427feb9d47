// Code trust of the maker's files: the process-wide validator behind TrustCheckFile, TrustedLoadLibraryExW and
// TrustedCoCreateInstance.
//
// A file is trusted when the system platform's validation service vouches for it, or when one of its signers
// passes the Authenticode check: serial not refused, display name accepted, chain at the current time to an
// accepted compiled-in root with the code-signing usage, and a signature that covers the file. The lists come
// built in (the build's code-signing name and root) or from the trust list when that is newer.
// There are no timestamps in this version: chains are built at the current time, and no signing time is ever
// taken from an attribute the signature does not cover.
// Results are Win32 codes: 0 trusted, ERROR_ACCESS_DENIED (5) not trusted, ERROR_INVALID_PARAMETER (87) no path.
// Safe for concurrent use from several threads.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "modulesdk/trust/TrustList.h"
#include "modulesdk/trust/ValidationControl.h"
#include "platform/WinTypes.h"

inline constexpr std::uint32_t kBuiltInTrustListVersion = 8;

class TrustValidator {
 public:
  // The process's validator, made on first use: it looks for the system platform in the registry and asks
  // its validation library for the validation interface.
  static TrustValidator& instance();

  // A validator over the given list, set up as the process's is: without HKEY_LOCAL_MACHINE
  // "Software\Tavrix\Brantic" (32-bit view) platform version 0 and no service; with it the version from
  // "brantic_version" (1504 unless it reads 15.4 or later) and the interface of the validation library found in
  // the folder named by "szInstallDir64", when that library passes the list check (never from anywhere else).
  static std::unique_ptr<TrustValidator> fromRegistry(TrustList& list);

  // A validator over the given trust list and validation interface (may be null) with the given platform
  // version (0: no system platform).
  TrustValidator(TrustList& list, IGvxValidationControl* service, DWORD platformVersion);
  TrustValidator(const TrustValidator&) = delete;
  TrustValidator& operator=(const TrustValidator&) = delete;

  // Reads the file and checks it.
  DWORD checkFile(const std::wstring& path);
  // Checks bytes already read from path. The validation service is given these very bytes (as a sealed copy),
  // the cabinet fallback the path.
  DWORD checkImage(const std::wstring& path, std::string_view bytes);

  // The list check with the trust list or the built-in lists (see the .cpp for the order).
  bool checkWithLists(std::string_view bytes);
  // The list check, and for a ".cab" file that fails it, once more after installing the trust list it carries.
  bool checkWithCabinet(const std::wstring& path, std::string_view bytes);
  // One file's Authenticode check against the given lists.
  static bool checkAuthenticode(std::string_view bytes, const TrustLists& lists);

  DWORD platformVersion() const { return platformVersion_; }
  bool hasService() const { return service_ != nullptr; }

  // The built-in lists.
  static const TrustLists& builtInLists();

 private:
  bool serviceVouches(std::string_view bytes);

  TrustList& list_;
  IGvxValidationControl* service_;
  DWORD platformVersion_;
};

// 87 for a null or empty path; otherwise the process validator's result for the file (0 or 5).
DWORD TrustCheckFile(const wchar_t* path);
