// Process and session services over the platform's session layer.
#include "modulesdk/wrappers/ProcessAPI.h"

#include "platform/Session.h"

namespace Orvex {

std::uint32_t ProcessAPI::getCurrentProcessId() { return plat::CurrentProcessId(); }

bool ProcessAPI::processIdToSessionId(std::uint32_t processId, std::uint32_t& sessionId) {
  return plat::ProcessIdToSessionId(processId, sessionId);
}

}  // namespace Orvex
