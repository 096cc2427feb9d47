// A bus message: name, sender alias, UTF-16 payload text and its own MessageHeader. Held through
// std::shared_ptr and shared between threads; name, sender and payload never change after construction, the
// header is changed only by the thread that publishes the message (so one message is not to be published
// from two threads at once).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "modulesdk/message/MessageHeader.h"

namespace Orvex {

class Message {
 public:
  // Flag bits of MessageHeader::flags.
  static constexpr std::uint32_t kFlagReply = 0;         // the message answers a request
  static constexpr std::uint32_t kFlagWantsReply = 1;    // a request that wants a reply; set by the bus
  static constexpr std::uint32_t kFlagBus = 3;           // set by the bus; only tested here
  static constexpr std::uint32_t kFlagReplyCopied = 4;   // set by the client on a reply it publishes
  // Selector of the session attribute for getSessionAttribute.
  static constexpr std::uint16_t kSessionAttribute = 2;

  // Keeps the three texts; the header is a copy of the template with totalSize set. Does not apply the
  // default sender (create does).
  Message(std::wstring name, std::wstring sender, std::wstring payload);
  virtual ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // The factory for every message the system makes. An empty sender becomes the default sender: the file
  // name of the program or library that holds this code. Never throws; empty on failure.
  static std::shared_ptr<Message> create(const std::wstring& name, const std::wstring& sender,
                                         const std::wstring& payload);
  // A new message that, when this one is a request wanting a reply, is marked as its reply (flag 0, the
  // request's origin as target, replyToId = its requestId). Empty on failure.
  std::shared_ptr<Message> createReply(const std::wstring& name, const std::wstring& sender,
                                       const std::wstring& payload) const;
  // request->createReply(...) when a request is given, else create(...).
  static std::shared_ptr<Message> createOrReply(std::shared_ptr<Message> request, const std::wstring& name,
                                                const std::wstring& sender, const std::wstring& payload);

  const std::wstring& getName() const { return name_; }
  const std::wstring& getSender() const { return sender_; }
  const std::wstring& getPayload() const { return payload_; }
  MessageHeader* getHeader() const { return header_.get(); }

  // Header operations; bit numbers 0 to 31 (others are ignored: testFlag answers 0).
  static std::uint32_t testFlag(const MessageHeader* header, std::uint32_t bit);
  static void setFlag(MessageHeader* header, std::uint32_t bit);
  static void clearFlag(MessageHeader* header, std::uint32_t bit);
  static void clearReplyTo(MessageHeader* header);
  // The 8-byte session attribute (kind, size, session id at offset 4) when the selector is 2 and the header
  // has the current format; null otherwise.
  static const std::uint8_t* getSessionAttribute(const MessageHeader* header, std::uint16_t selector);

  // The default sender of this process (computed once).
  static const std::wstring& defaultSender();

 private:
  std::wstring name_;
  std::wstring sender_;
  std::wstring payload_;
  std::unique_ptr<MessageHeader> header_;
};

// 2 x (UTF-16 length of name + sender + payload) + 114: the header's totalSize for these texts.
std::uint32_t messageTotalSize(const std::wstring& name, const std::wstring& sender, const std::wstring& payload);

// Sets a received message's header from the one the bus delivered: the template, then all 108 bytes of a
// current-format source, or the first 100 bytes of an older one (totalSize + 8, format 2, session attribute
// of the template). A null source leaves the template.
void copyMessageHeader(MessageHeader* destination, const MessageHeader* source);

}  // namespace Orvex
