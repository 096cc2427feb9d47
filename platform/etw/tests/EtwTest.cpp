// Providers, sessions and trace files of the tracing layer.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Etw.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/testing/FakeTraceController.h"
#include "platform/testing/TempRegistryRoot.h"

namespace {

// The control GUID that test providers register and sessions enable; its value matters only as an
// identity shared by both sides.
constexpr GUID kProvider = {0xE16CA450, 0x55CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
// Used as the event class GUID in registration and as the traced event's GUID; one test also
// enables it in a session where no provider registers it.
constexpr GUID kOther = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// One enable or disable callback as seen by the provider: the session handle, the level and flags
// read back through that handle inside the callback, and the thread the callback ran on.
struct Call {
  plat::WMIDPREQUESTCODE code;
  plat::TRACEHANDLE handle;
  std::uint8_t level;
  ULONG flags;
  std::thread::id thread;
};

// Collects callback invocations; the mutex is needed because enable callbacks can arrive on a
// thread other than the test's, while the test reads calls. registration is filled by
// RegisterTraceGuidsW and passed later to UnregisterTraceGuids.
struct Provider {
  std::mutex mutex;
  std::vector<Call> calls;
  plat::TRACEHANDLE registration = 0;

  // context is the Provider given to RegisterTraceGuidsW. The buffer is turned into the session's
  // logger handle, and level and flags are read through that handle while the callback runs.
  // Returning 0 reports success.
  static ULONG Callback(plat::WMIDPREQUESTCODE code, void* context, ULONG*, void* buffer) {
    auto* self = static_cast<Provider*>(context);
    const plat::TRACEHANDLE h = plat::GetTraceLoggerHandle(buffer);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls.push_back({code, h, plat::GetTraceEnableLevel(h), plat::GetTraceEnableFlags(h), std::this_thread::get_id()});
    return 0;
  }
  // Registers one event class (kOther) under the control GUID. If a session already enables that
  // GUID, the enable callback can arrive before this call returns (see
  // SessionsStartedEarlierEnableAtRegistration).
  ULONG Register(const GUID& control = kProvider) {
    GUID eventClass = kOther;
    plat::TRACE_GUID_REGISTRATION reg{&eventClass, nullptr};
    return plat::RegisterTraceGuidsW(&Callback, this, &control, 1, &reg, nullptr, nullptr, &registration);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while callbacks keep
  // appending.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// Builds an event whose header is followed by two MOF_FIELD entries. With WNODE_FLAG_USE_MOF_PTR
// the fields hold a pointer and a length rather than inline data, so a and b must stay alive
// during TraceEvent. Size covers the header and both fields: 80 bytes, as the static_assert pins
// and the read-back record header confirms.
ULONG TraceTwoFields(plat::TRACEHANDLE session, const std::string& a, const std::string& b, std::uint8_t level = 4) {
  struct {
    plat::EVENT_TRACE_HEADER header;
    plat::MOF_FIELD fields[2];
  } event{};
  static_assert(sizeof(event) == 80);
  event.header.Size = sizeof(event);
  event.header.Flags = plat::WNODE_FLAG_TRACED_GUID | plat::WNODE_FLAG_USE_MOF_PTR;
  event.header.Guid = kOther;
  event.header.Class.Type = 1;
  event.header.Class.Level = level;
  event.header.Class.Version = 2;
  event.fields[0] = {reinterpret_cast<std::uintptr_t>(a.data()), static_cast<ULONG>(a.size()), 0};
  event.fields[1] = {reinterpret_cast<std::uintptr_t>(b.data()), static_cast<ULONG>(b.size()), 0};
  return plat::TraceEvent(session, &event.header);
}

// The fixture gives each test a root of its own (root_), under which the session store and its
// lock file live.
class EtwTest : public TempRegistryRoot {};

TEST_F(EtwTest, EnableTraceAndDisableThroughTheCallback) {
  Provider p;
  ASSERT_EQ(p.Register(), 0u);
  // Nothing has enabled kProvider yet, so registration alone produces no callback.
  EXPECT_TRUE(p.Calls().empty()) << "no session enables the provider yet";

  plat::testing::FakeTraceController controller;
  ASSERT_EQ(controller.startResult(), 0u);
  // Level 5 and flags 0x30 should reach the callback unchanged through GetTraceEnableLevel and
  // GetTraceEnableFlags.
  ASSERT_EQ(controller.Enable(kProvider, 5, 0x30), 0u);
  auto calls = p.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, plat::WMI_ENABLE_EVENTS);
  EXPECT_EQ(calls[0].level, 5);
  EXPECT_EQ(calls[0].flags, 0x30u);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id()) << "callbacks run on a thread of their own";
  // The provider learns the session handle only through the enable callback, and traces to that
  // handle.
  const plat::TRACEHANDLE session = calls[0].handle;

  // The explicit length 4 keeps the zero byte that a C-string literal would stop at; the read-back
  // field must hold all four bytes.
  ASSERT_EQ(TraceTwoFields(session, std::string("\x01\x02\x00\x03", 4), "hello"), 0u);
  auto records = controller.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header.Size, 80);
  EXPECT_EQ(records[0].header.Class.Level, 4);
  EXPECT_EQ(records[0].header.Class.Version, 2);
  // ProcessId and TimeStamp were zero in the value-initialised event, so the values checked here
  // must come from the tracing layer.
  EXPECT_EQ(records[0].header.ProcessId, static_cast<ULONG>(getpid()));
  EXPECT_NE(records[0].header.TimeStamp, 0);
  EXPECT_TRUE(records[0].header.Guid == kOther);
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0], (std::vector<std::uint8_t>{1, 2, 0, 3}));
  EXPECT_EQ(std::string(records[0].fields[1].begin(), records[0].fields[1].end()), "hello");

  ASSERT_EQ(controller.Disable(kProvider), 0u);
  calls = p.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].code, plat::WMI_DISABLE_EVENTS);
  // The disable callback must carry the same session handle as the enable, so a provider can tell
  // which session turned it off.
  EXPECT_EQ(calls[1].handle, session) << "the disable names the handle the enable gave";

  // After a successful Stop the controller records that nothing is left to stop, so its destructor
  // does not stop the session a second time.
  ASSERT_EQ(controller.Stop(), 0u);
  EXPECT_EQ(TraceTwoFields(session, "a", "b"), static_cast<ULONG>(ERROR_INVALID_HANDLE)) << "stopped session";
  EXPECT_EQ(plat::UnregisterTraceGuids(p.registration), 0u);
  // A registration handle works only once; the second unregister finds nothing.
  EXPECT_EQ(plat::UnregisterTraceGuids(p.registration), static_cast<ULONG>(ERROR_INVALID_HANDLE));
}

