// The page script interface: the origin check, the natives' argument tables and the messages they send.
#include <gmock/gmock.h>

#include "DelegateFixture.h"

namespace delegate_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace Events = Orvex::Analytics::Events;

class NativesTest : public DelegateFixture {};

// The scripts the natives ran in `frame` (their console lines), from its call `from` on.
std::vector<std::string> ConsoleLines(const CefRefPtr<cef_fake::FakeFrame>& frame, std::size_t from = 0) {
  std::vector<std::string> lines;
  const auto calls = frame->calls();
  for (std::size_t i = from; i < calls.size(); ++i)
    if (calls[i].kind == cef_fake::FrameCall::kExecuteJavaScript) lines.push_back(calls[i].text);
  return lines;
}

// This stands for a callback the page left out, as a call with only a name and data passes.
CefRefPtr<CefV8Value> Undefined() { return CefV8Value::CreateUndefined(); }

// The natives are declared in this order, the same nine for every page.
TEST_F(NativesTest, ScriptDeclaresTheNineNatives) {
  OpenPage();
  StartRenderProcess();
  EXPECT_THAT(engine_->natives(),
              ElementsAre("makeSubscribeRequest", "makeUnsubscribeRequest", "makePublishMessageRequest",
                          "makePublishRequestRequest", "makeResourceManagerGetStringRequest",
                          "makeResourceManagerGetLinkRequest", "makeGetWindowIDRequest", "etwLog",
                          "criticalErrorExit"));
}

// When V8 refuses the extension, no native is declared and the refusal is logged at level 4.
TEST_F(NativesTest, RefusedRegistrationIsLogged) {
  engine_->FailExtensionRegistration(true);
  OpenPage();
  StartRenderProcess();
  EXPECT_THAT(engine_->natives(), IsEmpty());
  EXPECT_TRUE(log_->Has(4, L"Failed to register JavaScript extensions with V8."));
}

// One address, whether developer tools are on for the pass, and whether the call may go through.
struct OriginCase {
  const char* url;
  bool developerTools;
  bool allowed;
};

// Only a main frame whose address begins with a package prefix (case-sensitive), or localhost while developer
// tools are on, may call a native.
TEST_F(NativesTest, OriginTable) {
  const OriginCase cases[] = {
      {"https://resources/index.html", false, true},
      {"http://resources/a/b.html", false, true},
      {"https://package/index.html", false, true},
      {"http://package/", false, true},
      {"HTTPS://resources/index.html", false, false},
      {"https://Resources/index.html", false, false},
      {"https://PACKAGE/index.html", false, false},
      {"https://resources", false, false},
      {"https://resources.evil.example/", false, false},
      {"https://packagex/", false, false},
      {"https://evil.example/https://package/", false, false},
      {"about:blank", false, false},
      {"http://localhost/dev.html", false, false},
      {"https://127.0.0.1/dev.html", false, false},
      {"http://localhost/dev.html", true, true},
      {"https://localhost/dev.html", true, true},
      {"http://127.0.0.1/dev.html", true, true},
      {"https://127.0.0.1/dev.html", true, true},
      {"http://localhost:8080/dev.html", true, false},
      {"https://package/index.html", true, true},
  };
  // Each pass opens only its own cases' pages, before the render process starts. Developer tools
  // are turned on by a signed package holding the marker file in the current directory. A build
  // without a key skips the test at the second pass, after the first pass has already run.
  for (const bool devtools : {false, true}) {
    ScopedTempCwd cwd;
    if (devtools && !WritePackage(cwd.path() / "developer_tools.pam", {{L"devtools.enabled", ""}}))
      GTEST_SKIP() << "this build has no private signing key";
    std::vector<CefRefPtr<cef_fake::FakeBrowser>> pages;
    for (const auto& c : cases)
      if (c.developerTools == devtools) pages.push_back(OpenPage(c.url));
    StartRenderProcess();
    EXPECT_EQ(app_->developerToolsEnabled(), devtools);
    std::size_t page = 0;
    for (const auto& c : cases) {
      if (c.developerTools != devtools) continue;
      SCOPED_TRACE(c.url);
      events_.Clear();
      log_->Clear();
      // `page` advances only over this pass's cases, in the order their pages were opened.
      const auto result = Call(Context(pages[page++]), "makeGetWindowIDRequest", {Fn(), Fn()});
      // An allowed call returns true. A refused one returns undefined and sends nothing.
      EXPECT_EQ(Outcome(result), c.allowed ? "true" : "undefined");
      if (c.allowed) {
        EXPECT_TRUE(events_.NotSent(Events::DelegateBlockedJavascript));
      } else {
        // A refusal is logged at level 3 with the native's name and the raw address. The event
        // carries the URI-encoded address as Trigger and the native as Feature.
        EXPECT_TRUE(log_->Has(3, L"Blocking js action makeGetWindowIDRequest from " + CefString(c.url).ToWString()));
        EXPECT_TRUE(events_.WasSent(Events::DelegateBlockedJavascript,
                                    {{L"Trigger", CefURIEncode(c.url, false).ToWString()},
                                     {L"Feature", L"makeGetWindowIDRequest"}}));
      }
    }
    // After each pass the browsers are closed and the render process is crashed, so the next pass
    // attaches a fresh application. Messages still held by the client are dropped.
    for (auto& browser : browsers_) browser->GetHost()->CloseBrowser(true);
    browsers_.clear();
    engine_->RunUntilIdle();
    engine_->TerminateRenderProcess(TS_PROCESS_CRASHED);
    engine_->RunUntilIdle();
    client_->Take();
  }
}

