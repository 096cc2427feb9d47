// The four exports of a module library: the entry table, the interface version as a number and as text, and
// a release that has nothing to free (the table is static).
#include "module/ModuleHandle.h"

extern "C" {

__attribute__((visibility("default"))) const ModuleFunctionTable* CreateObject() {
  return Orvex::moduleFunctionTable();
}

__attribute__((visibility("default"))) std::uint32_t GetVersionNum() { return kModuleInterfaceVersion; }

__attribute__((visibility("default"))) const char* GetVersionStr() { return kModuleInterfaceVersionText; }

__attribute__((visibility("default"))) void ReleaseObject() {}

}  // extern "C"
