// Orvex::Internal::DelegateApp: the promise and subscription tables, the "isisd" messages to the browser
// process and the dispatch of its "isism" answers to the page's callbacks.
#include <string>

#include "AnalyticsAPI/Catalogue.h"
#include "container/ScriptText.h"
#include "delegate/DelegateApp.h"
#include "logging/Logging.h"

namespace Orvex::Internal {
namespace {

// Tag passed as the file name in every log line this file writes.
constexpr wchar_t kFile[] = L"DelegateApp";

// Promise ids of answers come back as they were sent; status codes travel as their int bit pattern.
std::int32_t IntAt(const CefRefPtr<CefListValue>& args, std::size_t index) { return args->GetInt(index); }
// Turns the signed int back into the unsigned code it was sent as, so a status sent as -1 reads as
// 0xFFFFFFFF and is logged with %lu and handed to the page as an unsigned number.
std::uint32_t StatusAt(const CefRefPtr<CefListValue>& args, std::size_t index) {
  return static_cast<std::uint32_t>(args->GetInt(index));
}
// Reads a string slot as a wide string, for answer text, subscription payloads and window ids.
std::wstring TextAt(const CefRefPtr<CefListValue>& args, std::size_t index) {
  return args->GetString(index).ToWString();
}

}  // namespace

// Hands out promise ids under promiseIdMutex_, so two threads never get the same value from the
// counter.
std::int32_t DelegateApp::NextPromiseID() {
  std::lock_guard<std::mutex> lock(promiseIdMutex_);
  ++promiseCounter_;
  // The unsigned counter wraps from 0xFFFFFFFF to 0 without overflow. When an increment would land
  // on NoPromiseID's bit pattern, 0x80000000 is returned instead, which as an int32 is
  // -2147483648, so that reserved id is skipped at that step.
  if (promiseCounter_ == static_cast<std::uint32_t>(NoPromiseID)) promiseCounter_ = 0x80000000u;
  return static_cast<std::int32_t>(promiseCounter_);
}

// Lets a test put the counter just below the reserved value or the wrap point; the next
// NextPromiseID then returns value + 1, or the replacement value.
void DelegateApp::SetPromiseCounterForTesting(std::int32_t value) {
  std::lock_guard<std::mutex> lock(promiseIdMutex_);
  promiseCounter_ = static_cast<std::uint32_t>(value);
}

// Counted under the same mutex that guards the table, so the size never reflects a half-done
// insert or erase.
std::size_t DelegateApp::PromiseCountForTesting() {
  std::lock_guard<std::mutex> lock(promiseMutex_);
  return promises_.size();
}

// Same as above for the subscription callback table, under callbackMutex_.
std::size_t DelegateApp::CallbackCountForTesting() {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  return callbacks_.size();
}

// ---- sending ----------------------------------------------------------------------------------------------

bool DelegateApp::Send(CefRefPtr<CefProcessMessage> message, ProcessMessageType type, const std::string& name) {
  // Succeeds only when a message was built, a main browser is set and CEF accepts the send. A null
  // message from a failed build takes the same path, so every failure gets the analytics event
  // with the numeric type and a log line naming the message.
  if (message && mainBrowser_ && mainBrowser_->SendProcessMessage(PID_BROWSER, message)) return true;
  Orvex::Analytics::SendEvent(Orvex::Analytics::Events::SendDelegateError,
                              {{L"Hit.Result", std::to_wstring(static_cast<int>(type))}});
  ETW_LOG(4, kFile, L"Orvex::Internal::DelegateApp::SendDelegateMessage",
          L"Chromium IPC channel error: Identifier (%hs) Type(%d)", name, static_cast<int>(type));
  return false;
}

namespace {
// A message of `name` whose list starts with the type; null when it cannot be made.
CefRefPtr<CefProcessMessage> NewMessage(const std::string& name, ProcessMessageType type) {
  // Slot 0 always holds the message type as an int; the browser side's answers use the same slot,
  // which OnProcessMessageReceived checks.
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
  if (!message || !message->GetArgumentList()->SetInt(0, static_cast<int>(type))) return nullptr;
  return message;
}
// Message names and user data arrive as UTF-8.
CefString FromUtf8(const std::string& text) { return CefString(text); }
}  // namespace

// Subscribe layout is [type, messageName, subscriptionId, promiseId, sessionFiltering]. Any failed
// slot write nulls the message, so Send reports it instead of sending a partial list.
bool DelegateApp::SendDelegateMessage(const std::string& name, const std::string& messageName,
                                      std::int32_t subscriptionId, std::int32_t promiseId, bool sessionFiltering) {
  CefRefPtr<CefProcessMessage> message = NewMessage(name, ProcessMessageType::Subscribe);
  if (message) {
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    if (!args->SetString(1, FromUtf8(messageName)) || !args->SetInt(2, subscriptionId) ||
        !args->SetInt(3, promiseId) || !args->SetBool(4, sessionFiltering))
      message = nullptr;
  }
  return Send(message, ProcessMessageType::Subscribe, name);
}

// Unsubscribe layout is [type, subscriptionId, promiseId]. OnContextReleased calls this with
// NoPromiseID, so the answer to that request settles nothing on the page.
bool DelegateApp::SendDelegateMessage(const std::string& name, std::int32_t subscriptionId, std::int32_t promiseId) {
  CefRefPtr<CefProcessMessage> message = NewMessage(name, ProcessMessageType::Unsubscribe);
  if (message) {
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    if (!args->SetInt(1, subscriptionId) || !args->SetInt(2, promiseId)) message = nullptr;
  }
  return Send(message, ProcessMessageType::Unsubscribe, name);
}

// PublishMessage layout is [type, messageName, userData, promiseId].
bool DelegateApp::SendDelegateMessage(const std::string& name, const std::string& messageName,
                                      const std::string& userData, std::int32_t promiseId) {
  CefRefPtr<CefProcessMessage> message = NewMessage(name, ProcessMessageType::PublishMessage);
  if (message) {
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    if (!args->SetString(1, FromUtf8(messageName)) || !args->SetString(2, FromUtf8(userData)) ||
        !args->SetInt(3, promiseId))
      message = nullptr;
  }
  return Send(message, ProcessMessageType::PublishMessage, name);
}

// PublishRequest layout is [type, messageName, userData, timeoutMs, promiseId].
bool DelegateApp::SendDelegateMessage(const std::string& name, const std::string& messageName,
                                      const std::string& userData, std::uint32_t timeoutMs, std::int32_t promiseId) {
  CefRefPtr<CefProcessMessage> message = NewMessage(name, ProcessMessageType::PublishRequest);
  if (message) {
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    // The timeout travels as its int bit pattern, like status codes do in answers.
    if (!args->SetString(1, FromUtf8(messageName)) || !args->SetString(2, FromUtf8(userData)) ||
        !args->SetInt(3, static_cast<int>(timeoutMs)) || !args->SetInt(4, promiseId))
      message = nullptr;
  }
  return Send(message, ProcessMessageType::PublishRequest, name);
}

// Layout [type, key, promiseId] for any caller-chosen type. Send reports failures under that type
// rather than a fixed one.
bool DelegateApp::SendDelegateMessage(const std::string& name, ProcessMessageType type, const std::wstring& key,
                                      std::int32_t promiseId) {
  CefRefPtr<CefProcessMessage> message = NewMessage(name, type);
  if (message) {
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    if (!args->SetString(1, CefString(key)) || !args->SetInt(2, promiseId)) message = nullptr;
  }
  return Send(message, type, name);
}

// GetWindowID layout is just [type, promiseId].
bool DelegateApp::SendDelegateMessage(const std::string& name, std::int32_t promiseId) {
  CefRefPtr<CefProcessMessage> message = NewMessage(name, ProcessMessageType::GetWindowID);
  if (message && !message->GetArgumentList()->SetInt(1, promiseId)) message = nullptr;
  return Send(message, ProcessMessageType::GetWindowID, name);
}

// Two-string layout [type, first, second, promiseId], also with a caller-chosen type.
bool DelegateApp::SendDelegateMessage(const std::string& name, ProcessMessageType type, const std::wstring& first,
                                      const std::wstring& second, std::int32_t promiseId) {
  CefRefPtr<CefProcessMessage> message = NewMessage(name, type);
  if (message) {
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    if (!args->SetString(1, CefString(first)) || !args->SetString(2, CefString(second)) ||
        !args->SetInt(3, promiseId))
      message = nullptr;
  }
  return Send(message, type, name);
}

// ---- settling ---------------------------------------------------------------------------------------------

bool DelegateApp::SettlePromise(std::int32_t promiseId, bool success, const CefV8ValueList& arguments) {
  // NoPromiseID marks a request whose answer no page promise waits for, so it returns false
  // quietly without a "not found" log.
  if (promiseId == NoPromiseID) return false;
  CefRefPtr<CefV8Context> context;
  CefRefPtr<CefV8Value> function;
  {
    // Lookup and erase happen under promiseMutex_, but the script call below runs after the lock
    // is released. A callback that reaches code taking promiseMutex_ again therefore does not
    // block on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(promiseMutex_);
    auto entry = promises_.find(promiseId);
    // Left unfound, context and function stay null and CallJSFunction returns false. Because the
    // entry is erased on first use, a second answer with the same id ends here.
    if (entry == promises_.end()) {
      ETW_LOG(4, kFile, L"Orvex::Internal::DelegateApp::ExecutePromise",
              L"Failed to fulfill promise because the ID was not found. Promise ID: %d", promiseId);
    } else {
      context = entry->second.context;
      // Only the callback chosen by success runs; the other is dropped with the entry, so each
      // promise settles at most once.
      function = success ? entry->second.successCallback : entry->second.errorCallback;
      promises_.erase(entry);
    }
  }
  return CallJSFunction(context, function, arguments);
}

bool DelegateApp::ExecutePromise(std::int32_t promiseId, bool success, std::int32_t value) {
  // Each ExecutePromise overload wraps its value as the single argument for the chosen callback.
  return SettlePromise(promiseId, success, {CefV8Value::CreateInt(value)});
}
bool DelegateApp::ExecutePromise(std::int32_t promiseId, bool success, std::uint32_t value) {
  return SettlePromise(promiseId, success, {CefV8Value::CreateUInt(value)});
}
bool DelegateApp::ExecutePromise(std::int32_t promiseId, bool success, const std::wstring& value) {
  return SettlePromise(promiseId, success, {CefV8Value::CreateString(CefString(value))});
}
// The no-value form calls the callback with an empty argument list.
bool DelegateApp::ExecutePromise(std::int32_t promiseId, bool success) { return SettlePromise(promiseId, success, {}); }

// Unlike promises, the callback entry is kept after it runs, since a subscription delivers any
// number of messages. It goes away only on a successful unsubscribe answer or a context release.
bool DelegateApp::ExecuteCallback(std::int32_t subscriptionId, const std::wstring& text) {
  CefRefPtr<CefV8Context> context;
  CefRefPtr<CefV8Value> function;
  {
    // Copies the context and function out under callbackMutex_ and runs the script after the lock
    // is dropped, as SettlePromise does.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    auto entry = callbacks_.find(subscriptionId);
    if (entry == callbacks_.end()) {
      ETW_LOG(4, kFile, L"Orvex::Internal::DelegateApp::ExecuteCallback",
              L"Failed to execute callback. Callback ID not found: %d", subscriptionId);
      return false;
    }
    context = entry->second.context;
    function = entry->second.callback;
  }
  return CallJSFunction(context, function, {CefV8Value::CreateString(CefString(text))});
}

bool DelegateApp::CallJSFunction(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> function,
                                 const CefV8ValueList& arguments) {
  // Covers both unknown ids and entries without a callback: nothing runs and false is returned.
  if (!context || !function) return false;
  // Entered, called with no receiver and left again, also when the callback throws (it then gives no value).
  return function->ExecuteFunctionWithContext(context, nullptr, arguments) != nullptr;
}

// ---- answers ----------------------------------------------------------------------------------------------

bool DelegateApp::OnProcessMessageReceived(CefRefPtr<CefBrowser> /*browser*/, CefProcessId source_process,
                                           CefRefPtr<CefProcessMessage> message) {
  // appLock_ is held across the whole dispatch; being recursive, it lets the same thread take it
  // again inside a handler.
  std::lock_guard<std::recursive_mutex> lock(appLock_);
  // Returning false for messages from other processes or with another name leaves them to other
  // handlers.
  if (source_process != PID_BROWSER || !message || message->GetName().ToString16() != u"isism") return false;
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  // The type must sit in slot 0 as an int before it can be switched on; an empty or malformed list
  // is rejected.
  if (!args || args->GetSize() == 0 || args->GetType(0) != VTYPE_INT) return false;
  // Answers share the layout [type, success, promiseId, payload], except subscription messages,
  // which are [type, subscriptionId, text]. Handler results are ignored: any "isism" message that
  // gets this far counts as handled.
  switch (static_cast<ProcessMessageType>(args->GetInt(0))) {
    case ProcessMessageType::Subscribe: ProcessSubscribeReponse(args); break;
    case ProcessMessageType::Unsubscribe: ProcessUnsubscribeReponse(args); break;
    case ProcessMessageType::PublishMessage: ProcessPublishMessageReponse(args); break;
    case ProcessMessageType::SubscriptionMessage: ProcessSubscriptionMessageReceived(args); break;
    case ProcessMessageType::ResourceManagerGetString: ProcessResourceManagerGetStringResponse(args); break;
    case ProcessMessageType::ResourceManagerGetLink: ProcessResourceManagerGetLinkResponse(args); break;
    case ProcessMessageType::PublishRequest: ProcessPublishRequestResponse(args); break;
    case ProcessMessageType::GetWindowID: ProcessGetWindowIDResponse(args); break;
    default: break;  // log-line answers and unknown types are dropped
  }
  return true;
}

// On success the payload in slot 3 is the new subscription id and goes to the page as an int. On
// failure slot 3 is a status code, passed as unsigned.
bool DelegateApp::ProcessSubscribeReponse(const ArgumentList& args) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::ProcessSubscribeReponse";
  const std::int32_t promise = IntAt(args, 2);
  if (args->GetBool(1)) {
    ETW_LOG(1, kFile, kFunction, L"Delegate received subscription success message for Subscription ID: %d. Promise ID: %d",
            IntAt(args, 3), promise);
    return ExecutePromise(promise, true, IntAt(args, 3));
  }
  ETW_LOG(1, kFile, kFunction, L"Delegate received subscription failure message with error code: %lu. Promise ID: %d.",
          StatusAt(args, 3), promise);
  return ExecutePromise(promise, false, StatusAt(args, 3));
}

