// RapidJSON as this tree uses it. Include this header instead of any <rapidjson/...> header, so that every
// translation unit sees the same settings: a broken RapidJSON precondition (an assertion) is logged and thrown
// as Orvex::JSONAssertionError in every build type, instead of being compiled out and corrupting memory.
#pragma once
#include <stdexcept>

namespace Orvex {

class JSONAssertionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Logs a critical line and throws JSONAssertionError naming the failed condition.
[[noreturn]] void rapidJsonAssertionFailed(const char* condition, const char* file, int line);

}  // namespace Orvex

#ifdef RAPIDJSON_ASSERT
#error "A RapidJSON header was included before modulesdk/RapidJson.h"
#endif
#define RAPIDJSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::Orvex::rapidJsonAssertionFailed(#x, __FILE__, __LINE__))

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
