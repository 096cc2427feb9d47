// The module library's entries over a module factory of the test's own: argument checks, both initialize
// forms (the second over a recording bus table), the life-cycle entries and direct delivery.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "logging/testing/RecordingLogger.h"
#include "module/ModuleHandle.h"
#include "modulesdk/BaseModule.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/ModuleStatus.h"

using namespace Orvex;

namespace {

// The factory the entries call in this test program.
std::function<std::uint32_t(Module**)> gFactory;

// A module that subscribes on its module bus in initialize and records what it receives.
class TestModule : public BaseModule {
 public:
  using Setup = std::function<void(TestModule&)>;
  // The setup callback, when given, runs inside initialize, after the base has set up the module
  // bus. That lets tests subscribe and publish from it.
  explicit TestModule(Setup setup = nullptr) : setup_(std::move(setup)) {}
  // The count is shared by every TestModule. Tests compare it before and after DestroyModule to
  // see that the handle deleted its module.
  ~TestModule() override { ++destroyed; }

  // A nonzero baseStatus is returned before BaseModule does any setup. For example, 0x80000008
  // makes the second initialize form fail with that status and log it.
  std::uint32_t baseInitialize(const std::wstring& name, const std::wstring& secondName,
                               const ModuleProperties& properties, std::shared_ptr<internal::ModuleManagerShim> manager,
                               std::shared_ptr<MessageBus> bus) override {
    if (baseStatus != 0) return baseStatus;
    return BaseModule::baseInitialize(name, secondName, properties, std::move(manager), std::move(bus));
  }
  // calls records "initialize;" before setup runs and before initializeStatus is returned, so the
  // record is there even when the test forces a failure.
  std::uint32_t initialize() override {
    calls += L"initialize;";
    if (setup_) setup_(*this);
    return initializeStatus;
  }
  // The comma operator records the call, then returns a status unique to each entry (0x11, 0x12,
  // 0x13). That shows the entries pass the module's own status through unchanged.
  std::uint32_t start() override { return calls += L"start;", 0x11; }
  std::uint32_t stop() override { return calls += L"stop;", 0x12; }
  std::uint32_t uninitialize() override { return calls += L"uninitialize;", 0x13; }

  // The handler captures this, so the module must outlive the subscription. It records "tag:name",
  // for example "a-plain:Pattern.Name", under the mutex.
  MessageHandler Recorder(const std::wstring& tag) {
    return [this, tag](std::shared_ptr<Message> m) -> std::uint32_t {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(tag + L":" + m->getName());
      return 0;
    };
  }
  // Returns a copy taken under the lock, so the caller compares a stable list while deliveries may
  // still arrive.
  std::vector<std::wstring> Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  using BaseModule::bus;
  using BaseModule::manager;

  // The count is static and never reset, so tests only ever read how much it changed.
  static inline int destroyed = 0;
  std::wstring calls;
  std::uint32_t baseStatus = 0;
  std::uint32_t initializeStatus = 0;
  std::mutex mutex;
  std::vector<std::wstring> received;

