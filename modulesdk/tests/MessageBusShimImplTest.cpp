// The binding over the C table: which entry each operation reaches, the two callbacks, opening and releasing
// the connection, and the client factory when no connection can be had.
#include "modulesdk/MessageBusShimImpl.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "logging/testing/RecordingLogger.h"
#include "modulesdk/MessageBus.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/MessageBusLib.h"
#include "modulesdk/ModuleException.h"
#include "modulesdk/ModuleStatus.h"

using namespace Orvex;

namespace {

// A C table whose entries record their calls here (C callbacks cannot capture).
struct TableLog {
  // Entry names in call order. Unsubscribe entries carry their id, and the other entries carry
  // only a name.
  std::vector<std::string> calls;
  // Text arrives as UTF-16. The name test uses a character outside the basic plane to show wide
  // text reaches the table as UTF-16 code units.
  std::u16string lastName, lastSender, lastPayload;
  // Compared by address, to show the shim passes the message's own header rather than another one.
  const MessageHeader* lastHeader = nullptr;
  std::uint64_t lastTimeout = 0;
  // Kept so a test can compare it with the shim's static callbacks; Cancel records here too.
  MessageBusReplyCallback lastReplyCallback = nullptr;
  MessageBusDeliveryCallback lastDeliveryCallback = nullptr;
  // What Open returns. Any non-zero value leaves the caller's handle unwritten.
  std::uint32_t openResult = 0;
  std::uint32_t releaseResult = 0;
} g;

// Its address serves as the opaque connection handle for both Open and the direct constructor.
int g_handle = 0;

std::uint32_t Open(void** handle) {
  g.calls.push_back("open");
  if (g.openResult == 0) *handle = &g_handle;
  return g.openResult;
}
std::uint32_t Release(void*) {
  g.calls.push_back("release");
  return g.releaseResult;
}
// Common recorder for the publish and request entries; entry names which table slot was reached.
std::uint32_t Publish(const char* entry, const MessageHeader* h, const char16_t* n, const char16_t* s,
                      const char16_t* p) {
  g.calls.push_back(entry);
  g.lastHeader = h;
  g.lastName = n;
  g.lastSender = s;
  g.lastPayload = p;
  return 0;
}
std::uint32_t Publish1(void*, const MessageHeader* h, const char16_t* n, const char16_t* s, const char16_t* p) {
  return Publish("publish", h, n, s, p);
}
std::uint32_t Publish2(void*, const MessageHeader* h, const char16_t* n, const char16_t* s, const char16_t* p) {
  return Publish("publishSecondary", h, n, s, p);
}
// Records the reply callback and timeout, then logs the call under its own entry name through
// Publish.
std::uint32_t Request1(void*, std::uint64_t, void*, MessageBusReplyCallback cb, const MessageHeader* h,
                       const char16_t* n, const char16_t* s, const char16_t* p, std::uint64_t timeout) {
  g.lastReplyCallback = cb;
  g.lastTimeout = timeout;
  return Publish("request", h, n, s, p);
}
std::uint32_t Request2(void*, std::uint64_t, void*, MessageBusReplyCallback cb, const MessageHeader* h,
                       const char16_t* n, const char16_t* s, const char16_t* p, std::uint64_t timeout) {
  g.lastReplyCallback = cb;
  g.lastTimeout = timeout;
  return Publish("requestSecondary", h, n, s, p);
}
// Returns a fixed id, 11 here and 12 for SubscribeFilter, so a test can see the table's id passed
// back unchanged.
std::uint32_t Subscribe(void*, void*, MessageBusDeliveryCallback cb, const char16_t* name) {
  g.calls.push_back("subscribe");
  g.lastDeliveryCallback = cb;
  g.lastName = name;
  return 11;
}
std::uint32_t SubscribeFilter(void*, void*, MessageBusDeliveryCallback cb, const char16_t* pattern) {
  g.calls.push_back("subscribeFilter");
  g.lastDeliveryCallback = cb;
  g.lastName = pattern;
  return 12;
}
std::uint32_t Unsubscribe(void*, std::uint32_t id) {
  g.calls.push_back("unsubscribe " + std::to_string(id));
  return 0;
}
std::uint32_t Cancel(void*, MessageBusReplyCallback cb) {
  g.calls.push_back("cancel");
  g.lastReplyCallback = cb;
  return 0;
}

// Positional aggregate initialisation: the order must match the members of MessageBusFunctions,
// ending with the secondary publish and request.
const MessageBusFunctions kTable = {Open,        Release, Publish1, Request1, Subscribe, SubscribeFilter,
                                    Unsubscribe, Cancel,  Publish2, Request2};

struct ShimTest : ::testing::Test {
  // Clears the shared log, since the global outlives each test.
  void SetUp() override { g = TableLog{}; }
};

}  // namespace

