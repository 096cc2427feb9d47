// Orvex::Internal::DelegateApp::Execute: the natives of the page script interface. A call is taken only from a
// page's main frame served by the container (or localhost with developer tools); each native checks its
// arguments, records what its answer will settle and sends one "isisd" message. A call that is refused says
// why on the page's console, as the page itself sees only undefined or false.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "AnalyticsAPI/Catalogue.h"
#include "cef/cef_parser.h"
#include "container/ScriptText.h"
#include "container/VirtualHosts.h"
#include "delegate/DelegateApp.h"
#include "logging/Logging.h"

namespace Orvex::Internal {
namespace {

constexpr wchar_t kFile[] = L"DelegateApp";

// http:// and https:// followed by each host and "/", compared exactly (the address is not lower-cased).
std::vector<std::u16string> Prefixes(std::initializer_list<std::wstring_view> hosts) {
  std::vector<std::u16string> prefixes;
  for (std::wstring_view scheme : {L"http://", L"https://"})
    for (std::wstring_view host : hosts)
      prefixes.push_back(CefString(std::wstring(scheme) + std::wstring(host) + L"/").ToString16());
  return prefixes;
}
const std::vector<std::u16string>& PackagePrefixes() {
  // Built once, on first use. A function-local static is initialized only once, even when threads
  // race to it.
  static const std::vector<std::u16string> prefixes = Prefixes({Orvex::kResourcesHost, Orvex::kPackageHost});
  return prefixes;
}
const std::vector<std::u16string>& DeveloperPrefixes() {
  // Consulted only while developer tools are on, so pages from a local server get the natives only
  // then.
  static const std::vector<std::u16string> prefixes = Prefixes({L"localhost", L"127.0.0.1"});
  return prefixes;
}

bool HasPrefix(const std::u16string& url, const std::vector<std::u16string>& prefixes) {
  // A URL shorter than the prefix compares unequal, so a short URL never matches.
  for (const std::u16string& prefix : prefixes)
    if (url.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// What a native takes, for its argument test and for the console line of a refused call.
enum class Kind { kString, kFunction, kBool, kInt, kUInt };
// One positional argument. Its name is what a refused-call line shows, and its kind is what Fits
// tests.
struct Parameter {
  const char* name;
  Kind kind;
};
// The parameter count is also the argument count that Execute dispatches on, so these tables and
// the switch in Execute must agree.
struct Native {
  const char* name;    // as the script declares it
  const char* method;  // the UiContainer method that calls it, or null
  std::vector<Parameter> parameters;
};

// In every table the promise callbacks come after the page's own arguments. The natives store the
// last slot as errorCallback and the one before it as successCallback.
const Native kSubscribe{"makeSubscribeRequest",
                        "UiContainer.subscribe, UiContainer.subscribeSession",
                        {{"strMessageName", Kind::kString},
                         {"callback", Kind::kFunction},
                         {"sessionFiltering", Kind::kBool},
                         {"successCallback", Kind::kFunction},
                         {"errorCallback", Kind::kFunction}}};
const Native kUnsubscribe{"makeUnsubscribeRequest",
                          "UiContainer.unsubscribe",
                          {{"subscriptionID", Kind::kInt},
                           {"successCallback", Kind::kFunction},
                           {"errorCallback", Kind::kFunction}}};
const Native kPublish{"makePublishMessageRequest",
                      "UiContainer.publish",
                      {{"strMessageName", Kind::kString},
                       {"strUserData", Kind::kString},
                       {"successCallback", Kind::kFunction},
                       {"errorCallback", Kind::kFunction}}};
const Native kRequest{"makePublishRequestRequest",
                      "UiContainer.request",
                      {{"strMessageName", Kind::kString},
                       {"strUserData", Kind::kString},
                       {"timeoutMs", Kind::kUInt},
                       {"successCallback", Kind::kFunction},
                       {"errorCallback", Kind::kFunction}}};
// No UiContainer method is named for the package lookups, so their refused lines carry no
// parenthesis.
const Native kGetString{"makeResourceManagerGetStringRequest",
                        nullptr,
                        {{"strStringKey", Kind::kString},
                         {"successCallback", Kind::kFunction},
                         {"errorCallback", Kind::kFunction}}};
const Native kGetLink{"makeResourceManagerGetLinkRequest",
                      nullptr,
                      {{"strLinkKey", Kind::kString},
                       {"successCallback", Kind::kFunction},
                       {"errorCallback", Kind::kFunction}}};
const Native kGetWindowId{"makeGetWindowIDRequest",
                          "UiContainer.getWindowId",
                          {{"successCallback", Kind::kFunction}, {"errorCallback", Kind::kFunction}}};
// strLogLevel is passed on as text; no level is checked here.
const Native kEtwLog{"etwLog", "UiContainer.etwLog", {{"strLogLevel", Kind::kString}, {"strLogMessage", Kind::kString}}};
const Native kCriticalErrorExit{"criticalErrorExit",
                                "UiContainer.criticalErrorExit",
                                {{"strErrorMessage", Kind::kString}, {"strDialogTitle", Kind::kString}}};

// The native whose lower-cased name is `lowered`, or null.
const Native* FindNative(const std::string& lowered) {
  // Each table name is lower-cased on every lookup and compared whole, so "etwlog" finds etwLog
  // but "etw" finds nothing.
  for (const Native* native : {&kSubscribe, &kUnsubscribe, &kPublish, &kRequest, &kGetString, &kGetLink,
                               &kGetWindowId, &kEtwLog, &kCriticalErrorExit}) {
    std::string name = native->name;
    // ASCII letters only: adding 32 maps 'A' (65) to 'a' (97). Every other byte, including those
    // of UTF-8 sequences, stays as it is.
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (name == lowered) return native;
  }
  return nullptr;
}

bool Fits(Kind kind, const CefRefPtr<CefV8Value>& value) {
  // A null slot never fits, so once this passes the natives can read args[i] without a null test.
  if (!value) return false;
  switch (kind) {
    case Kind::kString: return value->IsString();
    case Kind::kFunction: return value->IsFunction();
    case Kind::kBool: return value->IsBool();
    // kInt and kUInt rely on the engine's own integer tests, so -1 fits kInt but not kUInt.
    case Kind::kInt: return value->IsInt();
    case Kind::kUInt: return value->IsUInt();
  }
  return false;
}

const char* Expected(Kind kind) {
  switch (kind) {
    case Kind::kString: return "a string";
    case Kind::kFunction: return "a function";
    case Kind::kBool: return "true or false";
    case Kind::kInt: return "a whole number";
    case Kind::kUInt: return "a whole number from 0 to 4294967295";
  }
  return "";
}

std::string Described(const CefRefPtr<CefV8Value>& value) {
  if (!value || value->IsUndefined()) return "undefined";
  if (value->IsNull()) return "null";
  if (value->IsBool()) return value->GetBoolValue() ? "true" : "false";
  if (value->IsDouble()) {
    char number[32];
    // With 17 significant digits a double is shown in full, for example 0.1 prints as
    // 0.10000000000000001.
    std::snprintf(number, sizeof number, "%.17g", value->GetDoubleValue());
    return number;
  }
  // Strings and functions are described by kind only, so the page's own text is never echoed into
  // the console line.
  if (value->IsString()) return "a string";
  if (value->IsFunction()) return "a function";
  return "an object";
}

// "makePublishMessageRequest (UiContainer.publish) refused: " and so on.
std::string RefusedLine(const Native& native, const std::string& why) {
  // For kGetWindowId with why "successCallback must be a function, got null" this builds:
  // makeGetWindowIDRequest (UiContainer.getWindowId) refused: successCallback must be a function,
  // got null; nothing was sent. Arguments: successCallback, errorCallback.
  std::string line = native.name;
  if (native.method) line += std::string(" (") + native.method + ")";
  line += " refused: " + why + "; nothing was sent. Arguments: ";
  for (std::size_t i = 0; i < native.parameters.size(); ++i)
    line += (i ? ", " : "") + std::string(native.parameters[i].name);
  return line + ".";
}

// Writes `text` as an error on the console of `frame`'s page.
void TellPage(CefRefPtr<CefFrame> frame, const std::string& text) {
  if (frame) frame->ExecuteJavaScript("console.error(" + jsonStringLiteral(text) + ");", "", 0);
}
CefRefPtr<CefFrame> CallingFrame() {
  // The frame of the context that is running the native, looked up again here so that ArgumentsFit
  // needs no frame passed in.
  CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
  return context ? context->GetFrame() : nullptr;
}

// True when every argument is of its parameter's kind; otherwise the page's console says which is not.
bool ArgumentsFit(const Native& native, const CefV8ValueList& args) {
  // Stops at the shorter list. Execute dispatches only when the counts are equal, so every
  // argument is checked. Only the first misfit is reported.
  for (std::size_t i = 0; i < native.parameters.size() && i < args.size(); ++i) {
    const Parameter& parameter = native.parameters[i];
    if (Fits(parameter.kind, args[i])) continue;
    TellPage(CallingFrame(), RefusedLine(native, std::string(parameter.name) + " must be " + Expected(parameter.kind) +
                                                     ", got " + Described(args[i])));
    return false;
  }
  return true;
}

}  // namespace

bool DelegateApp::IsAllowedOrigin(CefRefPtr<CefFrame> frame, const std::u16string& url) const {
  // A call with no frame is refused.
  if (!frame) return false;
  const bool prefixed = HasPrefix(url, PackagePrefixes()) || (developerTools_ && HasPrefix(url, DeveloperPrefixes()));
  // Both tests must pass. A matching URL in an iframe is refused, since only a frame with no
  // parent counts.
  return prefixed && frame->GetParent() == nullptr;
}

bool DelegateApp::Execute(const CefString& name, CefRefPtr<CefV8Value> /*object*/, const CefV8ValueList& arguments,
                          CefRefPtr<CefV8Value>& retval, CefString& /*exception*/) {
  // The origin is judged before the name, so even an unknown native from a page outside the
  // allowed origins is logged, counted and reported on its console.
  CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
  CefRefPtr<CefFrame> frame = context ? context->GetFrame() : nullptr;
  const CefString url = frame ? frame->GetURL() : CefString();
  if (!IsAllowedOrigin(frame, url.ToString16())) {
    ETW_LOG(3, kFile, L"Orvex::Internal::DelegateApp::Execute", L"Blocking js action %ls from %ls", name.ToWString(),
            url.ToWString());
    Orvex::Analytics::SendEvent(Orvex::Analytics::Events::DelegateBlockedJavascript,
                                {{L"Trigger", CefURIEncode(url, false).ToWString()}, {L"Feature", name.ToWString()}});
    TellPage(frame, name.ToString() + " refused: only the main frame of a page that the container serves from its "
                                      "packages may use UiContainer; nothing was sent.");
    // Returning false leaves retval unset, so the calling script receives no value.
    return false;
  }
  if (name.empty()) return false;
  std::string lowered = name.ToString();
  // Lower-cased the same ASCII-only way as in FindNative, so makeSubscribeRequest and
  // MAKESUBSCRIBEREQUEST reach the same native.
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;

  // Dispatch goes by argument count first. Each handler returns false for a name that is not its
  // own, so within a count the one native with the matching name handles the call. For example,
  // makePublishMessageRequest with 5 arguments matches neither native of that count and falls
  // through.
  switch (arguments.size()) {
    case 2:
      if (ExecuteMakeGetWindowIDRequest(lowered, arguments, retval) ||
          ExecuteETWLogging(lowered, arguments, retval) || ExecuteCriticalErrorExit(lowered, arguments, retval))
        return true;
      break;
    case 3:
      if (ExecuteMakeUnsubscribeRequest(lowered, arguments, retval) ||
          ExecuteMakeResourceManagerGetStringRequest(lowered, arguments, retval) ||
          ExecuteMakeResourceManagerGetLinkRequest(lowered, arguments, retval))
        return true;
      break;
    case 4:
      if (ExecuteMakePublishMessageRequest(lowered, arguments, retval)) return true;
      break;
    case 5:
      if (ExecuteMakePublishRequestRequest(lowered, arguments, retval) ||
          ExecuteMakeSubscribeRequest(lowered, arguments, retval))
        return true;
      break;
    default:
      break;
  }
  // Refused arguments have been reported by the native; a wrong count is reported here.
  const Native* native = FindNative(lowered);
  // Unknown names pass without any console line. For example, etwLog called with 3 arguments tells
  // the page "it takes 2 arguments, got 3".
  if (native && native->parameters.size() != arguments.size())
    TellPage(frame, RefusedLine(*native, "it takes " + std::to_string(native->parameters.size()) + " arguments, got " +
                                             std::to_string(arguments.size())));
  return false;
}

// The promise mutex is held by the caller. Stores the entry under a new id and sends; a failed send (or an id
// still in use after the counter wrapped) takes the entry back.
template <class SendFn>
bool DelegateApp::StoreAndSend(PromiseEntry entry, SendFn&& send, std::int32_t* promiseId) {
  // The id is taken and written to *promiseId before the store, so the caller can log it. A
  // refused or failed attempt still uses up that id.
  const std::int32_t id = NextPromiseID();
  *promiseId = id;
  // emplace fails only when an entry with this id is still waiting after the counter came round.
  // The old promise is kept and nothing is sent.
  if (!promises_.emplace(id, std::move(entry)).second) return false;
  if (send(id)) return true;
  // The entry is removed again, so a failed send leaves no promise that no answer would ever
  // settle.
  promises_.erase(id);
  return false;
}

bool DelegateApp::ExecuteMakeSubscribeRequest(const std::string& name, const CefV8ValueList& args,
                                              CefRefPtr<CefV8Value>& retval) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::ExecuteMakeSubscribeRequest";
  if (name != "makesubscriberequest") return false;
  if (!ArgumentsFit(kSubscribe, args)) {
    ETW_LOG(4, kFile, kFunction, L"Invalid parameters passed into makesubscriberequest.");
    return false;
  }
  // The calling context is kept in both entries, so the callbacks can later run in the page that
  // made the call.
  CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
  const std::string messageName = args[0]->GetStringValue().ToString();
  const bool session = args[2]->GetBoolValue();

  // The callback mutex stays held until return, across the promise work and the cleanup below.
  // This keeps the lock order of callback mutex, then promise mutex.
  std::unique_lock<std::mutex> callbackLock(callbackMutex_);
  ++subscriptionCounter_;
  // The unsigned counter is read as a signed id: after 0x7FFFFFFF subscriptions the next id is
  // -2147483648. Unlike promise ids, no value is skipped.
  const auto subscriptionId = static_cast<std::int32_t>(subscriptionCounter_);
  // The subscription callback is stored before the message is sent. A duplicate id after
  // wrap-around makes stored false, and then no promise is made and nothing is sent.
  const bool stored = callbacks_.emplace(subscriptionId, CallbackEntry{context, args[1]}).second;
  bool sent = false;
  std::int32_t promiseId = 0;
  {
    std::lock_guard<std::mutex> promiseLock(promiseMutex_);
    if (stored) {
      // The promise entry takes errorCallback from args[4] and successCallback from args[3], the
      // reverse of their order in the call.
      sent = StoreAndSend(
          PromiseEntry{args[4], args[3], context},
          [&](std::int32_t id) {
            return SendDelegateMessage(kDelegateMessageName, messageName, subscriptionId, id, session);
          },
          &promiseId);
    }
  }
  if (sent) {
    ETW_LOG(1, kFile, kFunction, L"Subscribe for message %hs with Subscription ID: %d. Promise ID: %d.", messageName,
            subscriptionId, promiseId);
  } else if (stored) {
    // A failed send takes the subscription back, still under the callback mutex, so no callback is
    // left waiting for a subscription that was never requested.
    callbacks_.erase(subscriptionId);
  }
  // The page gets true only when both entries were stored and the message left. The native still
  // returns true (handled) when sent is false.
  retval = CefV8Value::CreateBool(sent);
  return true;
}

bool DelegateApp::ExecuteMakeUnsubscribeRequest(const std::string& name, const CefV8ValueList& args,
                                                CefRefPtr<CefV8Value>& retval) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::ExecuteMakeUnsubscribeRequest";
  if (name != "makeunsubscriberequest") return false;
  if (!ArgumentsFit(kUnsubscribe, args)) {
    ETW_LOG(4, kFile, kFunction, L"Invalid parameters passed into makeunsubscriberequest.");
    return false;
  }
  const std::int32_t subscriptionId = args[0]->GetIntValue();
  // Only a promise is recorded and the subscription's callback entry is not touched here, so the
  // promise mutex alone is taken.
  std::lock_guard<std::mutex> promiseLock(promiseMutex_);
  std::int32_t promiseId = 0;
  const bool sent = StoreAndSend(
      PromiseEntry{args[2], args[1], CefV8Context::GetCurrentContext()},
      [&](std::int32_t id) { return SendDelegateMessage(kDelegateMessageName, subscriptionId, id); }, &promiseId);
  if (sent)
    ETW_LOG(1, kFile, kFunction, L"Unsubscribe from message with Subscription ID: %d. Promise ID: %d.",
            subscriptionId, promiseId);
  retval = CefV8Value::CreateBool(sent);
  return true;
}

bool DelegateApp::ExecuteMakePublishMessageRequest(const std::string& name, const CefV8ValueList& args,
                                                   CefRefPtr<CefV8Value>& retval) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::ExecuteMakePublishMessageRequest";
  if (name != "makepublishmessagerequest") return false;
  if (!ArgumentsFit(kPublish, args)) {
    ETW_LOG(4, kFile, kFunction, L"Invalid parameters passed into makepublishmessagerequest.");
    return false;
  }
  // Both strings are copied out of the engine values before the promise mutex is taken.
  const std::string messageName = args[0]->GetStringValue().ToString();
  const std::string userData = args[1]->GetStringValue().ToString();
  std::lock_guard<std::mutex> promiseLock(promiseMutex_);
  std::int32_t promiseId = 0;
  // args[3] becomes the error callback and args[2] the success callback.
  const bool sent = StoreAndSend(
      PromiseEntry{args[3], args[2], CefV8Context::GetCurrentContext()},
      [&](std::int32_t id) { return SendDelegateMessage(kDelegateMessageName, messageName, userData, id); },
      &promiseId);
  if (sent)
    ETW_LOG(1, kFile, kFunction, L"Publishing message with name %hs. Promise ID: %d.", messageName, promiseId);
  retval = CefV8Value::CreateBool(sent);
  return true;
}

