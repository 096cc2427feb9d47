// URL parsing, MIME types and URI encoding as the engine does them.
#pragma once
#include "cef/cef_string.h"
#include "cef/cef_types.h"

// Splits an absolute URL into its canonical parts. False (parts untouched) for anything a browser's URL
// parser refuses: no scheme, an empty or malformed host, a bad port, a malformed IPv6 or IPv4 address, a
// forbidden character in the host (also when percent-encoded). Host names must be ASCII here: the layer has
// no IDNA tables, so a non-ASCII host is refused rather than guessed.
bool CefParseURL(const CefString& url, CefURLParts& parts);

// The MIME type of a file extension (without "."; any letter case), or empty text when unknown.
CefString CefGetMimeType(const CefString& extension);

// Percent-encodes the UTF-8 bytes of `text` except ASCII letters, digits and -_.!~*'(); a blank becomes "+"
// when use_plus is set, "%20" otherwise.
CefString CefURIEncode(const CefString& text, bool use_plus);
