// The GTK back-end's screen facts: size, DPI and work area, the compositing manager's selection and the
// high-contrast theme.
#include "GtkWindowFixture.h"

namespace gtkwindows {
namespace {

TEST_F(GtkWindows, ScreenFactsComeFromTheXScreen) {
  HDC dc = ws->GetDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(ws->GetDeviceCaps(dc, LOGPIXELSX), kDpi);
  EXPECT_EQ(ws->GetDeviceCaps(dc, HORZRES), 1280);
  EXPECT_EQ(ws->GetSystemMetrics(SM_CYSCREEN), 1024);
  RECT work;
  ASSERT_TRUE(ws->SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(work, (RECT{0, 0, 1280, 1024}));  // no panels without a window manager
  BOOL composition = TRUE;
  ASSERT_EQ(ws->DwmIsCompositionEnabled(&composition), S_OK);
  EXPECT_FALSE(composition);
  HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
  ASSERT_TRUE(ws->SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0));
  EXPECT_EQ(hc.dwFlags & HCF_HIGHCONTRASTON, 0u);
}

// The work area is kept between reads, and a window manager's change of _NET_WORKAREA is seen.
TEST_F(GtkWindows, TheWorkAreaFollowsTheWindowManagersProperty) {
  auto workArea = [&] {
    RECT r{};
    EXPECT_TRUE(ws->SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0));
    return r;
  };
  const RECT screen{0, 0, 1280, 1024};
  EXPECT_EQ(workArea(), screen);
  struct Step {
    std::optional<std::array<std::uint32_t, 4>> property;  // x, y, width, height; none: deleted
    RECT seen;
  };
  const Step steps[] = {
      {std::array<std::uint32_t, 4>{0, 30, 1280, 994}, RECT{0, 30, 1280, 1024}},
      {std::array<std::uint32_t, 4>{100, 0, 1000, 1024}, RECT{100, 0, 1100, 1024}},
      {std::nullopt, screen},
  };
  for (const Step& step : steps) {
    x->SetWorkArea(step.property);
    EXPECT_TRUE(PumpUntil([&] { return workArea() == step.seen; }))
        << "seen " << workArea().left << "," << workArea().top << "," << workArea().right << "," << workArea().bottom;
    EXPECT_EQ(workArea(), step.seen);
  }
}

// A compositing manager taking or leaving the screen is broadcast, and windows reading the state then see it.
TEST_F(GtkWindows, CompositionFollowsTheCompositingManagerSelection) {
  std::vector<BOOL> seen;  // the state each window read when the change reached it
  DragWindow d;
  d.extra = [&](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_DWMCOMPOSITIONCHANGED) {
      BOOL on = FALSE;
      EXPECT_EQ(ws->DwmIsCompositionEnabled(&on), S_OK);
      seen.push_back(on);
    }
    return std::nullopt;
  };
  Make(d, 0, 0, 20, 20);
  auto enabled = [&] {
    BOOL on = FALSE;
    EXPECT_EQ(ws->DwmIsCompositionEnabled(&on), S_OK);
    return on == TRUE;
  };
  EXPECT_FALSE(enabled());
  const std::uint32_t manager = x->CreateWindow(0, 0, 1, 1);
  ASSERT_NE(manager, 0u);
  x->OwnSelection(manager, "_NET_WM_CM_S0");
  EXPECT_TRUE(PumpUntil([&] { return seen.size() == 1; }));
  EXPECT_TRUE(enabled());
  x->DestroyWindow(manager);
  EXPECT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
  EXPECT_FALSE(enabled());
  EXPECT_EQ(seen, (std::vector<BOOL>{TRUE, FALSE}));
}

TEST_F(GtkWindows, AHighContrastThemeIsHighContrastAndItsChangeIsBroadcast) {
  int changes = 0;
  DragWindow d;
  d.extra = [&](HWND, UINT msg, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_SETTINGCHANGE && wParam == SPI_SETHIGHCONTRAST) ++changes;
    return std::nullopt;
  };
  Make(d, 0, 0, 20, 20);
  auto query = [&] {
    HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
    EXPECT_TRUE(ws->SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0));
    return (hc.dwFlags & HCF_HIGHCONTRASTON) != 0;
  };
  GtkSettings* settings = gtk_settings_get_default();
  gchar* before = nullptr;
  g_object_get(settings, "gtk-theme-name", &before, nullptr);
  g_object_set(settings, "gtk-theme-name", "HighContrast", nullptr);
  EXPECT_TRUE(query());
  EXPECT_EQ(changes, 1);
  g_object_set(settings, "gtk-theme-name", "HighContrastInverse", nullptr);  // still high contrast
  EXPECT_EQ(changes, 1);
  // The layer's own setting overrides the theme.
  ws->SetHighContrast(false);
  EXPECT_FALSE(query());
  EXPECT_EQ(changes, 2);
  ws->SetHighContrast(std::nullopt);
  g_object_set(settings, "gtk-theme-name", before, nullptr);
  g_free(before);
  EXPECT_FALSE(query());
}

}  // namespace
}  // namespace gtkwindows
