// The browser side of the page bridge: the "isisd" calls of package pages carried onto the bridge's own bus
// client (sender "Lumeris"), and every "isism" answer and subscription delivery sent back to the render
// process. Deliveries and replies are sent straight from the bus thread they arrive on: the engine hands the
// message to its UI thread, so no extra task and no lock of the UI thread is in their way.
#include "container/LumerisBridge.h"

#include <string>
#include <utility>
#include <vector>

#include "AnalyticsAPI/Catalogue.h"
#include "cef/cef_app.h"
#include "cef/cef_task.h"
#include "container/VirtualHosts.h"
#include "logging/Logging.h"
#include "modulesdk/MessageBus.h"
#include "modulesdk/ModuleStatus.h"
#include "pamsdk/ResourceManager.h"

namespace Orvex::Internal {
namespace {

constexpr wchar_t kFile[] = L"LumerisBridge";
// The sender name on every message the bridge publishes or sends as a request.
constexpr wchar_t kSender[] = L"Lumeris";

// A page subscription is registered on the bus under its id as decimal text, e.g. 42 becomes "42".
// Subscribe, unsubscribe and DropPageSubscriptions all derive the alias this way, so they agree on
// it.
std::wstring Alias(int subscriptionId) { return std::to_wstring(subscriptionId); }
std::wstring TextAt(const CefRefPtr<CefListValue>& args, std::size_t index) {
  return args->GetString(index).ToWString();
}

// Pages that may use the bridge: the main frame of a package page, or of localhost with developer tools (the
// same prefixes the render side checks).
bool IsBridgeAddress(std::wstring_view url, bool developerTools) {
  if (url.starts_with(L"https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with(L"http://")) {
    url.remove_prefix(7);
  } else {
    return false;
  }
  const std::wstring_view hosts[] = {kResourcesHost, kPackageHost, L"localhost", L"127.0.0.1"};
  // Without developer tools only the first two hosts are tried. The host must be followed directly
  // by "/", so "localhost:8080/", "localhost.example/" and a bare "localhost" with no path are all
  // rejected.
  for (std::size_t i = 0; i < (developerTools ? 4u : 2u); ++i) {
    if (url.starts_with(hosts[i]) && url.substr(hosts[i].size()).starts_with(L'/')) return true;
  }
  return false;
}

// The logging level of a page's log line; 0 writes nothing.
DWORD PageLogLevel(const std::wstring& name) {
  // PageLogLevel returns 0 for LOGDEBUG, so those lines are dropped, and 1 for any unrecognised
  // name, so those lines are still written.
  if (name == L"LOGCRITICAL") return 5;
  if (name == L"LOGERROR") return 4;
  if (name == L"LOGWARNING") return 2;
  if (name == L"LOGINFORMATION") return 3;
  if (name == L"LOGALWAYS") return 6;
  if (name == L"LOGDEBUG") return 0;
  return 1;
}

// A message of `name` whose list holds the items in order; null when it cannot be made.
template <class... Items>
CefRefPtr<CefProcessMessage> ClientMessage(const std::string& name, const Items&... items) {
  // Items go to indexes 0, 1, 2 and so on, in argument order. A bool is set as a bool, a wstring
  // as a string, and anything else (a type, an id or a status) as its int cast. E.g. (Subscribe,
  // false, 7, status) gives [type, false, 7, status].
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
  if (!message) return nullptr;
  CefRefPtr<CefListValue> list = message->GetArgumentList();
  std::size_t index = 0;
  bool ok = true;
  auto put = [&](const auto& item) {
    using T = std::decay_t<decltype(item)>;
    if constexpr (std::is_same_v<T, bool>)
      ok = ok && list->SetBool(index++, item);
    else if constexpr (std::is_same_v<T, std::wstring>)
      ok = ok && list->SetString(index++, CefString(item));
    else
      ok = ok && list->SetInt(index++, static_cast<int>(item));
  };
  (put(items), ...);
  // After one failed set, the short-circuit skips the remaining items and the whole message is
  // dropped; SendToRenderer then logs the failure and reports it to analytics.
  return ok ? message : nullptr;
}

}  // namespace

LumerisBridge::LumerisBridge(Container container, std::shared_ptr<ResourceManager> resources,
                             std::shared_ptr<MessageBus> bus, bool developerTools)
    : container_(std::move(container)),
      resources_(std::move(resources)),
      developerTools_(developerTools),
      bus_(std::move(bus)) {}

// Destroying the bridge closes it, which releases the bus client and the browser.
LumerisBridge::~LumerisBridge() { Close(); }

std::uint32_t LumerisBridge::getStatus() {
  plat::MutexLock lock(mutex_);
  // Reports success only while the bus client is held, so after Close it reports unsuccessful.
  return bus_ ? 0 : MODULE_STATUS_UNSUCCESSFUL;
}

void LumerisBridge::Attach(CefRefPtr<CefBrowser> browser) {
  plat::MutexLock lock(mutex_);
  // Attach after Close is ignored, so a closed bridge never gets a browser again to send through.
  if (!closed_) browser_ = std::move(browser);
}

void LumerisBridge::Close() {
  std::shared_ptr<MessageBus> bus;
  CefRefPtr<CefBrowser> browser;
  {
    plat::MutexLock lock(mutex_);
    // Under the lock, the bridge is marked closed and the client and browser are taken out. Later
    // sends then return false and Bus() returns null. The aliases are only forgotten, not
    // unsubscribed, because the whole client is released below.
    closed_ = true;
    bus.swap(bus_);
    browser.swap(browser_);
    pageAliases_.clear();
  }
  // The client's teardown ends its subscriptions and waits for callbacks that are running; a UI operation
  // that still holds the client keeps it until it returns.
  bus.reset();
}

std::shared_ptr<MessageBus> LumerisBridge::Bus() {
  plat::MutexLock lock(mutex_);
  // Callers get their own reference and use the client outside the lock; a concurrent Close cannot
  // release it until they drop that reference.
  return bus_;
}

void LumerisBridge::DropPageSubscriptions() {
  std::set<int> aliases;
  std::shared_ptr<MessageBus> bus;
  {
    plat::MutexLock lock(mutex_);
    // The aliases are taken under the lock and unsubscribed outside it. After Close the bus is
    // null, so nothing is unsubscribed.
    aliases.swap(pageAliases_);
    bus = bus_;
  }
  if (bus)
    for (int id : aliases) bus->unsubscribe(Alias(id));
}

// ---- receiving ------------------------------------------------------------------------------------------

bool LumerisBridge::IsBridgePage(CefRefPtr<CefBrowser> browser) const {
  // The main frame's address decides, whichever frame sent the message.
  CefRefPtr<CefFrame> main = browser ? browser->GetMainFrame() : nullptr;
  return main && IsBridgeAddress(main->GetURL().ToWString(), developerTools_);
}

bool LumerisBridge::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                             CefRefPtr<CefProcessMessage> message) {
  // False leaves the message to other handlers. Only renderer messages with the delegate name and
  // an int type at index 0 are taken, and from that point each one is answered true, even when it
  // fails or is refused.
  if (source_process != PID_RENDERER || !message || message->GetName().ToString() != kDelegateMessageName)
    return false;
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  if (!args || args->GetSize() == 0 || args->GetType(0) != VTYPE_INT) return false;

  const int type = args->GetInt(0);
  // A render process could be driven by a remote page: only a package page's calls are carried out. Ending a
  // subscription is always allowed, as a page that navigated away ends its own on the way out.
  if (type != static_cast<int>(ProcessMessageType::Unsubscribe) && !IsBridgePage(browser)) return true;
  bool done = false;
  switch (static_cast<ProcessMessageType>(type)) {
    case ProcessMessageType::Subscribe: done = ProcessSubscribeRequest(args); break;
    case ProcessMessageType::Unsubscribe: done = ProcessUnsubscribeRequest(args); break;
    case ProcessMessageType::PublishMessage: done = ProcessPublishMessageRequest(args); break;
    case ProcessMessageType::ResourceManagerGetString: done = ProcessResourceManagerGetStringRequest(args); break;
    case ProcessMessageType::ResourceManagerGetLink: done = ProcessResourceManagerGetLinkRequest(args); break;
    case ProcessMessageType::PublishRequest: done = ProcessPublishRequestRequest(args); break;
    case ProcessMessageType::GetWindowID: done = ProcessWindowIDRequest(args); break;
    case ProcessMessageType::ETWLogging: done = ProcessETWLoggingRequest(args); break;
    case ProcessMessageType::CriticalErrorExit: done = ProcessCriticalErrorExitRequest(args); break;
    default: break;
  }
  // An unknown type, or a handler that could not send its answer, is only logged here.
  if (!done)
    ETW_LOG(2, kFile, L"Orvex::Internal::LumerisHandler::OnProcessMessageReceived",
            L"Unable to process message with type %d", type);
  return true;
}

// ---- bus operations -------------------------------------------------------------------------------------

bool LumerisBridge::ProcessSubscribeRequest(const Arguments& args) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::LumerisHandler::ProcessSubscribeRequest";
  // Arguments: 1 message name, 2 subscription id, 3 promise id, 4 session flag; their types are
  // not checked.
  const std::wstring name = TextAt(args, 1);
  const int subscriptionId = args->GetInt(2);
  const int promiseId = args->GetInt(3);
  const bool session = args->GetBool(4);
  ETW_LOG(1, kFile, kFunction,
          L"Subscribe received from JavaScript. Message Name: %ls. Subscription ID: %d. Promise ID: %d.", name,
          subscriptionId, promiseId);
  std::uint32_t status = MODULE_STATUS_UNSUCCESSFUL;
  if (std::shared_ptr<MessageBus> bus = Bus()) {
    // A render process never reuses an id, so an alias that is still held belongs to one that is gone.
    bool stale = false;
    {
      plat::MutexLock lock(mutex_);
      stale = pageAliases_.erase(subscriptionId) > 0;
    }
    // The old alias is ended outside the lock, before the new subscription is registered under the
    // same alias.
    if (stale) bus->unsubscribe(Alias(subscriptionId));
    // The handler holds only a weak reference. Deliveries that come after the bridge is destroyed
    // return unsuccessful, and the bus client cannot keep the bridge alive.
    std::weak_ptr<LumerisBridge> bridge = weak_from_this();
    MessageHandler deliver = [bridge, subscriptionId](std::shared_ptr<Message> message) -> std::uint32_t {
      std::shared_ptr<LumerisBridge> alive = bridge.lock();
      if (!alive || !message) return MODULE_STATUS_UNSUCCESSFUL;
      ETW_LOG(1, kFile, L"Orvex::Internal::LumerisHandler::ProcessSubscribeRequest",
              L"Received message %ls for Subscription ID: %d.", message->getName(), subscriptionId);
      // Sent from the bus thread the delivery arrives on, as [SubscriptionMessage, subscription
      // id, payload].
      return alive->SendClientMessage(kClientMessageName, subscriptionId, message->getPayload())
                 ? 0
                 : MODULE_STATUS_UNSUCCESSFUL;
    };
    // The session flag chooses between the bus's session subscription and its ordinary one; both
    // use the same alias and handler.
    status = session ? bus->subscribeSession(name, Alias(subscriptionId), std::move(deliver))
                     : bus->subscribe(name, Alias(subscriptionId), std::move(deliver));
  }
  if (status != 0) {
    ETW_LOG(4, kFile, kFunction,
            L"Failed to subscribe to message on behalf of JavaScript. Reporting error back to JavaScript. Status: "
            L"%ls. Promise ID: %d.",
            moduleStatusName(status), promiseId);
    // The failure answer is [Subscribe, false, promise id, status].
    return SendClientMessage(kClientMessageName, ProcessMessageType::Subscribe, promiseId, status);
  }
  {
    plat::MutexLock lock(mutex_);
    // The alias is recorded only after success, so DropPageSubscriptions ends only subscriptions
    // that were made.
    pageAliases_.insert(subscriptionId);
  }
  // The success answer is [Subscribe, true, promise id, subscription id].
  return SendClientMessage(kClientMessageName, ProcessMessageType::Subscribe, true, promiseId, subscriptionId);
}

