// The ETW logger, its product settings and its configuration listener.
#include "logging/ETWLogging.h"

#include <cstring>
#include <cwchar>
#include <optional>

#include "LoggerModuleNames.h"
#include "logging/ObfuscatedRegKey.h"
#include "logging/RegKey.h"
#include "platform/KnownFolders.h"
#include "platform/LastError.h"
#include "platform/ModulePath.h"
#include "platform/Text.h"
#include "platform/VersionBlock.h"

namespace ETWLogging {
namespace internal {
namespace {

// Each step that fails returns what was gathered so far, so a module without a version resource
// still gets its file name, with an empty version.
ModuleIdentity ComputeModuleIdentity() {
  ModuleIdentity id;
  auto path = plat::GetModuleFileNameW(GetCurrentModule());
  if (!path) return id;
  id.fileName = FileNameOfPath(*path);
  const DWORD size = plat::GetFileVersionInfoSizeW(*path);
  if (size == 0) return id;
  std::vector<std::uint8_t> block(size);
  if (!plat::GetFileVersionInfoW(*path, size, block.data())) return id;
  std::span<const std::uint8_t> translation;
  if (!plat::VerQueryValueW(block, L"\\VarFileInfo\\Translation", translation) || translation.size() < 4) return id;
  // The first translation entry holds two little-endian 16-bit values. Language 0x0001 and code
  // page 0x0002 give the key part "00010002".
  const unsigned language = translation[0] | (translation[1] << 8);
  const unsigned codePage = translation[2] | (translation[3] << 8);
  auto sub = Format(L"\\StringFileInfo\\%04x%04x\\FileVersion", language, codePage);
  if (!sub) return id;
  auto text = plat::VerQueryString(block, *sub);
  if (!text) return id;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::swscanf(text->c_str(), L"%u,%u,%u,%u", &a, &b, &c, &d) == 4) {
    if (auto dotted = Format(L"%u.%u.%u.%u", a, b, c, d)) id.version = *dotted;
  } else {
    id.version = *text;
  }
  return id;
}

}  // namespace

const ModuleIdentity& LoggingModuleIdentity() {
  // Computed once per process. The heap object is never freed, so it outlives static destruction.
  static const ModuleIdentity* id = new ModuleIdentity(ComputeModuleIdentity());
  return *id;
}

// Settings.

std::wstring ETWAppProperties::GetKeyPath(const wchar_t* subKey) {
  // productName must already be set, as Load does. Product "P" with subKey "Session" gives base
  // key path + "\\P\\Session".
  std::wstring path = GetBaseKeyPath() + L"\\" + productName;
  if (subKey != nullptr) path += std::wstring(L"\\") + subKey;
  return path;
}

bool ETWAppProperties::GetProgramDataFolder() {
  std::wstring path;
  if (FAILED(plat::GetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, path)) || path.empty()) return false;
  programDataFolder = path;
  return true;
}

bool ETWAppProperties::Load(const wchar_t* product) {
  // Load succeeds at most once per object; later calls return false. A null or empty product takes
  // the default product name.
  if (!productName.empty()) return false;
  productName = (product == nullptr || product[0] == 0) ? L"Wevra" : product;
  if (programDataFolder.empty() && !GetProgramDataFolder()) return false;
  Fendral::CRegKey key;
  if (key.Open(registryRoot, GetKeyPath(nullptr).c_str(), KEY_QUERY_VALUE) == 0)
    return ReadFromKey(programDataFolder, key);
  // Without a product key, only the default product gets built-in settings; any other product
  // fails here.
  return SetDefaults(programDataFolder);
}

