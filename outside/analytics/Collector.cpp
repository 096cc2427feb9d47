// The analytics collector: class {E782BE15-9936-4A7F-8DF9-9AB95D229DF1}. Each record is appended as one UTF-8
// line to the file named by HKLM\SOFTWARE\Tavrix\AnalyticsCollector "Record File", under a lock between
// processes; without that setting records are dropped.
#include <atomic>
#include <string>

#include "AnalyticsAPI/AnalyticsServer.h"
#include "modulesdk/trust/TrustedLoad.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using Orvex::Analytics::IAnalyticsServer;

// Returns an empty string when the key cannot be opened, the query fails, or the value is not
// REG_SZ.
std::wstring RecordFile() {
  HKEY key = nullptr;
  if (plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrix\\AnalyticsCollector", 0, KEY_QUERY_VALUE, &key) != 0)
    return std::wstring();
  wchar_t buffer[1024] = {};
  // Offering one wchar_t less than the buffer keeps its last element zero, so out = buffer stays
  // terminated even when the stored string has no terminator.
  DWORD bytes = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  std::wstring out;
  if (plat::RegQueryValueExW(key, L"Record File", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) == 0 &&
      type == REG_SZ)
    out = buffer;
  plat::RegCloseKey(key);
  return out;
}

// Each instance starts with one reference, which belongs to whoever created it.
class Server final : public IAnalyticsServer {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == Orvex::Analytics::IID_IAnalyticsServer) {
      AddRef();
      *out = static_cast<IAnalyticsServer*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // The setting is read again on every call, so a change to the record file takes effect without
  // restarting.
  HRESULT Track(const wchar_t*, const wchar_t* record, const wchar_t*) override {
    if (record == nullptr) return E_POINTER;
    const std::wstring file = RecordFile();
    if (file.empty()) return S_OK;  // no collector file configured: dropped
    const std::string path = plat::WideToUtf8Lossy(file);
    plat::FileLock lock(path + ".lock");
    // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return E_FAIL;
    const std::string line = plat::WideToUtf8Lossy(record) + "\n";
    // A short write counts as failure.
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok ? S_OK : E_FAIL;
  }

 private:
  std::atomic<ULONG> refs_{1};

 public:
  virtual ~Server() = default;
};

// The factory lives as a static object, so its reference counts are fixed values and it is never
// deleted.
class Factory final : public ITrustedClassFactory {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ITrustedClassFactory) {
      AddRef();
      *out = static_cast<ITrustedClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }  // a static object
  ULONG Release() override { return 1; }
  virtual ~Factory() = default;
  // The new Server starts at one reference, and a successful QueryInterface raises it to two;
  // Release drops it back to one, held by the caller. On failure the count goes from one to zero
  // and the object is deleted.
  HRESULT CreateInstance(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    auto* server = new Server();
    const HRESULT hr = server->QueryInterface(iid, out);
    server->Release();
    return hr;
  }
};

Factory g_factory;

}  // namespace

// *out is cleared before the class check, so the caller never sees a stale pointer on failure.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid,
                                                                             void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!(clsid == Orvex::Analytics::CLSID_AnalyticsServer)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}
