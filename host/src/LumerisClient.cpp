// The container client: one window request per operation and the reduction of its reply.
#include "host/LumerisClient.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "logging/Logging.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/ModuleException.h"
#include "modulesdk/message/Message.h"

namespace Orvex {

namespace {
// Name under which this file's log lines are written; kSender below has the same text but is the
// sender name carried on every request message.
constexpr const wchar_t* kFile = L"LumerisClient";
constexpr const wchar_t* kSender = L"LumerisClient";

// Each operation is one request under one of these message names; the payload is always the JSON
// text of a window-properties record.
constexpr const wchar_t* kOpenUrl = L"UI_CONTAINER.OPEN_URL";
constexpr const wchar_t* kAttachBundle = L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE";
constexpr const wchar_t* kGetBundleId = L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID";
constexpr const wchar_t* kRemoveBundle = L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE";
constexpr const wchar_t* kCreateWindow = L"UI_CONTAINER.CREATE_WINDOW";
constexpr const wchar_t* kDestroyWindow = L"UI_CONTAINER.DESTROY_WINDOW";
constexpr const wchar_t* kMinimizeWindow = L"UI_CONTAINER.MINIMIZE_WINDOW";
constexpr const wchar_t* kMaximizeWindow = L"UI_CONTAINER.MAXIMIZE_WINDOW";
constexpr const wchar_t* kRestoreWindow = L"UI_CONTAINER.RESTORE_WINDOW";
constexpr const wchar_t* kBringToTop = L"UI_CONTAINER.BRING_WINDOW_TO_TOP";
constexpr const wchar_t* kSendToBack = L"UI_CONTAINER.SEND_WINDOW_TO_BACK";
constexpr const wchar_t* kSetFocus = L"UI_CONTAINER.SET_FOCUS_TO_WINDOW";
constexpr const wchar_t* kSetProperties = L"UI_CONTAINER.SET_WINDOW_PROPERTIES";
constexpr const wchar_t* kGetProperties = L"UI_CONTAINER.GET_WINDOW_PROPERTIES";
constexpr const wchar_t* kGetIsTop = L"UI_CONTAINER.GET_WINDOW_IS_TOP";

// Parsed into a caller's result record when a reply cannot be parsed, so that record then reports
// status false instead of holding whatever the failed parse left behind.
constexpr const wchar_t* kStatusFalse = L"{\"status\":false}";
}  // namespace

// Holds the bus the client sends through; when none is passed in, it builds a MessageBusClient
// itself, and an exception from that build escapes the constructor to getInstance.
struct LumerisClient::Holder {
  explicit Holder(std::shared_ptr<MessageBus> given)
      : bus(given ? std::move(given) : std::make_shared<MessageBusClient>()) {}
  std::shared_ptr<MessageBus> bus;
};

// The bus argument may be null; Holder then supplies the default bus.
LumerisClient::LumerisClient(std::shared_ptr<MessageBus> bus) : holder_(std::make_unique<Holder>(std::move(bus))) {}

LumerisClient::~LumerisClient() = default;

// Turns every exception from construction into a level-4 log line and a null result, so callers
// must check for null instead of catching.
std::unique_ptr<Lumeris> LumerisClient::getInstance() {
  constexpr const wchar_t* kFn = L"Orvex::LumerisClient::getInstance";
  try {
    return std::make_unique<LumerisClient>();
  } catch (const ModuleException& e) {
    ETW_LOG(4, kFile, kFn, L"Failed to create lumeris client. Caught ModuleException - what: %hs.", e.what());
  } catch (const std::bad_alloc&) {
    ETW_LOG(4, kFile, kFn, L"Failed to create lumeris client. Caught bad_alloc - Failed to alllocate resources.");
  } catch (const std::exception& e) {
    ETW_LOG(4, kFile, kFn, L"Faield to create lumeris client. Caught standard exception - what: %hs.", e.what());
  } catch (...) {
    ETW_LOG(4, kFile, kFn, L"Failed to create lumeris client. Caught unexpected exception.");
  }
  return nullptr;
}

// One round trip: build the message, request it on the bus with the timeout, wait for the reply
// and copy out its payload. Each step that fails returns false at once and leaves reply unchanged;
// a nonzero code from request, a null handle, a wait result other than kReceived and a null answer
// message all count as failure.
bool LumerisClient::exchange(const std::wstring& name, const std::wstring& sender, const std::wstring& payload,
                             const std::uint64_t& timeout, std::wstring& reply) {
  auto message = Message::create(name, sender, payload);
  if (!message) return false;
  std::shared_ptr<Reply> handle;
  if (holder_->bus->request(message, handle, timeout) != 0 || !handle) return false;
  if (handle->wait() != Reply::kReceived) return false;
  auto answer = handle->getMessage();
  if (!answer) return false;
  reply = answer->getPayload();
  return true;
}

// Shared path for requests that only need a status. Status is set false before sending, so a
// caller's record reads false after a transport failure; an unparseable reply is replaced by
// kStatusFalse, and a parsed reply without a status key also yields false. Example: reply
// {"status":true} returns true and leaves status true in the record; reply {} returns false.
bool LumerisClient::sendRequest(const std::wstring& name, const std::wstring& sender, const std::wstring& payload,
                                const std::uint64_t& timeout, Record* result) {
  Record local;
  Record& record = result ? *result : local;
  record.setStatus(false);
  std::wstring reply;
  if (!exchange(name, sender, payload, timeout, reply)) return false;
  if (!record.parse(reply)) {
    record.parse(kStatusFalse);
    return false;
  }
  bool status = false;
  if (!record.getStatus(status)) status = false;
  record.setStatus(status);
  return status;
}

// Unlike sendRequest, this leaves reply as parsed (no reset or replacement on failure) and logs at
// level 2 only when the container answers with status false, not when the exchange fails or the
// reply cannot be read.
bool LumerisClient::statusReply(const std::wstring& name, const Record& request, const std::uint64_t& timeout,
                                const wchar_t* function, const wchar_t* failureLine, Record& reply) {
  std::wstring payload;
  if (!exchange(name, kSender, request.toString(), timeout, payload)) return false;
  if (!reply.parse(payload)) return false;
  bool status = false;
  if (!reply.getStatus(status)) return false;
  if (!status) {
    ETW_LOG(2, kFile, function, L"%ls", failureLine);
    return false;
  }
  return true;
}

// The same record is the request and the reply: the window id is written in, sent, and the reply
// is parsed back into it. The three outcomes are kept apart so getWindowZPosition can log them
// differently; the other getters treat both failures alike.
LumerisClient::QueryResult LumerisClient::query(const std::wstring& name, const std::wstring& windowId,
                                                const std::uint64_t& timeout, Record& record) {
  record.setWindowID(windowId);
  std::wstring payload;
  if (!exchange(name, kSender, record.toString(), timeout, payload)) return QueryResult::kNoReply;
  return record.parse(payload) ? QueryResult::kParsed : QueryResult::kNotParsed;
}

// Callers fill only the keys they change; the window id is set last, so a window id already in the
// record, such as one in the text given to updateWindowProperties, is replaced by windowId.
bool LumerisClient::setProperties(const std::wstring& windowId, Record& record, const std::uint64_t& timeout) {
  record.setWindowID(windowId);
  return sendRequest(kSetProperties, kSender, record.toString(), timeout);
}

namespace {
// A request record that names only the window.
WindowPropertiesDefinition<JSONFormatter> ForWindow(const std::wstring& windowId) {
  // Every request built from this carries the window id, and any further keys are added by the
  // caller.
  WindowPropertiesDefinition<JSONFormatter> record;
  record.setWindowID(windowId);
  return record;
}
}  // namespace

bool LumerisClient::openURL(const std::wstring& windowId, const std::wstring& url, const std::uint64_t& timeout) {
  Record record = ForWindow(windowId);
  record.setUrl(url);
  return sendRequest(kOpenUrl, kSender, record.toString(), timeout);
}

namespace {
// Window ids compare as the container compares them: A-Z folded.
bool SameWindow(const std::wstring& a, const std::wstring& b) {
  // Only ASCII A-Z is folded; every other character must match exactly. Example: "Win-A" and
  // "wIN-a" match, "Win-A" and "Win-A " differ in size and fail before any character is compared.
  const auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](wchar_t x, wchar_t y) {
           return fold(x) == fold(y);
         });
}
}  // namespace

