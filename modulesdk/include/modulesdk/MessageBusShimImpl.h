// The binding over the bus library's C table: each operation calls one table entry; onMessage and onReply
// are the C callbacks the library calls back. It keeps no state that changes after construction, so it takes
// no lock. It does not own the handle: MessageBusLib opens and releases it, or the module manager does when
// the shim is used over the manager's own connection.
#pragma once
#include <cstdint>
#include <string>

#include "modulesdk/MessageBusFunctions.h"
#include "modulesdk/MessageBusShim.h"

namespace Orvex {

class MessageBusShimImpl : public MessageBusShim {
 public:
  // Throws ModuleException when the handle or the table is null.
  MessageBusShimImpl(void* busHandle, const MessageBusFunctions* functions);
  // Cancels this binding's requests once more.
  ~MessageBusShimImpl() override;
  MessageBusShimImpl(const MessageBusShimImpl&) = delete;
  MessageBusShimImpl& operator=(const MessageBusShimImpl&) = delete;

  std::uint32_t publish(const std::shared_ptr<Message>& message, bool secondary) override;
  std::uint32_t request(const std::shared_ptr<Message>& message, std::uint64_t index, void* context,
                        std::uint64_t timeout, bool secondary) override;
  std::uint32_t cancelRequests() override;
  std::uint32_t subscribe(const std::wstring& name, void* context) override;
  std::uint32_t subscribeFilter(const std::wstring& pattern, void* context) override;
  std::uint32_t unsubscribe(std::uint32_t subscriptionId) override;

  // The C callbacks; any exception becomes 0x8000000F, nothing is logged.
  static std::uint32_t onMessage(void* context, const MessageHeader* header, const char16_t* name,
                                 const char16_t* sender, const char16_t* payload);
  static std::uint32_t onReply(void* context, std::uint64_t index, const MessageHeader* header,
                               const char16_t* name, const char16_t* sender, const char16_t* payload,
                               std::uint32_t status);

 private:
  void* busHandle_;
  const MessageBusFunctions* functions_;
};

// Text at the table's edge: each wchar_t up to U+FFFF is one UTF-16 unit (an unpaired surrogate passes
// through unchanged, as it would on a 16-bit wchar_t), higher code points a surrogate pair, and a value past
// U+10FFFF becomes U+FFFD. The reverse joins pairs and keeps unpaired units.
std::u16string toBusText(const std::wstring& text);
std::wstring fromBusText(const char16_t* text);

}  // namespace Orvex
