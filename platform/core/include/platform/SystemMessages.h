// Stand-in for FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM): the texts of the codes the system reports.
#pragma once
#include <string>
#include "platform/WinTypes.h"

namespace plat {
// The system's message text for a Win32 error code, with its trailing "\r\n" as Windows gives it;
// empty (and last error ERROR_NOT_FOUND-like 317) for a code outside the table.
std::wstring SystemMessageText(DWORD code);
}  // namespace plat
