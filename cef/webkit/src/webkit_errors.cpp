// Engine error codes of WebKit's load failures.
#include "webkit_internal.h"

namespace cef_webkit {

// Returns ERR_FAILED for a null error. Otherwise it maps the error first by domain and then by
// code. Any domain or code not listed here also gives ERR_FAILED.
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
  // A refusal by a policy decision is reported like a cancellation.
  if (error->domain == WEBKIT_POLICY_ERROR) return ERR_ABORTED;
  if (error->domain == G_RESOLVER_ERROR) return ERR_NAME_NOT_RESOLVED;
  if (error->domain == G_TLS_ERROR) return ERR_SSL_PROTOCOL_ERROR;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: return ERR_CONNECTION_REFUSED;
      case G_IO_ERROR_TIMED_OUT: return ERR_TIMED_OUT;
      case G_IO_ERROR_CANCELLED: return ERR_ABORTED;
      case G_IO_ERROR_PARTIAL_INPUT: return ERR_EMPTY_RESPONSE;  // closed before any answer
      default: return ERR_FAILED;
    }
  }
  return ERR_FAILED;
}

// For a tunnelled https address, the failure the proxy recorded for its host and port wins.
// ERR_NONE means none was recorded, so the decision falls back to the GError.
cef_errorcode_t LoadErrorCode(const std::string& url, const GError* error) {
  if (ThroughTunnel(url)) {
    if (const cef_errorcode_t failure = TheEngine()->TunnelFailureFor(url); failure != ERR_NONE) return failure;
  }
  return ErrorCode(error);
}

// The flags are tested in this order, so the first match decides. For example, unknown CA plus
// expired gives ERR_CERT_AUTHORITY_INVALID. Flags that none of these tests cover give
// ERR_CERT_INVALID.
cef_errorcode_t CertificateErrorCode(GTlsCertificateFlags flags) {
  if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) return ERR_CERT_AUTHORITY_INVALID;
  if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) return ERR_CERT_COMMON_NAME_INVALID;
  if (flags & (G_TLS_CERTIFICATE_NOT_ACTIVATED | G_TLS_CERTIFICATE_EXPIRED)) return ERR_CERT_DATE_INVALID;
  return ERR_CERT_INVALID;
}

// kFailed, and any value outside the listed enumerators, falls through to the general
// ERR_CONNECTION_FAILED.
cef_errorcode_t TunnelErrorCode(lumeris::proxy::TunnelFailure failure) {
  using lumeris::proxy::TunnelFailure;
  switch (failure) {
    case TunnelFailure::kNameNotResolved: return ERR_NAME_NOT_RESOLVED;
    case TunnelFailure::kConnectionRefused: return ERR_CONNECTION_REFUSED;
    case TunnelFailure::kTimedOut: return ERR_CONNECTION_TIMED_OUT;
    case TunnelFailure::kUnreachable: return ERR_ADDRESS_UNREACHABLE;
    case TunnelFailure::kFailed: break;
  }
  return ERR_CONNECTION_FAILED;
}

std::string HostPortOf(const std::string& url) {
  if (url.rfind("https://", 0) != 0) return std::string();
  const std::size_t end = url.find_first_of("/?#", 8);
  std::string authority = url.substr(8, end == std::string::npos ? std::string::npos : end - 8);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  for (auto& c : authority)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return authority + ":443";
  return authority;
}

}  // namespace cef_webkit