// A sub-frame is refused even when it shows a package address. Only the main frame passes. Nothing
// is sent and no promise is kept.
TEST_F(NativesTest, SubFrameOfAPackagePageIsRefused) {
  auto browser = OpenPage("https://resources/index.html");
  auto frame = browser->AddFrame("inner", "https://resources/index.html");
  engine_->RunUntilIdle();
  StartRenderProcess();
  const auto result = Call(frame->context().get(), "makePublishMessageRequest", {Str("A"), Str("B"), Fn(), Fn()});
  EXPECT_EQ(Outcome(result), "undefined");
  EXPECT_TRUE(log_->Has(3, L"Blocking js action makePublishMessageRequest from https://resources/index.html"));
  EXPECT_EQ(events_.Count(Events::DelegateBlockedJavascript.name), 1u);
  EXPECT_THAT(ConsoleLines(frame), ElementsAre(::testing::HasSubstr(
                                       "makePublishMessageRequest refused: only the main frame of a page that the "
                                       "container serves from its packages may use UiContainer")));
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_EQ(app_->PromiseCountForTesting(), 0u);
}

// A developer-tools package without the marker file leaves the tools off. The package is not kept
// as an overlay, so a localhost page is still refused.
TEST_F(NativesTest, DeveloperToolsPackageWithoutMarkerLeavesThemOffAndIsRemoved) {
  ScopedTempCwd cwd;
  if (!WritePackage(cwd.path() / "developer_tools.pam", {{L"other.txt", "x"}}))
    GTEST_SKIP() << "this build has no private signing key";
  auto browser = OpenPage("http://localhost/dev.html");
  StartRenderProcess();
  EXPECT_FALSE(app_->developerToolsEnabled());
  int id = 0;
  EXPECT_FALSE(resources_->getOverlayId(L"developer_tools.pam", &id));
  EXPECT_EQ(Outcome(Call(Context(browser), "makeGetWindowIDRequest", {Fn(), Fn()})), "undefined");
}

// Even with the marker present, the package's other files are not served as engine resources.
TEST_F(NativesTest, DeveloperToolsMarkerPackageIsNotKeptAttached) {
  ScopedTempCwd cwd;
  if (!WritePackage(cwd.path() / "developer_tools.pam", {{L"devtools.enabled", ""}, {L"7", "pack"}}))
    GTEST_SKIP() << "this build has no private signing key";
  StartRenderProcess();
  EXPECT_TRUE(app_->developerToolsEnabled());
  void* data = nullptr;
  std::size_t size = 0;
  EXPECT_FALSE(app_->GetDataResource(7, data, size));
}

// One native call. Its outcome is true, false or undefined, read from the value given back to the
// page.
struct ArgumentCase {
  const char* name;
  std::function<CefV8ValueList()> args;
  const char* outcome;      // what the page gets
  const wchar_t* logLine;   // level-4 line written, or null for none
  const char* message;      // the "isisd" sent (promise id 1), or null for none
  const char* console;      // what the one console line says (a part of it), or null for none
};

