// The entry table of the module library: argument checks, then each entry's work inside a catch-all.
#include <exception>
#include <string>

#include "logging/Logging.h"
#include "module/ModuleHandle.h"
#include "modulesdk/BaseModule.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/MessageBusShimImpl.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/message/Message.h"

namespace Orvex {
namespace {

// This is the file tag for every log line the entries write.
constexpr const wchar_t* kFile = L"ModuleFunctions";

// Any exception leaving an entry's work becomes 0x8000000F, without a line.
template <class Work>
std::uint32_t Guarded(Work&& work) noexcept {
  // The function is noexcept, and every exception from work turns into
  // MODULE_STATUS_UNKNOWN_EXCEPTION, so no exception leaves an entry through the table.
  try {
    return work();
  } catch (...) {
    return MODULE_STATUS_UNKNOWN_EXCEPTION;
  }
}

// The module of a handle; null (after the entry's line) for a null handle or one without module.
Module* CheckedModule(void* handle, const wchar_t* function) {
  // The handle is taken on faith as a ModuleHandle made by NewModule; static_cast cannot check
  // that.
  auto* h = static_cast<ModuleHandle*>(handle);
  if (h == nullptr || h->module == nullptr) {
    ETW_LOG(4, kFile, function, L"Invalid handle.");
    return nullptr;
  }
  return h->module;
}

// Property arrays are read only for a positive count, and then every element must be there.
bool PropertiesReadable(std::uint32_t count, const char16_t* const* names, const char16_t* const* values) {
  // A zero count accepts null arrays; a positive count requires both arrays and each of their
  // first count entries.
  if (count == 0) return true;
  if (names == nullptr || values == nullptr) return false;
  for (std::uint32_t i = 0; i < count; ++i)
    if (names[i] == nullptr || values[i] == nullptr) return false;
  return true;
}

// Both initialize forms: the argument checks, then the work inside the catch-all; makeBus runs after the
// adapter is made.
template <class MakeBus>
std::uint32_t InitializeWith(void* handle, const char16_t* name, const char16_t* secondName, std::uint32_t count,
                             const char16_t* const* names, const char16_t* const* values, void* context,
                             ModuleManagerCallback callback, const wchar_t* function, MakeBus&& makeBus) {
  // The handle and property checks run before Guarded, so a failure logs a line and returns
  // MODULE_STATUS_INVALID_PARAMETER.
  Module* module = CheckedModule(handle, function);
  if (module == nullptr) return MODULE_STATUS_INVALID_PARAMETER;
  if (!PropertiesReadable(count, names, values)) return MODULE_STATUS_INVALID_PARAMETER;
  return Guarded([&]() -> std::uint32_t {
    auto* base = dynamic_cast<BaseModule*>(module);
    // A module that is not a BaseModule gets no properties, adapter or bus, and makeBus is not
    // called for it.
    if (base == nullptr) return module->initialize();
    ModuleProperties properties;
    for (std::uint32_t i = 0; i < count; ++i) properties.emplace(fromBusText(names[i]), fromBusText(values[i]));
    auto adapter = std::make_shared<internal::ModuleManagerShim>(context, callback);
    // A throw here, such as the V2 bus throwing for a null handle, becomes
    // MODULE_STATUS_UNKNOWN_EXCEPTION through Guarded before baseInitialize runs.
    std::shared_ptr<MessageBus> bus = makeBus();
    const std::wstring moduleName = fromBusText(name);
    const std::wstring second = fromBusText(secondName);
    const std::uint32_t status = base->baseInitialize(moduleName, second, properties, adapter, bus);
    // If baseInitialize fails, its status is returned and the module's own initialize is skipped.
    if (status != 0) {
      ETW_LOG(4, kFile, function, L"Failed to initialize base module. Error code %lu.", status);
      return status;
    }
    return module->initialize();
  });
}

// The caller's *handle is written only after createModule succeeds, so on any failure it keeps its
// earlier value.
std::uint32_t NewModule(void** handle, const char16_t* name) {
  constexpr const wchar_t* kFn = L"NewModule";
  if (handle == nullptr) {
    ETW_LOG(4, kFile, kFn, L"Invalid handle address.");
    return MODULE_STATUS_INVALID_PARAMETER;
  }
  return Guarded([&]() -> std::uint32_t {
    const std::wstring application = fromBusText(name);
    // The context keeps its own copy of the name: the caller's text may be gone before the first log line.
    if (!application.empty())
      ETWLogging::SetLoggingContext(nullptr, application.c_str(), ETWLogging::GetCurrentModule(), nullptr, 0);
    Module* module = nullptr;
    const std::uint32_t status = createModule(&module);
    // A failure status from createModule is passed on unchanged, and no ModuleHandle is allocated.
    if (status != 0) return status;
    *handle = new ModuleHandle{[](Module* m) { delete m; }, module};
    return 0;
  });
}

// Only null is checked here, not the module, so a handle without a module is still freed.
std::uint32_t DestroyModule(void* handle) {
  if (handle == nullptr) {
    ETW_LOG(4, kFile, L"DestroyModule", L"Invalid handle.");
    return MODULE_STATUS_INVALID_PARAMETER;
  }
  return Guarded([&]() -> std::uint32_t {
    auto* h = static_cast<ModuleHandle*>(handle);
    // The module is destroyed through the deleter that NewModule stored, and then the handle
    // itself is freed.
    if (h->module != nullptr) h->deleter(h->module);
    delete h;
    return 0;
  });
}

std::uint32_t InitializeModule(void* handle, const char16_t* name, const char16_t* secondName, std::uint32_t count,
                               const char16_t* const* names, const char16_t* const* values, void* context,
                               ModuleManagerCallback callback) {
  // The first form gives the module a default-constructed MessageBusClient.
  return InitializeWith(handle, name, secondName, count, names, values, context, callback, L"InitializeModule",
                        [] { return std::make_shared<MessageBusClient>(); });
}

std::uint32_t InitializeModuleV2(void* handle, const char16_t* name, const char16_t* secondName,
                                 std::uint32_t count, const char16_t* const* names, const char16_t* const* values,
                                 void* context, ModuleManagerCallback callback, void* busHandle,
                                 const MessageBusFunctions* busFunctions) {
  return InitializeWith(handle, name, secondName, count, names, values, context, callback, L"InitializeModuleV2",
                        [&] {
                          // Throws for a null handle or table.
                          return std::make_shared<MessageBusClient>(
                              std::make_shared<MessageBusShimImpl>(busHandle, busFunctions), nullptr);
                        });
}

// Start, stop and uninitialize share one pattern: a checked handle, then the module's call inside
// the catch-all.
std::uint32_t StartModule(void* handle) {
  Module* module = CheckedModule(handle, L"StartModule");
  if (module == nullptr) return MODULE_STATUS_INVALID_PARAMETER;
  return Guarded([&] { return module->start(); });
}

std::uint32_t StopModule(void* handle) {
  Module* module = CheckedModule(handle, L"StopModule");
  if (module == nullptr) return MODULE_STATUS_INVALID_PARAMETER;
  return Guarded([&] { return module->stop(); });
}

std::uint32_t UninitializeModule(void* handle) {
  Module* module = CheckedModule(handle, L"UninitializeModule");
  if (module == nullptr) return MODULE_STATUS_INVALID_PARAMETER;
  return Guarded([&] { return module->uninitialize(); });
}

std::uint32_t DirectMessage(void* handle, const MessageHeader* header, const char16_t* name, const char16_t* sender,
                            const char16_t* payload) {
  Module* module = CheckedModule(handle, L"DirectMessage");
  if (module == nullptr) return MODULE_STATUS_INVALID_PARAMETER;
  return Guarded([&]() -> std::uint32_t {
    auto message = Message::create(fromBusText(name), fromBusText(sender), fromBusText(payload));
    // If the message cannot be created, the entry returns MODULE_STATUS_UNSUCCESSFUL without
    // touching the module.
    if (!message) return MODULE_STATUS_UNSUCCESSFUL;
    // A header is optional; when one is given, it is copied over the header of the newly created
    // message.
    if (header != nullptr) copyMessageHeader(message->getHeader(), header);
    auto* base = dynamic_cast<BaseModule*>(module);
    // A module that is not a BaseModule accepts the message and drops it, returning 0.
    if (base == nullptr) return 0;
    return base->directMessage(message);
  });
}

// The pointers follow the member order of ModuleFunctionTable, with the V2 initialize placed last.
constexpr ModuleFunctionTable kTable = {&NewModule,         &DestroyModule, &InitializeModule,
                                        &StartModule,       &StopModule,    &UninitializeModule,
                                        &DirectMessage,     &InitializeModuleV2};

}  // namespace

// The table is a static constant, so every call returns the same address and nothing has to be
// released.
const ModuleFunctionTable* moduleFunctionTable() { return &kTable; }

}  // namespace Orvex
