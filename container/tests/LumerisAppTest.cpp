// The application object: the engine's switches and the pack resources served from the packages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PackageFixture.h"
#include "container/LumerisApp.h"
#include "logging/testing/RecordingLogger.h"

namespace {

using ETWLogging::testing::ScopedRecordingLogger;
using Orvex::Internal::LumerisApp;

// Runs the app's command-line hook for a "renderer" process and checks two things: the six
// switches come after the existing program name in a fixed order, and which handlers the app
// returns. It returns itself for resource bundles and the browser process, and null for the render
// process.
TEST(LumerisAppTest, AppendsTheSixSwitchesInOrder) {
  CefRefPtr<LumerisApp> app(new LumerisApp(nullptr));
  CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
  line->InitFromArgv(1, std::vector<const char*>{"engine"}.data());
  app->OnBeforeCommandLineProcessing("renderer", line);
  std::vector<std::string> argv;
  for (const auto& a : line->GetArgv()) argv.push_back(a.ToString());
  EXPECT_EQ(argv, (std::vector<std::string>{"engine", "--disable-desktop-notifications",
                                            "--disable-device-discovery-notifications", "--disable-pack-loading",
                                            "--touch-events=enabled", "--disable-extensions", "--disable-gpu"}));
  // The static_cast is needed because the app has more than one base. A handler base's address can
  // differ from app.get(), so the returned pointer is compared with the matching base subobject.
  EXPECT_EQ(app->GetResourceBundleHandler().get(), static_cast<CefResourceBundleHandler*>(app.get()));
  EXPECT_EQ(app->GetBrowserProcessHandler().get(), static_cast<CefBrowserProcessHandler*>(app.get()));
  EXPECT_EQ(app->GetRenderProcessHandler().get(), nullptr);
}

TEST(LumerisAppTest, ServesPackResourcesByIdAndScale) {
  containertest::PackageFolder folder;
  SKIP_WITHOUT_PACKAGES(folder);
  auto resources = std::make_shared<Orvex::ResourceManager>();
  // Keys prefixed "highdpi\\" hold the scaled variant of the same id, and 789 holds UTF-8 bytes.
  // The returned overlay id is what removeOverlay takes below.
  const int id = folder.Attach(*resources, {{L"123", "plain"},
                                            {L"highdpi\\123", "double"},
                                            {L"-7", "negative"},
                                            {L"456", ""},
                                            {L"789", "Gr\xC3\xBC\xC3\x9F" "e"},
                                            {L"highdpi\\5", "only scaled"}});
  CefRefPtr<LumerisApp> app(new LumerisApp(resources));
  ScopedRecordingLogger log;

  auto text = [&](int resource, cef_scale_factor_t scale) -> std::string {
    void* data = nullptr;
    std::size_t size = 0;
    if (!app->GetDataResourceForScale(resource, scale, data, size)) return "<none>";
    return std::string(static_cast<const char*>(data), size);
  };
  EXPECT_EQ(text(123, SCALE_FACTOR_100P), "plain");
  // 180P is still served the unscaled entry, while 200P and 300P get the highdpi one.
  EXPECT_EQ(text(123, SCALE_FACTOR_180P), "plain");
  EXPECT_EQ(text(123, SCALE_FACTOR_200P), "double");
  EXPECT_EQ(text(123, SCALE_FACTOR_300P), "double");
  EXPECT_EQ(text(-7, SCALE_FACTOR_NONE), "negative");
  // Id 5 exists only as a highdpi entry, so an unscaled lookup misses and logs at level 4.
  EXPECT_EQ(text(5, SCALE_FACTOR_100P), "<none>");
  EXPECT_TRUE(log->Has(4, L"Resource not found: 5"));
  EXPECT_EQ(text(124, SCALE_FACTOR_200P), "<none>");  // no fall-back to the unscaled entry
  EXPECT_TRUE(log->Has(4, L"Resource for scale not found: 124"));

  CefString string;
  // An empty stored value still counts as found.
  EXPECT_TRUE(app->GetLocalizedString(456, string));
  EXPECT_EQ(string.ToWString(), L"");
  EXPECT_TRUE(app->GetLocalizedString(789, string));
  // The stored UTF-8 bytes come back decoded as wide characters.
  EXPECT_EQ(string.ToWString(), L"Gr\u00fc\u00dfe");
  EXPECT_FALSE(app->GetLocalizedString(1000, string));

  // Bytes handed to the engine stay valid after their package is detached.
  void* data = nullptr;
  std::size_t size = 0;
  ASSERT_TRUE(app->GetDataResource(123, data, size));
  ASSERT_TRUE(resources->removeOverlay(id));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "plain");
  // Once the overlay is removed, the same id is no longer found.
  EXPECT_FALSE(app->GetDataResource(123, data, size));
}

}  // namespace
