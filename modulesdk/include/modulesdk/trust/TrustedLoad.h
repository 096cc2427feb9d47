// The trusted entry points: every load of a maker library and every checked creation of a maker class goes
// through them. Safe for concurrent use from several threads.
#pragma once
#include "modulesdk/trust/TrustValidator.h"
#include "modulesdk/trust/TrustedClassFactory.h"
#include "platform/Com.h"
#include "platform/WinTypes.h"

// Loads the library only when it is trusted. The file is opened and read once; those bytes are checked and
// those same bytes are mapped, so a file swapped or changed after the check cannot be loaded. NULL with the
// last error set to the trust result (5 not trusted, 87 no path) or to the loader's error.
HMODULE TrustedLoadLibraryExW(const wchar_t* path, DWORD flags);
// The same with a given validator (tests).
HMODULE TrustedLoadLibraryExW(TrustValidator& validator, const wchar_t* path, DWORD flags);

// Creates an object of the class (the class table of platform/Com.h). Without check: CoCreateInstance. With
// check: the class's library is loaded as TrustedLoadLibraryExW loads (read, checked, those bytes mapped; an
// untrusted one gives E_ACCESSDENIED before any of its code runs), the class object is taken from it through
// ITrustedClassFactory (or its alternate), and the module that holds its code (found from the first slot of its
// method table) must be such a checked image, or a module of the program whose file passes the check; else
// E_ACCESSDENIED and nothing is created. The outer unknown is not passed in that form. E_POINTER for a null out.
HRESULT TrustedCoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** out,
                                bool check);