// Every native with the right and wrong argument counts and types. A refused call says why on the page's
// console; one that was sent writes nothing there.
TEST_F(NativesTest, ArgumentTable) {
  // The first int of each message is the request type: 0 subscribe, 1 unsubscribe, 2 publish, 8
  // request, 6 string, 7 link, 9 window id, 10 etwLog, 11 criticalErrorExit. A wrong argument
  // count writes only a console line. A wrong type also logs the lowercased native name, except
  // for the string and link natives. etwLog and criticalErrorExit return false for a wrong type
  // but undefined for a wrong count. A timeout of 4294967295 fits and travels as i:-1 in the int
  // slot; -1 and 1.5 are refused.
  const ArgumentCase cases[] = {
      // subscribe: [0] string, [1] fn, [2] bool, [3] fn, [4] fn
      {"makeSubscribeRequest", [] { return CefV8ValueList{Str("N"), Fn(), Bool(false), Fn(), Fn()}; }, "true",
       nullptr, "isisd(i:0,s:N,i:1,i:1,b:0)", nullptr},
      {"makeSubscribeRequest", [] { return CefV8ValueList{Str("N"), Fn(), Bool(true), Fn(), Fn()}; }, "true", nullptr,
       "isisd(i:0,s:N,i:1,i:1,b:1)", nullptr},
      {"makeSubscribeRequest", [] { return CefV8ValueList{Str("N"), Fn(), Int(1), Fn(), Fn()}; }, "undefined",
       L"Invalid parameters passed into makesubscriberequest.", nullptr, "sessionFiltering must be true or false, got 1"},
      {"makeSubscribeRequest", [] { return CefV8ValueList{Str("N"), Str("f"), Bool(true), Fn(), Fn()}; }, "undefined",
       L"Invalid parameters passed into makesubscriberequest.", nullptr, "callback must be a function, got a string"},
      {"makeSubscribeRequest", [] { return CefV8ValueList{Str("N"), Fn(), Bool(true), Fn()}; }, "undefined", nullptr,
       nullptr, "it takes 5 arguments, got 4"},
      // unsubscribe: [0] int, [1] fn, [2] fn
      {"makeUnsubscribeRequest", [] { return CefV8ValueList{Int(3), Fn(), Fn()}; }, "true", nullptr,
       "isisd(i:1,i:3,i:1)", nullptr},
      {"makeUnsubscribeRequest", [] { return CefV8ValueList{Num(1.5), Fn(), Fn()}; }, "undefined",
       L"Invalid parameters passed into makeunsubscriberequest.", nullptr,
       "subscriptionID must be a whole number, got 1.5"},
      {"makeUnsubscribeRequest", [] { return CefV8ValueList{Str("3"), Fn(), Fn()}; }, "undefined",
       L"Invalid parameters passed into makeunsubscriberequest.", nullptr,
       "subscriptionID must be a whole number, got a string"},
      // publish: [0] string, [1] string, [2] fn, [3] fn
      {"makePublishMessageRequest", [] { return CefV8ValueList{Str("N"), Str("{\"a\":1}"), Fn(), Fn()}; }, "true",
       nullptr, "isisd(i:2,s:N,s:{\"a\":1},i:1)", nullptr},
      {"makePublishMessageRequest", [] { return CefV8ValueList{Str("N"), Int(5), Fn(), Fn()}; }, "undefined",
       L"Invalid parameters passed into makepublishmessagerequest.", nullptr, "strUserData must be a string, got 5"},
      // UiContainer.publish(name, data) without callbacks
      {"makePublishMessageRequest", [] { return CefV8ValueList{Str("N"), Str("D"), Undefined(), Undefined()}; },
       "undefined", L"Invalid parameters passed into makepublishmessagerequest.", nullptr,
       "makePublishMessageRequest (UiContainer.publish) refused: successCallback must be a function, got undefined; "
       "nothing was sent. Arguments: strMessageName, strUserData, successCallback, errorCallback."},
      {"makePublishMessageRequest", [] { return CefV8ValueList{Str("N"), Str("D"), Fn()}; }, "undefined", nullptr,
       nullptr, "it takes 4 arguments, got 3"},
      // request: [0] string, [1] string, [2] unsigned int, [3] fn, [4] fn
      {"makePublishRequestRequest", [] { return CefV8ValueList{Str("N"), Str("D"), Int(5000), Fn(), Fn()}; }, "true",
       nullptr, "isisd(i:8,s:N,s:D,i:5000,i:1)", nullptr},
      {"makePublishRequestRequest", [] { return CefV8ValueList{Str("N"), Str("D"), Num(4294967295.0), Fn(), Fn()}; },
       "true", nullptr, "isisd(i:8,s:N,s:D,i:-1,i:1)", nullptr},
      {"makePublishRequestRequest", [] { return CefV8ValueList{Str("N"), Str("D"), Int(-1), Fn(), Fn()}; },
       "undefined", L"Invalid parameters passed into makepublishrequestrequest.", nullptr,
       "timeoutMs must be a whole number from 0 to 4294967295, got -1"},
      {"makePublishRequestRequest", [] { return CefV8ValueList{Str("N"), Str("D"), Num(1.5), Fn(), Fn()}; },
       "undefined", L"Invalid parameters passed into makepublishrequestrequest.", nullptr,
       "timeoutMs must be a whole number from 0 to 4294967295, got 1.5"},
      // package string and link: [0] string, [1] fn, [2] fn; no log line
      {"makeResourceManagerGetStringRequest", [] { return CefV8ValueList{Str("Key"), Fn(), Fn()}; }, "true", nullptr,
       "isisd(i:6,s:Key,i:1)", nullptr},
      {"makeResourceManagerGetStringRequest", [] { return CefV8ValueList{Int(7), Fn(), Fn()}; }, "undefined", nullptr,
       nullptr, "makeResourceManagerGetStringRequest refused: strStringKey must be a string, got 7"},
      {"makeResourceManagerGetLinkRequest", [] { return CefV8ValueList{Str("Link"), Fn(), Fn()}; }, "true", nullptr,
       "isisd(i:7,s:Link,i:1)", nullptr},
      {"makeResourceManagerGetLinkRequest", [] { return CefV8ValueList{Str("Link"), Fn(), Str("x")}; }, "undefined",
       nullptr, nullptr, "errorCallback must be a function, got a string"},
      // window id: [0] fn, [1] fn
      {"makeGetWindowIDRequest", [] { return CefV8ValueList{Fn(), Fn()}; }, "true", nullptr, "isisd(i:9,i:1)", nullptr},
      {"makeGetWindowIDRequest", [] { return CefV8ValueList{Fn(), Int(1)}; }, "undefined", nullptr, nullptr,
       "makeGetWindowIDRequest (UiContainer.getWindowId) refused: errorCallback must be a function, got 1"},
      {"makeGetWindowIDRequest", [] { return CefV8ValueList{Fn()}; }, "undefined", nullptr, nullptr,
       "it takes 2 arguments, got 1"},
      // etwLog and criticalErrorExit: [0] string, [1] string; refused with false
      {"etwLog", [] { return CefV8ValueList{Str("LOGERROR"), Str("text")}; }, "true", nullptr,
       "isisd(i:10,s:LOGERROR,s:text,i:1)", nullptr},
      {"etwLog", [] { return CefV8ValueList{Int(4), Str("text")}; }, "false",
       L"Invalid parameters passed into etwlog.", nullptr, "strLogLevel must be a string, got 4"},
      {"criticalErrorExit", [] { return CefV8ValueList{Str("Broken"), Str("Title")}; }, "true", nullptr,
       "isisd(i:11,s:Broken,s:Title,i:1)", nullptr},
      {"criticalErrorExit", [] { return CefV8ValueList{Str("Broken"), Fn()}; }, "false",
       L"Invalid parameters passed into criticalerrorexit.", nullptr, "strDialogTitle must be a string, got a function"},
      {"criticalErrorExit", [] { return CefV8ValueList{Str("Broken")}; }, "undefined", nullptr, nullptr,
       "it takes 2 arguments, got 1"},
  };
  // One browser serves every case. Each case gets a new application, so its promise id starts at
  // 1.
  auto browser = OpenPage();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.outcome);
    StartRenderProcess();
    log_->Clear();
    // The number of frame calls before this call, so only this call's console line is checked.
    const std::size_t framesCalls = browser->main_frame()->calls().size();
    const auto result = Call(Context(browser), c.name, c.args());
    EXPECT_EQ(Outcome(result), c.outcome);
    const auto console = ConsoleLines(browser->main_frame(), framesCalls);
    if (c.console) {
      ASSERT_EQ(console.size(), 1u);
      // A refusal writes exactly one console.error call whose argument is a quoted string.
      EXPECT_THAT(console[0], ::testing::StartsWith("console.error(\""));
      EXPECT_THAT(console[0], ::testing::HasSubstr(c.console));
    } else {
      EXPECT_THAT(console, IsEmpty());
    }
    if (c.logLine)
      EXPECT_TRUE(log_->Has(4, c.logLine));
    else
      EXPECT_FALSE(log_->Has(4, L"Invalid parameters"));
    if (c.message)
      EXPECT_THAT(Sent(), ElementsAre(c.message));
    else
      EXPECT_THAT(Sent(), IsEmpty());
    // The render process is crashed after each case, so the next case's StartRenderProcess
    // attaches a fresh application.
    engine_->TerminateRenderProcess(TS_PROCESS_CRASHED);
    engine_->RunUntilIdle();
  }
}

