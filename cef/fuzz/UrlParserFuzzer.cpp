// Fuzzes the URL parser with any bytes: no crash, and a canonical URL parses to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cef/cef_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CefURIEncode(input, (size & 1) != 0);
  CefGetMimeType(input);
  CefURLParts parts;
  if (!CefParseURL(input, parts)) return 0;
  CefURLParts again;
  if (!CefParseURL(parts.canonical, again) || again.canonical != parts.canonical || again.host != parts.host ||
      again.path != parts.path) {
    __builtin_trap();
  }
  return 0;
}
