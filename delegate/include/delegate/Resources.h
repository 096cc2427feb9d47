// The resources built into the delegate module (what a Windows program keeps in its resource section): each is
// found by type and id and stays valid for the life of the process.
#pragma once
#include <cstddef>

namespace Orvex::Internal {

inline constexpr int kResourceTypeHtml = 23;          // RT_HTML
inline constexpr int kExtensionScriptResource = 103;  // the page script interface (extensions.js)

struct ModuleResource {
  int type;
  int id;
  const void* data;
  std::size_t size;
};

// Null when the module holds no resource of that type and id.
const ModuleResource* FindModuleResource(int type, int id);

}  // namespace Orvex::Internal
