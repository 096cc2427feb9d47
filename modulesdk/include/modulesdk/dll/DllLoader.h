// Orvex::DllLoader: loads a library by full path, reusing the module when it is already loaded in the process
// (no second trust check), else through Orvex::DllAPI. Keeps no state of its own; safe from any thread.
#pragma once
#include <memory>
#include <string>

#include "modulesdk/wrappers/DllAPI.h"

namespace Orvex {

class DllLoader {
 public:
  // An empty pointer is replaced by a new DllAPI.
  explicit DllLoader(std::shared_ptr<DllAPI> api = nullptr);
  virtual ~DllLoader() = default;

  virtual bool loadDLL(const std::wstring& name, HMODULE* out);
  // Null (and a level-2 line) when the module has no such export.
  virtual FARPROC getProcAddress(HMODULE module, const char* name);
  virtual bool freeDLL(HMODULE module);

 private:
  std::shared_ptr<DllAPI> api_;
};

}  // namespace Orvex
