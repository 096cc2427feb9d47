// Orvex::Delegate: the holder of the application object and the guarded sub-process run.
#include "delegate/Delegate.h"

#include <exception>
#include <string>

#include "AnalyticsAPI/Catalogue.h"
#include "cef/cef_app.h"
#include "logging/Logging.h"
#include "platform/StructuredException.h"
#include "platform/Text.h"

namespace Orvex {
namespace {
// Source name given to every log line written from this file.
constexpr wchar_t kFile[] = L"Delegate";
}  // namespace

Delegate::Delegate(int argc, char** argv, AppFactory factory) : argc_(argc), argv_(argv), factory_(std::move(factory)) {}

bool Delegate::Initialize() {
  // The flag moves from 0 to 1 only once, so a second call returns false even when the first one
  // built the application; the object is never rebuilt here.
  unsigned char expected = 0;
  if (!initialized_.compare_exchange_strong(expected, 1)) return false;
  if (app_) return true;
  try {
    // An empty factory builds the application with null services, which its constructor replaces
    // with a loaded resource manager and the registry. A factory that returns null makes the call
    // fail without a log line.
    app_ = factory_ ? factory_() : CefRefPtr<Internal::DelegateApp>(new Internal::DelegateApp(nullptr, nullptr));
    return app_ != nullptr;
  } catch (const plat::StructuredException&) {
    throw;  // not an exception object: it leaves the entry's body
  } catch (const std::exception& e) {
    ETW_LOG(4, kFile, L"Orvex::Delegate::Initialize", L"Failed to construct Delegate App. Exception: %hs", e.what());
  } catch (...) {
    ETW_LOG(4, kFile, L"Orvex::Delegate::Initialize", L"Failed to construct Delegate App. Un-handled exception.");
  }
  return false;
}

// The guard for thrown exception objects; structured exceptions pass through to the outer guard.
int Delegate::ExecuteProcess() {
  try {
    CefEnableHighDPISupport();
    CefMainArgs args(argc_, argv_);
    // app_ is null after ReleaseApp or a failed Initialize, and is then passed on to the engine as
    // null.
    CefRefPtr<CefApp> app = app_.get();
    return CefExecuteProcess(args, app, nullptr);
  } catch (const plat::StructuredException&) {
    throw;
  } catch (const std::exception& e) {
    ETW_LOG(4, kFile, L"Orvex::Delegate::Execute", L"Delegate exception: %hs", e.what());
    Orvex::Analytics::SendEvent(Orvex::Analytics::Events::DelegateUnhandledCppException,
                                {{L"Hit.Result", plat::Utf8ToWideLossy(e.what())}});
  } catch (...) {
    ETW_LOG(4, kFile, L"Orvex::Delegate::Execute", L"Delegate un-handled exception.");
    Orvex::Analytics::SendEvent(Orvex::Analytics::Events::DelegateUnhandledCppException,
                                {{L"Hit.Result", L"Unknown Exception"}});
  }
  // Reached only after an exception object was caught and reported. 5 is also the code Execute
  // returns for a structured exception.
  return 5;
}

int Delegate::Execute(std::uint32_t* structuredCode) {
  // Cleared first, so a run that ends normally, or by an exception object, reports 0 here.
  if (structuredCode) *structuredCode = 0;
  try {
    return ExecuteProcess();
  } catch (const plat::StructuredException& e) {
    if (structuredCode) *structuredCode = e.code();
    ETW_LOG(4, kFile, L"Orvex::Delegate::Execute", L"Delegate structured exception: %lu", e.code());
    return 5;
  }
}

}  // namespace Orvex
