// A failed RapidJSON precondition: logged, then thrown, in every build type.
#include "modulesdk/RapidJson.h"

#include <string>

#include "logging/Logging.h"

namespace Orvex {

void rapidJsonAssertionFailed(const char* condition, const char* file, int line) {
  ETW_LOG(ETWLogging::LevelCritical, L"RapidJson", L"Orvex::rapidJsonAssertionFailed",
          L"RapidJSON assertion failed: %hs (%hs:%d)", condition, file, line);
  throw JSONAssertionError(std::string("RapidJSON assertion failed: ") + condition + " (" + file + ":" +
                           std::to_string(line) + ")");
}

}  // namespace Orvex
