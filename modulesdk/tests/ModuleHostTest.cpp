// The in-process module host: what initialize hands the module, its failure paths, and the life-cycle calls.
#include "modulemanager/ModuleHost.h"

#include <gtest/gtest.h>

#include "logging/testing/RecordingLogger.h"
#include "modulesdk/testing/ScriptedBus.h"

using namespace Orvex;
using Orvex::testing::ScriptedBus;

namespace {

// Module double that appends each life-cycle call to calls and returns distinct statuses, so tests
// check both the order of calls and that the host passes each module status back unchanged.
class FakeModule : public BaseModule {
 public:
  // Can fail before reaching BaseModule's own baseInitialize, which drives the host's
  // base-initialization failure path.
  std::uint32_t baseInitialize(const std::wstring& name, const std::wstring& secondName,
                               const ModuleProperties& properties, std::shared_ptr<internal::ModuleManagerShim> manager,
                               std::shared_ptr<MessageBus> bus) override {
    calls += L"base;";
    if (baseStatus != 0) return baseStatus;
    return BaseModule::baseInitialize(name, secondName, properties, std::move(manager), std::move(bus));
  }
  std::uint32_t initialize() override { return record(L"initialize;", initializeStatus); }
  std::uint32_t start() override { return record(L"start;", 0x101); }
  std::uint32_t stop() override { return record(L"stop;", 0x102); }
  std::uint32_t uninitialize() override { return record(L"uninitialize;", 0x103); }

  using BaseModule::bus;
  using BaseModule::manager;

  std::wstring calls;
  std::uint32_t baseStatus = 0;
  std::uint32_t initializeStatus = 0;

 private:
  std::uint32_t record(const wchar_t* what, std::uint32_t status) {
    calls += what;
    return status;
  }
};

using Host = Olvet::ModuleHost<FakeModule>;

// The factory captures made by reference, so the counter must outlive every host built with it;
// each call counts one bus built.
Host::BusFactory ScriptedBuses(int& made) {
  return [&made]() -> std::unique_ptr<MessageBus> {
    ++made;
    return std::make_unique<ScriptedBus>();
  };
}

}  // namespace

TEST(ModuleHost, InitializeHandsTheModuleItsNamesPropertiesAdapterAndOwnBus) {
  ETWLogging::testing::ScopedRecordingLogger log;
  int made = 0;
  Host host(L"LumerisHost.T1", L"", {{L"k", L"v"}}, ScriptedBuses(made));
  // Constructing the host calls nothing on the module and builds no bus; both happen only in
  // initialize.
  EXPECT_EQ(host.module()->calls, L"");
  EXPECT_EQ(host.initialize(), 0u);
  EXPECT_EQ(made, 1);
  const auto& module = *host.module();
  EXPECT_EQ(module.calls, L"base;initialize;");
  EXPECT_EQ(module.getName(), L"LumerisHost.T1");
  EXPECT_EQ(module.getProperties().at(L"k"), L"v");
  ASSERT_TRUE(module.bus());
  EXPECT_NE(dynamic_cast<ScriptedBus*>(module.bus().get()), nullptr);
  ASSERT_TRUE(module.manager());
  EXPECT_EQ(module.manager().use_count(), 1);  // handed over: the host keeps no share
  // The success path writes no entry at level 4 or above.
  for (const auto& e : log.logger().Entries()) EXPECT_LT(e.level, 4u) << e.text;

  // A module asking this host to unload it is told that is not supported.
  EXPECT_EQ(module.manager()->unload(1, 2, 3), MODULE_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(log.logger().Has(2, L"Unload is not required from modulehost"));

  EXPECT_EQ(host.start(), 0x101u);
  EXPECT_EQ(host.stop(), 0x102u);
  EXPECT_EQ(host.uninitialize(), 0x103u);
  EXPECT_EQ(module.calls, L"base;initialize;start;stop;uninitialize;");
}

TEST(ModuleHost, InitializeFailures) {
  struct Case {
    const char* label;
    bool bus;
    std::uint32_t baseStatus;
    std::uint32_t initializeStatus;
    std::uint32_t result;
    const wchar_t* calls;
    const wchar_t* line;
  } cases[] = {
      {"no bus", false, 0, 0, MODULE_STATUS_UNSUCCESSFUL, L"", L"Failed to instantiate messagebus. Returning"},
      {"base initialization fails", true, 0x80000008, 0, 0x80000008, L"base;",
       L"Failed to base initialize. Returning error 2147483656"},
      {"module initialize fails", true, 0, MODULE_STATUS_UNSUCCESSFUL, MODULE_STATUS_UNSUCCESSFUL,
       L"base;initialize;", L"Failed to initialize. Returning error 2147483650"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ETWLogging::testing::ScopedRecordingLogger log;
    int made = 0;
    // Wrapping the lambda in BusFactory gives both branches of the conditional the same type.
    Host::BusFactory factory = c.bus ? ScriptedBuses(made) : Host::BusFactory([]() -> std::unique_ptr<MessageBus> {
      return nullptr;
    });
    Host host(L"M", L"", {}, factory);
    host.module()->baseStatus = c.baseStatus;
    host.module()->initializeStatus = c.initializeStatus;
    EXPECT_EQ(host.initialize(), c.result);
    EXPECT_EQ(host.module()->calls, c.calls);
    // The status is logged in decimal: for example, 0x80000008 appears as 2147483656.
    EXPECT_TRUE(log.logger().Has(4, c.line));
    // When no bus can be built, the host returns before base initialization, so the module never
    // receives a manager adapter.
    if (!c.bus) {
      EXPECT_FALSE(host.module()->manager());
    }
  }
}