bool LumerisBridge::ProcessUnsubscribeRequest(const Arguments& args) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::LumerisHandler::ProcessUnsubscribeRequest";
  // Arguments: 1 subscription id, 2 promise id.
  const int subscriptionId = args->GetInt(1);
  const int promiseId = args->GetInt(2);
  ETW_LOG(1, kFile, kFunction, L"Unsubscribe request received from JavaScript. Subscription ID: %d. Promise ID: %d.",
          subscriptionId, promiseId);
  std::shared_ptr<MessageBus> bus = Bus();
  const std::uint32_t status = bus ? bus->unsubscribe(Alias(subscriptionId)) : MODULE_STATUS_UNSUCCESSFUL;
  {
    plat::MutexLock lock(mutex_);
    // The alias is forgotten whatever the status, so DropPageSubscriptions never retries an
    // unsubscribe that failed.
    pageAliases_.erase(subscriptionId);
  }
  if (status != 0) {
    ETW_LOG(4, kFile, kFunction,
            L"Failed to unsubscribe from message on behalf of JavaScript. Status: %ls. Promise ID: %d",
            moduleStatusName(status), promiseId);
    return SendClientMessage(kClientMessageName, ProcessMessageType::Unsubscribe, promiseId, status);
  }
  return SendClientMessage(kClientMessageName, ProcessMessageType::Unsubscribe, true, promiseId, subscriptionId);
}

