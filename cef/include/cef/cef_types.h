// Plain types of the browser layer: thread and process ids, error and status codes, the window handle, and
// the settings structures given to start-up and browser creation.
#pragma once
#include <cstdint>

#include "cef/cef_string.h"
#include "platform/window/WinUser.h"

// A window of the window layer: browsers are created as children of one.
using CefWindowHandle = HWND;

enum CefThreadId {
  TID_UI,        // the browser process's main engine thread (the container's execution thread)
  TID_IO,        // the browser process's resource thread
  TID_RENDERER,  // the render process's main thread
};

enum CefProcessId {
  PID_BROWSER,
  PID_RENDERER,
};

// Network error codes reported by load callbacks (Chromium's numbers).
// Fixed to int: the engine may report codes not named here.
enum cef_errorcode_t : int {
  ERR_NONE = 0,
  ERR_FAILED = -2,
  ERR_ABORTED = -3,
  ERR_INVALID_ARGUMENT = -4,
  ERR_INVALID_HANDLE = -5,
  ERR_FILE_NOT_FOUND = -6,
  ERR_TIMED_OUT = -7,
  ERR_FILE_TOO_BIG = -8,
  ERR_UNEXPECTED = -9,
  ERR_ACCESS_DENIED = -10,
  ERR_NOT_IMPLEMENTED = -11,
  ERR_BLOCKED_BY_CLIENT = -20,
  ERR_CONNECTION_CLOSED = -100,
  ERR_CONNECTION_RESET = -101,
  ERR_CONNECTION_REFUSED = -102,
  ERR_CONNECTION_ABORTED = -103,
  ERR_CONNECTION_FAILED = -104,
  ERR_NAME_NOT_RESOLVED = -105,
  ERR_INTERNET_DISCONNECTED = -106,
  ERR_SSL_PROTOCOL_ERROR = -107,
  ERR_ADDRESS_INVALID = -108,
  ERR_ADDRESS_UNREACHABLE = -109,
  ERR_TUNNEL_CONNECTION_FAILED = -111,
  ERR_CONNECTION_TIMED_OUT = -118,
  ERR_PROXY_CONNECTION_FAILED = -130,
  ERR_CERT_COMMON_NAME_INVALID = -200,
  ERR_CERT_DATE_INVALID = -201,
  ERR_CERT_AUTHORITY_INVALID = -202,
  ERR_CERT_INVALID = -207,
  ERR_INVALID_URL = -300,
  ERR_DISALLOWED_URL_SCHEME = -301,
  ERR_UNKNOWN_URL_SCHEME = -302,
  ERR_TOO_MANY_REDIRECTS = -310,
  ERR_UNSAFE_PORT = -312,
  ERR_INVALID_RESPONSE = -320,
  ERR_EMPTY_RESPONSE = -324,
};

// Why a render process ended.
enum cef_termination_status_t {
  TS_ABNORMAL_TERMINATION = 0,
  TS_PROCESS_WAS_KILLED = 1,
  TS_PROCESS_CRASHED = 2,
  TS_PROCESS_OOM = 3,
};

// Scale factors of pack resources; SCALE_FACTOR_200P is 7.
enum cef_scale_factor_t {
  SCALE_FACTOR_NONE = 0,
  SCALE_FACTOR_100P,
  SCALE_FACTOR_125P,
  SCALE_FACTOR_133P,
  SCALE_FACTOR_140P,
  SCALE_FACTOR_150P,
  SCALE_FACTOR_180P,
  SCALE_FACTOR_200P,
  SCALE_FACTOR_250P,
  SCALE_FACTOR_300P,
};

// Tri-state browser settings.
enum cef_state_t {
  STATE_DEFAULT = 0,
  STATE_ENABLED,
  STATE_DISABLED,
};

enum cef_log_severity_t {
  LOGSEVERITY_DEFAULT = 0,
  LOGSEVERITY_VERBOSE,
  LOGSEVERITY_INFO,
  LOGSEVERITY_WARNING,
  LOGSEVERITY_ERROR,
  LOGSEVERITY_DISABLE = 99,
};

enum cef_value_type_t {
  VTYPE_INVALID = 0,
  VTYPE_NULL,
  VTYPE_BOOL,
  VTYPE_INT,
  VTYPE_STRING,
  VTYPE_LIST,
};
using CefValueType = cef_value_type_t;

// How a pop-up asked to be opened.
enum cef_window_open_disposition_t {
  WOD_UNKNOWN = 0,
  WOD_CURRENT_TAB,
  WOD_NEW_FOREGROUND_TAB,
  WOD_NEW_BACKGROUND_TAB,
  WOD_NEW_POPUP,
  WOD_NEW_WINDOW,
};

using cef_color_t = std::uint32_t;

struct CefRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct CefPoint {
  int x = 0;
  int y = 0;
};

// Default position of a new top-level window (the window system chooses).
inline constexpr int CW_USEDEFAULT_POSITION = static_cast<int>(0x80000000u);

// Where and how a browser's window is made.
struct CefWindowInfo {
  std::uint32_t style = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  CefWindowHandle parent_window = nullptr;  // none: a top-level window of its own
  CefString window_name;

  // A child window of `parent` covering `rect` (client coordinates).
  void SetAsChild(CefWindowHandle parent, const CefRect& rect) {
    parent_window = parent;
    x = rect.x;
    y = rect.y;
    width = rect.width;
    height = rect.height;
  }
  // A top-level window owned by `parent` (may be null), titled `name`.
  void SetAsPopup(CefWindowHandle parent, const CefString& name) {
    parent_window = parent;
    window_name = name;
  }
};

// Per-browser switches; STATE_DEFAULT keeps the engine's choice.
struct CefBrowserSettings {
  cef_state_t javascript_open_windows = STATE_DEFAULT;
  cef_state_t javascript_close_windows = STATE_DEFAULT;
  cef_state_t javascript_access_clipboard = STATE_DEFAULT;
  cef_state_t javascript_dom_paste = STATE_DEFAULT;
  cef_state_t plugins = STATE_DEFAULT;
  cef_state_t universal_access_from_file_urls = STATE_DEFAULT;
  cef_state_t file_access_from_file_urls = STATE_DEFAULT;
  cef_state_t text_area_resize = STATE_DEFAULT;
  cef_state_t local_storage = STATE_DEFAULT;
  cef_state_t webgl = STATE_DEFAULT;
};

// Engine-wide settings given to CefInitialize.
struct CefSettings {
  CefString browser_subprocess_path;  // the program (or module) that carries the sub-processes
  CefString resources_dir_path;
  CefString cache_path;               // empty: nothing is stored on disk
  int persist_session_cookies = 0;
  int single_process = 0;
  int no_sandbox = 0;
  int pack_loading_disabled = 0;
  cef_color_t background_color = 0;
  int command_line_args_disabled = 0;
  cef_log_severity_t log_severity = LOGSEVERITY_DEFAULT;
};

// The parts of a URL, as the engine's parser canonicalises them.
struct CefURLParts {
  CefString canonical;      // the whole canonical URL
  CefString scheme;    // lower case, without ":"
  CefString username;
  CefString password;
  CefString host;      // lower case; IPv6 in brackets
  CefString port;      // empty for none or the scheme's default port
  CefString origin;    // scheme://host[:port]/ for schemes with a host
  CefString path;      // with its leading "/" for schemes with a host
  CefString query;     // without "?"
  CefString fragment;  // without "#"
};
