// The engine library's one export.
#include "cef/internal/cef_engine_library.h"
#include "webkit_internal.h"

// Returns null when the host is missing or its size is smaller than the struct read here. It also
// returns null when the GTK window system or container is absent. Otherwise it installs the window
// layer, records a non-empty library path, and returns the one shared engine.
extern "C" __attribute__((visibility("default"))) cef_internal::Engine* LumerisCefEngine(
    const cef_internal::EngineHost* host) {
  if (!host || host->size < sizeof(cef_internal::EngineHost) || !host->gtkWindowSystem || !host->gtkContainer) {
    return nullptr;
  }
  cef_webkit::UseWindowLayer(host->gtkWindowSystem, host->gtkContainer);
  if (host->libraryFile && *host->libraryFile) cef_webkit::SetLibraryFile(host->libraryFile);
  return cef_webkit::TheEngine().get();
}
