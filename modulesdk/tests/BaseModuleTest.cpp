// Module base: base initialization, the forwarding bus face, the object container, status names.
#include "modulesdk/BaseModule.h"

#include <gtest/gtest.h>

#include "logging/testing/RecordingLogger.h"
#include "modulesdk/ModuleStatus.h"

using namespace Orvex;

namespace {

// Answers every operation with a fixed code and records the last message and alias it saw.
class FixedBus : public MessageBus {
 public:
  // Each publish and request overload stores the message through seen and returns its own code,
  // 0x101 to 0x106. Each subscribe and unsubscribe overload stores the alias through alias and
  // returns 0x107 to 0x10F. Because every overload has a different code, a result from CallAll
  // shows exactly which overload the module forwarded to.
  std::uint32_t publish(const std::shared_ptr<Message>& m) override { return seen(m, 0x101); }
  std::uint32_t publishSecondary(const std::shared_ptr<Message>& m) override { return seen(m, 0x102); }
  std::uint32_t request(const std::shared_ptr<Message>& m, ReplyHandler, const std::uint64_t&) override {
    return seen(m, 0x103);
  }
  std::uint32_t request(const std::shared_ptr<Message>& m, std::shared_ptr<Reply>&, const std::uint64_t&) override {
    return seen(m, 0x104);
  }
  std::uint32_t requestSecondary(const std::shared_ptr<Message>& m, ReplyHandler, const std::uint64_t&) override {
    return seen(m, 0x105);
  }
  std::uint32_t requestSecondary(const std::shared_ptr<Message>& m, std::shared_ptr<Reply>&,
                                 const std::uint64_t&) override {
    return seen(m, 0x106);
  }
  // In the two-string overloads only the second string is stored as the alias; the first is
  // ignored.
  std::uint32_t subscribe(const std::wstring&, const std::wstring& a, MessageHandler) override { return alias(a, 0x107); }
  std::uint32_t subscribe(const std::wstring& a, MessageHandler) override { return alias(a, 0x108); }
  std::uint32_t subscribeSession(const std::wstring&, const std::wstring& a, MessageHandler) override {
    return alias(a, 0x109);
  }
  std::uint32_t subscribeSession(const std::wstring& a, MessageHandler) override { return alias(a, 0x10A); }
  std::uint32_t subscribeFilter(const std::wstring&, const std::wstring& a, MessageHandler) override {
    return alias(a, 0x10B);
  }
  std::uint32_t subscribeFilter(const std::wstring& a, MessageHandler) override { return alias(a, 0x10C); }
  std::uint32_t subscribeFilterSession(const std::wstring&, const std::wstring& a, MessageHandler) override {
    return alias(a, 0x10D);
  }
  std::uint32_t subscribeFilterSession(const std::wstring& a, MessageHandler) override { return alias(a, 0x10E); }
  std::uint32_t unsubscribe(const std::wstring& a) override { return alias(a, 0x10F); }

  // These are public so that a test can check what the module passed on. Each one holds only the
  // most recent value.
  std::shared_ptr<Message> lastMessage;
  std::wstring lastAlias;

