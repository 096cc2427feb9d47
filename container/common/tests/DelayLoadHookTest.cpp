// The engine library's loading hook: the registered folder, the trust check, the events and lines of its
// failures, and libraries that are not the engine's.
#include "container/common/DelayLoadedChromiumDLLs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AnalyticsAPI/testing/EventRecorder.h"
#include "logging/testing/RecordingLogger.h"
#include "modulesdk/ModuleStatus.h"
#include "platform/testing/TempRegistryRoot.h"

namespace fs = std::filesystem;
using namespace Orvex;

namespace {

// Each test gets its own registry root, with an empty <root>/CEF that stays unregistered until
// Register is called.
class DelayLoadHookTest : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    engine_ = fs::path(root_) / "CEF";
    fs::create_directories(engine_);
  }
  void Register(const std::wstring& folder) { SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", folder); }
  fs::path engine_;
  // The log and event recorders are scoped to the fixture, so each test sees only its own entries.
  ETWLogging::testing::ScopedRecordingLogger log_;
  Analytics::testing::ScopedEventRecorder events_;
};

// Only szDll is set, since the hook reads nothing of the info but the library name.
DelayLoadInfo Named(const char* dll) {
  DelayLoadInfo info;
  info.szDll = dll;
  return info;
}

// This is not const because the hook takes a non-const pointer.
DelayLoadInfo kEngine = Named("libcef.dll");

}  // namespace

// With no "Install Dir" the lookup fails, so both the direct hook call and importLibcef, which
// runs the hook, fail.
TEST_F(DelayLoadHookTest, WithoutARegisteredFolderNothingIsLoaded) {
  EXPECT_EQ(DelayLoadHook(dliNotePreLoadLibrary, &kEngine), nullptr);
  EXPECT_TRUE(log_.logger().Has(3, L"Failed to get Lumeris install directory."));
  EXPECT_TRUE(events_.WasSent(Analytics::Events::FailedDllLookup, {{L"Hit.Result", L"MODULE_STATUS_UNSUCCESSFUL"}}));
  EXPECT_EQ(importLibcef(), MODULE_STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(log_.logger().Has(4, L"Failed to import libcef.dll"));
}

// Each case runs the hook twice, once directly and once through importLibcef, so two cases give
// the four FailedDllLoad events counted below.
TEST_F(DelayLoadHookTest, AMissingOrUntrustedLibraryIsRefused) {
  struct Case {
    const char* label;
    const char* copyFrom;  // null: no file
  } cases[] = {{"missing", nullptr}, {"not signed", UNSIGNED_LIBRARY}};
  // The hook appends its own "\", so the path expected below has two separators.
  Register(engine_.wstring() + L"\\");  // a trailing separator is kept as given
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_.logger().Clear();
    fs::remove(engine_ / "libcef.so");
    if (c.copyFrom) fs::copy_file(c.copyFrom, engine_ / "libcef.so");
    const std::wstring path = engine_.wstring() + L"\\\\libcef.dll";
    EXPECT_EQ(DelayLoadHook(dliNotePreLoadLibrary, &kEngine), nullptr);
    EXPECT_TRUE(log_.logger().Has(1, L"Pre-loading DLL from: '" + path + L"'."));
    EXPECT_TRUE(log_.logger().Has(3, L"The dll is not in the expected path: '" + path + L"'."));
    EXPECT_EQ(importLibcef(), MODULE_STATUS_UNSUCCESSFUL);
  }
  EXPECT_EQ(events_.Count(Analytics::Events::FailedDllLoad.name), 4u);
  EXPECT_TRUE(events_.WasSent(Analytics::Events::FailedDllLoad));
}

// "LIBCEF.DLL" matches without regard to case, but the path is built from the table's lowercase
// spelling.
TEST_F(DelayLoadHookTest, ASignedLibraryInTheRegisteredFolderIsLoaded) {
  fs::copy_file(SIGNED_LIBRARY, engine_ / "libcef.so");
  Register(engine_.wstring());
  DelayLoadInfo capitals = Named("LIBCEF.DLL");
  HMODULE module = DelayLoadHook(dliNotePreLoadLibrary, &capitals);
  EXPECT_NE(module, nullptr);
  EXPECT_TRUE(log_.logger().Has(1, L"Pre-loading DLL from: '" + engine_.wstring() + L"\\libcef.dll'."));
  EXPECT_EQ(events_.Count(), 0u);
  // A trusted library that is not the engine (no engine entry) fails the import; nothing is loaded by name.
  EXPECT_EQ(importLibcef(), MODULE_STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(log_.logger().Has(4, L"Failed to import libcef.dll"));
  EXPECT_EQ(events_.Count(), 0u);
}

// Non-engine names and other notifications return before the folder is read, so no line or event
// is recorded; a null info also returns null.
TEST_F(DelayLoadHookTest, OtherLibrariesAndNotificationsDoNotReadTheRegistry) {
  DelayLoadInfo other = Named("bcrypt.dll");
  EXPECT_EQ(DelayLoadHook(dliNotePreLoadLibrary, &other), nullptr);  // not in the empty System folder
  for (unsigned notification :
       {dliStartProcessing, dliNotePreGetProcAddress, dliFailLoadLib, dliFailGetProc, dliNoteEndProcessing}) {
    EXPECT_EQ(DelayLoadHook(notification, &kEngine), nullptr) << notification;
  }
  EXPECT_EQ(DelayLoadHook(dliNotePreLoadLibrary, nullptr), nullptr);
  EXPECT_TRUE(log_.logger().Entries().empty());
  EXPECT_EQ(events_.Count(), 0u);
}

TEST_F(DelayLoadHookTest, TheProgramsHooksAreThisHookAndOnlyTheEngineIsDelayLoaded) {
  EXPECT_EQ(lumeris_pfnDliNotifyHook2, &DelayLoadHook);
  EXPECT_EQ(lumeris_pfnDliFailureHook2, &DelayLoadHook);
  // A non-engine name and a null name both return this same status from the delay-load routine,
  // with no line written.
  EXPECT_EQ(HrLoadAllImportsForDll("bcrypt.dll"), static_cast<std::int32_t>(0x8007007E));
  EXPECT_EQ(HrLoadAllImportsForDll(nullptr), static_cast<std::int32_t>(0x8007007E));
  EXPECT_TRUE(log_.logger().Entries().empty());
}