// A successful unsubscribe drops the local callback before the page's promise settles. Later
// messages for that id then find no entry and are only logged.
bool DelegateApp::ProcessUnsubscribeReponse(const ArgumentList& args) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::ProcessUnsubscribeReponse";
  const std::int32_t promise = IntAt(args, 2);
  if (args->GetBool(1)) {
    ETW_LOG(1, kFile, kFunction, L"Delegate received unsubscribe success message for Subscription ID: %d. Promise ID: %d",
            IntAt(args, 3), promise);
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      // Erasing an id that is already gone, for example after a context release, does nothing.
      callbacks_.erase(IntAt(args, 3));
    }
    return ExecutePromise(promise, true);
  }
  ETW_LOG(1, kFile, kFunction, L"Delegate received unsubscribe failure message with error code: %lu. Promise ID: %d",
          StatusAt(args, 3), promise);
  return ExecutePromise(promise, false, StatusAt(args, 3));
}

// A publish success carries no value; a failure passes the status from slot 3.
bool DelegateApp::ProcessPublishMessageReponse(const ArgumentList& args) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::ProcessPublishMessageReponse";
  const std::int32_t promise = IntAt(args, 2);
  if (args->GetBool(1)) {
    ETW_LOG(1, kFile, kFunction, L"Delegate received publish success message. Promise ID: %d", promise);
    return ExecutePromise(promise, true);
  }
  ETW_LOG(1, kFile, kFunction, L"Delegate received publish failure message with error code: %lu. Promise ID: %d",
          StatusAt(args, 3), promise);
  return ExecutePromise(promise, false, StatusAt(args, 3));
}

