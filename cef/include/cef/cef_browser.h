// CefBrowser (one page view, in either process) and CefBrowserHost (its browser-process window side).
#pragma once
#include "cef/cef_base.h"
#include "cef/cef_frame.h"
#include "cef/cef_process_message.h"
#include "cef/cef_string.h"
#include "cef/cef_types.h"

class CefBrowserHost;
class CefClient;

// The storage and network context of browsers; none is given, so the engine's global one is used.
class CefRequestContext : public virtual CefBase {};

class CefBrowser : public virtual CefBase {
 public:
  // Browser process only (null in the render process).
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  // Unique in the process and the same in both processes for one browser.
  virtual int GetIdentifier() = 0;
  virtual bool IsSame(CefRefPtr<CefBrowser> that) = 0;
  virtual bool IsPopup() = 0;
  virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
  // Sends a message to the other process's side of this browser; it arrives later on that process's main
  // thread as a read-only copy. False when it cannot be sent (the target is gone or the message is invalid).
  virtual bool SendProcessMessage(CefProcessId target_process, CefRefPtr<CefProcessMessage> message) = 0;
};

class CefBrowserHost : public virtual CefBase {
 public:
  // Creates a browser in a window described by windowInfo and loads `url`; UI thread only. Null on failure.
  static CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                 const CefString& url, const CefBrowserSettings& settings,
                                                 CefRefPtr<CefRequestContext> request_context);

  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  // Asks the browser to close: DoClose, then (unless held back) the window closes and OnBeforeClose follows.
  // force_close skips the page's unload handlers.
  virtual void CloseBrowser(bool force_close) = 0;
  // The browser's own window (a child of the window given at creation).
  virtual CefWindowHandle GetWindowHandle() = 0;
  virtual void ShowDevTools(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                            const CefBrowserSettings& settings, const CefPoint& inspect_element_at) = 0;
  // Zoom level L scales by 1.2^L; 0 is 100 %. Get is meaningful on the UI thread only.
  virtual double GetZoomLevel() = 0;
  virtual void SetZoomLevel(double zoomLevel) = 0;
  virtual void SetMouseCursorChangeDisabled(bool disabled) = 0;
  virtual bool IsMouseCursorChangeDisabled() = 0;
};
