// The library's four exports and its function table; every entry turns an escaped exception into a status.
#include "Router.h"

namespace korrit {
namespace {

// Runs one entry's body and turns any exception that leaves it into kUnknownException, so no
// exception crosses the C boundary. The body must return the status itself.
template <class F>
std::uint32_t Guard(F&& f) {
  try {
    return f();
  } catch (...) {
    return kUnknownException;
  }
}

// Each status-returning entry forwards its arguments unchanged to the single Router through Guard.
// The router checks the handle and the pointers.
std::uint32_t Open(void** handle) { return Guard([&] { return Router::instance().open(handle); }); }

std::uint32_t Release(void* handle) { return Guard([&] { return Router::instance().release(handle); }); }

std::uint32_t Publish(void* handle, const KorritHeader* header, const char16_t* name, const char16_t* sender,
                      const char16_t* payload) {
  return Guard([&] { return Router::instance().publish(handle, header, name, sender, payload); });
}

std::uint32_t Request(void* handle, std::uint64_t index, void* context, KorritReplyCallback callback,
                      const KorritHeader* header, const char16_t* name, const char16_t* sender,
                      const char16_t* payload, std::uint64_t timeoutMs) {
  return Guard([&] {
    return Router::instance().request(handle, index, context, callback, header, name, sender, payload, timeoutMs);
  });
}

// Subscribe returns a subscription id rather than a status, so both a refusal and a thrown
// exception show up as 0. The router skips 0 when it hands out ids.
std::uint32_t Subscribe(void* handle, void* context, KorritDeliveryCallback callback, const char16_t* name) {
  try {
    return Router::instance().subscribe(handle, context, callback, name, false);
  } catch (...) {
    return 0;
  }
}

std::uint32_t SubscribeFilter(void* handle, void* context, KorritDeliveryCallback callback,
                              const char16_t* pattern) {
  try {
    return Router::instance().subscribe(handle, context, callback, pattern, true);
  } catch (...) {
    return 0;
  }
}

std::uint32_t Unsubscribe(void* handle, std::uint32_t id) {
  return Guard([&] { return Router::instance().unsubscribe(handle, id); });
}

std::uint32_t CancelRequests(void* handle, KorritReplyCallback callback) {
  return Guard([&] { return Router::instance().cancelRequests(handle, callback); });
}

// The secondary entries are the primary ones.
const KorritFunctions kFunctions = {Open,        Release,        Publish, Request, Subscribe, SubscribeFilter,
                                    Unsubscribe, CancelRequests, Publish, Request};

}  // namespace
}  // namespace korrit

extern "C" {

// Only a caller asking for exactly KORRIT_INTERFACE_VERSION gets the table; any other number gets
// null.
__attribute__((visibility("default"))) const KorritFunctions* CreateObject(uint32_t version) {
  return version == KORRIT_INTERFACE_VERSION ? &korrit::kFunctions : nullptr;
}

// The table is static and shared by every caller, so there is nothing to free here.
__attribute__((visibility("default"))) void ReleaseObject(const void*) {}

__attribute__((visibility("default"))) const char* GetVersionStr(void) { return "2.1.0"; }

// Reports the same interface number that CreateObject accepts.
__attribute__((visibility("default"))) uint32_t GetVersionNum(void) { return KORRIT_INTERFACE_VERSION; }

}  // extern "C"
