// Orvex::Internal::DelegateApp: construction with the developer-tools marker, the engine switches, the kept
// browser, the engine's pack resources, the extension registration and uncaught script exceptions.
#include "delegate/DelegateApp.h"

#include <string>

#include "AnalyticsAPI/Catalogue.h"
#include "cef/cef_parser.h"
#include "container/common/EngineFolder.h"
#include "delegate/Resources.h"
#include "logging/Logging.h"
#include "modulesdk/wrappers/RegistryAPI.h"
#include "pamsdk/ResourceManager.h"

namespace Orvex::Internal {
namespace {

constexpr wchar_t kFile[] = L"DelegateApp";
constexpr wchar_t kDeveloperToolsPackage[] = L"developer_tools.pam";
constexpr wchar_t kDeveloperToolsEntry[] = L"devtools.enabled";
constexpr wchar_t kEngineResources[] = L"resources.pam";
// The engine's scale factor for 200 percent: from here on the per-scale images are used.
constexpr int kHighDpiScaleFactor = 7;

}  // namespace

DelegateApp::DelegateApp(std::shared_ptr<Orvex::ResourceManager> resourceManager,
                         std::shared_ptr<Orvex::RegistryAPI> registry)
    : resourceManager_(std::move(resourceManager)), registry_(std::move(registry)) {
  // A default manager is loaded here, before any overlay is attached. A supplied manager is used
  // as it comes, so the caller decides whether it is loaded.
  if (!resourceManager_) {
    resourceManager_ = std::make_shared<Orvex::ResourceManager>();
    resourceManager_->load();
  }
  if (!registry_) registry_ = std::make_shared<Orvex::RegistryAPI>();

  // The marker package only answers whether developer tools are on; it never serves engine resources.
  std::wstring marker = kDeveloperToolsPackage;
  int id = 0;
  // When the marker package cannot be attached, developer tools stay off. Otherwise they are on
  // exactly when the package holds the marker entry; the entry's bytes are not read.
  if (resourceManager_->AttachOverlay(marker, &id)) {
    const void* data = nullptr;
    DWORD size = 0;
    developerTools_ = resourceManager_->getFile(kDeveloperToolsEntry, &data, &size);
    int overlay = 0;
    // The overlay is found again by name and removed, so it is no longer attached when engine
    // resources are looked up by id.
    if (resourceManager_->getOverlayId(kDeveloperToolsPackage, &overlay)) resourceManager_->removeOverlay(overlay);
  }
}

DelegateApp::~DelegateApp() = default;

void DelegateApp::OnBeforeCommandLineProcessing(const CefString& /*process_type*/,
                                                CefRefPtr<CefCommandLine> command_line) {
  if (!command_line) return;
  // The same switches are added for every process type, since process_type is ignored.
  command_line->AppendSwitch("--disable-desktop-notifications");
  command_line->AppendSwitch("--disable-pack-loading");
  command_line->AppendSwitch("--disable-device-discovery-notifications");
  command_line->AppendSwitch("--disable-extensions");
  command_line->AppendSwitchWithValue("--touch-events", "enabled");
  command_line->AppendSwitch("--disable-gpu");
}

void DelegateApp::OnWebKitInitialized() {
  // The application lock serializes the registration with OnBrowserCreated, which takes the same
  // lock.
  std::lock_guard<std::recursive_mutex> lock(appLock_);
  RegisterExtension();
}

void DelegateApp::RegisterExtension() {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::OnWebKitInitialized";
  const ModuleResource* resource = FindModuleResource(kResourceTypeHtml, kExtensionScriptResource);
  if (resource == nullptr) {
    ETW_LOG(4, kFile, kFunction, L"Failed to find JavaScript extensions file in resources.");
    return;
  }
  if (resource->data == nullptr) {
    ETW_LOG(4, kFile, kFunction, L"Failed to load JavaScript extensions file from resources.");
    return;
  }
  // The script is copied by its recorded size, so the resource needs no terminating zero.
  const std::string script(static_cast<const char*>(resource->data), resource->size);
  // With this object as the handler, every native that the script declares is routed to Execute. A
  // failure is only logged.
  if (!CefRegisterExtension("v8/extensions", CefString(script), this))
    ETW_LOG(4, kFile, kFunction, L"Failed to register JavaScript extensions with V8.");
}

void DelegateApp::OnBrowserCreated(CefRefPtr<CefBrowser> browser) {
  std::lock_guard<std::recursive_mutex> lock(appLock_);
  // Only the first browser is kept as the main browser. Every later browser still attaches the
  // engine resources below.
  if (!mainBrowser_) mainBrowser_ = browser;
  AttachEngineResources();
}

// Every browser attaches the engine's resources once more, as the newest overlay.
void DelegateApp::AttachEngineResources() {
  std::wstring folder;
  // A registered folder gets a trailing backslash, so folder E gives E\resources.pam. Otherwise
  // the folder is cleared and the bare package name is attached.
  if (readEngineFolder(*registry_, folder) == 0)
    folder += L"\\";
  else
    folder.clear();
  std::wstring path = folder + kEngineResources;
  int id = 0;
  resourceManager_->AttachOverlay(path, &id);
}

bool DelegateApp::GetDataResource(int resource_id, void*& data, std::size_t& data_size) {
  const void* bytes = nullptr;
  DWORD size = 0;
  // Entries are keyed by the decimal text of the id, so resource 4213 is the entry "4213". The
  // returned bytes stay owned by the resource manager.
  if (!resourceManager_->getFile(std::to_wstring(resource_id), &bytes, &size)) {
    ETW_LOG(4, kFile, L"Orvex::Internal::DelegateApp::GetDataResource", L"Resource not found: %d", resource_id);
    return false;
  }
  data = const_cast<void*>(bytes);  // the engine's interface is not const; it never writes
  data_size = size;
  return true;
}

bool DelegateApp::GetDataResourceForScale(int resource_id, ScaleFactor scale_factor, void*& data,
                                          std::size_t& data_size) {
  // Scale factors below 7 use the ordinary entry. At 7 and above only "highdpi\<id>" is read, for
  // example "highdpi\4213", with no fallback to the ordinary entry when it is missing.
  if (static_cast<int>(scale_factor) < kHighDpiScaleFactor) return GetDataResource(resource_id, data, data_size);
  const void* bytes = nullptr;
  DWORD size = 0;
  if (!resourceManager_->getFile(L"highdpi\\" + std::to_wstring(resource_id), &bytes, &size)) {
    ETW_LOG(4, kFile, L"Orvex::Internal::DelegateApp::GetDataResourceForScale", L"Resource for scale not found: %d",
            resource_id);
    return false;
  }
  data = const_cast<void*>(bytes);
  data_size = size;
  return true;
}

bool DelegateApp::GetLocalizedString(int string_id, CefString& string) {
  void* data = nullptr;
  std::size_t size = 0;
  // Strings share the data-resource lookup: the entry with the string's id holds its text, taken
  // whole by its size.
  if (!GetDataResource(string_id, data, size)) return false;
  string = CefString(std::string_view(static_cast<const char*>(data), size));
  return true;
}

void DelegateApp::OnUncaughtException(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> frame,
                                      CefRefPtr<CefV8Context> /*context*/, CefRefPtr<CefV8Exception> exception,
                                      CefRefPtr<CefV8StackTrace> stackTrace) {
  constexpr wchar_t kFunction[] = L"Orvex::Internal::DelegateApp::OnUncaughtException";
  // A null exception or frame leaves the message or trigger empty instead of ending the report.
  const std::wstring message = exception ? exception->GetMessage().ToWString() : std::wstring();
  ETW_LOG(4, kFile, kFunction, L"Uncaught V8 Exception - %ls", message);
  ETW_LOG(4, kFile, kFunction, L"Printing V8 stack trace...");
  const std::wstring url = frame ? CefURIEncode(frame->GetURL(), false).ToWString() : std::wstring();
  Orvex::Analytics::SendEvent(Orvex::Analytics::Events::DelegateUncaughtJSException,
                              {{L"Hit.Result", message}, {L"Trigger", url}});
  if (!stackTrace) return;
  // Each frame is logged as script:line function, and the walk stops at the first frame the engine
  // cannot supply.
  const int count = stackTrace->GetFrameCount();
  for (int i = 0; i < count; ++i) {
    CefRefPtr<CefV8StackFrame> stackFrame = stackTrace->GetFrame(i);
    if (!stackFrame) break;
    ETW_LOG(4, kFile, kFunction, L"%ls:%d %ls", stackFrame->GetScriptName().ToWString(), stackFrame->GetLineNumber(),
            stackFrame->GetFunctionName().ToWString());
  }
}

}  // namespace Orvex::Internal
