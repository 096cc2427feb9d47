// Orvex::Internal::DelegateApp::Execute: the natives of the page script interface. A call is taken only from a
// page's main frame served by the container (or localhost with developer tools); each native checks its
// arguments, records what its answer will settle and sends one "isisd" message.
#include <string>
#include <string_view>
#include <vector>

#include "AnalyticsAPI/Catalogue.h"
#include "cef/cef_parser.h"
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
  static const std::vector<std::u16string> prefixes = Prefixes({Orvex::kResourcesHost, Orvex::kPackageHost});
  return prefixes;
}
const std::vector<std::u16string>& DeveloperPrefixes() {
  static const std::vector<std::u16string> prefixes = Prefixes({L"localhost", L"127.0.0.1"});
  return prefixes;
}

bool HasPrefix(const std::u16string& url, const std::vector<std::u16string>& prefixes) {
  for (const std::u16string& prefix : prefixes)
    if (url.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

bool IsFunction(const CefRefPtr<CefV8Value>& value) { return value && value->IsFunction(); }
bool IsString(const CefRefPtr<CefV8Value>& value) { return value && value->IsString(); }

}  // namespace

bool DelegateApp::IsAllowedOrigin(CefRefPtr<CefFrame> frame, const std::u16string& url) const {
  if (!frame) return false;
  const bool prefixed = HasPrefix(url, PackagePrefixes()) || (developerTools_ && HasPrefix(url, DeveloperPrefixes()));
  return prefixed && frame->GetParent() == nullptr;
}

bool DelegateApp::Execute(const CefString& name, CefRefPtr<CefV8Value> /*object*/, const CefV8ValueList& arguments,
                          CefRefPtr<CefV8Value>& retval, CefString& /*exception*/) {
  CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
  CefRefPtr<CefFrame> frame = context ? context->GetFrame() : nullptr;
  const CefString url = frame ? frame->GetURL() : CefString();
  if (!IsAllowedOrigin(frame, url.ToString16())) {
    ETW_LOG(3, kFile, L"Orvex::Internal::DelegateApp::Execute", L"Blocking js action %ls from %ls", name.ToWString(),
            url.ToWString());
    Orvex::Analytics::SendEvent(Orvex::Analytics::Events::DelegateBlockedJavascript,
                                {{L"Trigger", CefURIEncode(url, false).ToWString()}, {L"Feature", name.ToWString()}});
    return false;
  }
  if (name.empty()) return false;
  std::string lowered = name.ToString();
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;

  switch (arguments.size()) {
    case 2:
      return ExecuteMakeGetWindowIDRequest(lowered, arguments, retval) ||
             ExecuteETWLogging(lowered, arguments, retval) || ExecuteCriticalErrorExit(lowered, arguments, retval);
    case 3:
      return ExecuteMakeUnsubscribeRequest(lowered, arguments, retval) ||
             ExecuteMakeResourceManagerGetStringRequest(lowered, arguments, retval) ||
             ExecuteMakeResourceManagerGetLinkRequest(lowered, arguments, retval);
    case 4:
      return ExecuteMakePublishMessageRequest(lowered, arguments, retval);
    case 5:
      return ExecuteMakePublishRequestRequest(lowered, arguments, retval) ||
             ExecuteMakeSubscribeRequest(lowered, arguments, retval);
    default:
      return false;
  }
}

// The promise mutex is held by the caller. Stores the entry under a new id and sends; a failed send (or an id
// still in use after the counter wrapped) takes the entry back.
template <class SendFn>
bool DelegateApp::StoreAndSend(PromiseEntry entry, SendFn&& send, std::int32_t* promiseId) {
  const std::int32_t id = NextPromiseID();
  *promiseId = id;
  if (!promises_.emplace(id, std::move(entry)).second) return false;
  if (send(id)) return true;
  promises_.erase(id);
  return false;
}

bool DelegateApp::ExecuteMakeSubscribeRequest(const std::string& name, const CefV8ValueList& args,
                                              CefRefPtr<CefV8Value>& retval) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::ExecuteMakeSubscribeRequest";
  if (name != "makesubscriberequest") return false;
  if (!IsString(args[0]) || !IsFunction(args[1]) || !args[2] || !args[2]->IsBool() || !IsFunction(args[3]) ||
      !IsFunction(args[4])) {
    ETW_LOG(4, kFile, kFunction, L"Invalid parameters passed into makesubscriberequest.");
    return false;
  }
  CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
  const std::string messageName = args[0]->GetStringValue().ToString();
  const bool session = args[2]->GetBoolValue();

  std::unique_lock<std::mutex> callbackLock(callbackMutex_);
  ++subscriptionCounter_;
  const auto subscriptionId = static_cast<std::int32_t>(subscriptionCounter_);
  const bool stored = callbacks_.emplace(subscriptionId, CallbackEntry{context, args[1]}).second;
  bool sent = false;
  std::int32_t promiseId = 0;
  {
    std::lock_guard<std::mutex> promiseLock(promiseMutex_);
    if (stored) {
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
    callbacks_.erase(subscriptionId);
  }
  retval = CefV8Value::CreateBool(sent);
  return true;
}

bool DelegateApp::ExecuteMakeUnsubscribeRequest(const std::string& name, const CefV8ValueList& args,
                                                CefRefPtr<CefV8Value>& retval) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::ExecuteMakeUnsubscribeRequest";
  if (name != "makeunsubscriberequest") return false;
  if (!args[0] || !args[0]->IsInt() || !IsFunction(args[1]) || !IsFunction(args[2])) {
    ETW_LOG(4, kFile, kFunction, L"Invalid parameters passed into makeunsubscriberequest.");
    return false;
  }
  const std::int32_t subscriptionId = args[0]->GetIntValue();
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
  if (!IsString(args[0]) || !IsString(args[1]) || !IsFunction(args[2]) || !IsFunction(args[3])) {
    ETW_LOG(4, kFile, kFunction, L"Invalid parameters passed into makepublishmessagerequest.");
    return false;
  }
  const std::string messageName = args[0]->GetStringValue().ToString();
  const std::string userData = args[1]->GetStringValue().ToString();
  std::lock_guard<std::mutex> promiseLock(promiseMutex_);
  std::int32_t promiseId = 0;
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
  if (!IsString(args[0]) || !IsString(args[1]) || !args[2] || !args[2]->IsUInt() || !IsFunction(args[3]) ||
      !IsFunction(args[4])) {
    ETW_LOG(4, kFile, kFunction, L"Invalid parameters passed into makepublishrequestrequest.");
    return false;
  }
  const std::string messageName = args[0]->GetStringValue().ToString();
  const std::string userData = args[1]->GetStringValue().ToString();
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
  if (!IsString(args[0]) || !IsFunction(args[1]) || !IsFunction(args[2])) return false;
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
  if (!IsFunction(args[0]) || !IsFunction(args[1])) return false;
  std::lock_guard<std::mutex> promiseLock(promiseMutex_);
  std::int32_t promiseId = 0;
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
  if (IsString(args[0]) && IsString(args[1])) {
    sent = SendDelegateMessage(kDelegateMessageName, type, args[0]->GetStringValue().ToWString(),
                               args[1]->GetStringValue().ToWString(), NextPromiseID());
  }
  if (!sent) ETW_LOG(4, kFile, function, L"%ls", refusedLine);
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
