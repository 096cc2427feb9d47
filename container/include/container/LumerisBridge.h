// Orvex::Internal::LumerisBridge: the browser side of the page bridge. It carries the "isisd" calls of a
// container's package page onto its own bus client and sends every "isism" answer and subscription delivery back
// to the render process through the main browser. The browser client (LumerisHandler) owns one and forwards to it.
//
// Threads: OnProcessMessageReceived and the Process* handlers run on the engine's UI thread, one message at a
// time. Subscription deliveries and request replies arrive on bus threads and send from there (the engine hands
// a message sent off its UI thread to that thread). Attach, Close and the status may be called from any thread.
//
// Lock order: the handler's browser lock, then this bridge's mutex. The mutex is a leaf: no bus call, engine
// call or container hook runs while it is held, because the bus waits for running callbacks (which take it).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "cef/cef_browser.h"
#include "container/PageBridge.h"
#include "platform/Mutex.h"

namespace Orvex {
class MessageBus;
class ResourceManager;
}  // namespace Orvex

namespace Orvex::Internal {

class LumerisBridge : public std::enable_shared_from_this<LumerisBridge> {
 public:
  // What the bridge asks of its container, on the UI thread with no lock held.
  struct Container {
    std::function<std::wstring()> windowId;
    std::function<void()> hideWindow;
    std::function<void()> closeWindow;
    // The modal critical-error box (task-modal, topmost, OK button only).
    std::function<void(const std::wstring& text, const std::wstring& caption)> showCriticalErrorBox;
  };

  // bus: the bridge's own client (null: the bus could not be reached; bus calls then fail). Pages may use the
  // bridge from the package hosts, and from localhost while developer tools are enabled.
  LumerisBridge(Container container, std::shared_ptr<ResourceManager> resources, std::shared_ptr<MessageBus> bus,
                bool developerTools);
  ~LumerisBridge();
  LumerisBridge(const LumerisBridge&) = delete;
  LumerisBridge& operator=(const LumerisBridge&) = delete;

  // 0 while the bridge has its bus client, else 0x80000002.
  std::uint32_t getStatus() EXCLUDES(mutex_);

  // The main browser, through which every "isism" goes.
  void Attach(CefRefPtr<CefBrowser> browser) EXCLUDES(mutex_);
  // Drops the browser and the bus client, waiting for the client's running callbacks: nothing is sent
  // afterwards. Called when the main browser closes and when the handler goes.
  void Close() EXCLUDES(mutex_);
  // Ends every subscription made for pages (their render process was lost). UI thread.
  void DropPageSubscriptions() EXCLUDES(mutex_);

  // A page's call from the render process ("isisd"); false, unhandled, for anything else.
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message) EXCLUDES(mutex_);

  // The "isism" forms; true when sent (off the UI thread: handed to it).
  bool SendClientMessage(const std::string& name, int subscriptionId, const std::wstring& payload);  // delivery
  bool SendClientMessage(const std::string& name, ProcessMessageType type, int promiseId,
                         std::uint32_t status);                                                    // failure
  bool SendClientMessage(const std::string& name, ProcessMessageType type, bool flag, int promiseId,
                         int value);                                                               // number
  bool SendClientMessage(const std::string& name, ProcessMessageType type, int promiseId);         // bare
  bool SendClientMessage(const std::string& name, ProcessMessageType type, bool flag, int promiseId,
                         const std::wstring& text);                                                // text

 private:
  using Arguments = CefRefPtr<CefListValue>;
  // One per "isisd" type; true when the work was done and its answer sent.
  bool ProcessSubscribeRequest(const Arguments& args) EXCLUDES(mutex_);
  bool ProcessUnsubscribeRequest(const Arguments& args) EXCLUDES(mutex_);
  bool ProcessPublishMessageRequest(const Arguments& args) EXCLUDES(mutex_);
  bool ProcessResourceManagerGetStringRequest(const Arguments& args);
  bool ProcessResourceManagerGetLinkRequest(const Arguments& args);
  bool ProcessPublishRequestRequest(const Arguments& args) EXCLUDES(mutex_);
  bool ProcessWindowIDRequest(const Arguments& args);
  bool ProcessETWLoggingRequest(const Arguments& args);
  bool ProcessCriticalErrorExitRequest(const Arguments& args);

  bool IsBridgePage(CefRefPtr<CefBrowser> browser) const;
  std::shared_ptr<MessageBus> Bus() EXCLUDES(mutex_);
  bool SendToRenderer(CefRefPtr<CefProcessMessage> message, ProcessMessageType type) EXCLUDES(mutex_);

  const Container container_;
  const std::shared_ptr<ResourceManager> resources_;
  const bool developerTools_;

  plat::Mutex mutex_;
  CefRefPtr<CefBrowser> browser_ GUARDED_BY(mutex_);
  std::shared_ptr<MessageBus> bus_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  // Aliases (subscription ids) subscribed for pages. Changed on the UI thread only.
  std::set<int> pageAliases_ GUARDED_BY(mutex_);
};

}  // namespace Orvex::Internal
