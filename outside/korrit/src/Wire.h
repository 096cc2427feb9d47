// The frames between the library and the broker: a 32-bit length (of what follows), a type byte and the body,
// little-endian. Texts are a 32-bit count of UTF-16 units and the units. A frame over kMaxFrameBytes, of an
// unknown type or whose body does not parse exactly ends the connection that sent it.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "korrit/Korrit.h"
#include "modulesdk/ModuleStatus.h"

namespace korrit::wire {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxFrameBytes = 1u << 20;
// What a process keeps queued for the broker before its publishers wait for the broker to read.
inline constexpr std::size_t kMaxQueuedBytes = 8u << 20;
// Request ids the broker hands out carry this bit and are otherwise random; a process's own ids never have it.
inline constexpr std::uint64_t kBrokerRequestBit = 1ull << 63;
// What one connection may hold in the broker (and one process in its library): open requests, subscriptions
// and, of those, patterns. Past them a request is answered with kNoMemory and a subscription is refused.
inline constexpr std::size_t kMaxOpenRequests = 4096;
inline constexpr std::size_t kMaxSubscriptions = 4096;
inline constexpr std::size_t kMaxPatterns = 256;
inline constexpr std::uint32_t kNoMemory = Orvex::MODULE_STATUS_NO_MEMORY;

enum class Type : std::uint8_t {
  // library -> broker
  kSubscribe = 1,    // u32 subscription id, u8 pattern, text
  kUnsubscribe = 2,  // u32 subscription id
  kMessage = 3,      // u64 time-out in ms (requests), header, name, sender, payload
  kReply = 4,        // header (replyToId: a broker request id), name, sender, payload
  kForget = 5,       // u64 request id of the sender's that no longer waits for an answer
  kSync = 6,         // u64 token, answered by kSynced once everything before it is done
  // broker -> library
  kWelcome = 16,  // u32 protocol version, u32 connection number
  kDeliver = 17,  // header, name, sender, payload
  kAnswer = 18,   // u64 the requester's request id, header, name, sender, payload
  kSynced = 19,   // u64 token
  kRefused = 20,  // u64 the requester's request id, u32 status: the broker did not take the request
};

// Builds one frame.
class Writer {
 public:
  explicit Writer(Type type) {
    buf_.resize(4);
    u8(static_cast<std::uint8_t>(type));
  }
  Writer& u8(std::uint8_t v) {
    buf_.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& u32(std::uint32_t v) { return raw(&v, 4); }
  Writer& u64(std::uint64_t v) { return raw(&v, 8); }
  Writer& header(const KorritHeader& h) { return raw(&h, sizeof h); }
  Writer& text(std::u16string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    return raw(s.data(), s.size() * 2);
  }
  Writer& raw(const void* p, std::size_t n) {
    buf_.append(static_cast<const char*>(p), n);
    return *this;
  }
  // The finished frame; its size may pass the limit, which the caller checks.
  std::string take() {
    const std::uint32_t length = static_cast<std::uint32_t>(buf_.size() - 4);
    std::memcpy(buf_.data(), &length, 4);
    return std::move(buf_);
  }

 private:
  std::string buf_;
};

// Reads the body of one frame; any read past its end fails the whole frame.
class Reader {
 public:
  explicit Reader(std::string_view body) : p_(body) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && p_.empty(); }
  std::uint8_t u8() {
    std::uint8_t v = 0;
    get(&v, 1);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    get(&v, 4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    get(&v, 8);
    return v;
  }
  KorritHeader header() {
    KorritHeader h{};
    get(&h, sizeof h);
    return h;
  }
  std::u16string text(std::size_t maxUnits) {
    const std::uint32_t n = u32();
    if (!ok_ || n > maxUnits || n > p_.size() / 2) {
      ok_ = false;
      return {};
    }
    std::u16string s(n, u'\0');
    get(s.data(), std::size_t{n} * 2);
    return s;
  }

 private:
  void get(void* out, std::size_t n) {
    if (!ok_ || p_.size() < n) {
      ok_ = false;
      return;
    }
    std::memcpy(out, p_.data(), n);
    p_.remove_prefix(n);
  }
  std::string_view p_;
  bool ok_ = true;
};

// Takes the next whole frame off the front of `buffer` at `offset`: its type and body. nullopt while the frame
// is not complete; `bad` when its length is zero or over the limit (the connection is then ended).
struct Frame {
  Type type;
  std::string_view body;
};
inline std::optional<Frame> NextFrame(std::string_view buffer, std::size_t& offset, bool& bad) {
  bad = false;
  if (buffer.size() - offset < 4) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, buffer.data() + offset, 4);
  if (length == 0 || length > kMaxFrameBytes) {
    bad = true;
    return std::nullopt;
  }
  if (buffer.size() - offset - 4 < length) return std::nullopt;
  Frame f{static_cast<Type>(static_cast<std::uint8_t>(buffer[offset + 4])), buffer.substr(offset + 5, length - 1)};
  offset += 4 + length;
  return f;
}

// A message as it travels: header and its three texts.
struct Message {
  KorritHeader header{};
  std::u16string name, sender, payload;
};

inline Writer& PutMessage(Writer& w, const KorritHeader& h, std::u16string_view name, std::u16string_view sender,
                          std::u16string_view payload) {
  return w.header(h).text(name).text(sender).text(payload);
}

// Reads header and texts; false when they do not parse or the name is over `maxName` units.
inline bool GetMessage(Reader& r, Message& m, std::size_t maxName) {
  m.header = r.header();
  m.name = r.text(maxName);
  m.sender = r.text(kMaxFrameBytes);
  m.payload = r.text(kMaxFrameBytes);
  return r.ok();
}

}  // namespace korrit::wire
