// The C interface of a module library as the module manager sees it: the four exports and the table of
// eight entry functions that CreateObject returns. Texts are NUL-terminated UTF-16; every entry returns a
// module status (0 success, 0x80000008 a bad argument or handle, 0x8000000F an exception at the boundary).
// Handles are opaque: made by NewModule, freed by DestroyModule.
#pragma once
#include <cstddef>
#include <cstdint>

#include "modulesdk/MessageBusFunctions.h"
#include "modulesdk/message/MessageHeader.h"

extern "C" {

// The manager's unload callback: (context, three pointer-sized values) -> status.
typedef std::uint32_t (*ModuleManagerCallback)(void* context, std::uintptr_t, std::uintptr_t, std::uintptr_t);

struct ModuleFunctionTable {
  // Stores a new handle in *handle; name (may be null) names the logging context.
  std::uint32_t (*NewModule)(void** handle, const char16_t* name);
  std::uint32_t (*DestroyModule)(void* handle);
  // count pairs of property names and values; with a count of 0 the arrays are not read.
  std::uint32_t (*InitializeModule)(void* handle, const char16_t* name, const char16_t* secondName,
                                    std::uint32_t count, const char16_t* const* names,
                                    const char16_t* const* values, void* context, ModuleManagerCallback callback);
  std::uint32_t (*StartModule)(void* handle);
  std::uint32_t (*StopModule)(void* handle);
  std::uint32_t (*UninitializeModule)(void* handle);
  // header may be null (a default header is used).
  std::uint32_t (*DirectMessage)(void* handle, const MessageHeader* header, const char16_t* name,
                                 const char16_t* sender, const char16_t* payload);
  // As InitializeModule, over the manager's own bus connection.
  std::uint32_t (*InitializeModuleV2)(void* handle, const char16_t* name, const char16_t* secondName,
                                      std::uint32_t count, const char16_t* const* names,
                                      const char16_t* const* values, void* context, ModuleManagerCallback callback,
                                      void* busHandle, const MessageBusFunctions* busFunctions);
};

// The exports.
typedef const ModuleFunctionTable* (*ModuleCreateObjectFunction)();
typedef std::uint32_t (*ModuleGetVersionNumFunction)();
typedef const char* (*ModuleGetVersionStrFunction)();
typedef void (*ModuleReleaseObjectFunction)();

}  // extern "C"

static_assert(sizeof(ModuleFunctionTable) == 64);
static_assert(offsetof(ModuleFunctionTable, DirectMessage) == 48);
static_assert(offsetof(ModuleFunctionTable, InitializeModuleV2) == 56);

// The module interface version the library implements: 2.1.0 as major x 1000000 + minor x 1000 + patch.
inline constexpr std::uint32_t kModuleInterfaceVersion = 2001000;
inline constexpr const char* kModuleInterfaceVersionText = "2.1.0";
