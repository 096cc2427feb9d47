// The bytes of the proxy's answers.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "cef/proxy/ResourceProxy.h"

namespace lumeris::proxy::internal {

// A plain-text answer whose body is its reason phrase.
ProxyResponse Simple(int status, const std::string& text);

// The response's bytes; a handler's answer that cannot be written as it is becomes a 500.
std::string ResponseText(const ProxyResponse& r, bool headOnly, bool keepAlive,
                         const std::vector<std::pair<std::string, std::string>>& extra = {});

// The 407 that asks a client for the proxy's credentials.
std::string ProxyAuthRequired(bool keepAlive);
// The 503 of a proxy that serves as many connections as it may; the connection ends.
std::string Busy();

}  // namespace lumeris::proxy::internal
