// Menus, message boxes, icons, screen facts and their broadcasts, high contrast and the taskbar on the fake
// back-end.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FakeWindowFixture.h"

namespace fakewindows {
namespace {

TEST_F(FakeWindows, SystemMenuChoiceIsSynchronousAndGreyedItemsCannotBeChosen) {
  Recorder r;
  HWND noMenu = Make(r, WS_POPUP);
  // A window without WS_SYSMENU has no system menu.
  EXPECT_EQ(ws->GetSystemMenu(noMenu, FALSE), nullptr);
  HWND h = Make(r, WS_POPUP | WS_SYSMENU);
  HMENU m = ws->GetSystemMenu(h, FALSE);
  ASSERT_NE(m, nullptr);
  // Asking again returns the same menu handle.
  EXPECT_EQ(ws->GetSystemMenu(h, FALSE), m);
  // EnableMenuItem returns the item's previous state: enabled the first time, greyed the second,
  // and -1 for a command the menu lacks.
  EXPECT_EQ(ws->EnableMenuItem(m, SC_MAXIMIZE, MF_BYCOMMAND | MF_GRAYED), static_cast<int>(MF_ENABLED));
  EXPECT_EQ(ws->EnableMenuItem(m, SC_MAXIMIZE, MF_BYCOMMAND | MF_GRAYED), static_cast<int>(MF_GRAYED));
  EXPECT_EQ(ws->EnableMenuItem(m, 0x1234, MF_BYCOMMAND | MF_GRAYED), -1);

  // SetMenuChoice scripts what the user picks. A greyed item cannot be chosen, so TPM_RETURNCMD
  // yields 0.
  ws->SetMenuChoice(SC_MAXIMIZE);
  EXPECT_EQ(ws->TrackPopupMenu(m, TPM_RETURNCMD, 5, 5, 0, h, nullptr), 0);
  ws->SetMenuChoice(SC_MINIMIZE);
  // An enabled choice comes back as its command id when TPM_RETURNCMD is set.
  EXPECT_EQ(ws->TrackPopupMenu(m, TPM_RETURNCMD, 5, 5, 0, h, nullptr), static_cast<BOOL>(SC_MINIMIZE));
  // Both tracks count as shown, including the one whose choice was greyed.
  EXPECT_EQ(ws->MenusShown(), 2);
  // The returned command is not carried out, so the test sends WM_SYSCOMMAND itself to minimise.
  ws->SendMessageW(h, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(ws->IsIconic(h));
  // Without TPM_RETURNCMD the choice arrives as a posted WM_SYSCOMMAND.
  ws->SetMenuChoice(SC_CLOSE);
  // The call returns TRUE at once and the window still exists; SC_CLOSE is acted on only when
  // PumpMessages delivers it, and its default handling destroys the window.
  EXPECT_TRUE(ws->TrackPopupMenu(m, 0, 5, 5, 0, h, nullptr));
  EXPECT_TRUE(ws->IsWindow(h));
  ws->PumpMessages();
  EXPECT_FALSE(ws->IsWindow(h));
}

TEST_F(FakeWindows, MessageBoxWaitsForTheHookAndNeedsAnExistingOwner) {
  Recorder r;
  HWND h = Make(r);
  int hookRuns = 0;
  // The hook runs once for each box that is shown.
  ws->SetMessageBoxHook([&] { ++hookRuns; });
  // A box with no owner is accepted and answered with IDOK.
  EXPECT_EQ(ws->MessageBoxW(nullptr, L"Text", L"Caption", MB_TASKMODAL | MB_TOPMOST), IDOK);
  // A null caption is recorded as "Error", as the check on the second box shows.
  EXPECT_EQ(ws->MessageBoxW(h, L"Owned", nullptr, MB_OK), IDOK);
  ws->DestroyWindow(h);
  // A destroyed owner makes MessageBoxW return 0 with ERROR_INVALID_WINDOW_HANDLE, and that box is
  // neither recorded nor passed to the hook, so both counts stay at 2.
  EXPECT_EQ(ws->MessageBoxW(h, L"Gone", L"C", MB_OK), 0);
  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  ASSERT_EQ(ws->MessageBoxes().size(), 2u);
  EXPECT_EQ(ws->MessageBoxes()[0].text, L"Text");
  EXPECT_EQ(ws->MessageBoxes()[0].caption, L"Caption");
  EXPECT_EQ(ws->MessageBoxes()[0].type, MB_TASKMODAL | MB_TOPMOST);
  // The owner is recorded as a handle and still compares equal after the window is gone.
  EXPECT_EQ(ws->MessageBoxes()[1].owner, h);
  EXPECT_EQ(ws->MessageBoxes()[1].caption, L"Error");
  EXPECT_EQ(hookRuns, 2);
}

TEST_F(FakeWindows, IconsComeFromTheIconTable) {
  Recorder r;
  HWND h = Make(r);
  std::vector<LPCWSTR> names;
  // The callback appends each name to the vector passed through param and returns TRUE, so
  // enumeration goes on to the end.
  auto collect = [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
    reinterpret_cast<std::vector<LPCWSTR>*>(param)->push_back(name);
    return TRUE;
  };
  auto module = reinterpret_cast<HMODULE>(0x1000);
  // Before any icon table is set, the module has no group-icon type, so both enumeration and
  // LoadIconW fail with ERROR_RESOURCE_TYPE_NOT_FOUND.
  EXPECT_FALSE(ws->EnumResourceNamesW(module, MAKEINTRESOURCEW(RT_GROUP_ICON_ID), collect,
                                      reinterpret_cast<LONG_PTR>(&names)));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(ws->LoadIconW(module, MAKEINTRESOURCEW(7)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  // A system icon with a null module loads whether or not an icon table is set.
  EXPECT_NE(ws->LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_APPLICATION_ID)), nullptr);

  // The table maps id 101 to a 1x1 image with one pixel and id 5 to a 2x1 image with two pixels.
  ws->SetIconTable({{101, plat::IconImage{1, 1, {0xFF00FF00}}}, {5, plat::IconImage{2, 1, {0, 0}}}});
  ASSERT_TRUE(ws->EnumResourceNamesW(module, MAKEINTRESOURCEW(RT_GROUP_ICON_ID), collect,
                                     reinterpret_cast<LONG_PTR>(&names)));
  // Names come back in ascending id order, 5 before 101, even though the table lists 101 first.
  EXPECT_EQ(names, (std::vector<LPCWSTR>{MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(101)}));
  // Now that the type exists, an id missing from the table fails with
  // ERROR_RESOURCE_NAME_NOT_FOUND instead.
  EXPECT_EQ(ws->LoadIconW(module, MAKEINTRESOURCEW(7)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  HICON icon = ws->LoadIconW(module, MAKEINTRESOURCEW(101));
  ASSERT_NE(icon, nullptr);
  // Loading the same id again returns the same handle.
  EXPECT_EQ(ws->LoadIconW(module, MAKEINTRESOURCEW(101)), icon);
  // WM_SETICON with ICON_SMALL sets only the small icon and leaves the big one null.
  ws->SendMessageW(h, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  EXPECT_EQ(ws->Inspect(h).smallIcon, icon);
  EXPECT_EQ(ws->Inspect(h).bigIcon, nullptr);

  // The last error of a failed load survives the sends that follow it.
  EXPECT_EQ(ws->LoadIconW(module, MAKEINTRESOURCEW(9999)), nullptr);
  // A successful send must not overwrite the ERROR_RESOURCE_NAME_NOT_FOUND left by the load above.
  ws->SendMessageW(h, WM_SETICON, ICON_BIG, 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST_F(FakeWindows, ScreenFactsAndTheirBroadcasts) {
  Recorder r;
  HWND h = Make(r);
  // A null window asks for a device context of the whole screen.
  HDC dc = ws->GetDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(ws->GetDeviceCaps(dc, LOGPIXELSX), 96);
  // SetDpi takes effect on a device context that is already open.
  ws->SetDpi(144);
  EXPECT_EQ(ws->GetDeviceCaps(dc, LOGPIXELSX), 144);
  EXPECT_EQ(ws->ReleaseDC(nullptr, dc), 1);
  // Once the screen is marked unavailable, GetDC fails.
  ws->SetScreenAvailable(false);
  EXPECT_EQ(ws->GetDC(nullptr), nullptr);

  RECT work;
  ASSERT_TRUE(ws->SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  // The default work area is 1920x1040.
  EXPECT_EQ(work, (RECT{0, 0, 1920, 1040}));
  // Changing the work area broadcasts WM_SETTINGCHANGE once to the top-level window.
  ws->SetWorkArea(RECT{0, 0, 1280, 984});
  ASSERT_TRUE(ws->SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(work, (RECT{0, 0, 1280, 984}));
  EXPECT_EQ(r.count(WM_SETTINGCHANGE), 1);
  // Changing the screen size updates SM_CXSCREEN and broadcasts WM_DISPLAYCHANGE once.
  ws->SetScreenSize(1280, 1024);
  EXPECT_EQ(ws->GetSystemMetrics(SM_CXSCREEN), 1280);
  EXPECT_EQ(r.count(WM_DISPLAYCHANGE), 1);

  BOOL composition = FALSE;
  // Composition starts enabled.
  ASSERT_EQ(ws->DwmIsCompositionEnabled(&composition), S_OK);
  EXPECT_TRUE(composition);
  MARGINS one{1, 1, 1, 1};
  // The margins are stored in the window's state, where Inspect exposes them as frameExtension.
  EXPECT_EQ(ws->DwmExtendFrameIntoClientArea(h, &one), S_OK);
  EXPECT_EQ(ws->Inspect(h).frameExtension->cyTopHeight, 1);
  // Turning composition off broadcasts WM_DWMCOMPOSITIONCHANGED, and any later frame extension
  // fails with DWM_E_COMPOSITIONDISABLED.
  ws->SetCompositionEnabled(false);
  EXPECT_EQ(r.count(WM_DWMCOMPOSITIONCHANGED), 1);
  EXPECT_EQ(ws->DwmExtendFrameIntoClientArea(h, &one), DWM_E_COMPOSITIONDISABLED);
}

TEST_F(FakeWindows, HighContrastSettingQueryAndFailure) {
  Recorder r;
  Make(r);
  // The helper passes a structure whose cbSize is its full size, turns the HCF_HIGHCONTRASTON bit
  // into a bool and returns the call's own result.
  auto query = [&](bool* on) {
    HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
    BOOL ok = ws->SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0);
    *on = hc.dwFlags & HCF_HIGHCONTRASTON;
    return ok;
  };
  // on starts true, so a query that leaves the bit clear must really set it to false.
  bool on = true;
  ASSERT_TRUE(query(&on));
  EXPECT_FALSE(on);
  ws->SetHighContrast(true);
  ASSERT_TRUE(query(&on));
  EXPECT_TRUE(on);
  EXPECT_EQ(r.count(WM_SETTINGCHANGE), 1);
  ws->SetHighContrast(true);  // no change, no broadcast
  EXPECT_EQ(r.count(WM_SETTINGCHANGE), 1);
  // After SetHighContrast(std::nullopt) and SetHighContrastQueryFails(true), the query returns
  // FALSE and leaves a non-zero last error.
  ws->SetHighContrast(std::nullopt);
  ws->SetHighContrastQueryFails(true);
  EXPECT_FALSE(query(&on));
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  // A cbSize of 4 instead of the structure's size is rejected with ERROR_INVALID_PARAMETER.
  HIGHCONTRASTW wrongSize{4, 0, nullptr};
  EXPECT_FALSE(ws->SystemParametersInfoW(SPI_GETHIGHCONTRAST, 4, &wrongSize, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FakeWindows, TaskbarButtonMessageAndProgressRecording) {
  // A registered message id is at or above WM_REGISTERED_FIRST, and names are compared without
  // case, so both spellings get the same id.
  const UINT created = ws->RegisterWindowMessageW(L"TaskbarButtonCreated");
  EXPECT_GE(created, WM_REGISTERED_FIRST);
  EXPECT_EQ(ws->RegisterWindowMessageW(L"taskbarbuttoncreated"), created);
  Recorder r, tool;
  HWND h = Make(r);
  // A 10x10 tool window, which gets no taskbar button.
  HWND t = Make(tool, WS_POPUP, 10, 10, WS_EX_TOOLWINDOW);
  // h is shown, hidden and shown again. The created message is posted, so it arrives only in
  // PumpMessages, and then only once for h.
  ws->ShowWindow(h, SW_SHOW);
  ws->ShowWindow(t, SW_SHOW);
  ws->ShowWindow(h, SW_HIDE);
  ws->ShowWindow(h, SW_SHOW);
  ws->PumpMessages();
  EXPECT_EQ(r.count(created), 1);  // once per window
  EXPECT_EQ(tool.count(created), 0);  // no taskbar button

  std::shared_ptr<plat::TaskbarList> taskbar;
  // CreateTaskbarList fills in a shared pointer, and HrInit must succeed before the list is used.
  ASSERT_EQ(ws->CreateTaskbarList(&taskbar), S_OK);
  ASSERT_EQ(taskbar->HrInit(), S_OK);
  // The state is set to TBPF_NOPROGRESS, but setting a value afterwards leaves the state at
  // TBPF_NORMAL, with 50 completed.
  EXPECT_EQ(taskbar->SetProgressState(h, TBPF_NOPROGRESS), S_OK);
  EXPECT_EQ(taskbar->SetProgressValue(h, 50, 100), S_OK);
  EXPECT_EQ(ws->Inspect(h).taskbar.state, TBPF_NORMAL);
  EXPECT_EQ(ws->Inspect(h).taskbar.completed, 50u);
  // A handle that names no window gives E_INVALIDARG and is not recorded, so only 2 calls appear.
  EXPECT_EQ(taskbar->SetProgressValue(reinterpret_cast<HWND>(0x8), 1, 2), E_INVALIDARG);
  auto calls = ws->TaskbarCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, plat::TaskbarCall::State);
  EXPECT_EQ(calls[1].completed, 50u);

  // SetTaskbarFailure makes creation return that HRESULT and leave the output pointer null.
  ws->SetTaskbarFailure(REGDB_E_CLASSNOTREG);
  std::shared_ptr<plat::TaskbarList> none;
  EXPECT_EQ(ws->CreateTaskbarList(&none), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace fakewindows
