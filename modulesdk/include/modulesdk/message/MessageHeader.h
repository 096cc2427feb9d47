// The fixed binary header of every bus message, as the bus library reads and writes it: 108 bytes,
// little-endian, packed. Headers are never built field by field: each starts as a copy of
// kMessageHeaderTemplate and is changed only through Orvex::Message's header operations.
// Threads: a header is plain data owned by its message; share it only as a copy or read-only.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct MessageHeader {
  std::uint16_t version;           // 1
  std::uint32_t totalSize;         // header + the three strings with terminators, in bytes (UTF-16 units x 2)
  std::uint32_t flags;             // see the kFlag* bit numbers in Orvex::Message
  std::uint16_t format;            // 2 = this layout; anything else is an older 100-byte header
  std::uint8_t originAddress[24];  // stamped by the bus
  std::uint8_t targetAddress[24];  // in a reply: the request's originAddress
  std::uint8_t originExtra[12];    // stamped by the bus
  std::uint8_t targetExtra[12];    // in a reply: the request's originExtra
  std::uint64_t requestId;         // stamped by the bus on a request
  std::uint64_t replyToId;         // in a reply: the requestId it answers
  std::uint16_t attributeKind;     // 11: the session attribute
  std::uint16_t attributeSize;     // 8
  std::uint32_t sessionId;         // session of the sending process, stamped by the bus; 0 = no session
};
#pragma pack(pop)

static_assert(sizeof(MessageHeader) == 108);
static_assert(offsetof(MessageHeader, totalSize) == 2);
static_assert(offsetof(MessageHeader, flags) == 6);
static_assert(offsetof(MessageHeader, format) == 10);
static_assert(offsetof(MessageHeader, originAddress) == 12);
static_assert(offsetof(MessageHeader, targetAddress) == 36);
static_assert(offsetof(MessageHeader, originExtra) == 60);
static_assert(offsetof(MessageHeader, targetExtra) == 72);
static_assert(offsetof(MessageHeader, requestId) == 84);
static_assert(offsetof(MessageHeader, replyToId) == 92);
static_assert(offsetof(MessageHeader, attributeKind) == 100);
static_assert(offsetof(MessageHeader, attributeSize) == 102);
static_assert(offsetof(MessageHeader, sessionId) == 104);

inline constexpr std::uint16_t kMessageHeaderFormat = 2;
// An older header ends before the session attribute.
inline constexpr std::size_t kOldMessageHeaderSize = 100;
inline constexpr std::uint16_t kSessionAttributeKind = 11;
inline constexpr std::uint16_t kSessionAttributeSize = 8;

inline constexpr MessageHeader kMessageHeaderTemplate = {
    1, 0, 0, kMessageHeaderFormat, {}, {}, {}, {}, 0, 0, kSessionAttributeKind, kSessionAttributeSize, 0};
