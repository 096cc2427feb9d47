// Screen facts (device context, DPI, size, work area, high contrast), DWM state and the taskbar progress object.
#include "platform/window/WindowSystem.h"

#include "WindowInternals.h"
#include "platform/LastError.h"

namespace plat {

// ---------------------------------------------------------------- taskbar object

HRESULT TaskbarList::HrInit() { return system_.expired() ? E_FAIL : S_OK; }

HRESULT TaskbarList::SetProgressValue(HWND hwnd, ULONGLONG completed, ULONGLONG total) {
  return Record({.hwnd = hwnd, .kind = TaskbarCall::Value, .completed = completed, .total = total});
}

HRESULT TaskbarList::SetProgressState(HWND hwnd, int tbpFlags) {
  return Record({.hwnd = hwnd, .kind = TaskbarCall::State, .state = tbpFlags});
}

// Fails with E_FAIL once the WindowSystem that created this object is gone.
HRESULT TaskbarList::Record(const TaskbarCall& call) {
  auto system = system_.lock();
  return system ? system->RecordTaskbar(call) : E_FAIL;
}

HRESULT WindowSystem::RecordTaskbar(const TaskbarCall& call) {
  MutexLock lock(mutex_);
  auto found = impl_->Lookup(call.hwnd);
  // Child, foreign and unknown windows are rejected.
  if (!found || found->foreign || (found->style & WS_CHILD)) return E_INVALIDARG;
  Window& w = *found;
  if (call.kind == TaskbarCall::Value) {
    // A value needs a nonzero total with completed no greater than total: 3 of 10 is accepted and
    // 11 of 10 is rejected. Setting a value also turns no-progress or indeterminate into the
    // normal state.
    if (call.total == 0 || call.completed > call.total) return E_INVALIDARG;
    w.taskbar.completed = call.completed;
    w.taskbar.total = call.total;
    if (w.taskbar.state == TBPF_NOPROGRESS || w.taskbar.state == TBPF_INDETERMINATE) w.taskbar.state = TBPF_NORMAL;
  } else {
    w.taskbar.state = call.state;
  }
  // Every accepted call is appended to taskbarCalls in order.
  impl_->taskbarCalls.push_back(call);
  return S_OK;
}

// ---------------------------------------------------------------- screen facts

HDC WindowSystem::GetDC(HWND hwnd) {
  // A null handle asks for the screen; every window shares the single screen DC.
  if (hwnd && !Find(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!ScreenAvailable()) {
    SetLastError(ERROR_DC_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  MutexLock lock(mutex_);
  return impl_->screenDc;
}

int WindowSystem::ReleaseDC(HWND hwnd, HDC dc) {
  (void)hwnd;
  bool ok;
  {
    MutexLock lock(mutex_);
    // Only the shared screen DC can be released; any other handle fails with ERROR_INVALID_HANDLE.
    ok = dc == impl_->screenDc;
  }
  SetLastError(ok ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
  return ok ? 1 : 0;
}

int WindowSystem::GetDeviceCaps(HDC dc, int index) {
  {
    MutexLock lock(mutex_);
    if (dc != impl_->screenDc) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
  }
  SetLastError(ERROR_SUCCESS);
  int w = 0, h = 0;
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
      // Both axes report the same DPI.
      return ScreenDpi();
    case HORZRES:
      ScreenSize(&w, &h);
      return w;
    case VERTRES:
      ScreenSize(&w, &h);
      return h;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

int WindowSystem::GetSystemMetrics(int index) {
  int w = 0, h = 0;
  SetLastError(ERROR_SUCCESS);
  // Only the screen width and height are supported.
  if (index == SM_CXSCREEN || index == SM_CYSCREEN) {
    ScreenSize(&w, &h);
    return index == SM_CXSCREEN ? w : h;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

BOOL WindowSystem::SystemParametersInfoW(UINT action, UINT uiParam, void* pvParam, UINT winIni) {
  (void)winIni;
  switch (action) {
    case SPI_GETWORKAREA: {
      if (!pvParam) break;
      RECT r;
      if (!WorkArea(&r)) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
      }
      *static_cast<RECT*>(pvParam) = r;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    case SPI_GETHIGHCONTRAST: {
      auto* hc = static_cast<HIGHCONTRASTW*>(pvParam);
      // cbSize must be set, and uiParam must be either 0 or the structure size.
      if (!hc || hc->cbSize != sizeof(HIGHCONTRASTW) || (uiParam != 0 && uiParam != sizeof(HIGHCONTRASTW))) break;
      bool on = false;
      std::optional<bool> setting;
      {
        MutexLock lock(mutex_);
        setting = impl_->highContrast;
      }
      // A value set through SetHighContrast takes precedence over the platform query.
      if (setting) {
        on = *setting;
      } else if (!HighContrastQuery(&on)) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
      }
      hc->dwFlags = on ? HCF_HIGHCONTRASTON : 0;
      hc->lpszDefaultScheme = nullptr;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    default:
      break;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

void WindowSystem::SetHighContrast(std::optional<bool> on) {
  bool before = false, after = false;
  HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
  // If a read fails, dwFlags keeps its earlier value, which starts at 0, so a failed first read
  // counts as off.
  const bool hadBefore = SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0);
  before = hc.dwFlags & HCF_HIGHCONTRASTON;
  {
    MutexLock lock(mutex_);
    impl_->highContrast = on;
  }
  const bool hasAfter = SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0);
  after = hc.dwFlags & HCF_HIGHCONTRASTON;
  // WM_SETTINGCHANGE is broadcast only when the effective setting or its readability changes. For
  // example, overriding with true while the platform reports off broadcasts, and overriding with
  // the value already in effect does not.
  if (hadBefore != hasAfter || before != after) Broadcast(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
}

HRESULT WindowSystem::DwmIsCompositionEnabled(BOOL* enabled) {
  if (!enabled) return E_INVALIDARG;
  *enabled = CompositionEnabled() ? TRUE : FALSE;
  return S_OK;
}

HRESULT WindowSystem::DwmExtendFrameIntoClientArea(HWND hwnd, const MARGINS* margins) {
  auto w = Find(hwnd);
  if (!w || w->foreign || !margins) return E_INVALIDARG;
  if (!CompositionEnabled()) return DWM_E_COMPOSITIONDISABLED;
  MutexLock lock(mutex_);
  // The margins are only stored; composition must be enabled.
  w->frameExtension = *margins;
  return S_OK;
}

BOOL WindowSystem::DwmDefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  (void)hwnd;
  (void)msg;
  (void)wParam;
  (void)lParam;
  // Never handles a message, so callers always fall through to their own handling.
  if (result) *result = 0;
  return FALSE;
}

HRESULT WindowSystem::CreateTaskbarList(std::shared_ptr<TaskbarList>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const HRESULT hr = TaskbarAvailable();
  if (FAILED(hr)) return hr;
  *out = std::make_shared<TaskbarList>(weak_from_this());
  return S_OK;
}

}  // namespace plat