// Delivers the text in slot 2 to the subscription whose id is in slot 1. No promise is involved.
bool DelegateApp::ProcessSubscriptionMessageReceived(const ArgumentList& args) {
  const std::int32_t id = IntAt(args, 1);
  ETW_LOG(1, kFile, L"Orvex::Internal::DelegateApp::ProcessSubscriptionMessageReceived",
          L"Delegate received message for Subscription ID: %d", id);
  return ExecuteCallback(id, TextAt(args, 2));
}

// Success passes the string from slot 3. Failure settles the error callback with no argument,
// unlike the other handlers, which pass a status.
bool DelegateApp::ProcessResourceManagerGetStringResponse(const ArgumentList& args) {
  const std::int32_t promise = IntAt(args, 2);
  if (args->GetBool(1)) return ExecutePromise(promise, true, TextAt(args, 3));
  return ExecutePromise(promise, false);
}

// Success gives the page {"name":...,"url":...,"events":[...]} (url and events only when present).
bool DelegateApp::ProcessResourceManagerGetLinkResponse(const ArgumentList& args) {
  const std::int32_t promise = IntAt(args, 2);
  if (!args->GetBool(1)) return ExecutePromise(promise, false);
  // The name is always written, even when empty. For example, a name, an empty url and two events
  // give {"name":…,"events":[…,…]}.
  std::string json = "{\"name\":" + jsonStringLiteral(args->GetString(3).ToString());
  const std::string url = args->GetString(4).ToString();
  if (!url.empty()) json += ",\"url\":" + jsonStringLiteral(url);
  // If slot 5 holds no list, or an empty one, the events key is left out.
  CefRefPtr<CefListValue> events = args->GetList(5);
  if (events && events->GetSize() > 0) {
    json += ",\"events\":[";
    for (std::size_t i = 0; i < events->GetSize(); ++i) {
      if (i > 0) json += ",";
      json += jsonStringLiteral(events->GetString(i).ToString());
    }
    json += "]";
  }
  json += "}";
  // Settles directly with the built JSON text as a single string argument.
  return SettlePromise(promise, true, {CefV8Value::CreateString(CefString(json))});
}