bool LumerisClient::attachResourceBundle(const std::wstring& windowId, const std::wstring& pamFile,
                                         const std::uint64_t& timeout) {
  Record record = ForWindow(windowId);
  record.setString(WindowPropertyKeys::kPamFile, pamFile);
  // The deadline is fixed before the first request so the confirmation request below only gets
  // what is left of the caller's timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  Record reply;
  const bool status = sendRequest(kAttachBundle, kSender, record.toString(), timeout, &reply);
  std::wstring answeredBy;
  // A reply that names no window, or names this one (case folded), is taken at its status; only an
  // answer from another window's container leads to the confirmation below.
  if (!reply.getWindowID(answeredBy) || SameWindow(answeredBy, windowId)) return status;
  // Every container answers this request, those of other windows with status true and nothing attached, and
  // the bus hands over only the first answer. The own container handles its requests in order, so asking it
  // for the package's bundle id after the attach tells whether the attach succeeded.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Remaining time is clamped at zero. Example: timeout 5000 ms and the attach took 1200 ms gives
  // 3800; an attach that took 6000 ms gives 0.
  const std::uint64_t rest = left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
  Record confirmation;
  // The attach record (window id and PAM file) is reused as the bundle-id request; a false status
  // here makes the whole attach fail.
  if (!sendRequest(kGetBundleId, kSender, record.toString(), rest, &confirmation)) return false;
  // As above, the confirmation counts only if it names no window or this window.
  return !confirmation.getWindowID(answeredBy) || SameWindow(answeredBy, windowId);
}

