// The delegate's entry: its exit-code table, and the once-only application holder.
#include <gmock/gmock.h>

#include <fstream>
#include <stdexcept>

#include "DelegateFixture.h"
#include "delegate/Delegate.h"
#include "platform/StructuredException.h"
#include "platform/testing/TempRegistryRoot.h"

namespace delegate_test {
namespace {

namespace Events = Orvex::Analytics::Events;

// Runs the entry as the engine's render process would start it; unless services say otherwise the engine
// folder is registered and the library search can be restricted.
std::int32_t RunEntry(Orvex::DelegateEntryServices services) {
  // A caller's own registry or search step is kept. Only the missing ones get the defaults, so one
  // test can override a single step.
  if (!services.registry) {
    auto registry = std::make_shared<FakeRegistry>();
    registry->cefFolder = L"/opt/cef";
    services.registry = registry;
  }
  if (!services.restrictLibrarySearch) services.restrictLibrarySearch = [] { return true; };
  // argv ends with a null entry after its two items, matching argc of 2.
  std::string arg0 = "Delegate.so", arg1 = "--type=renderer";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  return Orvex::DelegateMain(2, argv, services);
}

class MainTest : public ::testing::Test {
 protected:
  // The engine import only counted.
  std::int32_t Run(Orvex::DelegateEntryServices services) {
    // The import only counts and succeeds, so these tests never load a real engine library, and
    // imports_ shows whether the start got as far as the import.
    if (!services.importEngine) services.importEngine = [this] {
      ++imports_;
      return 0u;
    };
    return RunEntry(std::move(services));
  }