// Success passes the reply text from slot 3 to the page. Failure passes the reason code, read as
// unsigned.
bool DelegateApp::ProcessPublishRequestResponse(const ArgumentList& args) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::ProcessPublishRequestResponse";
  const std::int32_t promise = IntAt(args, 2);
  if (args->GetBool(1)) {
    ETW_LOG(1, kFile, kFunction, L"Delegate received response message for Promise ID: %d", promise);
    return ExecutePromise(promise, true, TextAt(args, 3));
  }
  ETW_LOG(1, kFile, kFunction, L"Delegate received response message failure for Promise ID: %d with reason: %lu",
          promise, StatusAt(args, 3));
  return ExecutePromise(promise, false, StatusAt(args, 3));
}

// Success passes the window id string from slot 3. Failure passes the status from slot 3 without a
// log line.
bool DelegateApp::ProcessGetWindowIDResponse(const ArgumentList& args) {
  const std::int32_t promise = IntAt(args, 2);
  if (args->GetBool(1)) {
    const std::wstring windowId = TextAt(args, 3);
    ETW_LOG(1, kFile, L"Orvex::Internal::DelegateApp::ProcessGetWindowIDResponse",
            L"Delegate received get window ID response message with Window ID: %ls", windowId);
    return ExecutePromise(promise, true, windowId);
  }
  return ExecutePromise(promise, false, StatusAt(args, 3));
}