bool ETWAppProperties::ReadFromKey(const std::wstring& programData, Fendral::CRegKey&) {
  productKeyPath = GetKeyPath(nullptr);
  controllerKeyPath = GetKeyPath(L"Controller");
  providerKeyPath = GetKeyPath(L"Provider");
  Fendral::CObfuscatedRegKey product;
  std::wstring value;
  const bool productOpen = product.Open(registryRoot, productKeyPath.c_str(), KEY_QUERY_VALUE) == 0;
  // The registry values for the log and ETL paths are appended to the ProgramData path. A missing
  // value falls back to the default suffix.
  logPath = programData + ((productOpen && product.QueryStringValue(L"Log Path", value) == 0) ? value : L"\\Tavrix\\TVXLOGS");
  etlFolder =
      programData + ((productOpen && product.QueryStringValue(L"ETL Path", value) == 0) ? value : L"\\Tavrix\\TVXLOGS\\ETW");
  etlFile = etlFolder + L"\\" + GetEtlFileName();

  Fendral::CObfuscatedRegKey controller, session, provider;
  const bool controllerOpen = controller.Open(registryRoot, controllerKeyPath.c_str(), KEY_QUERY_VALUE) == 0;
  const bool sessionOpen = session.Open(registryRoot, GetKeyPath(L"Session").c_str(), KEY_QUERY_VALUE) == 0;
  const bool providerOpen = provider.Open(registryRoot, providerKeyPath.c_str(), KEY_QUERY_VALUE) == 0;
  // Every remaining value is required, and the first missing one fails the load. The paths set
  // above stay filled even then.
  if (!controllerOpen || controller.QueryStringValue(L"Controller Path", controllerPath) != 0) return false;
  if (controller.QueryStringValue(L"Owner Mutex Name", ownerMutexName) != 0) return false;
  if (!sessionOpen || session.QueryGUIDValue(L"Session ID Guid", sessionGuid) != 0) return false;
  if (session.QueryStringValue(L"Session Name", sessionName) != 0) return false;
  if (!providerOpen || provider.QueryGUIDValue(L"Provider Guid", providerGuid) != 0) return false;
  return true;
}

