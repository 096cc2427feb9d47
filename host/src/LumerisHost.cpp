// The host program's flow, its decimal option values, window ids, the two bus handlers and the wait.
#include "host/LumerisHost.h"

#include <chrono>
#include <climits>
#include <cstdint>

#include "container/VirtualHosts.h"
#include "logging/CommandLineParser.h"
#include "logging/Logging.h"
#include "modulesdk/JSONFormatter.h"
#include "modulesdk/ModuleStatus.h"
#include "platform/Loader.h"
#include "platform/Rpc.h"
#include "platform/Text.h"

namespace Orvex::host {

namespace {
constexpr const wchar_t* kFile = L"LumerisHost";
constexpr const wchar_t* kMain = L"wWinMain";

constexpr const wchar_t* kDefaultAddress = L"http://resources/index.html";

constexpr std::uint32_t kDefaultHeight = 600;
constexpr std::uint32_t kDefaultWidth = 900;
constexpr std::uint32_t kNoUnicodeTranslation = 1113;  // ERROR_NO_UNICODE_TRANSLATION

// How long the wait still listens for the destroyed event once the container's thread has ended, and how
// often it looks at that thread.
constexpr auto kEndedGrace = std::chrono::seconds(2);
constexpr auto kThreadPoll = std::chrono::milliseconds(100);

bool ExactlyTrue(const std::wstring& value) { return value == L"true"; }

bool IsCLocaleSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}
}  // namespace

DecimalValue readDecimal(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && IsCLocaleSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  // Digits beyond the signed 32-bit range only make the magnitude larger: stop accumulating there.
  constexpr std::int64_t kBeyond = std::int64_t{INT32_MAX} + 2;
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
    if (magnitude < kBeyond) magnitude = magnitude * 10 + (text[i] - L'0');
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return {static_cast<std::uint32_t>(INT32_MAX), true};
  if (value < INT32_MIN) return {static_cast<std::uint32_t>(INT32_MIN), true};
  return {static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), false};
}

namespace {
// A size option: its decimal value, or the default (with the given level-2 line) when it is out of range or 0.
std::uint32_t sizeOption(const Fendral::CommandLineParser& parser, const wchar_t* name, std::uint32_t fallback,
                         const wchar_t* badValueLine) {
  if (!parser.hasOption(name)) return fallback;
  const std::wstring text = parser.getOption(name);
  const DecimalValue read = readDecimal(text);
  if (!read.rangeError && read.value != 0) return read.value;
  ETW_LOG(2, kFile, kMain, badValueLine, text, fallback);
  return fallback;
}
}  // namespace

bool createUID(std::wstring& id) {
  UUID uuid{};
  const RPC_STATUS status = plat::UuidCreate(&uuid);
  if (status == RPC_S_UUID_NO_ADDRESS) {
    ETW_LOG(4, kFile, L"createUID", L"Failed to generate uuid. Exiting.");
    return false;
  }
  wchar_t* text = nullptr;
  if (plat::UuidToStringW(&uuid, &text) == RPC_S_OK && text != nullptr) {
    id = text;
    plat::RpcStringFreeW(&text);
  }
  return true;
}