bool LumerisBridge::ProcessPublishMessageRequest(const Arguments& args) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::LumerisHandler::ProcessPublishMessageRequest";
  const std::wstring name = TextAt(args, 1);
  // Arguments: 1 message name, 2 payload, 3 promise id.
  const int promiseId = args->GetInt(3);
  ETW_LOG(1, kFile, kFunction, L"Publish received from JavaScript for message: %ls. Promise ID: %d", name,
          promiseId);
  std::uint32_t status = MODULE_STATUS_UNSUCCESSFUL;
  if (std::shared_ptr<MessageBus> bus = Bus()) {
    std::shared_ptr<Message> message = Message::create(name, kSender, TextAt(args, 2));
    // If the message cannot be created, status stays unsuccessful and the page gets the failure
    // answer.
    if (message) status = bus->publish(message);
  }
  if (status != 0) {
    ETW_LOG(4, kFile, kFunction,
            L"Failed to publish message on behalf of JavaScript. Message Name: %ls. Status: %ls. Promise ID: %d",
            name, moduleStatusName(status), promiseId);
    return SendClientMessage(kClientMessageName, ProcessMessageType::PublishMessage, promiseId, status);
  }
  // The success answer holds only [PublishMessage, true, promise id].
  return SendClientMessage(kClientMessageName, ProcessMessageType::PublishMessage, promiseId);
}

