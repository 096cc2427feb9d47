// Between the delay-load routine and the programs' engine (DelayLoadEngine.cpp).
#pragma once
#include "cef/internal/cef_engine.h"

namespace cef_delayload {

// The engine inside the engine library, loading and entering the library on first use; throws DelayLoadError
// when it cannot be loaded or is not the engine.
cef_internal::Engine* EngineOfLibrary();

}  // namespace cef_delayload
