/* The Korrit message bus: the C interface of libKorrit.so.
 *
 * Exports: CreateObject(2001000) returns the table of ten functions below (null for any other version);
 * ReleaseObject does nothing (the table is static); GetVersionStr returns "2.1.0"; GetVersionNum 2001000.
 *
 * Model: one router per process carries messages between the connections of the process; a link to the
 * user's broker (korrit-broker, started from the library's folder when none runs; see BrokerLink.h) carries
 * them between processes, unless KORRIT_NO_BROKER=1. Each open is a connection with two threads of its own:
 * one runs the connection's deliveries one at a time in publish order, the other its reply callbacks. A
 * delivery or answer from another process runs on the broker link's thread instead when its connection has
 * nothing of that kind queued or running (still one at a time and in order); when such a callback blocks,
 * another thread reads on from the broker within about 40 ms, so it may wait for a message from another
 * process. No callback ever runs on the thread that published. Names are NUL-terminated UTF-16 of at most 1024 units (a longer message
 * name is refused with 0x80000008 and never delivered; a longer subscription name or pattern is refused); a
 * subscription matches a message name exactly, a pattern subscription (RE2 syntax, matched in time linear in
 * the name) when it matches the whole name. Matching runs outside every lock that other connections wait
 * for. A publish with no subscriber is still a success.
 *
 * Headers: the bus reads only the sender's flags (bits 0 and 4), replyToId, targetAddress and targetExtra
 * (the first 100 bytes, so older headers work) and stamps the rest on every header it delivers:
 *   version 1, totalSize (108 + 2 x the three lengths in UTF-16 units with terminators), format 2,
 *   originAddress = { process id (u32), the broker's link number (u32, 0 inside the process), connection id
 *   (u64), 0 (u64) },
 *   originExtra = { connection's publish sequence number (u64), 0 (u32) },
 *   requestId (a request's id, unique in the process; from another process a random one with the top bit
 *   set, whose answer the broker takes only from a connection the request went to; 0 otherwise),
 *   session attribute (kind 11, size 8, the
 *   process's login session, 0 when it has none);
 *   flags: bit 1 on a request, bit 3 on everything the bus delivers, bits 0 and 4 as the sender set them.
 *
 * Requests: a request is delivered like a publish (with bit 1 and its requestId). A publish with bit 0 set is a
 * reply: it goes only to the requester, whose reply callback receives it when replyToId names a request still
 * open; otherwise it is dropped, and the publish still returns 0. Every request taken is answered exactly
 * once: by the first reply, or by status 0x8000000D when its time-out passes first (time-outs saturate: a
 * huge value never passes), unless it is cancelled (cancelRequests or release), after which it is never
 * answered.
 *
 * Waiting: unsubscribe returns only once no delivery of that subscription is running or will run;
 * cancelRequests likewise for the reply callback given. Called from inside such a callback on the same
 * connection, they return at once (the running callback is the caller's own). release stops the
 * connection's threads and waits for them, except the calling one.
 *
 * Flow control: the broker reads from a process no faster than the slowest reader of what it sends. A publish
 * waits while the process's queue to the broker is full and returns 0x8000000D when the broker has not taken
 * it within 5 s (it was still delivered inside the process); a request that the broker does not take in time
 * is answered with 0x8000000D.
 *
 * Limits: a process holds at most 4096 subscriptions, of them 256 patterns (subscribe and subscribeFilter
 * then return 0), and at most 4096 open requests in the broker (a request past that is answered with
 * 0x80000009).
 *
 * Results: 0, or 0x80000007 for an unknown or released handle, 0x80000008 for a missing argument,
 * 0x8000000A for an unknown subscription, 0x80000002 when the connection's threads cannot start,
 * 0x8000000D for a publish the broker did not take in time, 0x8000000F for an unexpected exception.
 * subscribe and subscribeFilter return the subscription id, 0 on any failure (also for a pattern that does
 * not compile, or past the limits). The secondary entries behave as the primary
 * ones. The library is never unloaded once loaded, so its threads cannot outlive its code.
 */
#ifndef KORRIT_KORRIT_H
#define KORRIT_KORRIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
typedef struct KorritHeader {
  uint16_t version;
  uint32_t totalSize;
  uint32_t flags;
  uint16_t format;
  uint8_t originAddress[24];
  uint8_t targetAddress[24];
  uint8_t originExtra[12];
  uint8_t targetExtra[12];
  uint64_t requestId;
  uint64_t replyToId;
  uint16_t attributeKind;
  uint16_t attributeSize;
  uint32_t sessionId;
} KorritHeader;
#pragma pack(pop)

typedef uint32_t (*KorritDeliveryCallback)(void* context, const KorritHeader* header, const char16_t* name,
                                           const char16_t* sender, const char16_t* payload);
typedef uint32_t (*KorritReplyCallback)(void* context, uint64_t index, const KorritHeader* header,
                                        const char16_t* name, const char16_t* sender, const char16_t* payload,
                                        uint32_t status);

typedef struct KorritFunctions {
  uint32_t (*open)(void** handle);
  uint32_t (*release)(void* handle);
  uint32_t (*publish)(void* handle, const KorritHeader* header, const char16_t* name, const char16_t* sender,
                      const char16_t* payload);
  uint32_t (*request)(void* handle, uint64_t index, void* context, KorritReplyCallback callback,
                      const KorritHeader* header, const char16_t* name, const char16_t* sender,
                      const char16_t* payload, uint64_t timeoutMs);
  uint32_t (*subscribe)(void* handle, void* context, KorritDeliveryCallback callback, const char16_t* name);
  uint32_t (*subscribeFilter)(void* handle, void* context, KorritDeliveryCallback callback,
                              const char16_t* pattern);
  uint32_t (*unsubscribe)(void* handle, uint32_t subscriptionId);
  uint32_t (*cancelRequests)(void* handle, KorritReplyCallback callback);
  uint32_t (*publishSecondary)(void* handle, const KorritHeader* header, const char16_t* name,
                               const char16_t* sender, const char16_t* payload);
  uint32_t (*requestSecondary)(void* handle, uint64_t index, void* context, KorritReplyCallback callback,
                               const KorritHeader* header, const char16_t* name, const char16_t* sender,
                               const char16_t* payload, uint64_t timeoutMs);
} KorritFunctions;

#define KORRIT_INTERFACE_VERSION 2001000u

const KorritFunctions* CreateObject(uint32_t version);
void ReleaseObject(const void* object);
const char* GetVersionStr(void);
uint32_t GetVersionNum(void);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(KorritHeader) == 108, "header layout");
static_assert(offsetof(KorritHeader, requestId) == 84, "header layout");
static_assert(offsetof(KorritHeader, sessionId) == 104, "header layout");
static_assert(sizeof(KorritFunctions) == 0x50, "table layout");
#endif

#endif  // KORRIT_KORRIT_H