TEST_F(ShimTest, EachOperationReachesItsEntry) {
  {
    MessageBusShimImpl shim(&g_handle, &kTable);
    auto m = Message::create(L"N\U0001F600", L"S", L"P");
    EXPECT_EQ(shim.publish(m, false), 0u);
    EXPECT_EQ(shim.publish(m, true), 0u);
    EXPECT_EQ(shim.request(m, 3, nullptr, 5000, false), 0u);
    EXPECT_EQ(g.lastTimeout, 5000u);
    EXPECT_EQ(shim.request(m, 4, nullptr, 6000, true), 0u);
    // Both request entries get the shim's static onReply, and the header passed is the message's
    // own.
    EXPECT_EQ(g.lastReplyCallback, &MessageBusShimImpl::onReply);
    EXPECT_EQ(g.lastHeader, m->getHeader());
    EXPECT_EQ(g.lastName, u"N\U0001F600");
    EXPECT_EQ(shim.subscribe(L"A", nullptr), 11u);
    EXPECT_EQ(g.lastDeliveryCallback, &MessageBusShimImpl::onMessage);
    EXPECT_EQ(shim.subscribeFilter(L"B.*", nullptr), 12u);
    EXPECT_EQ(g.lastName, u"B.*");
    EXPECT_EQ(shim.unsubscribe(11), 0u);
    EXPECT_EQ(shim.cancelRequests(), 0u);
    // Null messages are refused before any entry is reached, so they add nothing to the call list.
    EXPECT_EQ(shim.publish(nullptr, false), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(shim.request(nullptr, 5, nullptr, 1, false), MODULE_STATUS_INVALID_PARAMETER);
  }
  const std::vector<std::string> expected = {"publish",   "publishSecondary", "request",      "requestSecondary",
                                             "subscribe", "subscribeFilter",  "unsubscribe 11", "cancel",
                                             "cancel"};  // the last one: the destructor
  EXPECT_EQ(g.calls, expected);
}

// Each null argument makes the constructor throw ModuleException after a level 4 line naming which
// argument was bad.
TEST_F(ShimTest, NullHandleOrTableIsRefusedWithALogLine) {
  ETWLogging::testing::ScopedRecordingLogger log;
  EXPECT_THROW(MessageBusShimImpl(nullptr, &kTable), ModuleException);
  EXPECT_TRUE(log->Has(4, L"Invalid message bus handle. Throwing ModuleException."));
  EXPECT_THROW(MessageBusShimImpl(&g_handle, nullptr), ModuleException);
  EXPECT_TRUE(log->Has(4, L"Invalid message bus functions object. Throwing ModuleException."));
}

// onMessage takes the handler through its context pointer, builds a Message from the header and
// three UTF-16 strings, and returns the handler's result as its own.
TEST(ShimCallbacks, DeliveryBuildsTheMessageAndReturnsTheHandlersResult) {
  std::shared_ptr<Message> got;
  MessageHandler handler = [&](std::shared_ptr<Message> m) -> std::uint32_t {
    got = m;
    return 0x1234;
  };
  MessageHeader h = kMessageHeaderTemplate;
  h.sessionId = 6;
  h.requestId = 99;
  const std::u16string name = u"EVT\U0001F600";
  // An unpaired surrogate passes through unchanged.
  const char16_t payload[] = {u'{', 0xD800, u'}', 0};
  EXPECT_EQ(MessageBusShimImpl::onMessage(&handler, &h, name.c_str(), u"", payload), 0x1234u);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getName(), L"EVT\U0001F600");
  // An empty sender string is replaced with Message::defaultSender().
  EXPECT_EQ(got->getSender(), Message::defaultSender());
  EXPECT_EQ(got->getPayload(), (std::wstring{L'{', static_cast<wchar_t>(0xD800), L'}'}));
  EXPECT_EQ(+got->getHeader()->sessionId, 6u);
  EXPECT_EQ(+got->getHeader()->requestId, 99u);
  // Converting back with toBusText returns the exact original code units, the lone surrogate
  // included.
  EXPECT_EQ(toBusText(got->getPayload()), std::u16string(payload));

  MessageHandler throwing = [](std::shared_ptr<Message>) -> std::uint32_t { throw std::runtime_error("boom"); };
  // An exception from the handler is returned as MODULE_STATUS_UNKNOWN_EXCEPTION. So is calling an
  // empty std::function, which throws std::bad_function_call.
  EXPECT_EQ(MessageBusShimImpl::onMessage(&throwing, &h, u"E", u"s", u"p"), MODULE_STATUS_UNKNOWN_EXCEPTION);
  MessageHandler empty;
  EXPECT_EQ(MessageBusShimImpl::onMessage(&empty, &h, u"E", u"s", u"p"), MODULE_STATUS_UNKNOWN_EXCEPTION);
}

