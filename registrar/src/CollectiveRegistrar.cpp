// Register / unregister flow of the registration tool.
#include "registrar/CollectiveRegistrar.h"

#include <cstdio>

#include "logging/CommandLineParser.h"
#include "logging/Logging.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace Orvex {
namespace {
constexpr const wchar_t* kFile = L"CollectiveRegistrar";
constexpr const wchar_t* kFunction = L"Orvex::CollectiveRegistrar::execute";

// What was wrong and what to do: a log line, and the same on standard error for a person at the console.
void Explain(const std::wstring& text) {
  ETW_LOG(4, kFile, kFunction, L"%ls", text);
  std::fputs(("LumerisReg: " + plat::WideToUtf8Lossy(text) + "\n").c_str(), stderr);
}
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
  // The usage text goes to standard error, so that a person who runs the tool learns its switches.
  const auto showUsage = [&parser] { std::fputs(plat::WideToUtf8Lossy(parser.usageText()).c_str(), stderr); };
  if (argc != 2) {
    Explain(argc < 2 ? L"No switch given: run LumerisReg -register=CODE or LumerisReg -unregister=CODE."
                     : L"One switch at a time, got " + std::to_wstring(argc - 1) +
                           L" arguments: run LumerisReg once for each code.");
    showUsage();
    return false;
  }
  // The program path is not handed to the parser: an absolute path begins with "/", an option prefix.
  if (!parser.parse(argc - 1, argv + 1)) {
    ETW_LOG(1, kFile, kFunction, L"Found an unrecognized command line switch - exiting.");
    Explain(std::wstring(L"Unknown switch ") + argv[1] +
            L": the switches are -register=CODE, -unregister=CODE and -? (letter case counts).");
    showUsage();
    return false;
  }
  if (parser.hasOption(L"?")) {
    showUsage();
    return false;
  }

  const std::wstring listPath = plat::Utf8ToWideLossy(NativePath(referenceFilePath_));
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
    std::wstring reason;
    if (code.empty())
      reason = L"No app code given: write -register=CODE.";
    else if (!ok)
      reason = L"The reference list " + listPath + L" could not be read and is left as it is: repair or remove it, "
               L"then register again.";
    else if (!lock.held())
      reason = L"Could not lock " + listPath + L".lock: another LumerisReg may be running, or the folder is not "
               L"writable; try again.";
    else if (!manager_->add(code))
      reason = code + L" is already registered in " + listPath + L": nothing to do.";
    else if (!manager_->saveReferences())
      reason = L"Could not write " + listPath + L": check that its folder exists and is writable.";
    if (reason.empty()) {
      ETW_LOG(1, kFile, kFunction, L"Saved registration of %ls to %ls", code, referenceFilePath_);
      return true;
    }
    ETW_LOG(4, kFile, kFunction, L"Registration of %ls failed (file: %ls)", code, referenceFilePath_);
    Explain(reason);
    return false;
  }

  if (parser.hasOption(L"unregister")) {
    const bool listExists = fileAccess_->exists(referenceFilePath_);
    if (listExists && !ok) {
      // A list that exists but cannot be read may name other products: the installation stays.
      ETW_LOG(4, kFile, kFunction, L"Could not read the reference list %ls - nothing is uninstalled",
              referenceFilePath_);
      Explain(L"The reference list " + listPath + L" could not be read and is left as it is: repair it, then "
              L"unregister again.");
      return false;
    }
    if (listExists) {
      const std::wstring code = parser.getOption(L"unregister");
      if (code.empty()) {
        Explain(L"No app code given: write -unregister=CODE.");
        return false;
      }
      if (!manager_->remove(code)) {
        Explain(code + L" is not registered in " + listPath + L": nothing was changed.");
        return false;
      }
      if (!manager_->saveReferences()) {
        ETW_LOG(4, kFile, kFunction, L"Could not save unregister of code %ls", code);
        Explain(L"Could not write " + listPath + L": check that its folder exists and is writable.");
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
  Explain(std::wstring(L"\"") + argv[1] + L"\" is not a switch: write -register=CODE or -unregister=CODE.");
  return false;
}

}  // namespace Orvex
