// Process and session services, one virtual operation each, results passed through unchanged; tests
// override single operations. Safe to call from any thread.
#pragma once
#include <cstdint>

namespace Orvex {

class ProcessAPI {
 public:
  virtual ~ProcessAPI() = default;
  virtual std::uint32_t getCurrentProcessId();
  // True with the process's session in `sessionId`; false when the process or its session is unknown.
  virtual bool processIdToSessionId(std::uint32_t processId, std::uint32_t& sessionId);
};

}  // namespace Orvex