// Subscription ids count only subscriptions (1, 2, 3), while promise ids count every native that
// sends (1 to 5). Each subscribe message carries the name, the subscription id, the promise id and
// the filtering flag.
TEST_F(NativesTest, SubscriptionIdsRiseAndPromiseIdsAreSharedByAllNatives) {
  auto browser = OpenPage();
  StartRenderProcess();
  auto context = Context(browser);
  Call(context, "makeSubscribeRequest", {Str("A"), Fn(), Bool(false), Fn(), Fn()});
  Call(context, "makeGetWindowIDRequest", {Fn(), Fn()});
  Call(context, "makeSubscribeRequest", {Str("B"), Fn(), Bool(false), Fn(), Fn()});
  Call(context, "etwLog", {Str("LOGINFORMATION"), Str("hi")});
  Call(context, "makeSubscribeRequest", {Str("C"), Fn(), Bool(true), Fn(), Fn()});
  EXPECT_THAT(Sent(), ElementsAre("isisd(i:0,s:A,i:1,i:1,b:0)", "isisd(i:9,i:2)", "isisd(i:0,s:B,i:2,i:3,b:0)",
                                  "isisd(i:10,s:LOGINFORMATION,s:hi,i:4)", "isisd(i:0,s:C,i:3,i:5,b:1)"));
  EXPECT_TRUE(log_->Has(1, L"Subscribe for message C with Subscription ID: 3. Promise ID: 5."));
  // etwLog keeps nothing: only the subscriptions and the window-id call wait for answers.
  EXPECT_EQ(app_->PromiseCountForTesting(), 4u);
  EXPECT_EQ(app_->CallbackCountForTesting(), 3u);
}

