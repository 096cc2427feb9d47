// Texts that the browser client writes into pages: HTML-escaped text and JavaScript string literals.
#pragma once
#include <string>
#include <string_view>

namespace Orvex::Internal {

// & < > " ' as character references.
std::wstring htmlEscape(std::wstring_view text);

// A double-quoted JSON string literal that is also safe inside script and HTML: quotes, backslashes and
// control characters escaped, "<", ">", "&", U+2028 and U+2029 written as \u escapes.
std::wstring jsonStringLiteral(std::wstring_view text);

// The page shown in place of a failed main-frame load.
std::string errorPageHtml(std::wstring_view failedUrl, std::wstring_view errorText, int errorCode);

}  // namespace Orvex::Internal
