// The bus client's connection to the bus library: gets the library's function table, opens one bus handle
// and owns table, handle and inner binding for the client's lifetime.
//
// Finding the library: loadBusLibrary below loads "Korrit.dll" (libKorrit.so here) through
// Orvex::SharedLibrary from "$(App.Folder)" or "$(Quillet.InstallDir)": found, not blocked, signed by the
// maker, its four entry points imported; the connection asks its CreateObject for interface 2001000.
// Threads: the connection is made and released on one thread; the table and handle it owns may then be used
// from any thread, as the bus library allows.
#pragma once
#include <cstdint>
#include <memory>

#include "modulesdk/MessageBusFunctions.h"
#include "modulesdk/MessageBusShim.h"

namespace Orvex {

// A loaded bus library: its table and whatever keeps it mapped. Throws ModuleException when the library
// cannot be found or loaded, or a required export is missing.
struct BusLibrary {
  std::shared_ptr<void> module;  // keeps the library loaded (an Orvex::SharedLibrary)
  const MessageBusFunctions* (*createObject)(std::uint32_t version) = nullptr;
};
std::shared_ptr<BusLibrary> loadBusLibrary();

namespace internal {
// Tests only: what a connection made without a library calls instead of loadBusLibrary (null restores
// it). Not safe while connections are being made on other threads.
using BusLibraryLoader = std::shared_ptr<BusLibrary> (*)();
void setBusLibraryLoaderForTesting(BusLibraryLoader loader);
}  // namespace internal

class MessageBusLib : public MessageBusShim {
 public:
  // Either pointer may be empty: then the library is loaded, respectively a MessageBusShimImpl is made over
  // the opened handle. Throws ModuleException when the table cannot be had or the handle cannot be opened.
  MessageBusLib(std::shared_ptr<BusLibrary> library, std::shared_ptr<MessageBusShim> innerShim);
  // Releases the inner binding (which cancels its requests), then the handle, then the library.
  ~MessageBusLib() override;
  MessageBusLib(const MessageBusLib&) = delete;
  MessageBusLib& operator=(const MessageBusLib&) = delete;

  std::uint32_t publish(const std::shared_ptr<Message>& message, bool secondary) override;
  std::uint32_t request(const std::shared_ptr<Message>& message, std::uint64_t index, void* context,
                        std::uint64_t timeout, bool secondary) override;
  std::uint32_t cancelRequests() override;
  std::uint32_t subscribe(const std::wstring& name, void* context) override;
  std::uint32_t subscribeFilter(const std::wstring& pattern, void* context) override;
  std::uint32_t unsubscribe(std::uint32_t subscriptionId) override;

 private:
  std::shared_ptr<BusLibrary> library_;
  std::shared_ptr<MessageBusShim> innerShim_;
  void* busHandle_ = nullptr;
  const MessageBusFunctions* functions_ = nullptr;
};

}  // namespace Orvex
