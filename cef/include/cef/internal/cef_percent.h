// Percent-encoding inside the layer: one encoder for the URI encoder and the URL parser.
#pragma once
#include <string>
#include <string_view>

namespace cef_internal {

// Appends "%XX" (upper-case hexadecimal) for every byte of `bytes`.
void AppendPercentEncoded(std::string& out, std::string_view bytes);

}  // namespace cef_internal
