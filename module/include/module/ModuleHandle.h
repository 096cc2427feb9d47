// Inside the module library: the handle behind the entry table, the module factory the entries call, and
// the table itself.
#pragma once
#include <cstdint>
#include <functional>

#include "modulesdk/Module.h"
#include "modulesdk/ModuleFunctions.h"

namespace Orvex {

// What NewModule hands out: the module and how to destroy it.
struct ModuleHandle {
  std::function<void(Module*)> deleter;
  Module* module = nullptr;
};

// Makes the library's module (the container); 0 with *out set, or a failure status with *out untouched.
// Defined by the library; a test program defines its own to run the entries without the container.
std::uint32_t createModule(Module** out);

// The static table of the eight entries; the same pointer on every call.
const ModuleFunctionTable* moduleFunctionTable();

}  // namespace Orvex