TEST_F(EtwTest, SessionsStartedEarlierEnableAtRegistration) {
  plat::testing::FakeTraceController controller;
  // kOther is enabled as well, but the provider registers only kProvider, so only this enable may
  // reach it.
  ASSERT_EQ(controller.Enable(kProvider, 3), 0u);
  ASSERT_EQ(controller.Enable(kOther, 2), 0u);
  Provider p;
  ASSERT_EQ(p.Register(), 0u);
  auto calls = p.Calls();
  ASSERT_EQ(calls.size(), 1u) << "only the session that enables this provider";
  EXPECT_EQ(calls[0].level, 3);
  // Unlike an enable issued after registration, a pending enable is delivered on the registering
  // thread, during Register.
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  plat::UnregisterTraceGuids(p.registration);
}

// Controllers lock the session store with a file only its owner can open; a provider that registers and a
// query only read the store, so whoever holds the lock holds up neither.
TEST_F(EtwTest, ReadersOfTheSessionStoreTakeNoLock) {
  plat::testing::FakeTraceController controller;
  // The first Enable creates the store's lock file, whose owner-only mode is checked next.
  ASSERT_EQ(controller.Enable(kProvider, 3), 0u);
  const std::string lockFile = root_ + "/etw/sessions.lock";
  struct stat st {};
  ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The test holds the controllers' lock itself, so any reader that tried to take it would block.
  plat::FileLock held(lockFile, true);
  ASSERT_TRUE(held.held());
  Provider p;
  // Runs on another thread so that a blocked reader shows up as a timeout instead of hanging the
  // test.
  auto read = std::async(std::launch::async, [&] {
    const ULONG registered = p.Register();
    return registered == 0 && plat::QueryAllTraces().size() == 1;
  });
  if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Releasing the lock lets a blocked reader finish, so read.get() below returns instead of
    // waiting forever.
    held = plat::FileLock();
    ADD_FAILURE() << "a reader waited for the lock";
  }
  EXPECT_TRUE(read.get());
  // The registration still found the enabled session in the store and got its enable callback.
  EXPECT_EQ(p.Calls().size(), 1u);
  plat::UnregisterTraceGuids(p.registration);
}

