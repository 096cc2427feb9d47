// The delegate module's entry: the start-up checks, then the guarded engine run with the application object.
#include <string>

#include "AnalyticsAPI/Catalogue.h"
#include "container/common/DelayLoadedChromiumDLLs.h"
#include "container/common/EngineFolder.h"
#include "delegate/Delegate.h"
#include "logging/Logging.h"
#include "logging/SystemLibraries.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/wrappers/RegistryAPI.h"

namespace Orvex {
namespace {

// These labels go to ETW_LOG and readEngineFolder for every line this entry writes. kFailure is
// the -1 returned when a start-up check fails, when Initialize fails or when a run counts as a
// crash.
constexpr wchar_t kFile[] = L"Main";
constexpr wchar_t kFunction[] = L"Orvex::DelegateMain";
constexpr std::int32_t kFailure = -1;
// A run that ends with this code is treated as a crash of the entry.
constexpr int kCrashExitCode = 14;

// The application is released both when Initialize fails and after Execute. Execute reports a
// structured exception through its out parameter. A nonzero code is sent as an event, and
// Execute's own result is still returned.
std::int32_t RunBody(int argc, char** argv, const Delegate::AppFactory& makeApp) {
  Delegate delegate(argc, argv, makeApp);
  if (!delegate.Initialize()) {
    delegate.ReleaseApp();
    return kFailure;
  }
  std::uint32_t structuredCode = 0;
  const int result = delegate.Execute(&structuredCode);
  if (structuredCode != 0)
    Orvex::Analytics::SendEvent(Orvex::Analytics::Events::DelegateUnhandledSEHException,
                                {{L"Hit.Result", std::to_wstring(structuredCode)}});
  delegate.ReleaseApp();
  return result;
}

}  // namespace

// Each empty service member falls back to the real step. The library search is restricted before
// the engine folder is checked and before the engine library is imported. Each failed check
// returns before the delegate runs.
std::int32_t DelegateMain(int argc, char** argv, const DelegateEntryServices& services) {
  const bool restricted =
      services.restrictLibrarySearch ? services.restrictLibrarySearch() : Orvex::initializeSecureDllLoading();
  if (!restricted) {
    ETW_LOG(4, kFile, kFunction, L"Failed to Initialize Secure DLL Loading.");
    return kFailure;
  }

  {
    std::shared_ptr<RegistryAPI> registry = services.registry ? services.registry : std::make_shared<RegistryAPI>();
    std::wstring folder;
    // Only the returned status is checked here; any nonzero status ends the start with
    // MODULE_STATUS_UNSUCCESSFUL.
    if (readEngineFolder(*registry, folder, 4, kFile, kFunction, L"Failed to find registry key for CEF Install Dir") !=
        0)
      return static_cast<std::int32_t>(MODULE_STATUS_UNSUCCESSFUL);
  }

  std::uint32_t imported = 0;
  try {
    imported = services.importEngine ? services.importEngine() : Orvex::importLibcef();
  } catch (...) {
    // A throwing import becomes a nonzero status, so it takes the same failure branch as an import
    // that reports failure.
    imported = MODULE_STATUS_UNKNOWN_EXCEPTION;
  }
  if (imported != 0) {
    ETW_LOG(4, kFile, kFunction, L"Failed to load libcef.dll. DLL missing?");
    return static_cast<std::int32_t>(MODULE_STATUS_UNSUCCESSFUL);
  }

  ETWLogging::SetLoggingContext(nullptr, L"Lumeris", ETWLogging::GetCurrentModule(), nullptr, 0);

  bool escaped = false;
  std::int32_t result = 0;
  try {
    result = RunBody(argc, argv, services.makeApp);
  } catch (...) {
    escaped = true;
  }
  // Two cases end here with -1: anything escaping RunBody, such as a structured exception from
  // building the application, and an exit code of 14. Any other code, for example 13, is returned
  // unchanged.
  if (escaped || result == kCrashExitCode) {
    ETW_LOG(4, kFile, kFunction, L"Delegate threw an un-handled exception.");
    Orvex::Analytics::SendEvent(Orvex::Analytics::Events::DelegateUnhandledMainException);
    return kFailure;
  }
  return result;
}

}  // namespace Orvex
