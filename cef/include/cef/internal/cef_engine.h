// The seam between the layer's API and a back-end. Every engine-answered entry point of the API (process
// start and loop, tasks, browser creation, script values and contexts, extensions) forwards to the process's
// engine. Each back-end implements this interface in a library of its own and defines CreateDefaultEngine;
// the build links exactly one back-end into each program (cef/CMakeLists.txt chooses it). Tests install
// engines of their own with InstallEngine.
// Implementations are safe for concurrent calls from any thread, as the API entry points promise.
#pragma once
#include <cstdint>
#include <memory>

#include "cef/cef_app.h"
#include "cef/cef_browser.h"
#include "cef/cef_client.h"
#include "cef/cef_task.h"
#include "cef/cef_v8.h"

namespace cef_internal {

class Engine {
 public:
  virtual ~Engine() = default;

  virtual int ExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application) = 0;
  virtual bool Initialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application) = 0;
  virtual void RunMessageLoop() = 0;
  virtual void QuitMessageLoop() = 0;
  virtual void Shutdown() = 0;
  virtual void EnableHighDPISupport() = 0;
  virtual void SetOSModalLoop(bool osModalLoop) = 0;

  virtual bool PostTask(CefThreadId thread_id, CefRefPtr<CefTask> task) = 0;
  virtual bool CurrentlyOn(CefThreadId thread_id) = 0;

  virtual CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                  const CefString& url, const CefBrowserSettings& settings) = 0;

  virtual bool RegisterExtension(const CefString& extension_name, const CefString& javascript_code,
                                 CefRefPtr<CefV8Handler> handler) = 0;
  virtual CefRefPtr<CefV8Context> GetCurrentContext() = 0;
  virtual CefRefPtr<CefV8Value> CreateUndefined() = 0;
  virtual CefRefPtr<CefV8Value> CreateNull() = 0;
  virtual CefRefPtr<CefV8Value> CreateBool(bool value) = 0;
  virtual CefRefPtr<CefV8Value> CreateNumber(double value) = 0;
  virtual CefRefPtr<CefV8Value> CreateString(const CefString& value) = 0;
  virtual CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) = 0;
};

// The engine that the API uses: the installed one, or else the linked back-end's default (made once).
std::shared_ptr<Engine> GetEngine();
// Makes `engine` the process's engine (null: back to the default on next use); returns the previous one.
std::shared_ptr<Engine> InstallEngine(std::shared_ptr<Engine> engine);

// Defined by the back-end linked into the program.
std::shared_ptr<Engine> CreateDefaultEngine();

}  // namespace cef_internal
