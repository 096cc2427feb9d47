// The process's engine, and the API entry points that forward to it.
#include "cef/internal/cef_engine.h"

#include <mutex>

namespace cef_internal {
namespace {
// Guards g_engine for both the lazy creation and the replacement, so the two never race.
std::mutex g_mutex;
// The process-wide engine. It stays empty until the first GetEngine or InstallEngine call.
std::shared_ptr<Engine> g_engine;
}  // namespace

// Creates the default engine under the lock on first use and returns a shared_ptr copy. A caller
// therefore keeps its engine alive even if InstallEngine replaces it meanwhile.
std::shared_ptr<Engine> GetEngine() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_engine) g_engine = CreateDefaultEngine();
  return g_engine;
}

// Swaps in the given engine and hands back the previous one, which may be empty. Installing an
// empty pointer makes the next GetEngine create a fresh default engine.
std::shared_ptr<Engine> InstallEngine(std::shared_ptr<Engine> engine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::swap(g_engine, engine);
  return engine;
}

}  // namespace cef_internal

using cef_internal::GetEngine;

// Each entry point below fetches the engine on every call, so an engine installed later affects
// all later calls. sandbox_info is ignored.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* /*sandbox_info*/) {
  return GetEngine()->ExecuteProcess(args, application);
}
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* /*sandbox_info*/) {
  return GetEngine()->Initialize(args, settings, application);
}
void CefRunMessageLoop() { GetEngine()->RunMessageLoop(); }
void CefQuitMessageLoop() { GetEngine()->QuitMessageLoop(); }
void CefShutdown() { GetEngine()->Shutdown(); }
void CefEnableHighDPISupport() { GetEngine()->EnableHighDPISupport(); }
void CefSetOSModalLoop(bool osModalLoop) { GetEngine()->SetOSModalLoop(osModalLoop); }

// A null task is refused before GetEngine runs, so it never causes a default engine to be created.
bool CefPostTask(CefThreadId thread_id, CefRefPtr<CefTask> task) {
  if (!task) return false;
  return GetEngine()->PostTask(thread_id, task);
}
bool CefCurrentlyOn(CefThreadId thread_id) { return GetEngine()->CurrentlyOn(thread_id); }

// request_context is not passed on to the engine.
CefRefPtr<CefBrowser> CefBrowserHost::CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                        const CefString& url, const CefBrowserSettings& settings,
                                                        CefRefPtr<CefRequestContext> /*request_context*/) {
  return GetEngine()->CreateBrowserSync(windowInfo, client, url, settings);
}

bool CefRegisterExtension(const CefString& extension_name, const CefString& javascript_code,
                          CefRefPtr<CefV8Handler> handler) {
  // An empty name or a null handler is refused without touching the engine.
  if (extension_name.empty() || !handler) return false;
  return GetEngine()->RegisterExtension(extension_name, javascript_code, handler);
}

CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext() { return GetEngine()->GetCurrentContext(); }
// True exactly when the engine reports a non-null current context.
bool CefV8Context::InContext() { return GetEngine()->GetCurrentContext() != nullptr; }

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined() { return GetEngine()->CreateUndefined(); }
CefRefPtr<CefV8Value> CefV8Value::CreateNull() { return GetEngine()->CreateNull(); }
CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value) { return GetEngine()->CreateBool(value); }
// The int, unsigned and double factories all forward to CreateNumber.
CefRefPtr<CefV8Value> CefV8Value::CreateInt(std::int32_t value) { return GetEngine()->CreateNumber(value); }
CefRefPtr<CefV8Value> CefV8Value::CreateUInt(std::uint32_t value) { return GetEngine()->CreateNumber(value); }
CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value) { return GetEngine()->CreateNumber(value); }
CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value) { return GetEngine()->CreateString(value); }
CefRefPtr<CefV8Value> CefV8Value::ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                             CefRefPtr<CefV8Value> object,
                                                             const CefV8ValueList& arguments) {
  // Returns null without running the function when the context is missing, invalid or cannot be
  // entered. Exit runs only after a successful Enter, so each Enter is matched by one Exit.
  if (!context || !context->IsValid() || !context->Enter()) return nullptr;
  CefRefPtr<CefV8Value> result = ExecuteFunction(object, arguments);
  context->Exit();
  return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  // A null handler gives null without reaching the engine.
  if (!handler) return nullptr;
  return GetEngine()->CreateFunction(name, handler);
}
