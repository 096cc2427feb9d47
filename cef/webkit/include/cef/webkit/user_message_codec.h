// Process messages as WebKitUserMessage: one user message named kBatchMessage carries one or more process
// messages in order, its parameters a byte array ("ay") of their encodings. A message is its name and its list;
// a list is its item count and items, each a type byte and its value: nothing for null, the byte itself for
// false and true, 4 bytes for an int, a length and UTF-8 bytes for a string, a list for a nested list. Counts
// and lengths are 4 bytes; numbers are in the machine's order, as both processes run on one machine.
// Used by the browser process and by the web process extension alike.
#pragma once
#include <glib.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "cef/cef_process_message.h"

namespace cef_webkit {

// The name of the user message that carries process messages.
inline constexpr char kBatchMessage[] = "cef-internal-batch";

// Whether a message is the engine's own (frame reports and commands): they keep their place among the
// engine's other traffic, so an outbox sends them at once.
inline bool IsEngineMessage(const std::string& name) { return name.starts_with("cef-internal-"); }

// Appends the encoding of the message `name` with `list` to out.
void EncodeMessage(std::string_view name, const CefListValue& list, std::string& out);

// Messages waiting for the other process. The messages that one pass of the sending thread's loop queues travel
// as one user message, so a page's burst of calls costs one crossing each way. Add from any thread; Take from
// the one thread that sends.
class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues a copy of the message. True when the queue was empty since the last Take: the caller then has a
  // Take run on the sending thread.
  bool Add(std::string_view name, const CefListValue& list);
  // Whether enough is queued to send it now rather than at the end of the loop's pass.
  bool Full();
  // What is queued, as the parameters of one kBatchMessage (a new reference); null when nothing is queued.
  GVariant* Take();

 private:
  static constexpr std::size_t kMaxMessages = 256;
  static constexpr std::size_t kMaxBytes = 1u << 20;

  std::mutex mutex_;
  std::string queued_;
  std::size_t count_ = 0;
};

// Calls fn with each message, read-only, that a received user message carries, in order. False, and fn is not
// called, when it is not a kBatchMessage or its parameters cannot be read whole.
bool ForEachMessage(const char* name, GVariant* parameters,
                    const std::function<void(CefRefPtr<CefProcessMessage>)>& fn);

}  // namespace cef_webkit
