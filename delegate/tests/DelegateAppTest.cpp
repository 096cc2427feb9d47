// The application object: engine switches, the kept browser, engine resources from packages and uncaught
// script exceptions.
#include <gmock/gmock.h>

#include "DelegateFixture.h"

namespace delegate_test {
namespace {

using ::testing::ElementsAre;

class AppTest : public DelegateFixture {};

// A GPU sub-process gets the same switch list as the renderer. The list keeps this order, and the
// leading empty item is the program slot of a fresh command line.
TEST_F(AppTest, SwitchesForEverySubProcess) {
  StartRenderProcess();
  CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
  app_->OnBeforeCommandLineProcessing("gpu-process", line);
  EXPECT_THAT(line->GetArgv(), ElementsAre("", "--disable-desktop-notifications", "--disable-pack-loading",
                                           "--disable-device-discovery-notifications", "--disable-extensions",
                                           "--touch-events=enabled", "--disable-gpu"));
}

// Both pages exist before the render process starts, so the application sees two browsers when it
// is attached. The registry is read once for each browser.
TEST_F(AppTest, MessagesGoThroughTheFirstBrowserAndEachBrowserAttachesEngineResources) {
  ScopedTempCwd cwd;
  auto first = OpenPage();
  auto second = OpenPage("https://resources/second.html");
  StartRenderProcess();
  EXPECT_TRUE(app_->mainBrowser()->IsSame(first->render_side().get()));
  EXPECT_EQ(registry_->reads, 2);
  // Without "Install Dir" the engine resources are looked for in the current directory, once per browser.
  const auto notFound = [&] {
    int n = 0;
    for (const auto& e : log_->Entries()) n += e.text.find(L"resources.pam") != std::wstring::npos;
    return n;
  };
  EXPECT_EQ(notFound(), 2);
  // The call comes from the second browser, yet its window-id request (type 9, promise 1) is still
  // sent.
  Call(Context(second), "makeGetWindowIDRequest", {Fn(), Fn()});
  EXPECT_THAT(Sent(), ElementsAre("isisd(i:9,i:1)"));
}

// The application is built by hand instead of through StartRenderProcess, because the registry
// must name the package folder before the application is constructed.
TEST_F(AppTest, EngineResourcesComeFromTheCefFolderPackage) {
  ScopedTempCwd cwd;
  if (!WritePackage(cwd.path() / "resources.pam",
                    {{L"123", "plain"}, {L"highdpi\\123", "scaled"}, {L"124", "only plain"},
                     {L"200", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"}}))
    GTEST_SKIP() << "this build has no private signing key";
  resources_ = std::make_shared<Orvex::ResourceManager>();
  registry_ = std::make_shared<FakeRegistry>();
  registry_->cefFolder = cwd.path().wstring();
  app_ = new Orvex::Internal::DelegateApp(resources_, registry_);
  OpenPage();
  engine_->AttachRenderProcess(app_.get());
  engine_->RunUntilIdle();

  struct Case {
    int id;
    int scale;
    const char* expected;  // null: not found
  };
  // In the shown cases, scale 6 gives the plain entry and scales 7 and 8 give the "highdpi" one.
  // Id 124 at scale 7 is not found even though a plain 124 exists, so there is no fallback from a
  // scaled lookup to the plain file. Id 999 is missing at any scale.
  const Case cases[] = {{123, 6, "plain"}, {123, 7, "scaled"}, {123, 8, "scaled"}, {124, 7, nullptr},
                        {124, 1, "only plain"}, {999, 1, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " at " + std::to_string(c.scale));
    void* data = nullptr;
    std::size_t size = 0;
    const bool found =
        app_->GetDataResourceForScale(c.id, static_cast<cef_scale_factor_t>(c.scale), data, size);
    EXPECT_EQ(found, c.expected != nullptr);
    if (found) {
      EXPECT_EQ(std::string(static_cast<const char*>(data), size), c.expected);
    }
  }
  EXPECT_TRUE(log_->Has(4, L"Resource for scale not found: 124"));
  EXPECT_TRUE(log_->Has(4, L"Resource not found: 999"));
  CefString text;
  ASSERT_TRUE(app_->GetLocalizedString(200, text));
  // The UTF-8 bytes stored in the package come back as the same wide text.
  EXPECT_EQ(text.ToWString(), L"Gr\u00fc\u00dfe \u20ac");
  EXPECT_FALSE(app_->GetLocalizedString(201, text));
}

// Each stack line is the script URL, a colon, the line number, a space and the function name. The
// column is not printed, so an empty function name leaves a trailing space. The event's Trigger is
// the page address URI-encoded, so the space in "a b" is escaped.
TEST_F(AppTest, UncaughtExceptionIsLoggedWithItsStack) {
  auto browser = OpenPage("https://package/a b.html");
  StartRenderProcess();
  engine_->FireUncaughtException(Context(browser), "TypeError: x is undefined",
                                 {{"https://package/a.js", "outer", 10, 1},
                                  {"https://package/b.js", "middle", 20, 2},
                                  {"https://package/c.js", "", 30, 3}});
  std::vector<std::wstring> lines;
  for (const auto& e : log_->Entries())
    if (e.level == 4) lines.push_back(e.text);
  EXPECT_THAT(lines, ElementsAre(L"Uncaught V8 Exception - TypeError: x is undefined", L"Printing V8 stack trace...",
                                 L"https://package/a.js:10 outer", L"https://package/b.js:20 middle",
                                 L"https://package/c.js:30 "));
  EXPECT_TRUE(events_.WasSent(Orvex::Analytics::Events::DelegateUncaughtJSException,
                              {{L"Hit.Result", L"TypeError: x is undefined"},
                               {L"Trigger", CefURIEncode("https://package/a b.html", false).ToWString()}}));
}

}  // namespace
}  // namespace delegate_test
