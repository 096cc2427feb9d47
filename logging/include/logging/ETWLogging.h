// The ETW logger: registers the product's trace provider, follows the enabling trace session and plain registry
// overrides, and traces each entry that passes as one event (an 80-byte header, a binary record and the message
// in UTF-8). Its settings come from the product's key under HKEY_LOCAL_MACHINE "SOFTWARE\Tavrix.logging".
// Entries may be traced from any thread; the enabled flag, the severity and the session handle change on the
// control thread and are atomic. Registration and unregistration are serialised by one mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "logging/ETWEventRecord.h"
#include "logging/Logging.h"
#include "platform/Etw.h"
#include "platform/Guid.h"
#include "platform/Registry.h"

namespace Fendral {
class CRegKey;
}

namespace ETWLogging {

// Told when a session enables or disables the logger; applies the registry overrides.
class LoggingConfigListenerIf {
 public:
  virtual void OnConfigurationChange(bool enabled, DWORD level, DWORD flags) = 0;
  virtual ~LoggingConfigListenerIf() = default;
  // true only when no logger was set yet and one is given.
  virtual bool SetLogger(CLoggingIf_ex* logger) = 0;
  virtual bool GetProviderKey(HKEY& root, std::wstring& path) = 0;
  virtual void ReadOverrides(HKEY root, const std::wstring& path) = 0;
};

namespace internal {

// The product's tracing settings. A record loads once.
class ETWAppProperties {
 public:
  ETWAppProperties() = default;
  ETWAppProperties(const ETWAppProperties&) = default;
  ETWAppProperties& operator=(const ETWAppProperties&) = default;
  virtual ~ETWAppProperties() = default;

  // Null or empty product: "Wevra". false when a product was loaded before, ProgramData is unknown, the
  // product's key lacks a required value, or a product other than "Wevra" has no key.
  virtual bool Load(const wchar_t* product);
  virtual bool GetProgramDataFolder();
  virtual bool ReadFromKey(const std::wstring& programData, Fendral::CRegKey& productKey);
  virtual bool SetDefaults(const std::wstring& programData);
  virtual std::wstring GetEtlFileName() { return L"tvxlogs.etl"; }
  virtual std::wstring GetBaseKeyPath() { return L"SOFTWARE\\Tavrix.logging"; }
  // The product key, or its sub-key when one is given.
  virtual std::wstring GetKeyPath(const wchar_t* subKey);

  std::wstring productName;
  std::wstring programDataFolder;
  GUID sessionGuid = GUID_NULL;
  std::wstring sessionName;
  GUID providerGuid = GUID_NULL;
  std::wstring ownerMutexName;
  std::wstring logPath;
  std::wstring etlFolder;
  std::wstring etlFile;
  std::wstring controllerPath;
  HKEY registryRoot = HKEY_LOCAL_MACHINE;
  std::wstring productKeyPath;
  std::wstring controllerKeyPath;
  std::wstring providerKeyPath;
};

// The module that holds the logging code: its file name and file version ("a.b.c.d"), worked out once.
struct ModuleIdentity {
  std::wstring fileName;
  std::wstring version;
};
const ModuleIdentity& LoggingModuleIdentity();

}  // namespace internal

class CETWConfigurationListener : public LoggingConfigListenerIf {
 public:
  CETWConfigurationListener(const internal::ETWAppProperties& properties, CLoggingIf_ex* logger);
  void OnConfigurationChange(bool enabled, DWORD level, DWORD flags) override;
  bool SetLogger(CLoggingIf_ex* logger) override;
  bool GetProviderKey(HKEY& root, std::wstring& path) override;
  // A readable DWORD "Enable" sets the enabled flag (value != 0); a readable DWORD "Severity" the severity.
  void ReadOverrides(HKEY root, const std::wstring& path) override;

 private:
  internal::ETWAppProperties properties_;
  CLoggingIf_ex* logger_ = nullptr;
};

class CETWLogging : public CLoggingIf_ex {
 public:
  // {CD1DAAD0-54CC-11E0-B8AF-0800200C9A66}
  static constexpr GUID kEventClassGuid = {0xCD1DAAD0, 0x54CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
  // The most characters of a message, without its NUL.
  static constexpr std::size_t kMaxMessage = 2079;

  CETWLogging() = default;
  CETWLogging(const CETWLogging&) = delete;
  CETWLogging& operator=(const CETWLogging&) = delete;
  ~CETWLogging() override;

  DWORD Initialize(const wchar_t* appName, HMODULE module, const wchar_t* subName,
                   Fendral::CRegKey* registryOverride) override;
  DWORD Start() override;
  std::wstring GetLogName() override { return logName_; }
  std::wstring GetAppName() override { return appName_; }
  DWORD Stop() override;
  void SetEnabled(bool enabled) override { enabled_.store(enabled); }
  bool IsEnabled() override { return enabled_.load(); }
  void Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
           FormatArgs args) override;
  DWORD Write(const wchar_t* file, const wchar_t* function, int line, DWORD level, const wchar_t* text) override;
  bool IsLevelEnabled(DWORD level) override { return level >= severity_.load() || level == 3; }
  void SetMaxEntries(DWORD) override {}
  DWORD GetMaxEntries() override { return 0; }
  void SetMaxSize(DWORD) override {}
  DWORD GetMaxSize() override { return 0; }
  void SetSeverity(DWORD level) override { severity_.store(level < 1 ? 1 : (level > 6 ? 6 : level)); }
  DWORD GetSeverity() override { return severity_.load(); }
  ULONG AddRef() override { return 0; }
  ULONG Release() override { return 0; }

  DWORD InitializeEx(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
                     LoggingConfigListenerIf* listener) override;
  DWORD WriteEx(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* text) override;
  DWORD WriteV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
               FormatArgs args) override;
  DWORD LogEx(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
              FormatArgs args) override;
  bool IsSameTraceHandle(std::uint64_t handle) override { return handle == sessionHandle_.load(); }
  ULONG ControlCallback(DWORD requestCode, void* buffer) override;
  void SetEventClassGuid() override { eventClassGuid_ = kEventClassGuid; }
  std::wstring GetModuleName(HMODULE module, bool stripExtension) override;
  void BuildLogName() override;
  DWORD Unregister() override;
  DWORD Shutdown() override;
  DWORD MapLevel(DWORD level) override { return level == 6 ? 3 : level; }
  // record: an internal::ETWEventHeaderRecord.
  void FillEventHeader(const wchar_t* file, const wchar_t* function, int line, void* record) override;

  const internal::ETWAppProperties& properties() const { return properties_; }
  std::uint64_t sessionHandle() const { return sessionHandle_.load(); }
  bool started() const { return started_.load(); }

 private:
  static ULONG WINAPI_Callback(plat::WMIDPREQUESTCODE code, void* context, ULONG* size, void* buffer);

  std::atomic<bool> started_{false};
  std::atomic<bool> enabled_{true};
  std::atomic<DWORD> severity_{3};
  std::atomic<std::uint64_t> sessionHandle_{0};
  DWORD processId_ = 0;
  std::wstring appName_;
  std::wstring subName_;
  std::wstring exeName_;
  std::wstring moduleBaseName_;
  std::wstring logName_;
  std::wstring moduleFileName_;
  std::wstring moduleVersion_;
  GUID eventClassGuid_ = GUID_NULL;
  plat::TRACEHANDLE registrationHandle_ = 0;
  internal::ETWAppProperties properties_;
  std::unique_ptr<LoggingConfigListenerIf> listener_;
  std::mutex registration_;
};

}  // namespace ETWLogging
