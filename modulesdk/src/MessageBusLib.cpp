// Loading the bus library through the trusted loader, and the client's bus connection over it.
#include "modulesdk/MessageBusLib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logging/Logging.h"
#include "modulesdk/MessageBusShimImpl.h"
#include "modulesdk/dll/SharedLibrary.h"
#include "modulesdk/ModuleException.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/performance/PerfTimer.h"
#include "platform/ModulePath.h"
#include "platform/Text.h"

namespace Orvex {

namespace {

// Loader the constructor uses in place of loadBusLibrary when no library is passed in. It stays
// null until setBusLibraryLoaderForTesting stores one, and storing null restores the normal path.
internal::BusLibraryLoader g_loaderForTesting = nullptr;

}  // namespace

// The bus library by its Windows name, from the program's folder or the module platform's installation
// folder, through the trusted loader (found, not blocked, trusted, four entry points imported).
std::shared_ptr<BusLibrary> loadBusLibrary() {
  // SharedLibrary's constructor searches, checks, loads and imports, and throws ModuleException on
  // any failure, so this function either returns a loaded library or throws.
  auto shared = std::make_shared<SharedLibrary>(
      LibraryDescription{L"Korrit.dll", {L"$(App.Folder)", L"$(Quillet.InstallDir)"}});
  // getFunctions points at the SharedLibrary's own import table, so table is valid only while
  // shared lives; shared is kept alive below.
  auto* table = static_cast<SharedLibraryFunctions*>(shared->getFunctions());
  auto library = std::make_shared<BusLibrary>();
  // Only the CreateObject import is used, cast to the factory signature that takes an interface
  // version and returns the bus function table.
  library->createObject = reinterpret_cast<const MessageBusFunctions* (*)(std::uint32_t)>(table->CreateObject);
  // The BusLibrary owns the loaded module, so the library stays loaded for as long as any holder
  // of the returned pointer keeps it.
  library->module = std::move(shared);
  return library;
}

void internal::setBusLibraryLoaderForTesting(BusLibraryLoader loader) { g_loaderForTesting = loader; }

MessageBusLib::MessageBusLib(std::shared_ptr<BusLibrary> library, std::shared_ptr<MessageBusShim> innerShim)
    : library_(std::move(library)), innerShim_(std::move(innerShim)) {
  internal::PerfTimer timer(L"MessageBusLib::MessageBusLib");
  // An injected library wins, then the test loader, then the real search and load; loadBusLibrary
  // throws on failure, which ends construction.
  if (!library_) library_ = g_loaderForTesting ? g_loaderForTesting() : loadBusLibrary();
  // A library without a factory is handled like a factory that refuses the version: both leave
  // functions_ null and throw below.
  functions_ = library_->createObject ? library_->createObject(kMessageBusInterfaceVersion) : nullptr;
  if (functions_ == nullptr) {
    ETW_LOG(4, L"MessageBusLib", L"Orvex::MessageBusLib::MessageBusLib",
            L"Failed to get message bus functions object. Throwing ModuleException.");
    throw ModuleException("Failed to get message bus functions object");
  }
  // On failure no handle was opened, so nothing is released before throwing.
  const std::uint32_t status = functions_->open(&busHandle_);
  if (status != MODULE_STATUS_SUCCESS) {
    ETW_LOG(4, L"MessageBusLib", L"Orvex::MessageBusLib::MessageBusLib",
            L"Failed to get message bus handle. Error code: %ls(%lu). Throwing ModuleException.",
            moduleStatusName(status), status);
    throw ModuleException("Failed to get message bus handle");
  }
  // The default shim is built over the handle and table just obtained only when no shim was
  // injected.
  if (!innerShim_) {
    try {
      innerShim_ = std::make_shared<MessageBusShimImpl>(busHandle_, functions_);
    } catch (...) {
      // Do not leak the connection just opened.
      functions_->release(busHandle_);
      throw;
    }
  }
}

MessageBusLib::~MessageBusLib() {
  // Drops this object's shim reference first, so a default shim cancels its requests while the
  // handle is still open.
  innerShim_.reset();
  try {
    // Release errors are logged and any exception is swallowed, since a destructor must not throw.
    const std::uint32_t status = functions_->release(busHandle_);
    if (status != MODULE_STATUS_SUCCESS) {
      ETW_LOG(2, L"MessageBusLib", L"Orvex::MessageBusLib::~MessageBusLib",
              L"Failed to release message bus. Error code %ls(%lu).", moduleStatusName(status), status);
    }
  } catch (...) {
  }
  // Done last because functions_ came from the library's code, and dropping the last reference
  // frees the module.
  library_.reset();
}

std::uint32_t MessageBusLib::publish(const std::shared_ptr<Message>& message, bool secondary) {
  // Every bus operation forwards to innerShim_, which a successful constructor always leaves
  // non-null.
  return innerShim_->publish(message, secondary);
}

std::uint32_t MessageBusLib::request(const std::shared_ptr<Message>& message, std::uint64_t index, void* context,
                                     std::uint64_t timeout, bool secondary) {
  return innerShim_->request(message, index, context, timeout, secondary);
}

std::uint32_t MessageBusLib::cancelRequests() { return innerShim_->cancelRequests(); }

std::uint32_t MessageBusLib::subscribe(const std::wstring& name, void* context) {
  return innerShim_->subscribe(name, context);
}

std::uint32_t MessageBusLib::subscribeFilter(const std::wstring& pattern, void* context) {
  return innerShim_->subscribeFilter(pattern, context);
}

std::uint32_t MessageBusLib::unsubscribe(std::uint32_t subscriptionId) {
  return innerShim_->unsubscribe(subscriptionId);
}

}  // namespace Orvex
