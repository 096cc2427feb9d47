// The registration tool's flow: register or unregister one app code in the reference list, and uninstall the
// shared installation when the last code leaves.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "registrar/FileIO.h"
#include "registrar/JSONParser.h"
#include "registrar/References.h"

namespace Orvex {

class CollectiveRegistrar {
 public:
  using UninstallHook = std::function<bool(const wchar_t* referenceFilePath)>;

  // Empty pointers are replaced by the file-based defaults.
  CollectiveRegistrar(std::wstring referenceFilePath, UninstallHook uninstall, std::shared_ptr<IFileIO> fileAccess,
                      std::shared_ptr<JSONParser> document, std::shared_ptr<ReferenceProvider> provider,
                      std::shared_ptr<ReferenceManager> manager);
  CollectiveRegistrar(const CollectiveRegistrar&) = delete;
  CollectiveRegistrar& operator=(const CollectiveRegistrar&) = delete;

  // argv holds the program path first and one switch: -register=CODE, -unregister=CODE or -?.
  // Holds an exclusive lock beside the reference list from loading to saving, so concurrent runs never lose
  // a registration.
  bool execute(int argc, const wchar_t* const* argv);

 private:
  std::wstring referenceFilePath_;
  UninstallHook uninstall_;
  std::shared_ptr<IFileIO> fileAccess_;
  std::shared_ptr<JSONParser> document_;
  std::shared_ptr<ReferenceProvider> provider_;
  std::shared_ptr<ReferenceManager> manager_;
};

}  // namespace Orvex
