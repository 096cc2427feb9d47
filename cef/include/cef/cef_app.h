// The application object given to the engine in every process, its process handlers, and the process
// entry points: CefExecuteProcess, CefInitialize, CefRunMessageLoop, CefQuitMessageLoop, CefShutdown.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "cef/cef_base.h"
#include "cef/cef_browser.h"
#include "cef/cef_command_line.h"
#include "cef/cef_frame.h"
#include "cef/cef_process_message.h"
#include "cef/cef_string.h"
#include "cef/cef_types.h"
#include "cef/cef_v8.h"

// The program's arguments. Without them the engine reads the process's own command line.
class CefMainArgs {
 public:
  CefMainArgs() = default;
  CefMainArgs(int argc, char** argv) : argc(argc), argv(argv) {}
  int argc = 0;
  char** argv = nullptr;
};

// Registers custom URL schemes (the system registers none).
class CefSchemeRegistrar {
 public:
  virtual bool AddCustomScheme(const CefString& scheme_name, bool is_standard, bool is_local,
                               bool is_display_isolated) = 0;

 protected:
  virtual ~CefSchemeRegistrar() = default;
};

// Serves the engine's own pack resources (images, localized strings). Any thread.
class CefResourceBundleHandler : public virtual CefBase {
 public:
  using ScaleFactor = cef_scale_factor_t;

  virtual bool GetLocalizedString(int /*string_id*/, CefString& /*string*/) { return false; }
  // data stays owned by the handler and valid for the life of the engine.
  virtual bool GetDataResource(int /*resource_id*/, void*& /*data*/, std::size_t& /*data_size*/) { return false; }
  virtual bool GetDataResourceForScale(int /*resource_id*/, ScaleFactor /*scale_factor*/, void*& /*data*/,
                                       std::size_t& /*data_size*/) {
    return false;
  }
};

class CefBrowserProcessHandler : public virtual CefBase {
 public:
  virtual void OnContextInitialized() {}
};

// Render process callbacks, on the render thread.
class CefRenderProcessHandler : public virtual CefBase {
 public:
  virtual void OnWebKitInitialized() {}
  virtual void OnBrowserCreated(CefRefPtr<CefBrowser> /*browser*/) {}
  virtual void OnBrowserDestroyed(CefRefPtr<CefBrowser> /*browser*/) {}
  virtual void OnContextCreated(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                CefRefPtr<CefV8Context> /*context*/) {}
  virtual void OnContextReleased(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                 CefRefPtr<CefV8Context> /*context*/) {}
  virtual void OnUncaughtException(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                   CefRefPtr<CefV8Context> /*context*/, CefRefPtr<CefV8Exception> /*exception*/,
                                   CefRefPtr<CefV8StackTrace> /*stackTrace*/) {}
  // A message from the browser process. True when handled.
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> /*browser*/, CefProcessId /*source_process*/,
                                        CefRefPtr<CefProcessMessage> /*message*/) {
    return false;
  }
};

class CefApp : public virtual CefBase {
 public:
  // process_type is empty in the browser process.
  virtual void OnBeforeCommandLineProcessing(const CefString& /*process_type*/,
                                             CefRefPtr<CefCommandLine> /*command_line*/) {}
  virtual void OnRegisterCustomSchemes(CefSchemeRegistrar* /*registrar*/) {}
  virtual CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() { return nullptr; }
  virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

// In a sub-process: runs it with `application` and returns its exit code (>= 0). In the browser process:
// returns -1 at once. sandbox_info is unused (null).
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* sandbox_info);
// Starts the engine in the browser process; the calling thread becomes the UI thread. False on failure.
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* sandbox_info);
// Runs the UI thread's loop until CefQuitMessageLoop.
void CefRunMessageLoop();
void CefQuitMessageLoop();
// Stops the engine; after it every browser is gone and no task is accepted.
void CefShutdown();
void CefEnableHighDPISupport();
// Tells the engine that a modal loop of the window system starts (true) or ends (false).
void CefSetOSModalLoop(bool osModalLoop);