// Status 0 with a header builds a message from it. A non-zero status with a null header and
// strings passes a null message, keeping the index and status as given.
TEST(ShimCallbacks, ReplyCallbackPassesMessageOnlyWithSuccess) {
  struct Seen {
    std::uint64_t index;
    std::shared_ptr<Message> message;
    std::uint32_t status;
  };
  std::vector<Seen> seen;
  ReplyFunction reply = [&](std::uint64_t index, const std::shared_ptr<Message>& m, std::uint32_t status) {
    seen.push_back({index, m, status});
    return 0u;
  };
  MessageHeader h = kMessageHeaderTemplate;
  h.replyToId = 77;
  EXPECT_EQ(MessageBusShimImpl::onReply(&reply, 4, &h, u"R", u"s", u"p", 0), 0u);
  EXPECT_EQ(MessageBusShimImpl::onReply(&reply, 5, nullptr, nullptr, nullptr, nullptr, MODULE_STATUS_TIMEOUT), 0u);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].message);
  EXPECT_EQ(+seen[0].message->getHeader()->replyToId, 77u);
  EXPECT_EQ(seen[0].message->getPayload(), L"p");
  EXPECT_EQ(seen[1].index, 5u);
  EXPECT_EQ(seen[1].message, nullptr);
  EXPECT_EQ(seen[1].status, MODULE_STATUS_TIMEOUT);

  // A null context is refused with MODULE_STATUS_INVALID_PARAMETER before any message is built.
  EXPECT_EQ(MessageBusShimImpl::onReply(nullptr, 6, &h, u"R", u"s", u"p", 0), MODULE_STATUS_INVALID_PARAMETER);
  ReplyFunction throwing = [](std::uint64_t, const std::shared_ptr<Message>&, std::uint32_t) -> std::uint32_t {
    throw std::bad_alloc();
  };
  // An exception from the reply function, bad_alloc included, is returned as
  // MODULE_STATUS_UNKNOWN_EXCEPTION.
  EXPECT_EQ(MessageBusShimImpl::onReply(&throwing, 7, &h, u"R", u"s", u"p", 0), MODULE_STATUS_UNKNOWN_EXCEPTION);
}

