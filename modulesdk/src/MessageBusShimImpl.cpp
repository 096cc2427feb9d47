// The binding over the bus library's function table and its two callbacks.
#include "modulesdk/MessageBusShimImpl.h"

#include "logging/Logging.h"
#include "modulesdk/MessageBus.h"
#include "modulesdk/ModuleException.h"
#include "modulesdk/ModuleStatus.h"

namespace Orvex {

// Converts a wide string to UTF-16 for the bus. Units up to 0xFFFF pass through, code points up to
// 0x10FFFF become a surrogate pair, and anything else becomes U+FFFD. Example: U+1F600 minus
// 0x10000 is 0xF600; the high unit is 0xD800+(0xF600>>10) = 0xD83D and the low unit is
// 0xDC00+(0xF600&0x3FF) = 0xDE00.
std::u16string toBusText(const std::wstring& text) {
  std::u16string out;
  // The reservation is only a lower bound, because surrogate pairs can make the result longer than
  // text.
  out.reserve(text.size());
  for (wchar_t wc : text) {
    const auto c = static_cast<char32_t>(wc);
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else if (c <= 0x10FFFF) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(u'\uFFFD');
    }
  }
  return out;
}

// Reverses toBusText over a NUL-terminated UTF-16 string, and a null pointer yields an empty
// string. Example: 0xD83D 0xDE00 combine to 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
std::wstring fromBusText(const char16_t* text) {
  std::wstring out;
  if (text == nullptr) return out;
  for (const char16_t* p = text; *p != 0; ++p) {
    const char16_t u = *p;
    // Reading p[1] stays in bounds: at worst it is the terminator, which fails the low-surrogate
    // test. An unpaired surrogate is copied as a single unit.
    if (u >= 0xD800 && u <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (p[1] - 0xDC00)));
      // Skips the low half that was just consumed.
      ++p;
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

// The handle and table are not owned here: the destructor only cancels requests and never releases
// the handle.
MessageBusShimImpl::MessageBusShimImpl(void* busHandle, const MessageBusFunctions* functions)
    : busHandle_(busHandle), functions_(functions) {
  if (busHandle_ == nullptr) {
    ETW_LOG(4, L"MessageBusShimImpl", L"Orvex::MessageBusShimImpl::MessageBusShimImpl",
            L"Invalid message bus handle. Throwing ModuleException.");
    throw ModuleException("Invalid message bus handle");
  }
  if (functions_ == nullptr) {
    ETW_LOG(4, L"MessageBusShimImpl", L"Orvex::MessageBusShimImpl::MessageBusShimImpl",
            L"Invalid message bus functions object. Throwing ModuleException.");
    throw ModuleException("Invalid message bus functions object");
  }
}

MessageBusShimImpl::~MessageBusShimImpl() {
  try {
    // Cancels outstanding requests registered with onReply on this handle. Exceptions are
    // swallowed because a destructor must not throw.
    functions_->cancelRequests(busHandle_, &MessageBusShimImpl::onReply);
  } catch (...) {
  }
}

std::uint32_t MessageBusShimImpl::publish(const std::shared_ptr<Message>& message, bool secondary) {
  // A null message is refused before any conversion or bus call.
  if (!message) return MODULE_STATUS_INVALID_PARAMETER;
  // The converted strings live until the call returns, so the c_str pointers handed to the library
  // stay valid for the whole call.
  const auto name = toBusText(message->getName());
  const auto sender = toBusText(message->getSender());
  const auto payload = toBusText(message->getPayload());
  // secondary selects the library's alternate publish entry; both entries take the same arguments.
  auto entry = secondary ? functions_->publishSecondary : functions_->publish;
  return entry(busHandle_, message->getHeader(), name.c_str(), sender.c_str(), payload.c_str());
}

std::uint32_t MessageBusShimImpl::request(const std::shared_ptr<Message>& message, std::uint64_t index,
                                          void* context, std::uint64_t timeout, bool secondary) {
  if (!message) return MODULE_STATUS_INVALID_PARAMETER;
  const auto name = toBusText(message->getName());
  const auto sender = toBusText(message->getSender());
  const auto payload = toBusText(message->getPayload());
  auto entry = secondary ? functions_->requestSecondary : functions_->request;
  // onReply is passed as the completion callback with context, so context must point at a
  // ReplyFunction that outlives the request. index is handed back with the reply.
  return entry(busHandle_, index, context, &MessageBusShimImpl::onReply, message->getHeader(), name.c_str(),
               sender.c_str(), payload.c_str(), timeout);
}

std::uint32_t MessageBusShimImpl::cancelRequests() {
  // Cancellation is keyed by onReply, the callback every request registers.
  return functions_->cancelRequests(busHandle_, &MessageBusShimImpl::onReply);
}

std::uint32_t MessageBusShimImpl::subscribe(const std::wstring& name, void* context) {
  const auto text = toBusText(name);
  // context must point at a MessageHandler that outlives the subscription, because onMessage casts
  // it back on every delivery.
  return functions_->subscribe(busHandle_, context, &MessageBusShimImpl::onMessage, text.c_str());
}

std::uint32_t MessageBusShimImpl::subscribeFilter(const std::wstring& pattern, void* context) {
  const auto text = toBusText(pattern);
  return functions_->subscribeFilter(busHandle_, context, &MessageBusShimImpl::onMessage, text.c_str());
}

std::uint32_t MessageBusShimImpl::unsubscribe(std::uint32_t subscriptionId) {
  return functions_->unsubscribe(busHandle_, subscriptionId);
}

std::uint32_t MessageBusShimImpl::onMessage(void* context, const MessageHeader* header, const char16_t* name,
                                            const char16_t* sender, const char16_t* payload) {
  // Runs inside the library's callback, so no exception may leave it: every failure, a null
  // handler included, becomes MODULE_STATUS_UNKNOWN_EXCEPTION.
  try {
    auto message = Message::create(fromBusText(name), fromBusText(sender), fromBusText(payload));
    if (!message) return MODULE_STATUS_UNKNOWN_EXCEPTION;
    // The received header is copied into the header of the newly created message.
    copyMessageHeader(message->getHeader(), header);
    auto* handler = static_cast<MessageHandler*>(context);
    if (handler == nullptr) throw std::bad_function_call();
    // The handler's status is returned to the library unchanged.
    return (*handler)(message);
  } catch (...) {
    return MODULE_STATUS_UNKNOWN_EXCEPTION;
  }
}

std::uint32_t MessageBusShimImpl::onReply(void* context, std::uint64_t index, const MessageHeader* header,
                                          const char16_t* name, const char16_t* sender, const char16_t* payload,
                                          std::uint32_t status) {
  try {
    std::shared_ptr<Message> message;
    // A message is built only for a successful reply. On any other status the handler gets a null
    // message together with that status, and it also gets null if creation returns none.
    if (status == MODULE_STATUS_SUCCESS) {
      message = Message::create(fromBusText(name), fromBusText(sender), fromBusText(payload));
      if (message) copyMessageHeader(message->getHeader(), header);
    }
    // A null context returns MODULE_STATUS_INVALID_PARAMETER, and this check comes after any
    // message was built.
    if (context == nullptr) return MODULE_STATUS_INVALID_PARAMETER;
    return (*static_cast<ReplyFunction*>(context))(index, message, status);
  } catch (...) {
    return MODULE_STATUS_UNKNOWN_EXCEPTION;
  }
}

}  // namespace Orvex