 private:
  Setup setup_;
};

// A module that is no BaseModule.
class PlainModule : public Module {
 public:
  // 0x21 differs from every TestModule status, so a result of 0x21 can only be this module's own
  // initialize status.
  std::uint32_t initialize() override { return 0x21; }
  std::uint32_t start() override { return 0; }
  std::uint32_t stop() override { return 0; }
  std::uint32_t uninitialize() override { return 0; }
};

// Shorthand that dereferences the library's entry table for each call.
const ModuleFunctionTable& T() { return *moduleFunctionTable(); }

// Points gFactory at a factory that hands out the given module, then wraps it through NewModule.
// From then on the handle owns the module, so tests release it with DestroyModule and never delete
// it themselves.
void* NewHandle(Module* module) {
  gFactory = [module](Module** out) {
    *out = module;
    return 0u;
  };
  void* handle = nullptr;
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. On failure the
  // null handle is returned and later checks fail.
  EXPECT_EQ(T().NewModule(&handle, u"Test.Module"), 0u);
  return handle;
}

// The recording bus table of the second initialize form.
struct TableRecord {
  // The recording entries write and the tests read under this mutex.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Holds the bus handle most recently passed to any recording entry. Tests compare it with
  // &gBusHandle.
  void* handle = nullptr;
};
TableRecord gTable;
void Note(void* handle, const std::string& what) {
  std::lock_guard<std::mutex> lock(gTable.mutex);
  gTable.handle = handle;
  gTable.calls.push_back(what);
}
// Keeps the low byte of each UTF-16 unit, which is enough for the ASCII names used here. A null
// pointer yields an empty string.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}
// The entries are in the order of the MessageBusFunctions fields. Only publish, request,
// subscribe, subscribeFilter and unsubscribe record a call; every other entry does nothing and
// returns 0.
const MessageBusFunctions kRecordingTable = {
    [](void**) -> std::uint32_t { return 0; },
    [](void*) -> std::uint32_t { return 0; },
    [](void* h, const MessageHeader*, const char16_t* name, const char16_t*, const char16_t*) -> std::uint32_t {
      Note(h, "publish " + Narrow(name));
      return 0;
    },
    [](void* h, std::uint64_t, void*, MessageBusReplyCallback, const MessageHeader*, const char16_t* name,
       const char16_t*, const char16_t*, std::uint64_t) -> std::uint32_t {
      Note(h, "request " + Narrow(name));
      return 0;
    },
    [](void* h, void*, MessageBusDeliveryCallback, const char16_t* name) -> std::uint32_t {
      Note(h, "subscribe " + Narrow(name));
      return 1;
    },
    [](void* h, void*, MessageBusDeliveryCallback, const char16_t* pattern) -> std::uint32_t {
      Note(h, "subscribeFilter " + Narrow(pattern));
      return 2;
    },
    [](void* h, std::uint32_t) -> std::uint32_t {
      Note(h, "unsubscribe");
      return 0;
    },
    [](void*, MessageBusReplyCallback) -> std::uint32_t { return 0; },
    [](void*, const MessageHeader*, const char16_t*, const char16_t*, const char16_t*) -> std::uint32_t { return 0; },
    [](void*, std::uint64_t, void*, MessageBusReplyCallback, const MessageHeader*, const char16_t*, const char16_t*,
       const char16_t*, std::uint64_t) -> std::uint32_t { return 0; },
};
// Only its address is used: it is passed as the bus handle and must come back in gTable.handle.
int gBusHandle = 0;

// The second initialize form with name "Module.A", second name "second" and the recording table
// over &gBusHandle. With the defaults it passes no properties.
std::uint32_t InitializeV2(void* handle, std::uint32_t count = 0, const char16_t* const* names = nullptr,
                           const char16_t* const* values = nullptr) {
  return T().InitializeModuleV2(handle, u"Module.A", u"second", count, names, values, nullptr, nullptr, &gBusHandle,
                                &kRecordingTable);
}

}  // namespace

namespace Orvex {
// The library calls this for NewModule. It forwards to gFactory, so a test must set gFactory
// before every NewModule.
std::uint32_t createModule(Module** out) { return gFactory(out); }
}  // namespace Orvex

// Equal pointers from two calls show there is one static table. The loop reads it as eight pointer
// slots and expects each to be set.
TEST(ModuleFunctions, TableIsStaticAndInOrder) {
  EXPECT_EQ(moduleFunctionTable(), moduleFunctionTable());
  const auto* entries = reinterpret_cast<void* const*>(moduleFunctionTable());
  for (int i = 0; i < 8; ++i) EXPECT_NE(entries[i], nullptr) << i;
}

