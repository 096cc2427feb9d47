// Orvex::PathHelpers: path macros of the module SDK: the base library's table ("$(OS.Platform)", the four
// "$(App.*)" macros, the thirteen "$(FOLDERID_*)" macros) and "$(Quillet.InstallDir)", the module platform's
// installation folder from the registry. A macro without a value stays as written. The table is read-only and
// shared; one PathHelpers object serves one thread at a time.
#pragma once
#include <memory>
#include <string>

#include "logging/CommonReplacements.h"
#include "modulesdk/wrappers/ShlObjAPI.h"

namespace Orvex {

class RegistryAPI;

class PathHelpers {
 public:
  // Empty pointers are replaced by default objects.
  PathHelpers(std::shared_ptr<ShlObjAPI> shell = nullptr, std::shared_ptr<Fendral::OSInfo> os = nullptr,
              std::shared_ptr<RegistryAPI> registry = nullptr);
  virtual ~PathHelpers() = default;

  // Replaces the macros of `text` in place; always true. Values are never searched again.
  virtual bool expand(std::wstring& text);

  class _Impl;

 private:
  std::shared_ptr<_Impl> impl_;
};

}  // namespace Orvex