TEST_F(EtwTest, AnotherProcessTracesIntoTheSession) {
  plat::testing::FakeTraceController controller;
  ASSERT_EQ(controller.Enable(kProvider, 4), 0u);
  // The child inherits nothing it relies on but the machine root; it registers on its own and
  // finds the session through the store.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Provider p;
    // Exit codes 2 and 3 show which step failed; _exit skips atexit handlers and static
    // destructors, so the child does not run the parent's test teardown.
    if (p.Register() != 0 || p.Calls().size() != 1) _exit(2);
    _exit(TraceTwoFields(p.Calls()[0].handle, "from", "child") == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto records = controller.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header.ProcessId, static_cast<ULONG>(child));
}

TEST_F(EtwTest, ControllerAndProviderErrors) {
  plat::testing::FakeTraceController controller(L"one");
  plat::TRACEHANDLE h = 0;
  // The name "one" is already held by the controller, so a second start under it is refused.
  EXPECT_EQ(plat::StartTraceW(&h, L"one", GUID_NULL, L"/tmp/x.etl"), static_cast<ULONG>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(plat::StartTraceW(&h, L"", GUID_NULL, L"/tmp/x.etl"), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(plat::StopTraceW(L"none"), plat::ERROR_WMI_INSTANCE_NOT_FOUND);
  EXPECT_EQ(plat::TraceEvent(0, nullptr), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(TraceTwoFields(0, "a", "b"), static_cast<ULONG>(ERROR_INVALID_HANDLE)) << "no session: nowhere";
  EXPECT_EQ(plat::GetTraceLoggerHandle(nullptr), plat::INVALID_TRACEHANDLE);
  // Clearing the last error first proves that GetTraceEnableLevel(0) itself set
  // ERROR_INVALID_HANDLE.
  plat::SetLastError(0);
  EXPECT_EQ(plat::GetTraceEnableLevel(0), 0);
  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The refused starts left no session behind: only "one" is listed.
  ASSERT_EQ(plat::QueryAllTraces().size(), 1u);
  EXPECT_EQ(plat::QueryAllTraces()[0].name, L"one");
}

TEST_F(EtwTest, TraceFileCutShortKeepsWholeRecords) {
  plat::testing::FakeTraceController controller;
  // Return codes go unchecked here; at(0) throws if no enable callback arrived, which fails the
  // test.
  controller.Enable(kProvider, 4);
  Provider p;
  p.Register();
  const auto h = p.Calls().at(0).handle;
  TraceTwoFields(h, "one", "1");
  TraceTwoFields(h, "two", "2");
  const std::string path(controller.traceFile().begin(), controller.traceFile().end());
  // Cutting off one byte leaves the second record incomplete.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) - 1)), 0);
  // The reader keeps the whole first record and drops the partial one instead of failing the whole
  // file.
  EXPECT_EQ(controller.Records().size(), 1u);
  EXPECT_FALSE(plat::ReadTraceFile(L"/nonexistent/file.etl").has_value());
  plat::UnregisterTraceGuids(p.registration);
}

}  // namespace