TEST(ModuleFunctions, ArgumentChecks) {
  ETWLogging::testing::ScopedRecordingLogger log;
  // The deleter reports a failure if it ever runs, so each entry that is given this module-less
  // handle must reject it without deleting anything.
  ModuleHandle empty{[](Module*) { ADD_FAILURE() << "no module to delete"; }, nullptr};
  struct Case {
    const char* label;
    std::function<std::uint32_t(void*)> call;
    const wchar_t* function;
  } cases[] = {
      {"InitializeModule", [](void* h) { return T().InitializeModule(h, u"", u"", 0, nullptr, nullptr, nullptr, nullptr); },
       L"InitializeModule"},
      {"InitializeModuleV2", [](void* h) { return InitializeV2(h); }, L"InitializeModuleV2"},
      {"StartModule", [](void* h) { return T().StartModule(h); }, L"StartModule"},
      {"StopModule", [](void* h) { return T().StopModule(h); }, L"StopModule"},
      {"UninitializeModule", [](void* h) { return T().UninitializeModule(h); }, L"UninitializeModule"},
      {"DirectMessage", [](void* h) { return T().DirectMessage(h, nullptr, u"N", u"S", u"{}"); }, L"DirectMessage"},
      {"DestroyModule", [](void* h) { return T().DestroyModule(h); }, L"DestroyModule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log.logger().Clear();
    // For each entry, a null handle gives invalid parameter and exactly one level 4 log line
    // naming that entry.
    EXPECT_EQ(c.call(nullptr), MODULE_STATUS_INVALID_PARAMETER);
    ASSERT_EQ(log.logger().Entries().size(), 1u);
    EXPECT_EQ(log.logger().Entries()[0].level, 4u);
    EXPECT_EQ(log.logger().Entries()[0].text, L"Invalid handle.");
    EXPECT_EQ(log.logger().Entries()[0].function, c.function);
    // DestroyModule is left out here because it would free &empty, which lives on the stack.
    if (std::string(c.label) != "DestroyModule") {
      EXPECT_EQ(c.call(&empty), MODULE_STATUS_INVALID_PARAMETER);
    }
  }
  // DestroyModule checks the handle only: a handle without module is freed (ASan sees no leak).
  EXPECT_EQ(T().DestroyModule(new ModuleHandle{[](Module*) {}, nullptr}), 0u);

  log.logger().Clear();
  EXPECT_EQ(T().NewModule(nullptr, u"X"), MODULE_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(log.logger().Has(4, L"Invalid handle address."));
}

TEST(ModuleFunctions, NewModuleStoresAHandleOnlyOnSuccess) {
  // A sentinel value: it must survive both the failing and the throwing factory, showing *handle
  // is written only on success.
  void* handle = reinterpret_cast<void*>(0x1234);
  gFactory = [](Module**) { return MODULE_STATUS_UNSUCCESSFUL; };
  EXPECT_EQ(T().NewModule(&handle, u"X"), MODULE_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));
  gFactory = [](Module**) -> std::uint32_t { throw std::runtime_error("boom"); };
  EXPECT_EQ(T().NewModule(&handle, nullptr), MODULE_STATUS_UNKNOWN_EXCEPTION);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));

  // A null or empty name still makes the module; the handle owns it until DestroyModule.
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u""}) {
    const int before = TestModule::destroyed;
    gFactory = [](Module** out) {
      *out = new TestModule;
      return 0u;
    };
    handle = nullptr;
    EXPECT_EQ(T().NewModule(&handle, name), 0u);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(T().DestroyModule(handle), 0u);
    EXPECT_EQ(TestModule::destroyed, before + 1);
  }
}

// Records the application name the process logger is built with, and builds nothing.
struct AppNameRecorder : ETWLogging::CLogBuilderIf {
  std::wstring appName;
  int builds = 0;
  bool Build(const wchar_t* app, HMODULE, const wchar_t*, DWORD, ETWLogging::CLoggingIf**, Fendral::CRegKey*) override {
    ++builds;
    appName = app != nullptr ? app : L"(none)";
    return false;
  }
};