bool LumerisBridge::ProcessPublishRequestRequest(const Arguments& args) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::LumerisHandler::ProcessPublishRequestRequest";
  const std::wstring name = TextAt(args, 1);
  // The page's time-out is an unsigned 32-bit count carried in an int: never sign-extended.
  const std::uint64_t timeout = static_cast<std::uint32_t>(args->GetInt(3));
  // Arguments: 1 name, 2 payload, 3 time-out, 4 promise id. For example, a time-out that GetInt
  // returns as -1 becomes 4294967295 here.
  const int promiseId = args->GetInt(4);
  ETW_LOG(1, kFile, kFunction, L"Request received from JavaScript for message: %ls. Promise ID: %d", name, promiseId);
  std::uint32_t status = MODULE_STATUS_UNSUCCESSFUL;
  if (std::shared_ptr<MessageBus> bus = Bus()) {
    std::shared_ptr<Message> message = Message::create(name, kSender, TextAt(args, 2));
    std::weak_ptr<LumerisBridge> bridge = weak_from_this();
    // The answer can run later on a bus thread. It holds a weak reference, so a destroyed bridge
    // drops the reply.
    ReplyHandler answer = [bridge, promiseId](std::shared_ptr<Reply> reply) {
      std::shared_ptr<LumerisBridge> alive = bridge.lock();
      if (!alive || !reply) return;
      constexpr wchar_t kReply[] = L"Orvex::Internal::LumerisHandler::ProcessPublishRequestRequest";
      const std::uint32_t replyStatus = reply->getStatus();
      std::shared_ptr<Message> response = replyStatus == Reply::kReceived ? reply->getMessage() : nullptr;
      if (!response) {
        // A reply marked received but carrying no message is reported as kInvalid, so the page
        // always gets a failure code: [PublishRequest, false, promise id, code].
        const std::uint32_t reported = replyStatus == Reply::kReceived ? Reply::kInvalid : replyStatus;
        ETW_LOG(1, kFile, kReply,
                L"Reply status failure, did not receive response message. Status: %d, Promise ID: %d.", reported,
                promiseId);
        alive->SendClientMessage(kClientMessageName, ProcessMessageType::PublishRequest, false, promiseId,
                                 static_cast<int>(reported));
        return;
      }
      ETW_LOG(1, kFile, kReply, L"Received response message: %ls. Promise ID: %d", response->getName(), promiseId);
      alive->SendClientMessage(kClientMessageName, ProcessMessageType::PublishRequest, true, promiseId,
                               response->getPayload());
    };
    // With no message, the request is never made and status stays unsuccessful.
    if (message) status = bus->request(message, std::move(answer), timeout);
  }
  if (status != 0) {
    ETW_LOG(4, kFile, kFunction,
            L"Failed to make request on behalf of JavaScript. Message Name(%ls) Status: %ls. Promise ID: %d.", name,
            moduleStatusName(status), promiseId);
    return SendClientMessage(kClientMessageName, ProcessMessageType::PublishRequest, promiseId, status);
  }
  // Nothing is sent now on success; the page's promise settles when the answer above runs.
  return true;
}

