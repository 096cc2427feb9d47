// Runs the in-process bus tests with a broker serving the process, so that its promises hold with the link
// to other processes in place.
#include <gtest/gtest.h>

#include "BrokerHarness.h"
#include "korrit/testing/KorritTesting.h"

namespace {

class BrokerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { bus_ = std::make_unique<korrit::testing::PrivateBus>(); }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<korrit::testing::PrivateBus> bus_;
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

}  // namespace

TEST(KorritWithBroker, AnotherProcessSeesWhatThisOnePublishes) {
  korrit::testing::Child monitor({KORRIT_TOOL_PATH, "monitor", "SHARED.EVENT", "--count", "1"});
  ASSERT_TRUE(monitor.waitErr("monitoring"));
  void* handle = nullptr;
  ASSERT_EQ(korrit::testing::Table().open(&handle), 0u);
  const KorritHeader h = korrit::HeaderTemplate();
  ASSERT_EQ(korrit::testing::Table().publish(handle, &h, u"SHARED.EVENT", u"me", u"hello"), 0u);
  std::string line;
  ASSERT_TRUE(monitor.line(line));
  EXPECT_EQ(line.rfind("SHARED.EVENT sender=me pid=" + std::to_string(::getpid()) + " ", 0), 0u) << line;
  ASSERT_TRUE(monitor.line(line));
  EXPECT_EQ(line, "  hello");
  EXPECT_EQ(monitor.wait(), 0);
  korrit::testing::Table().release(handle);
}
