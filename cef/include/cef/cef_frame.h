// CefFrame: one frame (main frame or iframe) of a browser, in either process.
#pragma once
#include <cstdint>

#include "cef/cef_base.h"
#include "cef/cef_string.h"

class CefBrowser;
class CefV8Context;

class CefFrame : public virtual CefBase {
 public:
  virtual bool IsValid() = 0;
  virtual bool IsMain() = 0;
  virtual std::int64_t GetIdentifier() = 0;
  // The name attribute of an iframe; empty for the main frame. Unnamed iframes get an engine name that
  // begins with "<".
  virtual CefString GetName() = 0;
  virtual CefString GetURL() = 0;
  // Null for the main frame.
  virtual CefRefPtr<CefFrame> GetParent() = 0;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;

  // Runs script in the frame's current document (asynchronously).
  virtual void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) = 0;
  // Shows `string_val` as the document at address `url`.
  virtual void LoadString(const CefString& string_val, const CefString& url) = 0;
  virtual void LoadURL(const CefString& url) = 0;

  // Render process only: the frame's script context (null in the browser process).
  virtual CefRefPtr<CefV8Context> GetV8Context() = 0;
};