// ---- context release --------------------------------------------------------------------------------------

void DelegateApp::OnContextReleased(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                    CefRefPtr<CefV8Context> context) {
  // Both tables are locked in the order callback, then promise. Any other code holding both must
  // use this same order, or two threads could deadlock.
  std::lock_guard<std::mutex> callbackLock(callbackMutex_);
  std::lock_guard<std::mutex> promiseLock(promiseMutex_);
  ETW_LOG(1, kFile, L"Orvex::Internal::DelegateApp::OnContextReleased",
          L"JavaScript context released. Flushing callback and promise table.");
  for (auto it = callbacks_.begin(); it != callbacks_.end();) {
    // Only entries tied to the released context are removed. Entries whose context is null or
    // another context stay in the table.
    if (it->second.context && it->second.context->IsSame(context)) {
      const std::int32_t id = it->first;
      it = callbacks_.erase(it);
      // Each dropped subscription is also ended on the browser side. NoPromiseID makes
      // SettlePromise ignore the answer, since its page is gone.
      SendDelegateMessage(kDelegateMessageName, id, NoPromiseID);
    } else {
      ++it;
    }
  }
  // Pending promises of the released context are dropped without running either callback, because
  // their context can no longer run script.
  for (auto it = promises_.begin(); it != promises_.end();) {
    if (it->second.context && it->second.context->IsSame(context))
      it = promises_.erase(it);
    else
      ++it;
  }
}

}  // namespace Orvex::Internal