// ---- container operations -------------------------------------------------------------------------------

bool LumerisBridge::ProcessResourceManagerGetStringRequest(const Arguments& args) {
  // Arguments: 1 key, 2 promise id.
  std::wstring key = TextAt(args, 1);
  const int promiseId = args->GetInt(2);
  std::wstring value;
  // A missing resource manager or an unknown key both answer found = false with an empty value.
  const bool found = resources_ && resources_->getString(key, value);
  if (!found) value.clear();
  return SendClientMessage(kClientMessageName, ProcessMessageType::ResourceManagerGetString, found, promiseId, value);
}

// Packages hold no links: every lookup is answered "not found", so the page's promise settles.
bool LumerisBridge::ProcessResourceManagerGetLinkRequest(const Arguments& args) {
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(kClientMessageName);
  CefRefPtr<CefListValue> list = message ? message->GetArgumentList() : nullptr;
  // The layout is [type, false, the request's index-2 promise id, "", "", empty list]. If any set
  // fails, the message becomes null, and SendToRenderer logs the failure.
  if (list && !(list->SetInt(0, static_cast<int>(ProcessMessageType::ResourceManagerGetLink)) &&
                list->SetBool(1, false) && list->SetInt(2, args->GetInt(2)) && list->SetString(3, "") &&
                list->SetString(4, "") && list->SetList(5, CefListValue::Create())))
    message = nullptr;
  return SendToRenderer(message, ProcessMessageType::ResourceManagerGetLink);
}

bool LumerisBridge::ProcessWindowIDRequest(const Arguments& args) {
  const int promiseId = args->GetInt(1);
  ETW_LOG(1, kFile, L"Orvex::Internal::LumerisHandler::ProcessWindowIDRequest",
          L"Processing Get Window ID request from JavaScript.");
  // Without a windowId callback the id is empty, yet the answer is still flagged true.
  const std::wstring id = container_.windowId ? container_.windowId() : std::wstring();
  return SendClientMessage(kClientMessageName, ProcessMessageType::GetWindowID, true, promiseId, id);
}