// The test swaps in a recorder for the logger builder. Each reset makes the next log line build
// the process logger again, exposing the application name NewModule left in the context.
TEST(ModuleFunctions, NewModuleNamesTheLoggingContextWithACopyOfTheName) {
  AppNameRecorder recorder;
  ETWLogging::internal::SetLogBuilderForTesting(&recorder);
  gFactory = [](Module** out) {
    *out = new TestModule;
    return 0u;
  };
  // The process logger is built from the context at the first line after the call; the caller's text has
  // changed by then. A null or empty name later leaves the context as it was.
  const char16_t* const later[] = {u"Product.Window", nullptr, u""};
  for (const char16_t* name : later) {
    // A copy owned by the test, which it can overwrite once NewModule returns.
    std::u16string text = name != nullptr ? std::u16string(name) : u"";
    void* handle = nullptr;
    ASSERT_EQ(T().NewModule(&handle, name != nullptr ? text.c_str() : nullptr), 0u);
    // Overwriting the caller's text after the call means "Product.Window" can only come from a
    // copy NewModule made.
    text.assign(text.size(), u'x');
    ETWLogging::internal::ResetLoggerForTesting();
    ETW_LOG(3, L"ModuleFunctionsTest", L"NewModule", L"first line");
    // For the null and empty names the expectation stays "Product.Window", so those calls left the
    // earlier name in place.
    EXPECT_EQ(recorder.appName, L"Product.Window");
    EXPECT_EQ(T().DestroyModule(handle), 0u);
  }
  // One build per reset, one per loop round.
  EXPECT_EQ(recorder.builds, 3);
  ETWLogging::internal::ResetLoggerForTesting();
  ETWLogging::internal::SetLogBuilderForTesting(nullptr);
}

TEST(ModuleFunctions, LifeCycleEntriesPassTheModuleStatusThrough) {
  auto* module = new TestModule;
  void* handle = NewHandle(module);
  EXPECT_EQ(T().StartModule(handle), 0x11u);
  EXPECT_EQ(T().StopModule(handle), 0x12u);
  EXPECT_EQ(T().UninitializeModule(handle), 0x13u);
  EXPECT_EQ(module->calls, L"start;stop;uninitialize;");
  EXPECT_EQ(T().DestroyModule(handle), 0u);

  // A module that is no BaseModule: initialize is its own status, a direct message does nothing.
  handle = NewHandle(new PlainModule);
  // A module that is no BaseModule gets no base setup; InitializeModule returns its initialize
  // status, 0x21.
  EXPECT_EQ(T().InitializeModule(handle, u"M", u"", 0, nullptr, nullptr, nullptr, nullptr), 0x21u);
  EXPECT_EQ(T().DirectMessage(handle, nullptr, u"N", u"", u""), 0u);
  EXPECT_EQ(T().DestroyModule(handle), 0u);
}

TEST(ModuleFunctions, SecondFormRunsOverTheManagersBusTable) {
  ETWLogging::testing::ScopedRecordingLogger log;
  auto* module = new TestModule([](TestModule& m) {
    m.subscribe(L"Some.Name", L"alias", m.Recorder(L"plain"));
    m.publish(Message::create(L"Module.Started", L"", L"{}"));
  });
  void* handle = NewHandle(module);
  // persistentCookies appears twice, with "true" and then "false". Together with the check on the
  // first value, this shows a repeated name is not overwritten.
  const char16_t* names[] = {u"persistentCookies", u"cookiesPath", u"persistentCookies"};
  // The emoji is a surrogate pair in UTF-16 and must come through to the wide property value
  // unchanged.
  const char16_t* values[] = {u"true", u"/tmp/\u00e9\U0001F600", u"false"};
  {
    std::lock_guard<std::mutex> lock(gTable.mutex);
    gTable.calls.clear();
  }
  EXPECT_EQ(InitializeV2(handle, 3, names, values), 0u);
  EXPECT_EQ(module->calls, L"initialize;");
  EXPECT_EQ(module->getName(), L"Module.A");
  EXPECT_EQ(module->getProperties().size(), 2u);
  EXPECT_EQ(module->getProperties().at(L"persistentCookies"), L"true");  // the first value of a name
  EXPECT_EQ(module->getProperties().at(L"cookiesPath"), L"/tmp/\u00e9\U0001F600");
  {
    std::lock_guard<std::mutex> lock(gTable.mutex);
    EXPECT_EQ(gTable.handle, &gBusHandle);
    // The subscribe and publish made by setup reached the manager's table in the order they were
    // made, with the bus handle passed through.
    EXPECT_EQ(gTable.calls, (std::vector<std::string>{"subscribe Some.Name", "publish Module.Started"}));
  }
  // The adapter carries the manager's callback.
  ASSERT_TRUE(module->manager());
  // The manager callbacks were passed as null, so unload has nothing to call and reports invalid
  // parameter.
  EXPECT_EQ(module->manager()->unload(1, 2, 3), MODULE_STATUS_INVALID_PARAMETER);  // no callback given
  EXPECT_EQ(T().DestroyModule(handle), 0u);
}

