// The browser process's handler interfaces and CefClient, which hands them to the engine. Every callback
// runs on the UI thread unless it says otherwise; the defaults do nothing.
#pragma once
#include "cef/cef_base.h"
#include "cef/cef_browser.h"
#include "cef/cef_frame.h"
#include "cef/cef_menu_model.h"
#include "cef/cef_process_message.h"
#include "cef/cef_request.h"
#include "cef/cef_resource_handler.h"
#include "cef/cef_string.h"
#include "cef/cef_types.h"

class CefDisplayHandler : public virtual CefBase {
 public:
  virtual void OnTitleChange(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*title*/) {}
  // True suppresses the engine's own output of the message.
  virtual bool OnConsoleMessage(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*message*/,
                                const CefString& /*source*/, int /*line*/) {
    return false;
  }
};

class CefLifeSpanHandler : public virtual CefBase {
 public:
  using WindowOpenDisposition = cef_window_open_disposition_t;

  // A page asks for a new window. True cancels it; false lets the engine open a pop-up browser.
  virtual bool OnBeforePopup(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                             const CefString& /*target_url*/, const CefString& /*target_frame_name*/,
                             WindowOpenDisposition /*target_disposition*/, bool /*user_gesture*/) {
    return false;
  }
  virtual void OnAfterCreated(CefRefPtr<CefBrowser> /*browser*/) {}
  // The browser is about to close. False: the engine closes its window (the parent window is asked to close);
  // true: the client closes it itself.
  virtual bool DoClose(CefRefPtr<CefBrowser> /*browser*/) { return false; }
  // The last callback of a browser; drop every reference to it here.
  virtual void OnBeforeClose(CefRefPtr<CefBrowser> /*browser*/) {}
};

class CefLoadHandler : public virtual CefBase {
 public:
  using ErrorCode = cef_errorcode_t;

  virtual void OnLoadingStateChange(CefRefPtr<CefBrowser> /*browser*/, bool /*isLoading*/, bool /*canGoBack*/,
                                    bool /*canGoForward*/) {}
  virtual void OnLoadStart(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/) {}
  virtual void OnLoadEnd(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/, int /*httpStatusCode*/) {}
  virtual void OnLoadError(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/, ErrorCode /*errorCode*/,
                           const CefString& /*errorText*/, const CefString& /*failedUrl*/) {}
};

// Where and on what a context menu was opened.
class CefContextMenuParams : public virtual CefBase {
 public:
  virtual int GetXCoord() = 0;
  virtual int GetYCoord() = 0;
  virtual CefString GetPageUrl() = 0;
};

class CefContextMenuHandler : public virtual CefBase {
 public:
  // May change the model; an empty model shows no menu.
  virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                   CefRefPtr<CefContextMenuParams> /*params*/, CefRefPtr<CefMenuModel> /*model*/) {}
  // True: the command was handled here.
  virtual bool OnContextMenuCommand(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                    CefRefPtr<CefContextMenuParams> /*params*/, int /*command_id*/,
                                    int /*event_flags*/) {
    return false;
  }
};

class CefRequestHandler : public virtual CefBase {
 public:
  using TerminationStatus = cef_termination_status_t;

  // Resource thread (TID_IO). A handler answers the request; null lets the engine load it.
  virtual CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> /*browser*/,
                                                           CefRefPtr<CefFrame> /*frame*/,
                                                           CefRefPtr<CefRequest> /*request*/) {
    return nullptr;
  }
  // Resource thread (TID_IO). The answer of a request has arrived; true when the request was changed.
  virtual bool OnResourceResponse(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                  CefRefPtr<CefRequest> /*request*/, CefRefPtr<CefResponse> /*response*/) {
    return false;
  }
  virtual void OnRenderProcessTerminated(CefRefPtr<CefBrowser> /*browser*/, TerminationStatus /*status*/) {}
};

// Plug-in policy of the request context (the engine has no plug-ins; the hook keeps the client's shape).
class CefWebPluginInfo : public virtual CefBase {
 public:
  virtual CefString GetName() = 0;
  virtual CefString GetPath() = 0;
};

enum cef_plugin_policy_t {
  PLUGIN_POLICY_ALLOW,
  PLUGIN_POLICY_DETECT_IMPORTANT,
  PLUGIN_POLICY_BLOCK,
  PLUGIN_POLICY_DISABLE,
};

class CefRequestContextHandler : public virtual CefBase {
 public:
  using PluginPolicy = cef_plugin_policy_t;

  // True when *plugin_policy was changed.
  virtual bool OnBeforePluginLoad(const CefString& /*mime_type*/, const CefString& /*plugin_url*/,
                                  bool /*is_main_frame*/, const CefString& /*top_origin_url*/,
                                  CefRefPtr<CefWebPluginInfo> /*plugin_info*/, PluginPolicy* /*plugin_policy*/) {
    return false;
  }
};

class CefClient : public virtual CefBase {
 public:
  virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() { return nullptr; }
  virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
  virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
  virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
  virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
  // A message from the render process. True when handled.
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> /*browser*/, CefProcessId /*source_process*/,
                                        CefRefPtr<CefProcessMessage> /*message*/) {
    return false;
  }
};