// bundleId is written only after the container answers with status true, and the result is false
// when that reply has no bundle id.
bool LumerisClient::getResourceBundleId(const std::wstring& windowId, const std::wstring& pamFile,
                                        std::uint64_t& bundleId, const std::uint64_t& timeout) {
  Record request = ForWindow(windowId);
  request.setString(WindowPropertyKeys::kPamFile, pamFile);
  Record reply;
  if (!statusReply(kGetBundleId, request, timeout, L"Orvex::LumerisClient::getResourceBundleId",
                   L"getResourceBundleId failed", reply))
    return false;
  return reply.getBundleID(bundleId);
}

bool LumerisClient::removeResourceBundle(const std::wstring& windowId, const std::uint64_t& bundleId,
                                         const std::uint64_t& timeout) {
  Record record = ForWindow(windowId);
  record.setBundleID(bundleId);
  // The bundle is named by the id from getResourceBundleId, not by the PAM file.
  return sendRequest(kRemoveBundle, kSender, record.toString(), timeout);
}

namespace {
// Request shared by both createWindow overloads; it carries module name, title and the taskbar
// style, and no window id.
WindowPropertiesDefinition<JSONFormatter> CreateRequest(const std::wstring& moduleName, const std::wstring& title,
                                                        bool taskBarEntry) {
  WindowPropertiesDefinition<JSONFormatter> record;
  record.setTitle(title);
  record.setString(WindowPropertyKeys::kModuleName, moduleName);
  record.setWindowStyles(taskBarEntry);
  return record;
}
}  // namespace

// Asks for requestedId, but windowId is filled only from the reply's window id, and only when the
// status is true.
bool LumerisClient::createWindow(std::wstring& windowId, const std::wstring& moduleName, const std::wstring& title,
                                 const std::wstring& requestedId, const bool& taskBarEntry,
                                 const std::uint64_t& timeout) {
  Record request = CreateRequest(moduleName, title, taskBarEntry);
  request.setWindowID(requestedId);
  Record reply;
  if (!statusReply(kCreateWindow, request, timeout, L"Orvex::LumerisClient::createWindow", L"Create Window failed",
                   reply))
    return false;
  return reply.getWindowID(windowId);
}

// No id is requested here; windowId comes only from the reply.
bool LumerisClient::createWindow(std::wstring& windowId, const std::wstring& moduleName, const std::wstring& title,
                                 const bool& taskBarEntry, const std::uint64_t& timeout) {
  Record request = CreateRequest(moduleName, title, taskBarEntry);
  Record reply;
  if (!statusReply(kCreateWindow, request, timeout, L"Orvex::LumerisClient::createWindow", L"Create Window failed",
                   reply))
    return false;
  return reply.getWindowID(windowId);
}

// inProgress is read from the result record even when status is false; it is false when the key is
// absent, including after a failed exchange where the record holds only status false.
bool LumerisClient::destroyWindow(const std::wstring& windowId, bool& inProgress, const std::uint64_t& timeout) {
  Record result;
  const bool status = sendRequest(kDestroyWindow, kSender, ForWindow(windowId).toString(), timeout, &result);
  bool flag = false;
  if (!result.getBool(WindowPropertyKeys::kInProgress, flag)) flag = false;
  inProgress = flag;
  return status;
}

