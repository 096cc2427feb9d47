// The proxy's per-start credentials: random, given to the engine only, and checked in constant time.
#pragma once
#include <optional>
#include <string>

#include "HttpHead.h"

namespace lumeris::proxy::internal {

struct Credentials {
  std::string username;
  std::string password;
  std::string authorization;  // the Proxy-Authorization value that shows them: "Basic ..."
};

// Fresh random credentials; nullopt when the random source fails.
std::optional<Credentials> MakeCredentials();

// Whether h carries exactly one Proxy-Authorization field, equal to expected.
bool Authorized(const Head& h, const std::string& expected);

}  // namespace lumeris::proxy::internal
