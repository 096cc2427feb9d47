// libFuzzer target: request heads and bodies as the proxy reads them from a client, without sockets. The
// first byte chooses how the rest arrives (all at once or in pieces of that many bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "HttpBody.h"
#include "HttpHead.h"

using namespace lumeris::proxy::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  TextReader reader(input, step);
  // Requests on one kept-alive connection, one after the other, as a worker reads them.
  for (int i = 0; i < 8; ++i) {
    const std::optional<std::string> text = reader.ReadHeadText();
    if (!text) break;
    const std::optional<Head> head = ParseHead(*text);
    if (!head) break;
    (void)head->KeepAlive();
    (void)head->HasBody();
    std::string body;
    const int status = ReadBody(reader, *head, 4096, body);
    if (status != 0 && status != 400 && status != 413) __builtin_trap();
    if (status == 0 && body.size() > 4096) __builtin_trap();
    if (status != 0) break;
  }
  return 0;
}
