// Engine error codes of WebKit's load failures.
#include "webkit_internal.h"

namespace cef_webkit {

cef_errorcode_t ErrorCode(const GError* error) {
  if (!error) return ERR_FAILED;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED: return ERR_ABORTED;
      case WEBKIT_NETWORK_ERROR_TRANSPORT: return ERR_CONNECTION_FAILED;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL: return ERR_UNKNOWN_URL_SCHEME;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST: return ERR_FILE_NOT_FOUND;
      default: return ERR_FAILED;
    }
  }
  if (error->domain == WEBKIT_POLICY_ERROR) return ERR_ABORTED;
  if (error->domain == G_RESOLVER_ERROR) return ERR_NAME_NOT_RESOLVED;
  if (error->domain == G_TLS_ERROR) return ERR_SSL_PROTOCOL_ERROR;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: return ERR_CONNECTION_REFUSED;
      case G_IO_ERROR_TIMED_OUT: return ERR_TIMED_OUT;
      case G_IO_ERROR_CANCELLED: return ERR_ABORTED;
      default: return ERR_FAILED;
    }
  }
  return ERR_FAILED;
}

}  // namespace cef_webkit
