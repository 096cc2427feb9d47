// Orvex::DllAPI: the library loader's calls behind one virtual operation each, so that tests can replace one.
// Loading goes through TrustedLoadLibraryExW: only trusted files load. Stateless; safe from any thread.
#pragma once
#include <string>

#include "platform/Loader.h"
#include "platform/WinTypes.h"

namespace Orvex {

class DllAPI {
 public:
  virtual ~DllAPI() = default;
  // TrustedLoadLibraryExW(path, 0); on failure logs level 4 with the last error and returns false.
  virtual bool loadLibrary(const wchar_t* path, HMODULE* out);
  virtual FARPROC getProcAddress(HMODULE module, const char* name);
  // False for an empty path; else true exactly when TrustCheckFile(path) gives 0.
  virtual bool validateFile(const std::wstring& path);
  virtual bool freeLibrary(HMODULE module);
  virtual bool getModuleHandleEx(DWORD flags, const wchar_t* name, HMODULE* out);
};

}  // namespace Orvex