bool DelegateApp::ExecuteMakePublishRequestRequest(const std::string& name, const CefV8ValueList& args,
                                                   CefRefPtr<CefV8Value>& retval) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::ExecuteMakePublishRequestRequest";
  if (name != "makepublishrequestrequest") return false;
  if (!ArgumentsFit(kRequest, args)) {
    ETW_LOG(4, kFile, kFunction, L"Invalid parameters passed into makepublishrequestrequest.");
    return false;
  }
  const std::string messageName = args[0]->GetStringValue().ToString();
  const std::string userData = args[1]->GetStringValue().ToString();
  // ArgumentsFit required IsUInt, so the value already lies within 0 to 4294967295 and goes on
  // unchanged.
  const std::uint32_t timeoutMs = args[2]->GetUIntValue();
  std::lock_guard<std::mutex> promiseLock(promiseMutex_);
  std::int32_t promiseId = 0;
  const bool sent = StoreAndSend(
      PromiseEntry{args[4], args[3], CefV8Context::GetCurrentContext()},
      [&](std::int32_t id) {
        return SendDelegateMessage(kDelegateMessageName, messageName, userData, timeoutMs, id);
      },
      &promiseId);
  if (sent) ETW_LOG(1, kFile, kFunction, L"Request made with message name %hs. Promise ID: %d", messageName, promiseId);
  retval = CefV8Value::CreateBool(sent);
  return true;
}

