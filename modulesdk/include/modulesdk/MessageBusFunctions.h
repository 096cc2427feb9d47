// The C interface of the bus library: the table of ten functions that its export CreateObject(2001000)
// returns, and the two callbacks through which it delivers messages and replies. Strings are NUL-terminated
// UTF-16; every result is a module status (0 success) unless said otherwise. Layout is fixed (8-byte entries).
// Threads: the library calls the two callbacks on its own threads, never on the caller's thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "modulesdk/message/MessageHeader.h"

extern "C" {

// Delivery of a subscribed message; the result is the handler's.
typedef std::uint32_t (*MessageBusDeliveryCallback)(void* context, const MessageHeader* header,
                                                    const char16_t* name, const char16_t* sender,
                                                    const char16_t* payload);
// The one answer to a request: status 0 with the reply, 0x8000000D on time-out, another status on failure
// (then the strings are not read).
typedef std::uint32_t (*MessageBusReplyCallback)(void* context, std::uint64_t index, const MessageHeader* header,
                                                 const char16_t* name, const char16_t* sender,
                                                 const char16_t* payload, std::uint32_t status);

struct MessageBusFunctions {
  std::uint32_t (*open)(void** handle);
  std::uint32_t (*release)(void* handle);
  std::uint32_t (*publish)(void* handle, const MessageHeader* header, const char16_t* name, const char16_t* sender,
                           const char16_t* payload);
  std::uint32_t (*request)(void* handle, std::uint64_t index, void* context, MessageBusReplyCallback callback,
                           const MessageHeader* header, const char16_t* name, const char16_t* sender,
                           const char16_t* payload, std::uint64_t timeoutMs);
  // Subscription id, 0 on failure.
  std::uint32_t (*subscribe)(void* handle, void* context, MessageBusDeliveryCallback callback,
                             const char16_t* name);
  std::uint32_t (*subscribeFilter)(void* handle, void* context, MessageBusDeliveryCallback callback,
                                   const char16_t* pattern);
  // No delivery for that id once it returns.
  std::uint32_t (*unsubscribe)(void* handle, std::uint32_t subscriptionId);
  // No call of that reply callback once it returns.
  std::uint32_t (*cancelRequests)(void* handle, MessageBusReplyCallback callback);
  std::uint32_t (*publishSecondary)(void* handle, const MessageHeader* header, const char16_t* name,
                                    const char16_t* sender, const char16_t* payload);
  std::uint32_t (*requestSecondary)(void* handle, std::uint64_t index, void* context,
                                    MessageBusReplyCallback callback, const MessageHeader* header,
                                    const char16_t* name, const char16_t* sender, const char16_t* payload,
                                    std::uint64_t timeoutMs);
};

}  // extern "C"

static_assert(sizeof(MessageBusFunctions) == 0x50);
static_assert(offsetof(MessageBusFunctions, publish) == 0x10);
static_assert(offsetof(MessageBusFunctions, request) == 0x18);
static_assert(offsetof(MessageBusFunctions, subscribe) == 0x20);
static_assert(offsetof(MessageBusFunctions, subscribeFilter) == 0x28);
static_assert(offsetof(MessageBusFunctions, unsubscribe) == 0x30);
static_assert(offsetof(MessageBusFunctions, cancelRequests) == 0x38);
static_assert(offsetof(MessageBusFunctions, publishSecondary) == 0x40);
static_assert(offsetof(MessageBusFunctions, requestSecondary) == 0x48);

// The interface version CreateObject is asked for: 2.1.0 as major x 1000000 + minor x 1000 + patch.
inline constexpr std::uint32_t kMessageBusInterfaceVersion = 2001000;
