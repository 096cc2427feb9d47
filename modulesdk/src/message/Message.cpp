// Bus messages, their header operations and the default sender.
#include "modulesdk/message/Message.h"

#include <cstring>
#include <limits>

#include "platform/ModulePath.h"
#include "platform/Text.h"

namespace Orvex {

namespace {

// Never called; its address is only used to find which loaded module holds this code.
void MarkerForThisModule() {}

// The file name (without folder) of the program or shared library that holds this code; empty when the
// loader cannot tell.
std::wstring ComputeDefaultSender() {
  // Looking up the address of a function defined here gives the module that contains this code,
  // which may be a shared library rather than the host program.
  HMODULE module = plat::GetModuleHandleFromAddress(reinterpret_cast<const void*>(&MarkerForThisModule));
  if (module == nullptr) return {};
  auto path = plat::GetModuleFileNameW(module);
  if (!path) return {};
  // Only '/' is treated as a separator: "/opt/app/libmod.so" yields "libmod.so", and a path with
  // no slash is returned whole.
  const auto slash = path->find_last_of(L'/');
  return slash == std::wstring::npos ? *path : path->substr(slash + 1);
}

}  // namespace

// Two bytes per UTF-16 unit of all three strings, plus the header, plus 6; for example name "Ping"
// and sender "a.so" with an empty payload give 16 + sizeof(MessageHeader) + 6. The sum is done in
// 64 bits and clamped to the uint32 maximum instead of wrapping.
std::uint32_t messageTotalSize(const std::wstring& name, const std::wstring& sender, const std::wstring& payload) {
  const std::uint64_t units = plat::Utf16Length(name) + plat::Utf16Length(sender) + plat::Utf16Length(payload);
  const std::uint64_t total = 2 * units + sizeof(MessageHeader) + 6;
  return total > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(total);
}

// The header starts as a copy of kMessageHeaderTemplate; only totalSize is filled in here, after
// the strings are moved in.
Message::Message(std::wstring name, std::wstring sender, std::wstring payload)
    : name_(std::move(name)),
      sender_(std::move(sender)),
      payload_(std::move(payload)),
      header_(std::make_unique<MessageHeader>(kMessageHeaderTemplate)) {
  header_->totalSize = messageTotalSize(name_, sender_, payload_);
}

Message::~Message() = default;

// Computed once, on the first call, and then shared by every message; the static's initialization
// is thread-safe in C++11.
const std::wstring& Message::defaultSender() {
  static const std::wstring sender = ComputeDefaultSender();
  return sender;
}

std::shared_ptr<Message> Message::create(const std::wstring& name, const std::wstring& sender,
                                         const std::wstring& payload) {
  std::shared_ptr<Message> result;
  try {
    // An empty sender is replaced by this module's file name, which itself may be empty. Callers
    // must check for a null result.
    result = std::make_shared<Message>(name, sender.empty() ? defaultSender() : sender, payload);
  } catch (...) {
    // Failure is an empty result; nothing is logged.
  }
  return result;
}

std::shared_ptr<Message> Message::createReply(const std::wstring& name, const std::wstring& sender,
                                              const std::wstring& payload) const {
  // The empty-sender default applies here too, and a failed create passes through as null.
  auto reply = create(name, sender, payload);
  if (!reply) return reply;
  const MessageHeader* request = header_.get();
  // Only a request that set kFlagWantsReply gets reply addressing; otherwise the reply is an
  // ordinary message with the template header.
  if (testFlag(request, kFlagWantsReply) != 0) {
    MessageHeader* h = reply->getHeader();
    setFlag(h, kFlagReply);
    // The request's origin becomes the reply's target, and replyToId ties the reply to the
    // request's id.
    std::memcpy(h->targetExtra, request->originExtra, sizeof(h->targetExtra));
    std::memcpy(h->targetAddress, request->originAddress, sizeof(h->targetAddress));
    h->replyToId = request->requestId;
  }
  return reply;
}

std::shared_ptr<Message> Message::createOrReply(std::shared_ptr<Message> request, const std::wstring& name,
                                                const std::wstring& sender, const std::wstring& payload) {
  // A null request yields a plain new message rather than a reply.
  return request ? request->createReply(name, sender, payload) : create(name, sender, payload);
}

// A null header and a bit outside 0..31 both read as 0, so a caller cannot tell them from a clear
// bit. The guard also avoids shifting by 32 or more.
std::uint32_t Message::testFlag(const MessageHeader* header, std::uint32_t bit) {
  if (header == nullptr || bit > 31) return 0;
  return (header->flags >> bit) & 1u;
}

// Out-of-range bits and a null header are ignored silently, as in clearFlag.
void Message::setFlag(MessageHeader* header, std::uint32_t bit) {
  if (header != nullptr && bit <= 31) header->flags |= (1u << bit);
}

void Message::clearFlag(MessageHeader* header, std::uint32_t bit) {
  if (header != nullptr && bit <= 31) header->flags &= ~(1u << bit);
}

void Message::clearReplyTo(MessageHeader* header) {
  if (header != nullptr) header->replyToId = 0;
}

const std::uint8_t* Message::getSessionAttribute(const MessageHeader* header, std::uint16_t selector) {
  // Only the one selector on a current-format header is served. The returned pointer aims into the
  // header at attributeKind and is valid only while that header lives.
  if (header == nullptr || selector != kSessionAttribute || header->format != kMessageHeaderFormat) return nullptr;
  return reinterpret_cast<const std::uint8_t*>(header) + offsetof(MessageHeader, attributeKind);
}

void copyMessageHeader(MessageHeader* destination, const MessageHeader* source) {
  // A null source leaves the destination as the template.
  if (destination == nullptr) return;
  *destination = kMessageHeaderTemplate;
  if (source == nullptr) return;
  // A current-format source is copied whole.
  if (source->format == kMessageHeaderFormat) {
    std::memcpy(destination, source, sizeof(MessageHeader));
    return;
  }
  // An older header has only its first kOldMessageHeaderSize bytes copied, and the fields past
  // that keep their template values. totalSize grows by the layout difference, and the header is
  // then marked as current format.
  std::memcpy(destination, source, kOldMessageHeaderSize);
  destination->totalSize += sizeof(MessageHeader) - kOldMessageHeaderSize;
  destination->format = kMessageHeaderFormat;
}

}  // namespace Orvex
