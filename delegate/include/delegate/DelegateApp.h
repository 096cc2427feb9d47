// Orvex::Internal::DelegateApp: the engine application object of every sub-process the delegate runs. It fixes
// the engine's switches, serves the engine's pack resources from the packages and, in a render process, gives
// pages the UiContainer script interface: each native call records a promise (and for a subscription a
// callback), goes to the browser process as an "isisd" message, and is settled by the "isism" answer.
//
// Threads: the render-process callbacks, the natives and the reply handling run on the render thread; the
// command-line and resource-bundle callbacks may come on any engine thread. Lock order, never reversed: the
// application lock, the callback mutex, the promise mutex, the promise-id mutex. No table mutex is held while
// a page callback runs, so a callback may call a native again.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cef/cef_app.h"
#include "cef/cef_v8.h"
#include "container/PageBridge.h"

namespace Orvex {
class ResourceManager;
class RegistryAPI;
}  // namespace Orvex

namespace Orvex::Internal {

class DelegateApp : public CefApp,
                    public CefRenderProcessHandler,
                    public CefResourceBundleHandler,
                    public CefV8Handler,
                    public Orvex::PresentationBase {
 public:
  // The promise id that asks for no answer: never issued; sent with the unsubscribes of a released context.
  static constexpr std::int32_t NoPromiseID = 0x7FFFFFFF;

  struct PromiseEntry {
    CefRefPtr<CefV8Value> errorCallback;
    CefRefPtr<CefV8Value> successCallback;
    CefRefPtr<CefV8Context> context;
  };
  struct CallbackEntry {
    CefRefPtr<CefV8Context> context;
    CefRefPtr<CefV8Value> callback;
  };

  // Empty pointers are replaced by defaults (a loaded resource manager, the registry). Reads the
  // developer-tools marker package "developer_tools.pam" from the current directory. Throws what allocation
  // or the resource manager throws.
  DelegateApp(std::shared_ptr<Orvex::ResourceManager> resourceManager, std::shared_ptr<Orvex::RegistryAPI> registry);
  ~DelegateApp() override;
  DelegateApp(const DelegateApp&) = delete;
  DelegateApp& operator=(const DelegateApp&) = delete;

  // ---- CefApp ----
  void OnBeforeCommandLineProcessing(const CefString& process_type, CefRefPtr<CefCommandLine> command_line) override;
  CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() override { return this; }
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }

