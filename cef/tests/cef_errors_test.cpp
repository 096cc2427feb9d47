// The engine's error texts, shared by both back-ends.
#include <gtest/gtest.h>

#include "cef/internal/cef_errors.h"

namespace {

TEST(CefErrors, EachCodeHasTheEngineText) {
  // Each pair maps a code to the text the engine uses. The last entry is a code outside the named
  // set, which is expected to fall back to "net::ERR_FAILED".
  const std::pair<cef_errorcode_t, const char*> cases[] = {
      {ERR_NONE, "net::OK"},
      {ERR_FAILED, "net::ERR_FAILED"},
      {ERR_ABORTED, "net::ERR_ABORTED"},
      {ERR_FILE_NOT_FOUND, "net::ERR_FILE_NOT_FOUND"},
      {ERR_CONNECTION_FAILED, "net::ERR_CONNECTION_FAILED"},
      {ERR_NAME_NOT_RESOLVED, "net::ERR_NAME_NOT_RESOLVED"},
      {ERR_SSL_PROTOCOL_ERROR, "net::ERR_SSL_PROTOCOL_ERROR"},
      {ERR_CERT_AUTHORITY_INVALID, "net::ERR_CERT_AUTHORITY_INVALID"},
      {ERR_INVALID_URL, "net::ERR_INVALID_URL"},
      {ERR_UNKNOWN_URL_SCHEME, "net::ERR_UNKNOWN_URL_SCHEME"},
      {ERR_EMPTY_RESPONSE, "net::ERR_EMPTY_RESPONSE"},
      {static_cast<cef_errorcode_t>(-999), "net::ERR_FAILED"},
  };
  // Streaming the code into the assertion shows which case failed.
  for (const auto& [code, text] : cases) EXPECT_EQ(cef_internal::ErrorText(code), text) << code;
}

}  // namespace
