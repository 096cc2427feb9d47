// A small in-process class table in the shape of COM (CoGetClassObject, CoCreateInstance,
// CoRegisterClassObject): class id -> class object (factory).
//
// How a class is registered (two ways, as on Windows):
// - In the registry, for a class served by a library: the key
//   HKEY_LOCAL_MACHINE "SOFTWARE\Classes\CLSID\{clsid}\InprocServer32", default value = the library's full path (a Windows name such as "...\Server.dll" maps as
//   the loader maps names). The library exports
//       HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out);
//   and is loaded on first use and kept loaded. RegisterInprocServer writes that key.
// - In the process: CoRegisterClassObject(clsid, factory) until CoRevokeClassObject(cookie); such classes are
//   found first.
// Interfaces are laid out as COM's: a table of virtual functions whose slots 0-2 are IUnknown's, so that the
// first slot of an object's table is code of the module that made it. Safe for concurrent use.
#pragma once
#include <string>

#include "platform/Guid.h"
#include "platform/WinTypes.h"

// No virtual destructor: objects end through Release, and the table must hold exactly these slots.
struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x8004F006u);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);

using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);

namespace plat {

// The class object of clsid through interface iid. Only in-process servers exist here: a context without
// CLSCTX_INPROC_SERVER gives REGDB_E_CLASSNOTREG. serverInfo must be null. REGDB_E_CLASSNOTREG for an unknown
// class, CO_E_DLLNOTFOUND when its library cannot be loaded, CO_E_ERRORINDLL when it lacks DllGetClassObject.
HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, void* serverInfo, const IID& iid, void** out);
// The same with the class's library loaded by loader (path as in the registry entry; NULL with the last error
// set on failure, ERROR_ACCESS_DENIED giving E_ACCESSDENIED): a loader that checks a library before it maps it
// is never served a library another loader mapped, since each loader keeps the libraries it loaded apart.
using ServerLoader = HMODULE (*)(const wchar_t* path);
HRESULT CoGetClassObjectLoadedBy(ServerLoader loader, const CLSID& clsid, DWORD context, void* serverInfo,
                                 const IID& iid, void** out);
// Through the class object's IClassFactory.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** out);

// Registers a class object of this process (AddRef'd; released by CoRevokeClassObject).
HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* factory, DWORD context, DWORD flags, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// Writes the registry entry that names the library serving clsid (the installer's step).
LSTATUS RegisterInprocServer(const CLSID& clsid, const std::wstring& libraryPath);

}  // namespace plat