 private:
  std::uint32_t seen(const std::shared_ptr<Message>& m, std::uint32_t r) {
    lastMessage = m;
    return r;
  }
  std::uint32_t alias(const std::wstring& a, std::uint32_t r) {
    lastAlias = a;
    return r;
  }
};

// Makes the protected accessors bus, ioc and manager public so that tests can inspect what
// baseInitialize stored.
class TestModule : public BaseModule {
 public:
  using BaseModule::bus;
  using BaseModule::ioc;
  using BaseModule::manager;
};

// Gives baseInitialize a manager that is not null. Its context is null and its callback returns 0
// for any arguments.
std::shared_ptr<internal::ModuleManagerShim> Manager() {
  return std::make_shared<internal::ModuleManagerShim>(nullptr, [](void*, std::uintptr_t, std::uintptr_t,
                                                                   std::uintptr_t) -> std::uint32_t { return 0; });
}

// Every bus operation of `bus`, in declaration order, with its expected result under FixedBus.
std::vector<std::uint32_t> CallAll(MessageBus& bus, const std::shared_ptr<Message>& m) {
  // Both synchronous request forms share reply as their out-parameter. Every request passes a
  // timeout of 10.
  std::shared_ptr<Reply> reply;
  auto handler = [](std::shared_ptr<Message>) -> std::uint32_t { return 0; };
  // The call order matches the FixedBus codes, so a module that forwards every call yields the
  // ascending run 0x101 to 0x10F.
  return {bus.publish(m),
          bus.publishSecondary(m),
          bus.request(m, [](std::shared_ptr<Reply>) {}, 10),
          bus.request(m, reply, 10),
          bus.requestSecondary(m, [](std::shared_ptr<Reply>) {}, 10),
          bus.requestSecondary(m, reply, 10),
          bus.subscribe(L"n", L"a", handler),
          bus.subscribe(L"a", handler),
          bus.subscribeSession(L"n", L"a", handler),
          bus.subscribeSession(L"a", handler),
          bus.subscribeFilter(L"n", L"a", handler),
          bus.subscribeFilter(L"a", handler),
          bus.subscribeFilterSession(L"n", L"a", handler),
          bus.subscribeFilterSession(L"a", handler),
          bus.unsubscribe(L"a")};
}

}  // namespace

TEST(BaseModule, BusFaceRefusesBeforeBaseInitializeAndForwardsAfter) {
  TestModule module;
  auto m = Message::create(L"N", L"s", L"");
  // Before baseInitialize, all 15 bus operations return MODULE_STATUS_INVALID_STATE. The lifecycle
  // calls after it still return 0 with no bus.
  EXPECT_EQ(CallAll(module, m), std::vector<std::uint32_t>(15, MODULE_STATUS_INVALID_STATE));
  EXPECT_EQ(module.initialize(), 0u);
  EXPECT_EQ(module.start(), 0u);
  EXPECT_EQ(module.stop(), 0u);
  EXPECT_EQ(module.uninitialize(), 0u);

  auto bus = std::make_shared<FixedBus>();
  // Name "mod", an empty second argument, one property k=v, a working manager and the recording
  // bus.
  ASSERT_EQ(module.baseInitialize(L"mod", L"", {{L"k", L"v"}}, Manager(), bus), 0u);
  std::vector<std::uint32_t> forwarded;
  // Builds the 15 expected codes 0x101 through 0x10F.
  for (std::uint32_t r = 0x101; r <= 0x10F; ++r) forwarded.push_back(r);
  EXPECT_EQ(CallAll(module, m), forwarded);
  // The last message-carrying call in CallAll is requestSecondary with m. The last alias comes
  // from unsubscribe(L"a").
  EXPECT_EQ(bus->lastMessage, m);
  EXPECT_EQ(bus->lastAlias, L"a");
  EXPECT_EQ(module.getName(), L"mod");
  EXPECT_EQ(module.getProperties().at(L"k"), L"v");
  // The bus is also registered in the module's container.
  EXPECT_EQ(module.ioc()->resolve<MessageBus>(), bus);
}

TEST(BaseModule, BaseInitializeChecksManagerThenBus) {
  {
    ETWLogging::testing::ScopedRecordingLogger log;
    TestModule module;
    auto manager = Manager();
    // The manager is valid but the bus is null. The call fails with INVALID_PARAMETER and logs at
    // level 4. Name, properties and manager are already stored, but the bus stays null, so publish
    // still returns INVALID_STATE.
    EXPECT_EQ(module.baseInitialize(L"mod", L"second", {{L"a", L"b"}}, manager, nullptr), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log->Has(4, L"Invalid message bus object passed to base initialize."));
    EXPECT_EQ(module.getName(), L"mod");
    EXPECT_EQ(module.getProperties().size(), 1u);
    EXPECT_EQ(module.manager(), manager);
    EXPECT_EQ(module.bus(), nullptr);
    EXPECT_EQ(module.publish(Message::create(L"N", L"s", L"")), MODULE_STATUS_INVALID_STATE);
  }
  {
    ETWLogging::testing::ScopedRecordingLogger log;
    TestModule module;
    // With both null, only the manager error is logged. The manager is checked first, and the bus
    // is never checked after that failure.
    EXPECT_EQ(module.baseInitialize(L"mod", L"", {}, nullptr, nullptr), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log->Has(4, L"Invalid module manager object passed to base initialize."));
    EXPECT_FALSE(log->Has(4, L"Invalid message bus object"));
  }
}