// A null table throws, and a failed open throws with the status name in its log line. A working
// connection cancels before releasing on destruction, and a failing release is only logged at
// level 2.
TEST_F(ShimTest, LibraryConnectionOpensAndReleasesInOrder) {
  // Static so the lambda below can read it without capturing, as a plain function pointer
  // requires.
  static const MessageBusFunctions* s_table = nullptr;
  auto library = std::make_shared<BusLibrary>();
  // Hands out the table only for kMessageBusInterfaceVersion, so a version mismatch looks like a
  // missing table.
  library->createObject = [](std::uint32_t version) -> const MessageBusFunctions* {
    return version == kMessageBusInterfaceVersion ? s_table : nullptr;
  };

  ETWLogging::testing::ScopedRecordingLogger log;
  s_table = nullptr;
  EXPECT_THROW(MessageBusLib(library, nullptr), ModuleException);
  EXPECT_TRUE(log->Has(4, L"Failed to get message bus functions object. Throwing ModuleException."));

  s_table = &kTable;
  g.openResult = MODULE_STATUS_UNSUCCESSFUL;
  EXPECT_THROW(MessageBusLib(library, nullptr), ModuleException);
  EXPECT_TRUE(log->Has(
      4, L"Failed to get message bus handle. Error code: MODULE_STATUS_UNSUCCESSFUL(2147483650). Throwing ModuleException."));

  // Resets the log so the failed open above does not show up in the call list checked below.
  g = TableLog{};
  g.releaseResult = MODULE_STATUS_INVALID_HANDLE;
  {
    MessageBusLib lib(library, nullptr);
    EXPECT_EQ(lib.publish(Message::create(L"N", L"s", L""), true), 0u);
  }
  EXPECT_EQ(g.calls, (std::vector<std::string>{"open", "publishSecondary", "cancel", "release"}));
  EXPECT_TRUE(log->Has(2, L"Failed to release message bus. Error code MODULE_STATUS_INVALID_HANDLE(2147483655)."));
}

// getInstance catches each failure from loading the library or opening the connection, logs one
// level 4 line naming the kind of exception, and returns null.
TEST(MessageBusClientFactory, FailureToConnectGivesNoClientAndSaysWhy) {
  struct Case {
    internal::BusLibraryLoader loader;
    const wchar_t* line;
  };
  const Case cases[] = {
      {[]() -> std::shared_ptr<BusLibrary> { throw ModuleException("Failed to load library"); },
       L"Failed to create message bus client. Caught ModuleException - what: Failed to load library."},
      {[]() -> std::shared_ptr<BusLibrary> { throw std::bad_alloc(); },
       L"Failed to create message bus client. Caught bad_alloc - Failed to alllocate resources."},
      {[]() -> std::shared_ptr<BusLibrary> { throw std::runtime_error("odd"); },
       L"Faield to create message bus client. Caught standard exception - what: odd."},
      {[]() -> std::shared_ptr<BusLibrary> { throw 42; },
       L"Failed to create message bus client. Caught unexpected exception."},
      // A library whose CreateObject has no table for this interface version.
      {[]() {
         // The library loads, but its createObject has no table, so the failure comes from
         // building the connection.
         auto library = std::make_shared<BusLibrary>();
         library->createObject = [](std::uint32_t) -> const MessageBusFunctions* { return nullptr; };
         return library;
       },
       L"Failed to create message bus client. Caught ModuleException - what: Failed to get message bus functions "
       L"object."},
  };
  for (const auto& c : cases) {
    ETWLogging::testing::ScopedRecordingLogger log;
    // The override is cleared straight after getInstance, so later cases and tests use the default
    // loader.
    internal::setBusLibraryLoaderForTesting(c.loader);
    auto client = MessageBusClient::getInstance();
    internal::setBusLibraryLoaderForTesting(nullptr);
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(log->Has(4, c.line)) << std::string(c.line, c.line + std::wcslen(c.line));
  }
}
