// Session lookups against the running process and a process id that cannot exist.
#include "platform/Session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

TEST(Session, OwnProcessMatchesKernelRecordAndMissingProcessFails) {
  EXPECT_EQ(plat::CurrentProcessId(), static_cast<DWORD>(::getpid()));

  DWORD session = 12345;
  ASSERT_TRUE(plat::ProcessIdToSessionId(plat::CurrentProcessId(), session));
  std::ifstream in("/proc/self/sessionid");
  unsigned long long raw = 0;
  ASSERT_TRUE(in >> raw);
  EXPECT_EQ(session, raw == 0xFFFFFFFFull ? 0u : static_cast<DWORD>(raw));

  // Larger than any pid the kernel hands out (pid_max is at most 2^22).
  DWORD untouched = 77;
  EXPECT_FALSE(plat::ProcessIdToSessionId(0x7FFFFFF0u, untouched));
  EXPECT_EQ(untouched, 77u);
}
