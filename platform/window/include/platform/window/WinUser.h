// Win32-shaped window types, messages, styles and flags, with their Windows numbers, for the window layer.
#pragma once
#include <cstdint>

#include "platform/WinTypes.h"

// Each handle kind is a pointer to its own incomplete struct, so an HWND cannot be passed where an
// HMENU or HDC is wanted without a cast.
struct HWND__;
using HWND = HWND__*;
struct HMENU__;
using HMENU = HMENU__*;
// HCURSOR is the same type as HICON, so a cursor handle fits wherever an icon handle does.
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HDC__;
using HDC = HDC__*;
using ATOM = WORD;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
using LONG_PTR = std::intptr_t;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct POINT {
  LONG x = 0;
  LONG y = 0;
};
// Edges are in pixels. Width is right - left and height is bottom - top, as GetClientRect returns
// (0, 0, width, height).
struct RECT {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
};
// Equal only when all four edges match, so two empty rectangles at different places differ.
inline bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool operator==(const POINT& a, const POINT& b) { return a.x == b.x && a.y == b.y; }

struct WNDCLASSEXW {
  // cbSize starts as the struct's own size, so a default-built class description is already sized.
  UINT cbSize = sizeof(WNDCLASSEXW);
  UINT style = 0;
  // RegisterClassExW refuses a null procedure or class name with ERROR_INVALID_PARAMETER.
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HINSTANCE hInstance = nullptr;
  HICON hIcon = nullptr;
  HCURSOR hCursor = nullptr;
  HBRUSH hbrBackground = nullptr;
  LPCWSTR lpszMenuName = nullptr;
  LPCWSTR lpszClassName = nullptr;
  HICON hIconSm = nullptr;
};

// lParam of WM_CREATE and WM_NCCREATE.
struct CREATESTRUCTW {
  void* lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  // The size comes before the position, and height before width: cy, cx, y, x.
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

// lParam of WM_NCCALCSIZE when wParam is TRUE: rgrc[0] holds the proposed window rectangle and receives the
// client rectangle.
struct NCCALCSIZE_PARAMS {
  RECT rgrc[3];
  void* lppos;
};

// Widths for DwmExtendFrameIntoClientArea, recorded per window as WindowState::frameExtension.
struct MARGINS {
  int cxLeftWidth = 0;
  int cxRightWidth = 0;
  int cyTopHeight = 0;
  int cyBottomHeight = 0;
};

struct HIGHCONTRASTW {
  // SystemParametersInfoW with SPI_GETHIGHCONTRAST wants cbSize set and uiParam equal to it.
  // HCF_HIGHCONTRASTON in dwFlags reports the state.
  UINT cbSize;
  DWORD dwFlags;
  LPWSTR lpszDefaultScheme;
};

struct CHANGEFILTERSTRUCT {
  DWORD cbSize;
  DWORD ExtStatus;
};

// Integer atoms and resource ids passed where a text pointer is expected.
inline LPCWSTR MAKEINTATOM(ATOM a) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(a)); }
// An id travels as a pointer whose value is the id: MAKEINTRESOURCEW(14) is the address 14.
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }
// Any pointer below 0x10000 counts as an integer id, so text passed as a name must not lie in the
// first 64 KiB. For example, MAKEINTRESOURCEW(32512) shifted right by 16 is 0 and tests true.
inline bool IS_INTRESOURCE(LPCWSTR p) { return (reinterpret_cast<std::uintptr_t>(p) >> 16) == 0; }

constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
// The high word is masked after the shift, so bits above 31 of a 64-bit value are dropped.
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// Each half is cut to a WORD before joining, so a negative value does not spread into the other
// half: MAKELPARAM(-1, 2) is 0x0002FFFF.
constexpr LPARAM MAKELPARAM(int lo, int hi) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(static_cast<WORD>(lo))) |
                             (static_cast<std::uint32_t>(static_cast<WORD>(hi)) << 16));
}
// Going through short brings the sign back: a low word of 0xFFFF gives -1, which LOWORD alone
// reads as 65535. Use these for points left of or above an origin.
constexpr int GET_X_LPARAM(LPARAM l) { return static_cast<short>(LOWORD(static_cast<std::uintptr_t>(l))); }
constexpr int GET_Y_LPARAM(LPARAM l) { return static_cast<short>(HIWORD(static_cast<std::uintptr_t>(l))); }

// Messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_SETTINGCHANGE = 0x001A;
inline constexpr UINT WM_DISPLAYCHANGE = 0x007E;
inline constexpr UINT WM_GETICON = 0x007F;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_NCCALCSIZE = 0x0083;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_DWMCOMPOSITIONCHANGED = 0x031E;
inline constexpr UINT WM_USER = 0x0400;
// Registered messages take ids from this range.
inline constexpr UINT WM_REGISTERED_FIRST = 0xC000;

// WM_SIZE types.
inline constexpr WPARAM SIZE_RESTORED = 0;
// ShowWindow sends WM_SIZE with one of these when the minimised or maximised state changes.
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr WPARAM SIZE_MAXIMIZED = 2;

// Mouse key state in wParam of mouse messages.
inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr WPARAM MK_RBUTTON = 0x0002;
inline constexpr WPARAM MK_MBUTTON = 0x0010;

// Hooks. Only thread-scoped WH_MOUSE hooks exist in the layer.
struct HHOOK__;
using HHOOK = HHOOK__*;
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);
// WH_MIN to WH_MAX bound the hook ids. The layer accepts only WH_MOUSE for one thread; other ids
// fail with ERROR_INVALID_HOOK_FILTER, ERROR_GLOBAL_ONLY_HOOK or ERROR_INVALID_PARAMETER.
inline constexpr int WH_MIN = -1;
inline constexpr int WH_JOURNALRECORD = 0;
inline constexpr int WH_JOURNALPLAYBACK = 1;
inline constexpr int WH_KEYBOARD = 2;
inline constexpr int WH_GETMESSAGE = 3;
inline constexpr int WH_CALLWNDPROC = 4;
inline constexpr int WH_SYSMSGFILTER = 6;
inline constexpr int WH_MOUSE = 7;
inline constexpr int WH_KEYBOARD_LL = 13;
inline constexpr int WH_MOUSE_LL = 14;
inline constexpr int WH_MAX = 14;
// The only code a WH_MOUSE hook receives.
inline constexpr int HC_ACTION = 0;
// Hit-test codes.
inline constexpr UINT HTNOWHERE = 0;
// The hook structure of each screen mouse message carries HTCLIENT, since the whole window is
// client area.
inline constexpr UINT HTCLIENT = 1;
// lParam of a WH_MOUSE hook: pt in screen pixels, hwnd the window that gets the message.
struct MOUSEHOOKSTRUCT {
  POINT pt;
  HWND hwnd = nullptr;
  UINT wHitTestCode = 0;
  std::uintptr_t dwExtraInfo = 0;
};

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
// SW_SHOWMAXIMIZED and SW_MAXIMIZE share the value 3, so a switch cannot list both.
inline constexpr int SW_MAXIMIZE = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

// Window styles.
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
inline constexpr DWORD WS_MAXIMIZE = 0x01000000;
// WS_CAPTION is two bits, so test it as (style & WS_CAPTION) == WS_CAPTION.
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
// WS_MAXIMIZEBOX and WS_TABSTOP are the same bit, so the style value alone cannot tell them apart.
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr DWORD WS_EX_APPWINDOW = 0x00040000;

// Get/SetWindowLongPtrW indexes.
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;

// SetWindowPos.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline constexpr UINT SWP_NOOWNERZORDER = 0x0200;
inline constexpr UINT SWP_ASYNCWINDOWPOS = 0x4000;
// HWND_TOP is null, so a null insertAfter means the top. The other three are the values 1, -1 and
// -2 cast to handles.
inline HWND const HWND_TOP = nullptr;
inline HWND const HWND_BOTTOM = reinterpret_cast<HWND>(static_cast<std::intptr_t>(1));
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-2));
struct HDWP__;
using HDWP = HDWP__*;

// GetWindow relations.
inline constexpr UINT GW_HWNDFIRST = 0;
inline constexpr UINT GW_HWNDLAST = 1;
// GW_HWNDNEXT steps down the z-order from a window and GW_HWNDPREV steps up.
inline constexpr UINT GW_HWNDNEXT = 2;
inline constexpr UINT GW_HWNDPREV = 3;
inline constexpr UINT GW_CHILD = 5;

// SendMessageTimeoutW flags.
inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
inline constexpr UINT SMTO_NOTIMEOUTIFNOTHUNG = 0x0008;
inline constexpr UINT SMTO_ERRORONEXIT = 0x0020;

