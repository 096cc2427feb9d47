// Process messages as WebKitUserMessage: the name is the message's name, the parameters a GVariant "av" list
// whose items are int ("i"), bool ("b"), string ("s"), null (an empty "mv") and nested lists ("av").
// Used by the browser process and by the web process extension alike.
#pragma once
#include <glib.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cef/cef_process_message.h"

namespace cef_webkit {

// A floating "av" variant holding the list's items.
GVariant* ListToVariant(const CefListValue& list);
// Appends the items of an "av" variant to `list`; false when the variant is not an "av" list or an item has a
// type that a list cannot hold (the list then holds the items before it).
bool VariantToList(GVariant* variant, CefListValue& list);
// A received message's read-only copy; null when the name is empty or the parameters cannot be read
// (no parameters: an empty list).
CefRefPtr<CefProcessMessage> MessageFromParts(const char* name, GVariant* parameters);

// The name of a user message that carries several messages, in order: parameters "a(sav)".
inline constexpr char kBatchMessage[] = "cef-internal-batch";

// Whether a message is the engine's own (frame reports and commands): they keep their place among the
// engine's other traffic, so an outbox sends them at once.
inline bool IsEngineMessage(const std::string& name) { return name.starts_with("cef-internal-"); }

// Messages waiting for the other process. The messages that one pass of the sending thread's loop queues travel
// as one user message, so a page's burst of calls costs one crossing each way. Add from any thread; Take from
// the one thread that sends.
class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  // Queues a message; takes parameters' reference (a floating one is sunk). True when the queue was empty
  // since the last Take: the caller then has a Take run on the sending thread.
  bool Add(std::string name, GVariant* parameters);
  // Whether enough is queued to send it now rather than at the end of the loop's pass.
  bool Full();
  // What is queued, as one message to send: a single message as itself, several as one kBatchMessage; the
  // caller owns the parameters' reference. An empty name when nothing is queued.
  std::pair<std::string, GVariant*> Take();

 private:
  static constexpr std::size_t kMaxMessages = 256;
  static constexpr std::size_t kMaxBytes = 1u << 20;

  std::mutex mutex_;
  std::vector<std::pair<std::string, GVariant*>> queued_;
  std::size_t bytes_ = 0;
};

// Calls fn with the name and parameters of each message that a received user message carries: itself, or each
// of a batch in order. False when a batch cannot be read.
bool ForEachMessage(const char* name, GVariant* parameters,
                    const std::function<void(const char* name, GVariant* parameters)>& fn);

}  // namespace cef_webkit
