// The class table: process registrations first, then in-process servers named in the registry.
#include "platform/Com.h"

#include <map>
#include <mutex>

#include "platform/LastError.h"
#include "platform/Loader.h"
#include "platform/Registry.h"

namespace plat {
namespace {

// One table per process, guarded by mutex. registered maps each cookie to its class id and the
// AddRef'd factory.
struct ClassTable {
  std::mutex mutex;
  // Cookies count up from 1, one per registration.
  DWORD nextCookie = 1;
  std::map<DWORD, std::pair<CLSID, IUnknown*>> registered;
  // Libraries loaded for classes, by the loader that loaded them and path, kept for the process's life.
  std::map<std::pair<ServerLoader, std::wstring>, HMODULE> servers;
};

ClassTable& table() {
  // Created once and never freed, so it stays valid while other statics are destroyed.
  static ClassTable* t = new ClassTable();
  return *t;
}

std::wstring ServerKey(const CLSID& clsid) {
  return L"SOFTWARE\\Classes\\CLSID\\" + GuidToString(clsid) + L"\\InprocServer32";
}

std::optional<std::wstring> ServerPath(const CLSID& clsid) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServerKey(clsid).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  wchar_t buffer[1024] = {};
  DWORD type = 0;
  // Leaves the last wchar_t of the zeroed buffer untouched, so the string stays terminated even
  // when the stored value fills the rest.
  DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
  const LSTATUS rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(key);
  // An empty path, or a value that is not a string, counts as no registration. A REG_EXPAND_SZ
  // value is returned without expansion.
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || buffer[0] == L'\0') return std::nullopt;
  return std::wstring(buffer);
}

// The loader that CoGetClassObject passes; it maps the library with no check of its own.
HMODULE LoadServerUnchecked(const wchar_t* path) { return LoadLibraryExW(path, nullptr, 0); }

}  // namespace

HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, void* serverInfo, const IID& iid, void** out) {
  return CoGetClassObjectLoadedBy(&LoadServerUnchecked, clsid, context, serverInfo, iid, out);
}

HRESULT CoGetClassObjectLoadedBy(ServerLoader loader, const CLSID& clsid, DWORD context, void* serverInfo,
                                 const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (serverInfo != nullptr) return E_INVALIDARG;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  ClassTable& t = table();
  IUnknown* registered = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    // Linear search by class id. When one clsid is registered several times, the lowest cookie
    // wins.
    for (auto& [cookie, entry] : t.registered) {
      if (entry.first == clsid) {
        registered = entry.second;
        // The AddRef taken under the lock keeps the factory alive if CoRevokeClassObject releases
        // it meanwhile. QueryInterface then runs outside the lock.
        registered->AddRef();
        break;
      }
    }
  }
  if (registered != nullptr) {
    const HRESULT hr = registered->QueryInterface(iid, out);
    registered->Release();
    return hr;
  }
  auto path = ServerPath(clsid);
  if (!path) return REGDB_E_CLASSNOTREG;
  HMODULE module = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    // Keyed by loader and path, so a library that one loader mapped is never given to another. The
    // loader runs while the mutex is held.
    auto it = t.servers.find({loader, *path});
    if (it != t.servers.end()) {
      module = it->second;
    } else {
      module = loader(path->c_str());
      // A failed load is not recorded, so the next call tries again.
      if (module == nullptr) return GetLastError() == ERROR_ACCESS_DENIED ? E_ACCESSDENIED : CO_E_DLLNOTFOUND;
      t.servers.emplace(std::make_pair(loader, *path), module);
    }
  }
  // The export is looked up on every call; the module itself stays loaded for the process's life.
  auto entry = reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  if (entry == nullptr) return CO_E_ERRORINDLL;
  return entry(clsid, iid, out);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  // Always goes through the default loader.
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, out);
  factory->Release();
  return hr;
}

HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* factory, DWORD context, DWORD, DWORD* cookie) {
  if (factory == nullptr || cookie == nullptr) return E_INVALIDARG;
  if (!(context & CLSCTX_INPROC_SERVER)) return E_INVALIDARG;
  ClassTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // The flags argument is ignored. Each registration gets its own cookie, even for a clsid already
  // registered.
  factory->AddRef();
  *cookie = t.nextCookie++;
  t.registered.emplace(*cookie, std::make_pair(clsid, factory));
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  IUnknown* factory = nullptr;
  {
    ClassTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.registered.find(cookie);
    if (it == t.registered.end()) return E_INVALIDARG;
    factory = it->second.second;
    t.registered.erase(it);
  }
  // Release runs after the lock is dropped, so the factory's last release can call back into this
  // table.
  factory->Release();
  return S_OK;
}

LSTATUS RegisterInprocServer(const CLSID& clsid, const std::wstring& libraryPath) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServerKey(clsid).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The byte count includes the terminating null.
  rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(libraryPath.c_str()),
                      static_cast<DWORD>((libraryPath.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc;
}

}  // namespace plat