bool DelegateApp::ExecutePackageLookup(ProcessMessageType type, const CefV8ValueList& args,
                                       CefRefPtr<CefV8Value>& retval) {
  // The chosen table only shapes the argument test and the console line; both lookups take a
  // string key followed by success and error callbacks. A misfit here writes the console line but
  // no log line.
  if (!ArgumentsFit(type == ProcessMessageType::ResourceManagerGetString ? kGetString : kGetLink, args)) return false;
  // The key goes on as wide text, matching the wide-string form of the lookup message.
  const std::wstring key = args[0]->GetStringValue().ToWString();
  std::lock_guard<std::mutex> promiseLock(promiseMutex_);
  std::int32_t promiseId = 0;
  const bool sent = StoreAndSend(
      PromiseEntry{args[2], args[1], CefV8Context::GetCurrentContext()},
      [&](std::int32_t id) { return SendDelegateMessage(kDelegateMessageName, type, key, id); }, &promiseId);
  retval = CefV8Value::CreateBool(sent);
  return true;
}

bool DelegateApp::ExecuteMakeResourceManagerGetStringRequest(const std::string& name, const CefV8ValueList& args,
                                                             CefRefPtr<CefV8Value>& retval) {
  if (name != "makeresourcemanagergetstringrequest") return false;
  return ExecutePackageLookup(ProcessMessageType::ResourceManagerGetString, args, retval);
}

