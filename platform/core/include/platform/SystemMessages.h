// Stand-in for FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM): the texts of the codes the system reports.
#pragma once
#include <string>
#include "platform/WinTypes.h"

namespace plat {
// The system's message text for a Win32 error code, with its trailing "\r\n" as Windows gives it;
// empty (and last error ERROR_NOT_FOUND-like 317) for a code outside the table.
std::wstring SystemMessageText(DWORD code);
// The same for a program's error output: UTF-8 without the line end, with the number ("Access is denied.
// (error 5)"), or "error N" for a code without a text.
std::string ErrorDescription(DWORD code);
}  // namespace plat
