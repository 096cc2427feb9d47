// Register / unregister flow of the registration tool.
#include "registrar/CollectiveRegistrar.h"

#include "logging/CommandLineParser.h"
#include "logging/Logging.h"
#include "platform/Files.h"

namespace Orvex {
namespace {
constexpr const wchar_t* kFile = L"CollectiveRegistrar";
constexpr const wchar_t* kFunction = L"Orvex::CollectiveRegistrar::execute";
}  // namespace

CollectiveRegistrar::CollectiveRegistrar(std::wstring referenceFilePath, UninstallHook uninstall,
                                         std::shared_ptr<IFileIO> fileAccess, std::shared_ptr<JSONParser> document,
                                         std::shared_ptr<ReferenceProvider> provider,
                                         std::shared_ptr<ReferenceManager> manager)
    : referenceFilePath_(std::move(referenceFilePath)),
      uninstall_(std::move(uninstall)),
      fileAccess_(std::move(fileAccess)),
      document_(std::move(document)),
      provider_(std::move(provider)),
      manager_(std::move(manager)) {
  if (!fileAccess_) fileAccess_ = std::make_shared<FileIO>();
  if (!document_) document_ = std::make_shared<JSONParser>();
  if (!provider_) provider_ = std::make_shared<JSONReferenceProvider>(document_, fileAccess_, referenceFilePath_);
  if (!manager_) manager_ = std::make_shared<ReferenceManager>(provider_);
}

bool CollectiveRegistrar::execute(int argc, const wchar_t* const* argv) {
  Fendral::CommandLineParser parser({
      {L"?", L"Displays help."},
      {L"register", L"Registers the provided app code as a dependency on this collective component."},
      {L"unregister", L"Unregisters provided app code as a dependency on this collective component."},
  });
  // The tool answers with its exit code and log lines only: the usage text is built and shown nowhere.
  if (argc != 2) {
    (void)parser.usageText();
    return false;
  }
  // The program path is not handed to the parser: an absolute path begins with "/", an option prefix.
  if (!parser.parse(argc - 1, argv + 1)) {
    ETW_LOG(1, kFile, kFunction, L"Found an unrecognized command line switch - exiting.");
    (void)parser.usageText();
    return false;
  }
  if (parser.hasOption(L"?")) {
    (void)parser.usageText();
    return false;
  }

  // Only its owner can open the lock file: no other user can hold up a registration.
  plat::FileLock lock(NativePath(referenceFilePath_) + ".lock", true);

  bool ok = true;
  if (!provider_->open()) {
    ETW_LOG(4, kFile, kFunction, L"Could not setup the referenceProvider.");
    ok = false;
  }
  if (!manager_->loadReferences()) {
    ETW_LOG(4, kFile, kFunction, L"Could not loadReferences in the referenceManager.");
    ok = false;
  }

  if (parser.hasOption(L"register")) {
    const std::wstring code = parser.getOption(L"register");
    // A list that exists but could not be read is never replaced by one holding only the new code.
    if (ok && lock.held() && !code.empty() && manager_->add(code) && manager_->saveReferences()) {
      ETW_LOG(1, kFile, kFunction, L"Saved registration of %ls to %ls", code, referenceFilePath_);
      return true;
    }
    ETW_LOG(4, kFile, kFunction, L"Registration of %ls failed (file: %ls)", code, referenceFilePath_);
    return false;
  }

  if (parser.hasOption(L"unregister")) {
    const bool listExists = fileAccess_->exists(referenceFilePath_);
    // A list that exists but cannot be read may name other products: the installation stays. The failed
    // open or load has logged its line.
    if (listExists && !ok) return false;
    if (listExists) {
      const std::wstring code = parser.getOption(L"unregister");
      if (code.empty() || !manager_->remove(code)) return false;
      if (!manager_->saveReferences()) {
        ETW_LOG(4, kFile, kFunction, L"Could not save unregister of code %ls", code);
        return false;
      }
      if (manager_->count() != 0) return true;
      if (uninstall_(referenceFilePath_.c_str())) return true;
      ETW_LOG(4, kFile, kFunction, L"Uninstall of %ls failed after last reference removed", referenceFilePath_);
      return false;
    }
    ETW_LOG(4, kFile, kFunction, L"Could not find %ls or could not initialize referenceManager - uninstalling",
            referenceFilePath_);
    const bool uninstalled = uninstall_(referenceFilePath_.c_str());
    if (!uninstalled) ETW_LOG(4, kFile, kFunction, L"Uninstall of %ls failed", referenceFilePath_);
    return uninstalled;
  }
  return false;
}

}  // namespace Orvex
