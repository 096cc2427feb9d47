// The one entry of the engine library (libcef.so): what a program's delay-load back-end calls to reach the
// engine inside it. The program hands over its window layer, so that the process has one window system (GTK's
// event handler and the window handles belong to it) however many copies of the layer's code are loaded.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "cef/internal/cef_engine.h"
#include "platform/window/WindowSystem.h"

typedef struct _GtkWidget GtkWidget;

namespace cef_internal {

struct EngineHost {
  std::uint32_t size = sizeof(EngineHost);
  // The process's GTK window system, and the widget that holds a window's content (platform/window).
  std::shared_ptr<plat::WindowSystem> (*gtkWindowSystem)(std::string* error) = nullptr;
  GtkWidget* (*gtkContainer)(HWND window) = nullptr;
  // The file the library was loaded from (UTF-8; empty when unknown): its folder holds webkit-extension/.
  const char* libraryFile = nullptr;
};

// The engine of the library, alive for the life of the process; null when `host` is unusable.
using EngineEntry = Engine* (*)(const EngineHost* host);
inline constexpr char kEngineEntryName[] = "LumerisCefEngine";

}  // namespace cef_internal