TEST_F(NativesTest, FailedSendTakesTheEntriesBack) {
  auto browser = OpenPage();
  StartRenderProcess();
  engine_->FailSendTo(PID_BROWSER, true);
  auto context = Context(browser);
  // When sending fails, the subscribe and request calls return false and keep nothing. Each
  // failure sends an event whose Hit.Result is the request type (0 and 8). etwLog's failed send is
  // logged as the invalid-parameters line.
  EXPECT_EQ(Outcome(Call(context, "makeSubscribeRequest", {Str("A"), Fn(), Bool(false), Fn(), Fn()})), "false");
  EXPECT_EQ(Outcome(Call(context, "makePublishRequestRequest", {Str("A"), Str("B"), Int(10), Fn(), Fn()})), "false");
  EXPECT_EQ(Outcome(Call(context, "etwLog", {Str("LOGERROR"), Str("x")})), "false");
  EXPECT_EQ(app_->PromiseCountForTesting(), 0u);
  EXPECT_EQ(app_->CallbackCountForTesting(), 0u);
  EXPECT_TRUE(events_.WasSent(Events::SendDelegateError, {{L"Hit.Result", L"0"}}));
  EXPECT_TRUE(events_.WasSent(Events::SendDelegateError, {{L"Hit.Result", L"8"}}));
  EXPECT_TRUE(log_->Has(4, L"Chromium IPC channel error: Identifier (isisd) Type(8)"));
  EXPECT_TRUE(log_->Has(4, L"Invalid parameters passed into etwlog."));
  // The next subscription takes a new id: ids are never reused.
  engine_->FailSendTo(PID_BROWSER, false);
  Call(context, "makeSubscribeRequest", {Str("A"), Fn(), Bool(false), Fn(), Fn()});
  // The failed calls used subscription 1 and promises 1 to 3, so the next subscribe gets
  // subscription 2 and promise 4.
  EXPECT_THAT(Sent(), ElementsAre("isisd(i:0,s:A,i:2,i:4,b:0)"));
}

}  // namespace
}  // namespace delegate_test