bool ETWAppProperties::SetDefaults(const std::wstring& programData) {
  // The product name is compared ignoring ASCII case. The default product has no controller path.
  if (!plat::EqualsNoCaseAZ(productName, L"Wevra")) return false;
  productKeyPath = L"SOFTWARE\\Tavrix\\Logging";
  controllerKeyPath = L"SOFTWARE\\Tavrix\\Logging\\Controller";
  providerKeyPath = L"SOFTWARE\\Tavrix\\Logging\\Provider";
  logPath = programData + L"\\Tavrix\\TVXLOGS";
  etlFolder = programData + L"\\Tavrix\\TVXLOGS\\ETW";
  etlFile = etlFolder + L"\\" + GetEtlFileName();
  ownerMutexName = L"Global\\Tavrix.{0696D115-BE52-46c3-BFEE-D73A305B6581}";
  sessionGuid = {0x491FB070, 0x54CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
  sessionName = L"Tavrix.{E4367DA7-2B80-47f3-86D2-7626A18FC6F4}";
  providerGuid = {0xE16CA450, 0x55CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
  controllerPath.clear();
  return true;
}

}  // namespace internal

// Listener.

CETWConfigurationListener::CETWConfigurationListener(const internal::ETWAppProperties& properties,
                                                     CLoggingIf_ex* logger)
    : properties_(properties), logger_(logger) {}

bool CETWConfigurationListener::SetLogger(CLoggingIf_ex* logger) {
  // A logger can be attached only once, and never a null one.
  if (logger_ != nullptr || logger == nullptr) return false;
  logger_ = logger;
  return true;
}

bool CETWConfigurationListener::GetProviderKey(HKEY& root, std::wstring& path) {
  // Provider overrides are always read under HKEY_LOCAL_MACHINE, whatever registryRoot the
  // properties use.
  root = HKEY_LOCAL_MACHINE;
  path = properties_.providerKeyPath;
  return !path.empty();
}

// A missing key or value leaves the current setting. An Enable value of 0 disables, and any other
// value enables.
void CETWConfigurationListener::ReadOverrides(HKEY root, const std::wstring& path) {
  if (logger_ == nullptr) return;
  Fendral::CRegKey key;
  if (key.Open(root, path.c_str(), KEY_QUERY_VALUE) != 0) return;
  DWORD value = 0;
  if (key.QueryDWORDValue(L"Enable", value) == 0) logger_->SetEnabled(value != 0);
  if (key.QueryDWORDValue(L"Severity", value) == 0) logger_->SetSeverity(value);
}

// The session's state is applied first, then overrides from the provider key, the app subkey and
// the log-name subkey, in that order, so the most specific wins. For example, provider Severity 2
// and app Severity 4 end at 4. The enable flags are ignored.
void CETWConfigurationListener::OnConfigurationChange(bool enabled, DWORD level, DWORD) {
  if (logger_ == nullptr) return;
  logger_->SetEnabled(enabled);
  logger_->SetSeverity(level);
  HKEY root = nullptr;
  std::wstring path;
  if (!GetProviderKey(root, path)) return;
  ReadOverrides(root, path);
  ReadOverrides(root, path + L"\\" + logger_->GetAppName());
  ReadOverrides(root, path + L"\\" + logger_->GetLogName());
}

// Logger.

CETWLogging::~CETWLogging() {
  // Shutdown runs only if started, then Unregister runs again, which finds a cleared handle. The
  // listener is destroyed last.
  if (started_.load()) Shutdown();
  Unregister();
  listener_.reset();
}

DWORD CETWLogging::Initialize(const wchar_t* appName, HMODULE module, const wchar_t* subName, Fendral::CRegKey*) {
  return InitializeEx(nullptr, appName, module, subName, nullptr);
}

DWORD CETWLogging::InitializeEx(const wchar_t* productName, const wchar_t* appName, HMODULE module,
                                const wchar_t* subName, LoggingConfigListenerIf* listener) {
  // A started logger cannot be initialised again.
  if (started_.load()) return 20001;
  if ((appName != nullptr && appName[0] == 0) || (subName != nullptr && subName[0] == 0)) return ERROR_INVALID_PARAMETER;
  appName_ = appName ? appName : L"";
  subName_ = subName ? subName : L"";
  // Properties load only once per object, so a second InitializeEx on an unstarted logger fails
  // here.
  if (!properties_.Load(productName)) return ERROR_INVALID_PARAMETER;
  exeName_ = GetModuleName(nullptr, false);
  moduleBaseName_ = GetModuleName(module, true);
  BuildLogName();
  listener_.reset();
  // The logger owns a caller-given listener through listener_ and attaches itself with SetLogger.
  // Otherwise a default listener reads the registry overrides.
  if (listener != nullptr) {
    listener_.reset(listener);
    listener_->SetLogger(this);
  } else {
    listener_ = std::make_unique<CETWConfigurationListener>(properties_, this);
  }
  // The logger starts enabled at level 3, with the registry overrides applied, before any session
  // enables it.
  listener_->OnConfigurationChange(true, 3, 0);
  processId_ = plat::TraceProcessId();
  const internal::ModuleIdentity& identity = internal::LoggingModuleIdentity();
  moduleFileName_ = identity.fileName;
  moduleVersion_ = identity.version;
  SetEventClassGuid();
  return 0;
}

// context is the this pointer that Start passes to RegisterTraceGuidsW.
ULONG CETWLogging::WINAPI_Callback(plat::WMIDPREQUESTCODE code, void* context, ULONG*, void* buffer) {
  return static_cast<CETWLogging*>(context)->ControlCallback(code, buffer);
}

// Checks twice: once without the lock for speed, and again under registration_ so two threads
// never register together. An earlier handle is unregistered first.
DWORD CETWLogging::Start() {
  if (started_.load()) return 0;
  std::lock_guard<std::mutex> lock(registration_);
  if (started_.load()) return 0;
  if (registrationHandle_ != 0) {
    plat::UnregisterTraceGuids(registrationHandle_);
    registrationHandle_ = 0;
  }
  GUID eventClass = eventClassGuid_;
  plat::TRACE_GUID_REGISTRATION registration{&eventClass, nullptr};
  plat::TRACEHANDLE handle = 0;
  const ULONG rc = plat::RegisterTraceGuidsW(&CETWLogging::WINAPI_Callback, this, &properties_.providerGuid, 1,
                                             &registration, nullptr, nullptr, &handle);
  if (rc == 0) registrationHandle_ = handle;
  // started_ is set even when registration fails, and rc reports that failure.
  started_.store(true);
  return rc;
}

DWORD CETWLogging::Stop() {
  if (!started_.load()) return 0;
  const DWORD rc = Shutdown();
  if (rc == 0) started_.store(false);
  return rc;
}

DWORD CETWLogging::Unregister() {
  std::lock_guard<std::mutex> lock(registration_);
  DWORD rc = 0;
  if (registrationHandle_ != 0) {
    rc = plat::UnregisterTraceGuids(registrationHandle_);
    registrationHandle_ = 0;
  }
  started_.store(false);
  return rc;
}

DWORD CETWLogging::Shutdown() {
  // Logging is disabled before unregistering, so writes racing with shutdown find the logger
  // disabled.
  SetEnabled(false);
  return Unregister();
}

// sessionHandle_ records the one session whose handle WriteV traces to.
ULONG CETWLogging::ControlCallback(DWORD requestCode, void* buffer) {
  switch (requestCode) {
    case plat::WMI_ENABLE_EVENTS: {
      plat::SetLastError(0);
      const plat::TRACEHANDLE handle = plat::GetTraceLoggerHandle(buffer);
      if (handle == plat::INVALID_TRACEHANDLE) return plat::GetLastError();
      // The session that holds the logger may enable it again (at another level); another session is ignored.
      std::uint64_t expected = sessionHandle_.load();
      // The handle is stored when no session is held or when the holding session enables again.
      // The weak compare-exchange may fail spuriously, so the loop reloads expected and tests
      // again.
      do {
        if (expected != 0 && !plat::IsSameTraceSession(expected, handle)) return 0;
      } while (!sessionHandle_.compare_exchange_weak(expected, handle));
      if (listener_) {
        const std::uint8_t level = plat::GetTraceEnableLevel(handle);
        // A zero level counts as failure and returns the thread's last error, which was cleared
        // above. The handle is already stored by then.
        if (level == 0) return plat::GetLastError();
        listener_->OnConfigurationChange(true, level, plat::GetTraceEnableFlags(handle));
      }
      return 0;
    }
    case plat::WMI_DISABLE_EVENTS: {
      const plat::TRACEHANDLE handle = plat::GetTraceLoggerHandle(buffer);
      // A session other than the one that enabled this logger has no say over it.
      std::uint64_t held = sessionHandle_.load();
      // A disable request with an invalid handle still disables through the listener, but it does
      // not clear the held session.
      if (handle != plat::INVALID_TRACEHANDLE && !plat::IsSameTraceSession(held, handle)) return 0;
      if (listener_) listener_->OnConfigurationChange(false, GetSeverity(), 0);
      // The strong compare-exchange clears the handle only if it is still the one read above, so a
      // handle stored meanwhile is kept.
      if (handle != plat::INVALID_TRACEHANDLE) sessionHandle_.compare_exchange_strong(held, 0);
      return 0;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// stripExtension gives the base name used in the log name; otherwise the full file name is
// returned.
std::wstring CETWLogging::GetModuleName(HMODULE module, bool stripExtension) {
  const std::wstring name = internal::ModuleFileName(module);
  return stripExtension ? internal::ModuleBaseName(name) : name;
}

void CETWLogging::BuildLogName() {
  logName_ = appName_;
  // appName_ "app" and module "svc" give "app\\svc", which the listener also uses as a nested
  // registry subkey.
  if (!moduleBaseName_.empty()) logName_ += L"\\" + moduleBaseName_;
}

void CETWLogging::FillEventHeader(const wchar_t* file, const wchar_t* function, int line, void* record) {
  if (record == nullptr) return;
  auto* r = static_cast<internal::ETWEventHeaderRecord*>(record);
  r->processId = processId_;
  r->threadId = plat::TraceThreadId();
  r->file = file ? file : L"";
  r->function = function ? function : L"";
  r->line = line;
  r->appName = appName_;
  // A module name already in the record is kept; only an empty one takes this logger's.
  if (r->moduleFileName.empty()) r->moduleFileName = moduleFileName_;
  r->moduleVersion = moduleVersion_;
  r->exeName = exeName_;
}

void CETWLogging::Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                      FormatArgs args) {
  // Returns silently on an empty format, a disabled logger, a filtered level or a failed format.
  // Text is cut to kLogMaxLength - 1 characters before WriteEx.
  if (format == nullptr || format[0] == 0 || !IsEnabled() || !IsLevelEnabled(level)) return;
  std::optional<std::wstring> text = FormatWide(format, args);
  if (!text) return;
  if (text->size() > kLogMaxLength - 1) text->resize(kLogMaxLength - 1);
  WriteEx(level, file, function, line, text->c_str());
}

DWORD CETWLogging::Write(const wchar_t* file, const wchar_t* function, int line, DWORD level, const wchar_t* text) {
  WriteEx(level, file, function, line, text);
  return 0;
}

DWORD CETWLogging::WriteEx(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* text) {
  const FormatArg args[] = {FormatArg(text), FormatArg()};
  // The text goes through "%s", so a '%' inside it is never read as a format directive.
  return LogEx(level, file, function, line, L"%s", FormatArgs(args, 1));
}

DWORD CETWLogging::LogEx(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                         FormatArgs args) {
  return WriteV(level, file, function, line, format, args);
}

DWORD CETWLogging::WriteV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                          FormatArgs args) {
  if (format == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsEnabled() || !IsLevelEnabled(level)) return 0;
  std::optional<std::wstring> text = FormatWide(format, args);
  if (!text) return ERROR_INVALID_PARAMETER;  // a malformed format traces nothing
  // At most 2079 UTF-16 units; a longer text keeps them and its NUL.
  bool cut = false;
  std::size_t units = 0, keep = 0;
  for (; keep < text->size(); ++keep) {
    // A character above 0xFFFF counts as two UTF-16 units. With n - 1 units kept, a supplementary
    // character would make n + 1, so the cut falls before it.
    const std::size_t width = static_cast<DWORD>((*text)[keep]) > 0xFFFF ? 2 : 1;
    if (units + width > kMaxMessage) {
      cut = true;
      break;
    }
    units += width;
  }
  // The kept prefix is converted to UTF-8 lossily. Its byte length, including the NUL added on a
  // cut, is what the record reports.
  std::string message = plat::WideToUtf8Lossy(std::wstring_view(*text).substr(0, keep));
  if (cut) message.push_back('\0');

  internal::ETWEventHeaderRecord record;
  FillEventHeader(file, function, line, &record);
  // first and message stay alive until TraceEvent returns, since the MOF fields point into them.
  const std::vector<std::uint8_t> first = internal::SerializeEventRecord(record, message.size());

  struct {
    plat::EVENT_TRACE_HEADER header;
    plat::MOF_FIELD fields[2];
  } event{};
  // The header and two MOF fields fill exactly 80 bytes, which Size reports.
  static_assert(sizeof(event) == 80);
  event.header.Size = sizeof(event);
  event.header.Flags = plat::WNODE_FLAG_TRACED_GUID | plat::WNODE_FLAG_USE_MOF_PTR;
  event.header.Guid = eventClassGuid_;
  event.header.Class.Type = 1;
  event.header.Class.Version = 2;
  const DWORD mapped = MapLevel(level);
  // Mapped levels outside 1 to 5 are sent as 3.
  event.header.Class.Level = static_cast<std::uint8_t>(mapped >= 1 && mapped <= 5 ? mapped : 3);
  event.fields[0] = {reinterpret_cast<std::uintptr_t>(first.data()), static_cast<ULONG>(first.size()), 0};
  event.fields[1] = {reinterpret_cast<std::uintptr_t>(message.data()), static_cast<ULONG>(message.size()), 0};
  const std::uint64_t session = sessionHandle_.load();
  // With no session holding the logger, the event is built but not traced, and 0 is still
  // returned.
  if (session != 0) plat::TraceEvent(session, &event.header);
  return 0;
}

}  // namespace ETWLogging
