// Texts that the browser client writes into pages: HTML-escaped text, the error page, and (ScriptText.h)
// JavaScript string literals.
#pragma once
#include <string>
#include <string_view>

#include "container/ScriptText.h"

namespace Orvex::Internal {

// & < > " ' as character references.
std::wstring htmlEscape(std::wstring_view text);

// The page shown in place of a failed main-frame load.
std::string errorPageHtml(std::wstring_view failedUrl, std::wstring_view errorText, int errorCode);

}  // namespace Orvex::Internal