std::uint32_t onContainerDestroyed(const std::shared_ptr<Message>& message, const std::wstring& windowId,
                                   HostWaitState& state) {
  constexpr const wchar_t* kFn = L"onContainerDestroyed";
  JSONFormatter payload;
  if (!payload.parse(message->getPayload())) {
    ETW_LOG(4, kFile, kFn, L"Failed to parse the message payload %ls.", message->getPayload());
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  std::wstring destroyed;
  if (!payload.getString(L"windowID", destroyed)) {
    ETW_LOG(4, kFile, kFn, L"Failed to parse window id from destroy message %ls.", message->getPayload());
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  if (destroyed == windowId) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.windowDestroyed = true;
    state.condition.notify_all();
  }
  return MODULE_STATUS_SUCCESS;
}

std::uint32_t onContextRequest(const std::shared_ptr<Message>& message, MessageBus& bus, const std::wstring& context,
                               const std::wstring& windowId) {
  constexpr const wchar_t* kFn = L"onContextRequest";
  JSONFormatter payload;
  if (!payload.parse(message->getPayload())) {
    ETW_LOG(4, kFile, kFn, L"Failed to parse payload %ls from message %ls", message->getPayload(),
            L"LumerisHost.Context");
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  std::wstring asked;
  if (!payload.getString(L"windowId", asked)) {
    ETW_LOG(4, kFile, kFn, L"Failed to parse windowId from message payload %ls", message->getPayload());
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  if (asked != windowId) {
    ETW_LOG(2, kFile, kFn, L"Unique id %ls doesn't matches with windowId %ls received in message.", windowId, asked);
    return MODULE_STATUS_UNSUCCESSFUL;
  }
  JSONFormatter answer;
  answer.setString(L"windowId", asked);
  answer.setString(L"context", context);
  auto reply = message->createReply(L"LumerisHost.Context.Reply", L"LumerisHost", answer.toString());
  return bus.publish(reply);
}

bool waitForWindowDestroyed(std::unique_lock<std::mutex>& lock, HostWaitState& state,
                            const std::function<bool()>& containerRunning) {
  while (!state.windowDestroyed) {
    if (state.condition.wait_for(lock, kThreadPoll, [&] { return state.windowDestroyed; })) break;
    if (containerRunning && !containerRunning()) {
      // The event is published as the thread ends; give its delivery a moment.
      return state.condition.wait_for(lock, kEndedGrace, [&] { return state.windowDestroyed; });
    }
  }
  return true;
}

std::uint32_t runLumerisHost(const std::vector<std::string>& arguments, const HostServices& services) {
  ETWLogging::SetLoggingContext(nullptr, L"LumerisHost", plat::GetModuleHandleW(nullptr), nullptr, 0);

  if (!services.initializeSecureDllLoading()) {
    ETW_LOG(4, kFile, kMain, L"Failed to Initialize Secure DLL Loading.");
    return 1;
  }
  if (arguments.empty()) {
    ETW_LOG(4, kFile, kMain, L"No command line arguments provided. Returning.");
    return 1;
  }

  Fendral::CommandLineParser parser({
      {L"?", L"Displays help."},
      {L"uniqueId", L"Unique window id to assing to chrome window/default will be generated if not provieded."},
      {L"url", L"URL to display in the chromium shell."},
      {L"pam", L"PAM file to load into resource manager."},
      {L"height", L"Height of the chromium shell."},
      {L"width", L"Width of the chromium shell."},
      {L"center", L"Center chromium shell on display."},
      {L"location", L"Preset window locations (numeric)"},
      {L"taskBarEntry", L"true if task bar entry is desired (default), false otherwise."},
      {L"title", L"Title for the window."},
      {L"setFocus", L"true if window needs to be focused (default), false otherwise."},
      {L"bringWindowToTop", L"true if window needs to be on top (default), false otherwise."},
      {L"dragHeight", L"Drag height for chromium shell"},
      {L"dragWidth", L"Drag width for chromium shell"},
      {L"hide", L"true if window needs to be shown by user later, false(default) otherwise"},
      {L"context", L"set it to a string that anyone can query using messagebus(optional)"},
  });
  // The arguments arrive as UTF-8 bytes; they are decoded as such whatever the process locale says.
  std::vector<std::wstring> wide;
  for (const auto& argument : arguments) {
    auto decoded = plat::Utf8ToWide(argument);
    if (!decoded) {
      ETW_LOG(4, kFile, kMain, L"Failed to get command line arguments. Error %lu. Returning.", kNoUnicodeTranslation);
      return 0;
    }
    wide.push_back(std::move(*decoded));
  }
  std::vector<const wchar_t*> argv;
  for (const auto& w : wide) argv.push_back(w.c_str());
  // An option the table lacks ends the parse; the options before it count.
  (void)parser.parse(static_cast<int>(argv.size()), argv.data());

  if (parser.hasOption(L"?")) return 0;
  if (!parser.hasOption(L"pam")) {
    ETW_LOG(4, kFile, kMain, L"PAM source not provided. Exiting.");
    return 1;
  }

  std::wstring requestedId;
  if (parser.hasOption(L"uniqueId")) {
    requestedId = parser.getOption(L"uniqueId");
    ETW_LOG(1, kFile, kMain, L"Provided unique window id: %ls", requestedId);
  } else {
    if (!services.createUID(requestedId)) {
      ETW_LOG(4, kFile, kMain, L"Failed to generate unique id for window. Exiting.");
      return 1;
    }
    ETW_LOG(1, kFile, kMain, L"UniqueId not provided. Generated unique window id. %ls", requestedId);
  }

  if (services.importLibcef() != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to load libcef.dll. DLL missing?");
    return 1;
  }

  // From here on every return releases, in this order: the subscriber bus client (no handler runs after
  // it), the texts the handlers read, the container client, the module host (which destroys the container),
  // the module name and the window id. The wait state outlives every handler.
  HostWaitState waitState;
  const std::wstring moduleName = L"LumerisHost." + requestedId;
  std::unique_ptr<HostedContainer> container = services.makeContainer(moduleName);
  std::unique_ptr<Lumeris> client;
  std::wstring title;
  std::wstring context;
  std::wstring address;
  std::unique_ptr<MessageBus> subscriber;

  // The destroyed handler listens before the window can exist, so that no end of the window goes unseen.
  subscriber = services.makeBus();
  if (!subscriber) {
    ETW_LOG(4, kFile, kMain, L"Failed to get the message bus instance. Exising.");
    return 1;
  }
  const std::uint32_t subscribed = subscriber->subscribeSession(
      L"UiContainer.Destroyed", [&requestedId, &waitState](std::shared_ptr<Message> message) -> std::uint32_t {
        return onContainerDestroyed(message, requestedId, waitState);
      });
  if (subscribed != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to subscribe to UiContainer.Destroyed. Exiting. Error: %lu", subscribed);
    return 1;
  }

  std::uint32_t status = container->initialize();
  if (status != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to initialize lumeris. Exiting. Error: %lu", status);
    return 1;
  }
  status = container->start();
  if (status != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to start lumeris. Exiting. Error: %lu", status);
    return 1;
  }
  client = services.makeClient();
  if (!client) {
    ETW_LOG(4, kFile, kMain, L"Failed to get an instance of the Lumeris Client. Exiting.");
    return 1;
  }

  const bool taskBarEntry = !parser.hasOption(L"taskBarEntry") || ExactlyTrue(parser.getOption(L"taskBarEntry"));
  if (parser.hasOption(L"title")) title = parser.getOption(L"title");
  std::wstring windowId;
  if (!client->createWindow(windowId, moduleName, title, requestedId, taskBarEntry, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to create Lumeris window.");
    return 1;
  }
  const std::wstring pam = parser.getOption(L"pam");
  if (!client->attachResourceBundle(windowId, pam, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to attach resource bundle %ls.", pam);
    return 1;
  }

  if (parser.hasOption(L"context")) {
    context = parser.getOption(L"context");
    MessageBus* bus = subscriber.get();
    (void)subscriber->subscribe(L"LumerisHost.Context",
                                [bus, &context, &requestedId](std::shared_ptr<Message> message) -> std::uint32_t {
                                  return onContextRequest(message, *bus, context, requestedId);
                                });
  }

  if (!parser.hasOption(L"url")) {
    address = kDefaultAddress;
  } else {
    const std::wstring url = parser.getOption(L"url");
    address = L"https://" + std::wstring(kPackageHost) + (!url.empty() && url[0] == L'/' ? L"" : L"/") + url;
  }
  if (!client->openURL(windowId, address, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to open URL %ls.", address);
    return 1;
  }

  const std::uint32_t height = sizeOption(parser, L"height", kDefaultHeight,
                                          L"Failed to get proper height from %ls. Using default %lu");
  if (!client->setWindowHeight(windowId, height, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to set window height %lu. Exiting.", height);
    return 1;
  }
  const std::uint32_t width = sizeOption(parser, L"width", kDefaultWidth,
                                         L"Failed to get proper width from %ls. Using default %lu");
  if (!client->setWindowWidth(windowId, width, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to set window width %lu. Exiting.", width);
    return 1;
  }

  if (parser.hasOption(L"center") && !client->centerWindow(windowId, kRequestTimeout))
    ETW_LOG(4, kFile, kMain, L"Failed to center window.");

  if (parser.hasOption(L"location")) {
    const DecimalValue read = readDecimal(parser.getOption(L"location"));
    std::uint32_t location = read.value;
    if (read.rangeError) {
      location = 0;
      ETW_LOG(2, kFile, kMain, L"Failed to get proper location Defalting to %lu", location);
    }
    if (!client->setWindowLocation(windowId, location, kRequestTimeout))
      ETW_LOG(4, kFile, kMain, L"Failed to set window location %lu.", location);
  }

  const bool hidden = parser.hasOption(L"hide") && ExactlyTrue(parser.getOption(L"hide"));
  if (parser.hasOption(L"hide")) ETW_LOG(1, kFile, kMain, L"hideWindow is set as %lu", hidden ? 1u : 0u);
  if (!hidden && !client->showWindow(windowId, kRequestTimeout)) {
    ETW_LOG(4, kFile, kMain, L"Failed to show window. Exiting.");
    return 1;
  }

  if ((!parser.hasOption(L"setFocus") || ExactlyTrue(parser.getOption(L"setFocus"))) &&
      !client->setFocusToWindow(windowId, kRequestTimeout))
    ETW_LOG(4, kFile, kMain, L"Failed to set focus to window.");
  if ((!parser.hasOption(L"bringWindowToTop") || ExactlyTrue(parser.getOption(L"bringWindowToTop"))) &&
      !client->bringWindowToTop(windowId, kRequestTimeout))
    ETW_LOG(4, kFile, kMain, L"Failed to bring window to top.");

  if (parser.hasOption(L"dragHeight") && parser.hasOption(L"dragWidth")) {
    DecimalValue dragHeight = readDecimal(parser.getOption(L"dragHeight"));
    if (dragHeight.rangeError) {
      ETW_LOG(2, kFile, kMain, L"Failed to get valid drag height %lu", dragHeight.value);
      dragHeight.value = 0;
    }
    DecimalValue dragWidth = readDecimal(parser.getOption(L"dragWidth"));
    if (dragWidth.rangeError) {
      ETW_LOG(2, kFile, kMain, L"Failed to get valid drag width %lu", dragWidth.value);
      dragWidth.value = 0;
    }
    if (dragHeight.value != 0 && dragWidth.value != 0 &&
        !client->setDragRegion(windowId, dragWidth.value, dragHeight.value, kRequestTimeout))
      ETW_LOG(4, kFile, kMain, L"Failed to set drag region using dragHeight %lu dragWidth %lu", dragHeight.value,
              dragWidth.value);
  }

  {
    std::unique_lock<std::mutex> lock(waitState.mutex);
    if (!waitForWindowDestroyed(lock, waitState, [&container] { return container->running(); })) {
      ETW_LOG(4, kFile, kMain, L"The window ended without a destroyed event. Exiting.");
      return 1;
    }
  }

  status = container->stop();
  if (status != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to stop lumeris. Exiting. Error: %lu", status);
    return 1;
  }
  status = container->uninitialize();
  if (status != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to uninitialize lumeris. Exiting. Error: %lu", status);
    return 1;
  }
  return 0;
}

}  // namespace Orvex::host
