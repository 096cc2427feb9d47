// The host program's flow: its start-up checks, the options, the session with the container and the ending.
#include "host/LumerisHost.h"

#include "host/HostOptions.h"
#include "host/HostSession.h"
#include "logging/Logging.h"
#include "platform/Loader.h"
#include "platform/Rpc.h"

namespace Orvex::host {

namespace {
// Log source name; kMain is the function name used for each log line of the start-up flow.
constexpr const wchar_t* kFile = L"LumerisHost";
constexpr const wchar_t* kMain = L"wWinMain";

// The window id: "uniqueId" as given (also empty), or a new one.
bool ChooseWindowId(const HostOptions& options, const HostServices& services, std::wstring& id) {
  // Presence of the option decides: an empty "uniqueId" is still used as given, and no UID is
  // generated.
  if (options.has(L"uniqueId")) {
    id = options.value(L"uniqueId");
    ETW_LOG(1, kFile, kMain, L"Provided unique window id: %ls", id);
    return true;
  }
  if (!services.createUID(id)) {
    ETW_LOG(4, kFile, kMain, L"Failed to generate unique id for window. Exiting.");
    return false;
  }
  ETW_LOG(1, kFile, kMain, L"UniqueId not provided. Generated unique window id. %ls", id);
  return true;
}
}  // namespace

bool createUID(std::wstring& id) {
  UUID uuid{};
  const RPC_STATUS status = plat::UuidCreate(&uuid);
  // Only the no-address status counts as failure; any other status goes on to the string
  // conversion.
  if (status == RPC_S_UUID_NO_ADDRESS) {
    ETW_LOG(4, kFile, L"createUID", L"Failed to generate uuid. Exiting.");
    return false;
  }
  wchar_t* text = nullptr;
  // If conversion fails the function still returns true with id unchanged; the string the call
  // allocates is freed right after being copied.
  if (plat::UuidToStringW(&uuid, &text) == RPC_S_OK && text != nullptr) {
    id = text;
    plat::RpcStringFreeW(&text);
  }
  return true;
}

std::uint32_t runLumerisHost(const std::vector<std::string>& arguments, const HostServices& services) {
  // The logging context is set first so every later failure in this flow is logged.
  ETWLogging::SetLoggingContext(nullptr, L"LumerisHost", plat::GetModuleHandleW(nullptr), nullptr, 0);
  if (!services.initializeSecureDllLoading()) {
    ETW_LOG(4, kFile, kMain, L"Failed to Initialize Secure DLL Loading.");
    return 1;
  }
  if (arguments.empty()) {
    ETW_LOG(4, kFile, kMain, L"No command line arguments provided. Returning.");
    return 1;
  }
  const std::optional<HostOptions> options = HostOptions::read(arguments);
  // Unreadable options or a help request end with 0 and no log line here; every other early exit
  // returns 1.
  if (!options || options->help()) return 0;
  if (!options->has(L"pam")) {
    ETW_LOG(4, kFile, kMain, L"PAM source not provided. Exiting.");
    return 1;
  }
  std::wstring requestedId;
  if (!ChooseWindowId(*options, services, requestedId)) return 1;
  // libcef is loaded only after secure DLL loading is set up and the options and window id are
  // settled.
  if (services.importLibcef() != 0) {
    ETW_LOG(4, kFile, kMain, L"Failed to load libcef.dll. DLL missing?");
    return 1;
  }

  HostSession session(requestedId, services);
  // The steps run in order and stop at the first failure; stop() is reached only when all three
  // succeed, and its value is the exit code.
  if (!session.start() || !session.setUpWindow(*options) || !session.waitForEnd()) return 1;
  return session.stop();
}

}  // namespace Orvex::host
