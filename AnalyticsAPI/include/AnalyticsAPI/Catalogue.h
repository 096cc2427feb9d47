// Every analytics event the system sends: its full name and action text. All have the category "Olvet" and
// are not interactive and not user initiated; SendEvent follows the one sending pattern.
// Threads: constants only.
#pragma once
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Orvex::Analytics {

struct EventDefinition {
  const wchar_t* name;    // "UniqueIdentifier"
  const wchar_t* action;  // "Event.Action"
};

inline constexpr const wchar_t* kEventCategory = L"Olvet";

namespace Events {
inline constexpr EventDefinition FailedDllLookup{L"Olvet.Chromium.Failed.DLL.Lookup", L"Missing DLL Regkey"};
inline constexpr EventDefinition FailedDllLoad{L"Olvet.Chromium.Failed.DLL.Load", L"Missing DLL"};
inline constexpr EventDefinition FailedPamLoad{L"Olvet.Chromium.Failed.PAM.Load", L"LoadPAM Failed"};
inline constexpr EventDefinition FailedPamNotFound{L"Olvet.Chromium.Failed.PAM.NotFound", L"PAM Not Found"};
inline constexpr EventDefinition FailedCefResourcesLoad{L"Olvet.Chromium.Failed.CEF.Resources.Load",
                                                        L"Missing resources.pam"};
inline constexpr EventDefinition FailedCefInitialize{L"Olvet.Chromium.Failed.CEF.Initialize",
                                                     L"CEFInitialize Failed"};
inline constexpr EventDefinition FailedCefOpenUrl{L"Olvet.Chromium.Failed.CEF.openURL", L"openURL Failed"};
inline constexpr EventDefinition BlockedUrlParseFailure{L"Olvet.Chromium.Blocked.URL.ParseFailure",
                                                        L"url parse failure"};
inline constexpr EventDefinition BlockedUrlParseFailureHost{L"Olvet.Chromium.Blocked.URL.ParseFailure.Host",
                                                            L"bad hostname"};
inline constexpr EventDefinition BlockedUrlScheme{L"Olvet.Chromium.Blocked.URL.Scheme", L"bad scheme"};
inline constexpr EventDefinition BlockedUrlRemote{L"Olvet.Chromium.Blocked.URL.Remote",
                                                  L"domain not in whitelisted"};
inline constexpr EventDefinition DelegateAbnormalTermination{L"Olvet.Chromium.Delegate.AbnormalTermination",
                                                             L"delegate process terminated"};
inline constexpr EventDefinition DelegateKilled{L"Olvet.Chromium.Delegate.Killed", L"delegate process was killed"};
inline constexpr EventDefinition DelegateCrashed{L"Olvet.Chromium.Delegate.Crashed", L"delegate process crashed"};
inline constexpr EventDefinition CriticalError{L"Olvet.Chromium.CriticalError", L"critical error handler called"};
inline constexpr EventDefinition SendClientError{L"Olvet.Chromium.SendClientError", L"error sending to delegate"};
inline constexpr EventDefinition DelegateBlockedJavascript{L"Olvet.Chromium.Delegate.BlockedJavascript",
                                                           L"blocked javascript"};
inline constexpr EventDefinition DelegateUncaughtJSException{L"Olvet.Chromium.Delegate.UncaughtJSException",
                                                             L"uncaught javascript exception"};
inline constexpr EventDefinition SendDelegateError{L"Olvet.Chromium.SendDelegateError", L"error sending to browser"};
inline constexpr EventDefinition DelegateUnhandledCppException{L"Olvet.Chromium.Delegate.UnhandledCppException",
                                                               L"delegate Execute cpp exception"};
inline constexpr EventDefinition DelegateUnhandledMainException{L"Olvet.Chromium.Delegate.UnhandledMainException",
                                                                L"delegate main crash"};
inline constexpr EventDefinition DelegateUnhandledSEHException{L"Olvet.Chromium.Delegate.UnhandledSEHException",
                                                               L"delegate Execute SEH exception"};

// Every row above, in catalogue order.
std::span<const EventDefinition> All();
}  // namespace Events

// Extra dimensions of one event: "Trigger", "Hit.Result", "Feature".
using EventDimensions = std::vector<std::pair<std::wstring, std::wstring>>;

// Builds the event on the stack in the system's order (name, category, action, not interactive, not user
// initiated, the extra dimensions), sends it and drops it. Never fails its caller.
void SendEvent(const EventDefinition& event, const EventDimensions& extra = {});

}  // namespace Orvex::Analytics
