// MIME types by extension, URI encoding and the layer's percent-encoder.
#include <string>
#include <string_view>

#include "cef/cef_parser.h"
#include "cef/internal/cef_percent.h"

namespace {

// One row of the lookup table. Both views point at string literals with static storage.
struct MimeRow {
  std::string_view extension;
  std::string_view type;
};

// The engine's built-in table for the types a page uses.
constexpr MimeRow kMimeTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"shtml", "text/html"},
    {"xhtml", "application/xhtml+xml"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"xml", "text/xml"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"csv", "text/csv"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jfif", "image/jpeg"},
    {"pjpeg", "image/jpeg"},
    {"pjp", "image/jpeg"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"avif", "image/avif"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"weba", "audio/webm"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"ogv", "video/ogg"},
    {"webm", "video/webm"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
};

}  // namespace

CefString CefGetMimeType(const CefString& extension) {
  std::string ext = extension.ToString();
  // Lower-cases ASCII only, so "PNG" matches "png". A leading dot is not stripped, so ".png" finds
  // nothing.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // A linear scan in table order that needs an exact match of the whole extension.
  for (const MimeRow& row : kMimeTypes) {
    if (row.extension == ext) return CefString(row.type);
  }
  // An unknown or empty extension gives an empty string.
  return CefString();
}

namespace cef_internal {

// Escapes every byte it is given as %XX with upper-case hex; the caller decides which bytes need
// it. For example, byte 0xE9 becomes "%E9".
void AppendPercentEncoded(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    out.push_back('%');
    // The high nibble is written first, then the low nibble.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

}  // namespace cef_internal

CefString CefURIEncode(const CefString& text, bool use_plus) {
  const std::string utf8 = text.ToString();
  std::string out;
  // The reservation is only a lower bound, because each escaped byte takes three characters.
  out.reserve(utf8.size());
  for (unsigned char c : utf8) {
    // Keeps ASCII letters, digits and -_.!~*'(). Everything else is escaped, including each UTF-8
    // byte of a non-ASCII character.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && use_plus) {
      out.push_back('+');
    } else {
      cef_internal::AppendPercentEncoded(out, std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  return CefString(out);
}