bool DelegateApp::ExecuteMakeResourceManagerGetLinkRequest(const std::string& name, const CefV8ValueList& args,
                                                           CefRefPtr<CefV8Value>& retval) {
  if (name != "makeresourcemanagergetlinkrequest") return false;
  return ExecutePackageLookup(ProcessMessageType::ResourceManagerGetLink, args, retval);
}

bool DelegateApp::ExecuteMakeGetWindowIDRequest(const std::string& name, const CefV8ValueList& args,
                                                CefRefPtr<CefV8Value>& retval) {
  if (name != "makegetwindowidrequest") return false;
  if (!ArgumentsFit(kGetWindowId, args)) return false;
  std::lock_guard<std::mutex> promiseLock(promiseMutex_);
  std::int32_t promiseId = 0;
  // With only two arguments, args[0] is the success callback and args[1] the error callback,
  // stored in the entry's reverse order.
  const bool sent = StoreAndSend(
      PromiseEntry{args[1], args[0], CefV8Context::GetCurrentContext()},
      [&](std::int32_t id) { return SendDelegateMessage(kDelegateMessageName, id); }, &promiseId);
  retval = CefV8Value::CreateBool(sent);
  return true;
}

// No answer of these types is ever processed, so no promise entry is kept: a page that logs for days holds
// nothing. The id still travels, as the browser side echoes it.
bool DelegateApp::ExecuteTextCommand(ProcessMessageType type, const wchar_t* refusedLine, const CefV8ValueList& args,
                                     CefRefPtr<CefV8Value>& retval) {
  const wchar_t* function = type == ProcessMessageType::ETWLogging
                                ? L"Orvex::Internal::DelegateApp::ExecuteETWLogging"
                                : L"Orvex::Internal::DelegateApp::ExecuteCriticalErrorExit";
  bool sent = false;
  // A promise id is drawn from the shared counter although no entry is stored, so the next
  // native's promise id skips it.
  if (ArgumentsFit(type == ProcessMessageType::ETWLogging ? kEtwLog : kCriticalErrorExit, args)) {
    sent = SendDelegateMessage(kDelegateMessageName, type, args[0]->GetStringValue().ToWString(),
                               args[1]->GetStringValue().ToWString(), NextPromiseID());
  }
  // The refusal line is logged both for misfit arguments and for a failed send with good
  // arguments.
  if (!sent) ETW_LOG(4, kFile, function, L"%ls", refusedLine);
  // As with the other natives, true is returned, so the engine treats the call as handled and the
  // page sees the value of sent.
  retval = CefV8Value::CreateBool(sent);
  return true;
}

bool DelegateApp::ExecuteETWLogging(const std::string& name, const CefV8ValueList& args,
                                    CefRefPtr<CefV8Value>& retval) {
  if (name != "etwlog") return false;
  return ExecuteTextCommand(ProcessMessageType::ETWLogging, L"Invalid parameters passed into etwlog.", args, retval);
}

bool DelegateApp::ExecuteCriticalErrorExit(const std::string& name, const CefV8ValueList& args,
                                           CefRefPtr<CefV8Value>& retval) {
  if (name != "criticalerrorexit") return false;
  return ExecuteTextCommand(ProcessMessageType::CriticalErrorExit, L"Invalid parameters passed into criticalerrorexit.",
                            args, retval);
}

}  // namespace Orvex::Internal