  // ---- CefRenderProcessHandler ----
  void OnWebKitInitialized() override;
  void OnBrowserCreated(CefRefPtr<CefBrowser> browser) override;
  void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefV8Context> context) override;
  void OnUncaughtException(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context,
                           CefRefPtr<CefV8Exception> exception, CefRefPtr<CefV8StackTrace> stackTrace) override;
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message) override;

  // ---- CefResourceBundleHandler ----
  bool GetLocalizedString(int string_id, CefString& string) override;
  bool GetDataResource(int resource_id, void*& data, std::size_t& data_size) override;
  bool GetDataResourceForScale(int resource_id, ScaleFactor scale_factor, void*& data,
                               std::size_t& data_size) override;

  // ---- CefV8Handler: the natives of the extension script ----
  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>& retval, CefString& exception) override;

  // ---- promise and subscription tables ----
  // 1, 2, ..., 0x7FFFFFFE, then 0x80000000 upward as signed values: NoPromiseID is skipped.
  std::int32_t NextPromiseID();

  bool SendDelegateMessage(const std::string& name, const std::string& messageName, std::int32_t subscriptionId,
                           std::int32_t promiseId, bool sessionFiltering);
  bool SendDelegateMessage(const std::string& name, std::int32_t subscriptionId, std::int32_t promiseId);
  bool SendDelegateMessage(const std::string& name, const std::string& messageName, const std::string& userData,
                           std::int32_t promiseId);
  bool SendDelegateMessage(const std::string& name, const std::string& messageName, const std::string& userData,
                           std::uint32_t timeoutMs, std::int32_t promiseId);
  bool SendDelegateMessage(const std::string& name, ProcessMessageType type, const std::wstring& key,
                           std::int32_t promiseId);
  bool SendDelegateMessage(const std::string& name, std::int32_t promiseId);
  bool SendDelegateMessage(const std::string& name, ProcessMessageType type, const std::wstring& first,
                           const std::wstring& second, std::int32_t promiseId);

  // Settles a promise once: the entry is removed before its callback runs. True when a callback was called
  // and returned a value.
  bool ExecutePromise(std::int32_t promiseId, bool success, std::int32_t value);
  bool ExecutePromise(std::int32_t promiseId, bool success, std::uint32_t value);
  bool ExecutePromise(std::int32_t promiseId, bool success, const std::wstring& value);
  bool ExecutePromise(std::int32_t promiseId, bool success);
  bool ExecuteCallback(std::int32_t subscriptionId, const std::wstring& text);
  bool CallJSFunction(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> function,
                      const CefV8ValueList& arguments);

  bool developerToolsEnabled() const { return developerTools_; }
  // The browser every message goes through: the first one created in the process.
  CefRefPtr<CefBrowser> mainBrowser() const { return mainBrowser_; }
  // Test support: the next promise id issued is value + 1 (with the NoPromiseID skip).
  void SetPromiseCounterForTesting(std::int32_t value);
  std::size_t PromiseCountForTesting();
  std::size_t CallbackCountForTesting();

 private:
  using ArgumentList = CefRefPtr<CefListValue>;

  // Reply handlers, one per "isism" type.
  bool ProcessSubscribeReponse(const ArgumentList& args);
  bool ProcessUnsubscribeReponse(const ArgumentList& args);
  bool ProcessPublishMessageReponse(const ArgumentList& args);
  bool ProcessSubscriptionMessageReceived(const ArgumentList& args);
  bool ProcessResourceManagerGetStringResponse(const ArgumentList& args);
  bool ProcessResourceManagerGetLinkResponse(const ArgumentList& args);
  bool ProcessPublishRequestResponse(const ArgumentList& args);
  bool ProcessGetWindowIDResponse(const ArgumentList& args);

  // The natives, each given the lower-cased name; false when the name is not its own or it refuses the call
  // without a value.
  bool ExecuteMakeSubscribeRequest(const std::string& name, const CefV8ValueList& args, CefRefPtr<CefV8Value>& retval);
  bool ExecuteMakeUnsubscribeRequest(const std::string& name, const CefV8ValueList& args,
                                     CefRefPtr<CefV8Value>& retval);
  bool ExecuteMakePublishMessageRequest(const std::string& name, const CefV8ValueList& args,
                                        CefRefPtr<CefV8Value>& retval);
  bool ExecuteMakePublishRequestRequest(const std::string& name, const CefV8ValueList& args,
                                        CefRefPtr<CefV8Value>& retval);
  bool ExecuteMakeResourceManagerGetStringRequest(const std::string& name, const CefV8ValueList& args,
                                                  CefRefPtr<CefV8Value>& retval);
  bool ExecuteMakeResourceManagerGetLinkRequest(const std::string& name, const CefV8ValueList& args,
                                                CefRefPtr<CefV8Value>& retval);
  bool ExecuteMakeGetWindowIDRequest(const std::string& name, const CefV8ValueList& args,
                                     CefRefPtr<CefV8Value>& retval);
  bool ExecuteETWLogging(const std::string& name, const CefV8ValueList& args, CefRefPtr<CefV8Value>& retval);
  bool ExecuteCriticalErrorExit(const std::string& name, const CefV8ValueList& args, CefRefPtr<CefV8Value>& retval);

  // Steps shared by the natives: store the promise entry under a new id (the promise mutex is held by the
  // caller), send, and take the entries back when the send failed.
  template <class Send>
  bool StoreAndSend(PromiseEntry entry, Send&& send, std::int32_t* promiseId);
  // Shared by the package lookups: [0] string key, [1] fn, [2] fn.
  bool ExecutePackageLookup(ProcessMessageType type, const CefV8ValueList& args, CefRefPtr<CefV8Value>& retval);
  // Shared by etwLog and criticalErrorExit: [0] string, [1] string; no answer is awaited, so nothing is stored.
  bool ExecuteTextCommand(ProcessMessageType type, const wchar_t* refusedLine, const CefV8ValueList& args,
                          CefRefPtr<CefV8Value>& retval);
  // Takes the entry out of the promise table and calls its success or error callback with `arguments`.
  bool SettlePromise(std::int32_t promiseId, bool success, const CefV8ValueList& arguments);
  bool Send(CefRefPtr<CefProcessMessage> message, ProcessMessageType type, const std::string& name);
  void RegisterExtension();
  bool IsAllowedOrigin(CefRefPtr<CefFrame> frame, const std::u16string& url) const;
  void AttachEngineResources();

  std::shared_ptr<Orvex::ResourceManager> resourceManager_;
  std::shared_ptr<Orvex::RegistryAPI> registry_;
  std::recursive_mutex appLock_;
  std::mutex callbackMutex_;
  std::mutex promiseMutex_;
  std::mutex promiseIdMutex_;
  std::map<std::int32_t, CallbackEntry> callbacks_;  // guarded by callbackMutex_
  std::map<std::int32_t, PromiseEntry> promises_;    // guarded by promiseMutex_
  std::uint32_t subscriptionCounter_ = 0;            // guarded by callbackMutex_
  std::uint32_t promiseCounter_ = 0;                 // guarded by promiseIdMutex_
  bool developerTools_ = false;                      // fixed at construction
  IMPLEMENT_REFCOUNTING(DelegateApp);
};

}  // namespace Orvex::Internal
