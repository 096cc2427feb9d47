// Stand-in for opening an address in the user's default browser (ShellExecuteW with the default verb):
// the desktop's opener, xdg-open, found on PATH and started with the address as its one argument. No shell
// is involved, so nothing in the address is interpreted. The opener is not waited for.
// Safe to call from several threads.
#pragma once
#include <functional>
#include <string>

namespace plat {

// True when the opener was started. False, with the last error set, when PATH holds no executable xdg-open
// (ERROR_FILE_NOT_FOUND), the address is empty or not valid text (ERROR_INVALID_PARAMETER), or it cannot be
// started.
bool OpenInDefaultBrowser(const std::wstring& address);

// Tests: replaces what OpenInDefaultBrowser does (null restores the real opener); returns the previous one.
using BrowserOpener = std::function<bool(const std::wstring& address)>;
BrowserOpener SetBrowserOpenerForTesting(BrowserOpener opener);

// The first executable file named `name` in the folders of PATH (absolute folders only), or empty text.
std::string FindProgramOnPath(const std::string& name);

}  // namespace plat