bool LumerisBridge::ProcessETWLoggingRequest(const Arguments& args) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::LumerisHandler::ProcessETWLoggingRequest";
  // Arguments: 1 level name, 2 text, 3 promise id. A level of 0 writes nothing, but the page is
  // still answered.
  const DWORD level = PageLogLevel(TextAt(args, 1));
  if (level != 0) ETW_LOG(level, kFile, kFunction, L"%ls", TextAt(args, 2));
  if (!SendClientMessage(kClientMessageName, ProcessMessageType::ETWLogging, args->GetInt(3))) {
    ETW_LOG(4, kFile, kFunction, L"Cannot send response to etwLog() call.");
    return false;
  }
  return true;
}

// The box runs a modal loop; no lock of the bridge is held meanwhile, so the loop may carry other messages.
bool LumerisBridge::ProcessCriticalErrorExitRequest(const Arguments& args) {
  const std::wstring text = TextAt(args, 1);
  const std::wstring caption = TextAt(args, 2);
  ETW_LOG(1, kFile, L"Orvex::Internal::LumerisHandler::ProcessCriticalErrorExitRequest",
          L"Processing Critical Error Exit from JavaScript. Title(%ls) Message(%ls)", caption, text);
  // Order: hide the window, show the box, close the window, then send the analytics event. Each
  // container callback is optional.
  if (container_.hideWindow) container_.hideWindow();
  // The engine is told that a system modal loop runs while the box is open, and is told again when
  // it returns.
  CefSetOSModalLoop(true);
  if (container_.showCriticalErrorBox) container_.showCriticalErrorBox(text, caption);
  CefSetOSModalLoop(false);
  if (container_.closeWindow) container_.closeWindow();
  Orvex::Analytics::SendEvent(Orvex::Analytics::Events::CriticalError, {{L"Hit.Result", text}});
  return true;
}

// ---- sending --------------------------------------------------------------------------------------------

// Through the main browser, from any thread. A bridge that was closed drops the message silently.
bool LumerisBridge::SendToRenderer(CefRefPtr<CefProcessMessage> message, ProcessMessageType type) {
  CefRefPtr<CefBrowser> browser;
  {
    plat::MutexLock lock(mutex_);
    // A closed bridge returns false without logging or analytics.
    if (closed_) return false;
    browser = browser_;
  }
  // A message that could not be built, a browser not yet attached, and a refused send all lead to
  // the same analytics event and log line, which carry the type number.
  if (message && browser && browser->SendProcessMessage(PID_RENDERER, message)) return true;
  Orvex::Analytics::SendEvent(Orvex::Analytics::Events::SendClientError,
                              {{L"Hit.Result", std::to_wstring(static_cast<int>(type))}});
  ETW_LOG(4, kFile, L"Orvex::Internal::LumerisHandler::SendClientMessage",
          L"Failed to send message to delegate: Message Type(%d)", static_cast<int>(type));
  return false;
}

bool LumerisBridge::SendClientMessage(const std::string& name, int subscriptionId, const std::wstring& payload) {
  // Subscription deliveries are the only shape without a flag: [SubscriptionMessage, id, payload].
  return SendToRenderer(ClientMessage(name, ProcessMessageType::SubscriptionMessage, subscriptionId, payload),
                        ProcessMessageType::SubscriptionMessage);
}
bool LumerisBridge::SendClientMessage(const std::string& name, ProcessMessageType type, int promiseId,
                                      std::uint32_t status) {
  // The failure shape [type, false, promise id, status]; the status travels as its int cast.
  return SendToRenderer(ClientMessage(name, type, false, promiseId, status), type);
}
bool LumerisBridge::SendClientMessage(const std::string& name, ProcessMessageType type, bool flag, int promiseId,
                                      int value) {
  return SendToRenderer(ClientMessage(name, type, flag, promiseId, value), type);
}
bool LumerisBridge::SendClientMessage(const std::string& name, ProcessMessageType type, int promiseId) {
  // The bare success shape [type, true, promise id].
  return SendToRenderer(ClientMessage(name, type, true, promiseId), type);
}
bool LumerisBridge::SendClientMessage(const std::string& name, ProcessMessageType type, bool flag, int promiseId,
                                      const std::wstring& text) {
  return SendToRenderer(ClientMessage(name, type, flag, promiseId, text), type);
}

}  // namespace Orvex::Internal