  ETWLogging::testing::ScopedRecordingLogger log_;
  Orvex::Analytics::testing::ScopedEventRecorder events_;
  cef_fake::ScopedFakeEngine engine_;
  ScopedTempCwd cwd_;
  int imports_ = 0;
};

// One run of the fake engine's sub-process function: the exit code the entry must return, and the
// level-4 line it must log, if any.
struct RunCase {
  const char* what;
  std::function<int(CefRefPtr<CefApp>)> run;
  std::int32_t exitCode;
  const wchar_t* line;  // level-4 line, or null
};

// The run's exit code passes through unchanged except for 14, which becomes -1. Each case that
// throws (a std::exception, another C++ exception or a structured exception) ends with 5 and its
// own line. A structured code is logged in decimal.
TEST_F(MainTest, ExitCodeOfTheRun) {
  const RunCase cases[] = {
      {"ready", [](CefRefPtr<CefApp>) { return 0; }, 0, nullptr},
      {"13", [](CefRefPtr<CefApp>) { return 13; }, 13, nullptr},
      {"15", [](CefRefPtr<CefApp>) { return 15; }, 15, nullptr},
      {"14 counts as a crash", [](CefRefPtr<CefApp>) { return 14; }, -1, L"Delegate threw an un-handled exception."},
      {"standard exception", [](CefRefPtr<CefApp>) -> int { throw std::runtime_error("engine broke"); }, 5,
       L"Delegate exception: engine broke"},
      {"other exception", [](CefRefPtr<CefApp>) -> int { throw 42; }, 5, L"Delegate un-handled exception."},
      {"structured exception",
       [](CefRefPtr<CefApp>) -> int { throw plat::StructuredException(plat::kExceptionAccessViolation); }, 5,
       L"Delegate structured exception: 3221225477"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log and the recorder are cleared for each case, so Has and WasSent see only this run.
    log_->Clear();
    events_.Clear();
    engine_->SetSubprocessRun(c.run);
    EXPECT_EQ(Run({}), c.exitCode);
    if (c.line) {
      EXPECT_TRUE(log_->Has(4, c.line));
    } else {
      // A clean exit writes no level-4 line that mentions the delegate.
      EXPECT_FALSE(log_->Has(4, L"Delegate"));
    }
  }
  // Unlike the start-up failures below, these runs get far enough for the fake engine to report a
  // render process.
  EXPECT_TRUE(engine_->HasRenderProcess());
}

// The event text follows the exception. A std::exception's UTF-8 message becomes wide text
// ("caf\xc3\xa9" gives "café"). Any other C++ exception gives "Unknown Exception". A structured
// exception gives its code in decimal (0xC00000FD is 3221225725). None of these three sends the
// main-exception event; only exit code 14 does.
TEST_F(MainTest, EventsOfTheRunsFailures) {
  engine_->SetSubprocessRun([](CefRefPtr<CefApp>) -> int { throw std::runtime_error("caf\xc3\xa9"); });
  Run({});
  EXPECT_TRUE(events_.WasSent(Events::DelegateUnhandledCppException, {{L"Hit.Result", L"caf\u00e9"}}));
  engine_->SetSubprocessRun([](CefRefPtr<CefApp>) -> int { throw 1; });
  Run({});
  EXPECT_TRUE(events_.WasSent(Events::DelegateUnhandledCppException, {{L"Hit.Result", L"Unknown Exception"}}));
  engine_->SetSubprocessRun([](CefRefPtr<CefApp>) -> int { throw plat::StructuredException(0xC00000FDu); });
  Run({});
  EXPECT_TRUE(events_.WasSent(Events::DelegateUnhandledSEHException, {{L"Hit.Result", L"3221225725"}}));
  EXPECT_TRUE(events_.NotSent(Events::DelegateUnhandledMainException));
  engine_->SetSubprocessRun([](CefRefPtr<CefApp>) { return 14; });
  Run({});
  EXPECT_TRUE(events_.WasSent(Events::DelegateUnhandledMainException));
}

TEST_F(MainTest, StartUpFailures) {
  Orvex::DelegateEntryServices noSearch;
  noSearch.restrictLibrarySearch = [] { return false; };
  // A refused library restriction stops the start with -1 before the registry is read.
  EXPECT_EQ(Run(noSearch), -1);
  EXPECT_TRUE(log_->Has(4, L"Failed to Initialize Secure DLL Loading."));

  Orvex::DelegateEntryServices noFolder;
  // A registry without a folder value returns 0x80000002 for the read, and that is also the status
  // the entry returns. The import is never reached.
  noFolder.registry = std::make_shared<FakeRegistry>();
  EXPECT_EQ(static_cast<std::uint32_t>(Run(noFolder)), 0x80000002u);
  EXPECT_TRUE(log_->Has(4, L"Failed to find registry key for CEF Install Dir"));
  EXPECT_TRUE(events_.WasSent(Events::FailedDllLookup, {{L"Hit.Result", L"MODULE_STATUS_UNSUCCESSFUL"}}));
  EXPECT_EQ(imports_, 0);
  EXPECT_FALSE(engine_->HasRenderProcess());

  // An import that reports failure and one that throws end the same way, with the same status and
  // line and no render process.
  for (const bool throws : {false, true}) {
    log_->Clear();
    Orvex::DelegateEntryServices noEngine;
    noEngine.importEngine = [throws]() -> std::uint32_t {
      if (throws) throw std::runtime_error("delay load");
      return 0x80000002u;
    };
    EXPECT_EQ(static_cast<std::uint32_t>(Run(noEngine)), 0x80000002u);
    EXPECT_TRUE(log_->Has(4, L"Failed to load libcef.dll. DLL missing?"));
    EXPECT_FALSE(engine_->HasRenderProcess());
  }
}

// If the factory throws a std::exception or another C++ exception, the delegate logs it, and
// Initialize's failure makes RunBody return -1. A structured exception instead escapes to the
// entry's catch. That path logs the crash line and sends the main-exception event.
TEST_F(MainTest, ApplicationThatCannotBeBuilt) {
  Orvex::DelegateEntryServices services;
  services.makeApp = []() -> CefRefPtr<Orvex::Internal::DelegateApp> { throw std::runtime_error("no memory"); };
  EXPECT_EQ(Run(services), -1);
  EXPECT_TRUE(log_->Has(4, L"Failed to construct Delegate App. Exception: no memory"));
  services.makeApp = []() -> CefRefPtr<Orvex::Internal::DelegateApp> { throw 7; };
  EXPECT_EQ(Run(services), -1);
  EXPECT_TRUE(log_->Has(4, L"Failed to construct Delegate App. Un-handled exception."));
  // A structured exception is no exception object: it leaves the entry's body.
  services.makeApp = []() -> CefRefPtr<Orvex::Internal::DelegateApp> { throw plat::StructuredException(1); };
  EXPECT_EQ(Run(services), -1);
  EXPECT_TRUE(log_->Has(4, L"Delegate threw an un-handled exception."));
  EXPECT_TRUE(events_.WasSent(Events::DelegateUnhandledMainException));
  EXPECT_FALSE(engine_->HasRenderProcess());
}

// The factory runs only on the first Initialize. A second call fails and leaves the same
// application in place.
TEST_F(MainTest, SecondInitializeFailsAndKeepsTheApplication) {
  int built = 0;
  Orvex::Delegate delegate(0, nullptr, [&built] {
    ++built;
    return CefRefPtr<Orvex::Internal::DelegateApp>(new Orvex::Internal::DelegateApp(nullptr, nullptr));
  });
  ASSERT_TRUE(delegate.Initialize());
  auto app = delegate.app();
  EXPECT_FALSE(delegate.Initialize());
  EXPECT_EQ(delegate.app().get(), app.get());
  EXPECT_EQ(built, 1);
}


// Without an import of its own the entry loads the engine library from the registered engine folder, trusted.
class EngineImportTest : public TempRegistryRoot {
 protected:
  ETWLogging::testing::ScopedRecordingLogger log_;
  Orvex::Analytics::testing::ScopedEventRecorder events_;
  cef_fake::ScopedFakeEngine engine_;
  ScopedTempCwd cwd_;
};

TEST_F(EngineImportTest, MissingOrUntrustedEngineLibraryStopsTheStart) {
  const std::filesystem::path folder = std::filesystem::path(root_) / "cef";
  std::filesystem::create_directories(folder);
  {
    // The file has the engine library's name, but its content is plain text.
    std::ofstream untrusted(folder / "libcef.so");
    untrusted << "not a library";
  }
  struct Case {
    const char* what;
    bool registered;
  };
  // The first case writes no registry value. The second registers the folder, and the value stays
  // for the later case. Both cases must fail the import with the same status and lines.
  for (const Case& c : {Case{"no engine folder", false}, Case{"untrusted file in the folder", true}}) {
    SCOPED_TRACE(c.what);
    log_->Clear();
    if (c.registered) SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", folder.wstring());
    EXPECT_EQ(static_cast<std::uint32_t>(RunEntry({})), 0x80000002u);
    EXPECT_TRUE(log_->Has(4, L"Failed to import libcef.dll"));
    EXPECT_TRUE(log_->Has(4, L"Failed to load libcef.dll. DLL missing?"));
    EXPECT_FALSE(engine_->HasRenderProcess());
  }
  // The lookup event comes from the case without a folder, and the load event from the case with
  // the untrusted file.
  EXPECT_TRUE(events_.WasSent(Orvex::Analytics::Events::FailedDllLookup,
                              {{L"Hit.Result", L"MODULE_STATUS_UNSUCCESSFUL"}}));
  EXPECT_TRUE(events_.WasSent(Orvex::Analytics::Events::FailedDllLoad));
}

}  // namespace
}  // namespace delegate_test
