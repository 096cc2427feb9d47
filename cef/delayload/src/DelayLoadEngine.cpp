// The programs' engine: the one inside the engine library. A file of its own, so that a program that only
// imports the library (and runs another engine, as tests do) does not get this definition.
#include <memory>

#include "DelayLoadInternal.h"

namespace cef_internal {
// The engine lives in its library for the life of the process: nothing is deleted here.
std::shared_ptr<Engine> CreateDefaultEngine() {
  return std::shared_ptr<Engine>(cef_delayload::EngineOfLibrary(), [](Engine*) {});
}
}  // namespace cef_internal
