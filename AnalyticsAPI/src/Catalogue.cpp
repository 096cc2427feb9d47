// The event catalogue and the one sending pattern.
#include "AnalyticsAPI/Catalogue.h"

#include <array>

#include "AnalyticsAPI/Event.h"

namespace Orvex::Analytics {

namespace Events {
namespace {
constexpr std::array kAll{
    FailedDllLookup,           FailedDllLoad,
    FailedPamLoad,             FailedPamNotFound,
    FailedCefResourcesLoad,    FailedCefInitialize,
    FailedCefOpenUrl,          BlockedUrlParseFailure,
    BlockedUrlParseFailureHost, BlockedUrlScheme,
    BlockedUrlRemote,          DelegateAbnormalTermination,
    DelegateKilled,            DelegateCrashed,
    CriticalError,             SendClientError,
    DelegateBlockedJavascript, DelegateUncaughtJSException,
    SendDelegateError,         DelegateUnhandledCppException,
    DelegateUnhandledMainException, DelegateUnhandledSEHException,
};
}  // namespace

std::span<const EventDefinition> All() { return kAll; }
}  // namespace Events

void SendEvent(const EventDefinition& event, const EventDimensions& extra) {
  try {
    v2::CEvent ev(event.name);
    ev.Category(kEventCategory).Action(event.action).NotInteractive().NotUserInitiated();
    for (const auto& [name, value] : extra) ev.Add(name, value);
    ev.Send();
  } catch (...) {
    // Building the event can only fail for want of memory; the sender never sees it.
  }
}

}  // namespace Orvex::Analytics