TEST(ModuleFunctions, InitializeFailures) {
  ETWLogging::testing::ScopedRecordingLogger log;
  // The null second name makes any count of 2 invalid, in either initialize form.
  const char16_t* names[] = {u"a", nullptr};
  const char16_t* values[] = {u"1", u"2"};
  struct Case {
    const char* label;
    std::function<std::uint32_t(void*, TestModule&)> call;
    std::uint32_t status;
    const wchar_t* line;  // level 4, or empty for none from the entries
  } cases[] = {
      {"null bus handle", [](void* h, TestModule&) {
         return T().InitializeModuleV2(h, u"M", u"", 0, nullptr, nullptr, nullptr, nullptr, nullptr, &kRecordingTable);
       },
       MODULE_STATUS_UNKNOWN_EXCEPTION, L""},
      {"null bus table", [](void* h, TestModule&) {
         return T().InitializeModuleV2(h, u"M", u"", 0, nullptr, nullptr, nullptr, nullptr, &gBusHandle, nullptr);
       },
       MODULE_STATUS_UNKNOWN_EXCEPTION, L""},
      {"count without arrays", [](void* h, TestModule&) { return InitializeV2(h, 1, nullptr, nullptr); },
       MODULE_STATUS_INVALID_PARAMETER, L""},
      {"null element", [&](void* h, TestModule&) { return InitializeV2(h, 2, names, values); },
       MODULE_STATUS_INVALID_PARAMETER, L""},
      {"null element, first form",
       [&](void* h, TestModule&) {
         return T().InitializeModule(h, u"M", u"", 2, names, values, nullptr, nullptr);
       },
       MODULE_STATUS_INVALID_PARAMETER, L""},
      {"base initialization fails",
       [](void* h, TestModule& m) {
         // 0x80000008 is 2147483656 in decimal, which is the number the expected log line prints.
         m.baseStatus = 0x80000008;
         return InitializeV2(h);
       },
       0x80000008, L"Failed to initialize base module. Error code 2147483656."},
      {"module initialize fails",
       [](void* h, TestModule& m) {
         m.initializeStatus = 0x80000002;
         return InitializeV2(h);
       },
       0x80000002, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log.logger().Clear();
    auto* module = new TestModule;
    void* handle = NewHandle(module);
    EXPECT_EQ(c.call(handle, *module), c.status);
    // An empty expected line means the entries may log nothing themselves; the loop then checks
    // that no entry's file is "ModuleFunctions".
    if (*c.line) {
      EXPECT_TRUE(log.logger().Has(4, c.line));
    } else {
      for (const auto& e : log.logger().Entries()) EXPECT_NE(e.file, L"ModuleFunctions") << e.text;
    }
    EXPECT_EQ(T().DestroyModule(handle), 0u);
  }
}

TEST(ModuleFunctions, DirectMessageMatching) {
  ETWLogging::testing::ScopedRecordingLogger log;
  auto* module = new TestModule([](TestModule& m) {
    m.subscribe(L"Pattern.Name", L"a", m.Recorder(L"a-plain"));
    m.subscribeFilter(L"Pattern\\..*", L"a", m.Recorder(L"a-pattern"));
    m.subscribeFilter(L"Pattern", L"b", m.Recorder(L"b-part"));
    m.subscribe(L"Pattern.Name", L"b", m.Recorder(L"b-plain"));
    m.subscribeSession(L"Session.Name", L"c", m.Recorder(L"c-session"));
    m.subscribe(L"Throws", L"d", [](std::shared_ptr<Message>) -> std::uint32_t { throw std::runtime_error("x"); });
  });
  void* handle = NewHandle(module);
  // Before initialization there is no module bus.
  EXPECT_EQ(T().DirectMessage(handle, nullptr, u"Pattern.Name", u"", u"{}"), MODULE_STATUS_INVALID_STATE);
  EXPECT_TRUE(log.logger().Has(4, L"Failed to process direct message. Invalid message bus client."));
  ASSERT_EQ(InitializeV2(handle), 0u);

  // Clears the received list under the module's lock, delivers with source "Product", and returns
  // the status together with what the handlers recorded.
  const auto deliver = [&](const char16_t* name, const MessageHeader* header = nullptr) {
    {
      std::lock_guard<std::mutex> lock(module->mutex);
      module->received.clear();
    }
    const std::uint32_t status = T().DirectMessage(handle, header, name, u"Product", u"{}");
    return std::make_pair(status, module->Received());
  };
  using V = std::vector<std::wstring>;
  // Exact name: plain before pattern within an alias; a pattern matching part of the name is not called.
  auto [status, got] = deliver(u"Pattern.Name");
  EXPECT_EQ(status, 0u);
  // Aliases come in the table's order; within each, plain subscriptions before patterns.
  V a = {L"a-plain:Pattern.Name", L"a-pattern:Pattern.Name"};
  V b = {L"b-plain:Pattern.Name"};
  // Either alias may come first, but within alias "a" the plain subscription precedes the pattern.
  // The partial pattern "Pattern" of alias "b" is not called.
  EXPECT_TRUE(got == (V{a[0], a[1], b[0]}) || got == (V{b[0], a[0], a[1]})) << got.size();
  // Names match case-sensitively: the lowercase name reaches no handler.
  EXPECT_EQ(deliver(u"pattern.name").second, V{});
  // "Pattern\\..*" must match the whole name, so "Pattern.Other" reaches only that pattern.
  EXPECT_EQ(deliver(u"Pattern.Other").second, V{L"a-pattern:Pattern.Other"});
  // The "Pattern" filter fires only when it matches the whole name.
  EXPECT_EQ(deliver(u"Pattern").second, V{L"b-part:Pattern"});
  EXPECT_EQ(deliver(u"Nobody").first, 0u);

  // Session filter: a header from another session is dropped (when this process has a session at all).
  auto* client = dynamic_cast<MessageBusClient*>(module->bus().get());
  ASSERT_NE(client, nullptr);
  MessageHeader header = kMessageHeaderTemplate;
  // A header with session 0 is delivered to a session subscription.
  header.sessionId = 0;
  EXPECT_EQ(deliver(u"Session.Name", &header).second, V{L"c-session:Session.Name"});
  // A mismatched session can only be tested when the bus client has a nonzero session of its own.
  if (client->sessionId() != 0) {
    header.sessionId = client->sessionId() + 1;
    EXPECT_EQ(deliver(u"Session.Name", &header).second, V{});
  }

  // A throwing handler: 0x8000000F, and the subscription lock is free again afterwards.
  EXPECT_EQ(deliver(u"Throws").first, MODULE_STATUS_UNKNOWN_EXCEPTION);
  // Unsubscribing alias "d" works right after the throw, so the subscription lock was released.
  // "Throws" then finds no handler and returns 0.
  EXPECT_EQ(module->unsubscribe(L"d"), 0u);
  EXPECT_EQ(deliver(u"Throws").first, 0u);
  EXPECT_EQ(T().DestroyModule(handle), 0u);
}

TEST(ModuleFunctions, FirstFormOpensTheLibrarysOwnBusConnection) {
  auto* module = new TestModule([](TestModule& m) { m.subscribe(L"First.Form", L"a", m.Recorder(L"a")); });
  void* handle = NewHandle(module);
  const char16_t* names[] = {u"k"};
  const char16_t* values[] = {u"v"};
  ASSERT_EQ(T().InitializeModule(handle, u"Module.B", u"", 1, names, values, nullptr, nullptr), 0u);
  // The first form creates a MessageBusClient of the library's own, instead of an adapter over a
  // table passed in.
  EXPECT_NE(dynamic_cast<MessageBusClient*>(module->bus().get()), nullptr);
  EXPECT_EQ(module->getProperties().at(L"k"), L"v");
  // Direct delivery goes through that client's subscriptions in the same way as in the second
  // form.
  EXPECT_EQ(T().DirectMessage(handle, nullptr, u"First.Form", u"", u"{}"), 0u);
  EXPECT_EQ(module->Received(), std::vector<std::wstring>{L"a:First.Form"});
  EXPECT_EQ(T().DestroyModule(handle), 0u);
}
