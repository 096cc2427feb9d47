// CefStreamResourceHandler.
#include "cef/wrapper/cef_stream_resource_handler.h"

#include <cstdio>

// Defaults to status 200 "OK" with no extra headers.
CefStreamResourceHandler::CefStreamResourceHandler(const CefString& mime_type, CefRefPtr<CefStreamReader> stream)
    : CefStreamResourceHandler(200, "OK", mime_type, {}, std::move(stream)) {}

CefStreamResourceHandler::CefStreamResourceHandler(int status_code, const CefString& status_text,
                                                   const CefString& mime_type, CefResponse::HeaderMap header_map,
                                                   CefRefPtr<CefStreamReader> stream)
    : status_code_(status_code),
      status_text_(status_text),
      mime_type_(mime_type),
      header_map_(std::move(header_map)),
      stream_(std::move(stream)) {}

bool CefStreamResourceHandler::ProcessRequest(CefRefPtr<CefRequest> /*request*/, CefRefPtr<CefCallback> callback) {
  // Continues at once from inside ProcessRequest, because the stream is already there to read.
  callback->Continue();
  return true;
}

void CefStreamResourceHandler::GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& response_length,
                                                  CefString& /*redirectUrl*/) {
  response->SetStatus(status_code_);
  response->SetStatusText(status_text_);
  response->SetMimeType(mime_type_);
  if (!header_map_.empty()) response->SetHeaderMap(header_map_);
  // -1 marks an unknown length. It stays -1 when Tell is negative or the seek to the end fails.
  response_length = -1;
  if (stream_) {
    // The length of a seekable stream from its current position.
    const std::int64_t here = stream_->Tell();
    if (here >= 0 && stream_->Seek(0, SEEK_END) == 0) {
      // Measured from the current position and restored afterwards, so reading starts where the
      // stream was. At offset 100 of 1000 bytes this gives 900.
      response_length = stream_->Tell() - here;
      stream_->Seek(here, SEEK_SET);
    }
  } else {
    // Without a stream the body is empty, with length 0.
    response_length = 0;
  }
}

bool CefStreamResourceHandler::ReadResponse(void* data_out, int bytes_to_read, int& bytes_read,
                                            CefRefPtr<CefCallback> /*callback*/) {
  bytes_read = 0;
  // No stream, or a buffer size of zero or less, ends the response.
  if (!stream_ || bytes_to_read <= 0) return false;
  // Read until the buffer is full or the stream ends, so that a short read is never taken for the end.
  auto* out = static_cast<char*>(data_out);
  while (bytes_read < bytes_to_read) {
    // The item size is 1, so Read's count is a byte count.
    const std::size_t n = stream_->Read(out + bytes_read, 1, static_cast<std::size_t>(bytes_to_read - bytes_read));
    if (n == 0) break;
    bytes_read += static_cast<int>(n);
  }
  // False only when nothing was read, which means the stream is exhausted. The callback is never
  // used, so this handler never returns true with zero bytes.
  return bytes_read > 0;
}