// The six window commands below differ only in message name; each request carries only the window
// id.
bool LumerisClient::minimizeWindow(const std::wstring& windowId, const std::uint64_t& timeout) {
  return sendRequest(kMinimizeWindow, kSender, ForWindow(windowId).toString(), timeout);
}

bool LumerisClient::maximizeWindow(const std::wstring& windowId, const std::uint64_t& timeout) {
  return sendRequest(kMaximizeWindow, kSender, ForWindow(windowId).toString(), timeout);
}

bool LumerisClient::restoreWindow(const std::wstring& windowId, const std::uint64_t& timeout) {
  return sendRequest(kRestoreWindow, kSender, ForWindow(windowId).toString(), timeout);
}

bool LumerisClient::bringWindowToTop(const std::wstring& windowId, const std::uint64_t& timeout) {
  return sendRequest(kBringToTop, kSender, ForWindow(windowId).toString(), timeout);
}

bool LumerisClient::sendWindowToBack(const std::wstring& windowId, const std::uint64_t& timeout) {
  return sendRequest(kSendToBack, kSender, ForWindow(windowId).toString(), timeout);
}

bool LumerisClient::setFocusToWindow(const std::wstring& windowId, const std::uint64_t& timeout) {
  return sendRequest(kSetFocus, kSender, ForWindow(windowId).toString(), timeout);
}

