// The engine's application object of the browser process: command-line switches and pack resources.
#include "container/LumerisApp.h"

#include <algorithm>
#include <string>
#include <utility>

#include "logging/Logging.h"
#include "pamsdk/ResourceManager.h"
#include "platform/Text.h"

namespace Orvex::Internal {
namespace {
constexpr const wchar_t* kLogFile = L"LumerisApp";
}  // namespace

// The resource manager may be null; findEntry then finds nothing, so every pack lookup fails and
// is logged by its caller.
LumerisApp::LumerisApp(std::shared_ptr<ResourceManager> resources) : resources_(std::move(resources)) {}

LumerisApp::~LumerisApp() = default;

void LumerisApp::OnBeforeCommandLineProcessing(const CefString& /*process_type*/,
                                               CefRefPtr<CefCommandLine> command_line) {
  // A missing command line is left as it is; otherwise the same six switches are appended, in the
  // order listed, before the engine reads it.
  if (!command_line) return;
  for (const char* name : {"--disable-desktop-notifications", "--disable-device-discovery-notifications",
                           "--disable-pack-loading", "--touch-events=enabled", "--disable-extensions",
                           "--disable-gpu"}) {
    command_line->AppendSwitch(name);
  }
}

void LumerisApp::OnRegisterCustomSchemes(CefSchemeRegistrar* /*registrar*/) {}

bool LumerisApp::findEntry(const std::wstring& name, void*& data, std::size_t& size) {
  if (!resources_) return false;
  const void* bytes = nullptr;
  DWORD length = 0;
  // The engine keeps the pointer it is given, so the owner backing the bytes is stored in kept_
  // under keptMutex_ and outlives this call; a keeper already stored is not added a second time.
  std::shared_ptr<const void> keeper;
  if (!resources_->getFile(name, &bytes, &length, &keeper)) return false;
  {
    plat::MutexLock lock(keptMutex_);
    if (std::find(kept_.begin(), kept_.end(), keeper) == kept_.end()) kept_.push_back(std::move(keeper));
  }
  // The engine's interface takes a non-const pointer; the bytes are passed on as they are.
  data = const_cast<void*>(bytes);
  size = length;
  return true;
}

bool LumerisApp::GetDataResource(int resource_id, void*& data, std::size_t& data_size) {
  if (findEntry(std::to_wstring(resource_id), data, data_size)) return true;
  ETW_LOG(4, kLogFile, L"Orvex::Internal::LumerisApp::GetDataResource", L"Resource not found: %d", resource_id);
  return false;
}

bool LumerisApp::GetDataResourceForScale(int resource_id, ScaleFactor scale_factor, void*& data,
                                         std::size_t& data_size) {
  // Below 200P the ordinary entry is used. At 200P and above, id 1234 is looked up as
  // "highdpi\1234", with no fallback to the ordinary entry.
  if (scale_factor < SCALE_FACTOR_200P) return GetDataResource(resource_id, data, data_size);
  if (findEntry(L"highdpi\\" + std::to_wstring(resource_id), data, data_size)) return true;
  ETW_LOG(4, kLogFile, L"Orvex::Internal::LumerisApp::GetDataResourceForScale", L"Resource for scale not found: %d",
          resource_id);
  return false;
}

bool LumerisApp::GetLocalizedString(int string_id, CefString& string) {
  void* data = nullptr;
  std::size_t size = 0;
  if (!GetDataResource(string_id, data, size)) return false;
  // The entry is read as exactly size bytes of UTF-8 text, so no terminator is needed, and it is
  // widened with the lossy conversion.
  string = CefString(plat::Utf8ToWideLossy(std::string_view(static_cast<const char*>(data), size)));
  return true;
}

}  // namespace Orvex::Internal
