// The page bridge's process messages, shared by the browser process (container) and the render process
// (delegate): "isisd" carries a page's call from the render side to the browser side, "isism" carries the
// answers and the subscription deliveries back. Argument 0 is always the int message type.
//
// "isisd" argument lists (after [0] type):
//   Subscribe                 [1] string name, [2] int subscription id, [3] int promise id, [4] bool session
//   Unsubscribe               [1] int subscription id, [2] int promise id
//   PublishMessage            [1] string name, [2] string payload, [3] int promise id
//   ResourceManagerGetString  [1] string key, [2] int promise id          (GetLink the same)
//   PublishRequest            [1] string name, [2] string payload, [3] int time-out ms (unsigned bits), [4] promise
//   GetWindowID               [1] int promise id
//   ETWLogging                [1] string level name, [2] string text, [3] int promise id
//   CriticalErrorExit         [1] string text, [2] string caption, [3] int promise id
// "isism" forms (answers echo the type in [0] and the promise id in [2]):
//   delivery  [0] 3, [1] int subscription id, [2] string payload
//   failure   [0] type, [1] false, [2] promise id, [3] int status code (bit pattern of the 32-bit status)
//   number    [0] type, [1] flag, [2] promise id, [3] int value
//   bare      [0] type, [1] true, [2] promise id
//   text      [0] type, [1] flag, [2] promise id, [3] string
//   link      [0] 7, [1] found, [2] promise id, [3] string name, [4] string url, [5] list of strings events
#pragma once
#include "cef/cef_browser.h"

namespace Orvex {

enum class ProcessMessageType : int {
  Subscribe = 0,
  Unsubscribe = 1,
  PublishMessage = 2,
  SubscriptionMessage = 3,
  ResourceManagerGetString = 6,
  ResourceManagerGetLink = 7,
  PublishRequest = 8,
  GetWindowID = 9,
  ETWLogging = 10,
  CriticalErrorExit = 11,
};

// Render process to browser process.
inline constexpr char kDelegateMessageName[] = "isisd";
// Browser process to render process.
inline constexpr char kClientMessageName[] = "isism";

// Holds the main browser of a presentation (the first browser created for it), through which one side of the
// bridge sends its messages.
class PresentationBase {
 public:
  virtual ~PresentationBase() = default;

 protected:
  CefRefPtr<CefBrowser> mainBrowser_;
};

}  // namespace Orvex