// Coordinates are signed, so positions left of or above the origin can be sent.
bool LumerisClient::setWindowPosition(const std::wstring& windowId, const std::int32_t& x, const std::int32_t& y,
                                      const std::uint64_t& timeout) {
  Record record;
  record.setPositionX(x);
  record.setPositionY(y);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::centerWindow(const std::wstring& windowId, const std::uint64_t& timeout) {
  Record record;
  record.setBool(WindowPropertyKeys::kIsCentered, true);
  return setProperties(windowId, record, timeout);
}

// placement is sent as a signed 32-bit window-location value.
bool LumerisClient::setWindowLocation(const std::wstring& windowId, std::uint32_t placement,
                                      const std::uint64_t& timeout) {
  Record record;
  record.setWindowLocation(static_cast<std::int32_t>(placement));
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::showWindow(const std::wstring& windowId, const std::uint64_t& timeout) {
  Record record;
  record.setIsShown(true);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::hideWindow(const std::wstring& windowId, const std::uint64_t& timeout) {
  Record record;
  record.setIsShown(false);
  return setProperties(windowId, record, timeout);
}

// Width and height go in one request, so both change or neither is reported changed.
bool LumerisClient::setWindowSize(const std::wstring& windowId, const std::uint32_t& width,
                                  const std::uint32_t& height, const std::uint64_t& timeout) {
  Record record;
  record.setWidth(width);
  record.setHeight(height);
  return setProperties(windowId, record, timeout);
}

// properties must be text that Record can parse; unparseable text returns false without sending
// any request.
bool LumerisClient::updateWindowProperties(const std::wstring& windowId, std::wstring properties,
                                           const std::uint64_t& timeout) {
  Record record;
  if (!record.parse(properties)) return false;
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowTitle(const std::wstring& windowId, const std::wstring& title,
                                   const std::uint64_t& timeout) {
  Record record;
  record.setTitle(title);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowHeight(const std::wstring& windowId, const std::uint32_t& height,
                                    const std::uint64_t& timeout) {
  Record record;
  record.setHeight(height);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowWidth(const std::wstring& windowId, const std::uint32_t& width,
                                   const std::uint64_t& timeout) {
  Record record;
  record.setWidth(width);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowMinimumSize(const std::wstring& windowId, const std::uint32_t& width,
                                         const std::uint32_t& height, const std::uint64_t& timeout) {
  Record record;
  record.setMinimumHeight(height);
  record.setMinimumWidth(width);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowMinimumWidth(const std::wstring& windowId, const std::uint32_t& width,
                                          const std::uint64_t& timeout) {
  Record record;
  record.setMinimumWidth(width);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowMinimumHeight(const std::wstring& windowId, const std::uint32_t& height,
                                           const std::uint64_t& timeout) {
  Record record;
  record.setMinimumHeight(height);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowMaximumSize(const std::wstring& windowId, const std::uint32_t& width,
                                         const std::uint32_t& height, const std::uint64_t& timeout) {
  Record record;
  record.setMaximumHeight(height);
  record.setMaximumWidth(width);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowMaximumWidth(const std::wstring& windowId, const std::uint32_t& width,
                                          const std::uint64_t& timeout) {
  Record record;
  record.setMaximumWidth(width);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowMaximumHeight(const std::wstring& windowId, const std::uint32_t& height,
                                           const std::uint64_t& timeout) {
  Record record;
  record.setMaximumHeight(height);
  return setProperties(windowId, record, timeout);
}

// Goes through the same property update as the size and title setters.
bool LumerisClient::setProgressValue(const std::wstring& windowId, const double& value,
                                     const std::uint64_t& timeout) {
  Record record;
  record.setProgressValue(value);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowIcon(const std::wstring&, std::wstring, const std::uint64_t&) {
  // The container reads no "icon" key: a request would be answered true with nothing done.
  return false;
}

bool LumerisClient::setDragRegion(const std::wstring& windowId, const std::uint32_t& width,
                                  const std::uint32_t& height, const std::uint64_t& timeout) {
  Record record;
  record.setDragRegionWidth(width);
  record.setDragRegionHeight(height);
  return setProperties(windowId, record, timeout);
}

bool LumerisClient::setWindowData(const std::wstring&, std::wstring) { return false; }

// Each getter sends one GET_WINDOW_PROPERTIES request and returns false unless the reply parses
// and every key it needs is present.
bool LumerisClient::getWindowPosition(const std::wstring& windowId, std::int32_t& x, std::int32_t& y,
                                      const std::uint64_t& timeout) {
  Record record;
  if (query(kGetProperties, windowId, timeout, record) != QueryResult::kParsed) return false;
  return record.getPositionX(x) && record.getPositionY(y);
}

bool LumerisClient::getWindowSize(const std::wstring& windowId, std::uint32_t& width, std::uint32_t& height,
                                  const std::uint64_t& timeout) {
  Record record;
  if (query(kGetProperties, windowId, timeout, record) != QueryResult::kParsed) return false;
  return record.getWidth(width) && record.getHeight(height);
}

// Uses the separate is-top request; each failure is logged at level 1, and a reply lacking the
// is-top key is logged with the same text as no reply.
bool LumerisClient::getWindowZPosition(const std::wstring& windowId, bool& isTop, const std::uint64_t& timeout) {
  constexpr const wchar_t* kFn = L"Orvex::LumerisClient::getWindowZPosition";
  Record record;
  switch (query(kGetIsTop, windowId, timeout, record)) {
    case QueryResult::kNoReply:
      ETW_LOG(1, kFile, kFn, L"request failed");
      return false;
    case QueryResult::kNotParsed:
      ETW_LOG(1, kFile, kFn, L"reply could not decode data for getWindowZPosition");
      return false;
    case QueryResult::kParsed:
      break;
  }
  if (!record.getBool(WindowPropertyKeys::kWindowIsTop, isTop)) {
    ETW_LOG(1, kFile, kFn, L"request failed");
    return false;
  }
  return true;
}

bool LumerisClient::getWindowMinimumSize(const std::wstring& windowId, std::uint32_t& width, std::uint32_t& height,
                                         const std::uint64_t& timeout) {
  Record record;
  if (query(kGetProperties, windowId, timeout, record) != QueryResult::kParsed) return false;
  // Both minimum values must be in the reply for true.
  return record.getMinimumWidth(width) && record.getMinimumHeight(height);
}

bool LumerisClient::getWindowMaximumSize(const std::wstring& windowId, std::uint32_t& width, std::uint32_t& height,
                                         const std::uint64_t& timeout) {
  Record record;
  if (query(kGetProperties, windowId, timeout, record) != QueryResult::kParsed) return false;
  // Both maximum values must be in the reply for true.
  return record.getMaximumWidth(width) && record.getMaximumHeight(height);
}

bool LumerisClient::getProgressValue(const std::wstring& windowId, double& value, const std::uint64_t& timeout) {
  Record record;
  if (query(kGetProperties, windowId, timeout, record) != QueryResult::kParsed) return false;
  // The progress value comes back as the double that setProgressValue sends.
  return record.getProgressValue(value);
}

bool LumerisClient::getWindowTitle(const std::wstring& windowId, std::wstring& title, const std::uint64_t& timeout) {
  Record record;
  if (query(kGetProperties, windowId, timeout, record) != QueryResult::kParsed) return false;
  // The title is read from the full properties reply, like the other getters.
  return record.getTitle(title);
}

}  // namespace Orvex