TEST(BaseModule, ManagerShimPassesFirstAndThirdArgumentAndRefusesAMissingCallback) {
  // Static so that the lambda can write it without a capture.
  static std::vector<std::uintptr_t> seen;
  int context = 0;
  internal::ModuleManagerShim shim(&context, [](void* ctx, std::uintptr_t a, std::uintptr_t b,
                                                std::uintptr_t c) -> std::uint32_t {
    seen = {reinterpret_cast<std::uintptr_t>(ctx), a, b, c};
    return 0x80000001;
  });
  // The callback receives the context, 1, 0 and 3: the second argument is replaced by 0. The
  // callback's return code comes back unchanged.
  EXPECT_EQ(shim.unload(1, 2, 3), 0x80000001u);
  EXPECT_EQ(seen, (std::vector<std::uintptr_t>{reinterpret_cast<std::uintptr_t>(&context), 1, 0, 3}));

  ETWLogging::testing::ScopedRecordingLogger log;
  // A shim with a null callback refuses unload with INVALID_PARAMETER. The scoped logger collects
  // whatever that refusal logs.
  internal::ModuleManagerShim none(&context, nullptr);
  EXPECT_EQ(none.unload(1, 2, 3), MODULE_STATUS_INVALID_PARAMETER);
}

TEST(IOCContainer, RegisteringAgainReplacesTheInstance) {
  // Registrations are looked up by interface type and name together.
  Fendral::IOCContainer ioc;
  auto first = std::make_shared<FixedBus>();
  auto second = std::make_shared<FixedBus>();
  EXPECT_EQ(ioc.findFactory<MessageBus>(L"x"), nullptr);
  ioc.registerInstance<MessageBus>(L"x", first);
  // The second registration under "x" replaces the first. "y" points to the first instance again.
  ioc.registerInstance<MessageBus>(L"x", second);
  ioc.registerInstance<MessageBus>(L"y", first);
  auto factory = ioc.findFactory<MessageBus>(L"x");
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->getName(), L"x");
  EXPECT_EQ(factory->getType(), typeid(MessageBus));
  EXPECT_EQ(ioc.resolve<MessageBus>(L"x"), second);
  EXPECT_EQ(ioc.resolve<MessageBus>(L"y"), first);
  // Another interface type is another table.
  EXPECT_EQ(ioc.findFactory<Module>(L"x"), nullptr);
  // Two owners remain: the local variable and the "y" registration. The replaced "x" registration
  // no longer holds a reference.
  EXPECT_EQ(first.use_count(), 2);
}

TEST(ModuleStatus, NamesCoverTheTableAndNothingElse) {
  // Each named status maps to its own name. Codes next to the table (0x80000016, 0x80000000, 1,
  // 0xFFFFFFFF) all map to MODULE_STATUS_UNKNOWN.
  const std::pair<std::uint32_t, const wchar_t*> cases[] = {
      {0, L"MODULE_STATUS_SUCCESS"},
      {0x80000001, L"MODULE_STATUS_NOT_SUPPORTED"},
      {0x80000002, L"MODULE_STATUS_UNSUCCESSFUL"},
      {0x80000008, L"MODULE_STATUS_INVALID_PARAMETER"},
      {0x8000000D, L"MODULE_STATUS_TIMEOUT"},
      {0x8000000F, L"MODULE_STATUS_UNKNOWN_EXCEPTION"},
      {0x80000015, L"MODULE_STATUS_SESSION_INVALID"},
      {0x800000FF, L"MODULE_STATUS_INVALID_STATE"},
      {0x80000016, L"MODULE_STATUS_UNKNOWN"},
      {0x80000000, L"MODULE_STATUS_UNKNOWN"},
      {1, L"MODULE_STATUS_UNKNOWN"},
      {0xFFFFFFFF, L"MODULE_STATUS_UNKNOWN"},
  };
  // std::hex makes a failing code print in hexadecimal.
  for (const auto& [code, name] : cases) EXPECT_STREQ(moduleStatusName(code), name) << std::hex << code;
}