// System commands and menus.
inline constexpr UINT SC_SIZE = 0xF000;
// System commands are spaced 0x10 apart from 0xF000 and arrive in the wParam of WM_SYSCOMMAND.
inline constexpr UINT SC_MOVE = 0xF010;
inline constexpr UINT SC_MINIMIZE = 0xF020;
inline constexpr UINT SC_MAXIMIZE = 0xF030;
inline constexpr UINT SC_CLOSE = 0xF060;
inline constexpr UINT SC_RESTORE = 0xF120;
inline constexpr UINT MF_BYCOMMAND = 0x0000;
// MF_BYCOMMAND and MF_ENABLED are both 0, so passing neither means the same as passing both.
inline constexpr UINT MF_ENABLED = 0x0000;
inline constexpr UINT MF_GRAYED = 0x0001;
inline constexpr UINT MF_DISABLED = 0x0002;
inline constexpr UINT TPM_NONOTIFY = 0x0080;
// Without TPM_RETURNCMD, a chosen command is posted as WM_SYSCOMMAND instead of being returned.
inline constexpr UINT TPM_RETURNCMD = 0x0100;

// MessageBoxW styles and results.
inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_TASKMODAL = 0x00002000;
inline constexpr UINT MB_SETFOREGROUND = 0x00010000;
inline constexpr UINT MB_TOPMOST = 0x00040000;
// The only result MessageBoxW gives for a shown box; 0 means the box could not be shown.
inline constexpr int IDOK = 1;

// Icons, cursors, brushes, resources.
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;
// IDI_APPLICATION_ID and IDC_ARROW_ID are both 32512. The loading call, LoadIconW or LoadCursorW,
// tells them apart.
inline constexpr WORD IDI_APPLICATION_ID = 32512;
inline constexpr WORD IDC_ARROW_ID = 32512;
inline constexpr int WHITE_BRUSH = 0;
// EnumResourceNamesW lists the icon table's keys under this type.
inline constexpr WORD RT_GROUP_ICON_ID = 14;
using ENUMRESNAMEPROCW = BOOL (*)(HMODULE, LPCWSTR type, LPWSTR name, LONG_PTR param);

// Screen facts.
inline constexpr UINT SPI_SETWORKAREA = 0x002F;
// The SET values name the change in a WM_SETTINGCHANGE broadcast; the GET values are the queries.
inline constexpr UINT SPI_GETWORKAREA = 0x0030;
inline constexpr UINT SPI_GETHIGHCONTRAST = 0x0042;
inline constexpr UINT SPI_SETHIGHCONTRAST = 0x0043;
inline constexpr DWORD HCF_HIGHCONTRASTON = 0x00000001;
// GetDeviceCaps indexes. LOGPIXELSX and LOGPIXELSY both give the screen's real DPI, which is 96 by
// default in the fake back-end.
inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;
inline constexpr int HORZRES = 8;
inline constexpr int VERTRES = 10;
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr DWORD MSGFLT_ALLOW = 1;

// Taskbar progress states.
inline constexpr int TBPF_NOPROGRESS = 0x0;
// Progress states are single bits. TBPF_NOPROGRESS, 0, is the state a window's record starts with.
inline constexpr int TBPF_INDETERMINATE = 0x1;
inline constexpr int TBPF_NORMAL = 0x2;
inline constexpr int TBPF_ERROR = 0x4;
inline constexpr int TBPF_PAUSED = 0x8;

// Error and result codes of the window layer.
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_TLW_WITH_WSCHILD = 1406;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_INVALID_MENU_HANDLE = 1401;
inline constexpr DWORD ERROR_INVALID_HOOK_HANDLE = 1404;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_INVALID_INDEX = 1413;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_DC_NOT_FOUND = 1425;
inline constexpr DWORD ERROR_INVALID_HOOK_FILTER = 1426;
inline constexpr DWORD ERROR_INVALID_FILTER_PROC = 1427;
inline constexpr DWORD ERROR_HOOK_NEEDS_HMOD = 1428;
inline constexpr DWORD ERROR_GLOBAL_ONLY_HOOK = 1429;
// GetFileVersionInfoSizeW leaves this code for a readable file with no version block. LoadIconW
// leaves it when the icon table is empty.
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_ENUM_USER_STOP = 15106;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
// HRESULTs with the top bit set are failures. The unsigned literal is cast, so the constant keeps
// that bit as a negative value.
inline constexpr HRESULT DRAGDROP_E_NOTREGISTERED = static_cast<HRESULT>(0x80040100u);
inline constexpr HRESULT DRAGDROP_E_INVALIDHWND = static_cast<HRESULT>(0x80040102u);
inline constexpr HRESULT DWM_E_COMPOSITIONDISABLED = static_cast<HRESULT>(0x80263001u);
