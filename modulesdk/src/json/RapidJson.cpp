// A failed RapidJSON precondition: thrown, in every build type.
#include "modulesdk/RapidJson.h"

#include <string>

namespace Orvex {

void rapidJsonAssertionFailed(const char* condition, const char* file, int line) {
  throw JSONAssertionError(std::string("RapidJSON assertion failed: ") + condition + " (" + file + ":" +
                           std::to_string(line) + ")");
}

}  // namespace Orvex
