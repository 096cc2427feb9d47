// System menus, message boxes, icons, cursors, stock objects and the icon table that stands for the
// executable's resources.
#include "platform/window/WindowSystem.h"

#include "WindowInternals.h"
#include "platform/LastError.h"

namespace plat {

HMENU WindowSystem::GetSystemMenu(HWND hwnd, BOOL revert) {
  auto w = FindOwnOrSetError(hwnd);
  if (!w) return nullptr;
  MutexLock lock(mutex_);
  // Windows without WS_SYSMENU have no system menu and report ERROR_NOT_FOUND.
  if (!(w->style & WS_SYSMENU)) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  if (revert && w->systemMenu) {
    impl_->menus.Remove(w->systemMenu);
    w->systemMenu = nullptr;
  }
  // A revert drops any existing menu and always returns null.
  if (revert) {
    SetLastError(ERROR_SUCCESS);
    return nullptr;
  }
  // Built once and cached, so later calls return the same handle until a revert.
  if (!w->systemMenu) {
    auto m = std::make_shared<Menu>();
    m->handle = windowing::NewHandle<HMENU>();
    m->window = hwnd;
    m->items = {{SC_RESTORE, L"Restore", false}, {SC_MOVE, L"Move", false},       {SC_SIZE, L"Size", false},
                {SC_MINIMIZE, L"Minimize", false}, {SC_MAXIMIZE, L"Maximize", false}, {SC_CLOSE, L"Close", false}};
    impl_->menus.Insert(m->handle, m);
    w->systemMenu = m->handle;
  }
  SetLastError(ERROR_SUCCESS);
  return w->systemMenu;
}

int WindowSystem::EnableMenuItem(HMENU menu, UINT id, UINT enable) {
  MutexLock lock(mutex_);
  auto found = impl_->menus.Find(menu);
  if (!found) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return -1;
  }
  for (auto& item : (*found)->items) {
    if (item.id == id) {
      // Returns the item's earlier state. MF_DISABLED counts as grayed, and items are matched by
      // command id only.
      const int previous = item.grayed ? static_cast<int>(MF_GRAYED) : static_cast<int>(MF_ENABLED);
      item.grayed = (enable & (MF_GRAYED | MF_DISABLED)) != 0;
      SetLastError(ERROR_SUCCESS);
      return previous;
    }
  }
  // An unknown item returns -1 with ERROR_SUCCESS, unlike an unknown menu.
  SetLastError(ERROR_SUCCESS);
  return -1;
}

int WindowSystem::MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  std::shared_ptr<Window> w;
  if (owner != nullptr) {
    w = FindOwnOrSetError(owner);
    if (!w) return 0;
  }
  // A null owner is allowed, and the caption defaults to "Error" when none is given.
  const int result = NativeMessageBox(w.get(), text ? text : L"", caption ? caption : L"Error", type);
  SetLastError(result == 0 ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS);
  return result;
}

BOOL WindowSystem::TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd, const RECT* rect) {
  (void)reserved;
  (void)rect;
  std::shared_ptr<Menu> m;
  {
    MutexLock lock(mutex_);
    m = impl_->menus.Find(menu).value_or(nullptr);
  }
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  UINT chosen = 0;
  // Native tracking runs on the window's owner thread. The choice is kept only if it names an item
  // of this menu that is not grayed.
  if (!OnOwner(hwnd, [&] {
        auto w = FindOrSetError(hwnd);
        if (!w) return;
        UINT id = NativeTrackMenu(*m, *w, x, y);
        MutexLock lock(mutex_);
        for (auto& item : m->items) {
          if (item.id == id && !item.grayed) chosen = id;
        }
        SetLastError(ERROR_SUCCESS);
      }))
    return FALSE;
  // With TPM_RETURNCMD the chosen id is returned, where 0 means nothing was chosen. Otherwise the
  // choice is posted as WM_SYSCOMMAND, which DefWindowProcW turns into close, minimize, maximize
  // or restore.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  if (chosen) PostMessageW(hwnd, WM_SYSCOMMAND, chosen, MAKELPARAM(x, y));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void WindowSystem::SetIconTable(std::map<WORD, IconImage> table) {
  MutexLock lock(mutex_);
  impl_->iconTable = std::move(table);
  // Cached handles are forgotten, so the next LoadIconW for an id makes a new handle.
  impl_->loadedIcons.clear();
}

HICON WindowSystem::LoadIconW(HINSTANCE instance, LPCWSTR name) {
  if (!IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const WORD id = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
  MutexLock lock(mutex_);
  // With a null instance, only the application icon id is known.
  if (!instance) {
    if (id == IDI_APPLICATION_ID) {
      SetLastError(ERROR_SUCCESS);
      return impl_->appIcon;
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  if (impl_->iconTable.empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  auto it = impl_->iconTable.find(id);
  if (it == impl_->iconTable.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // One handle per id is made on first load and reused afterwards; loading id 5 twice returns the
  // same HICON.
  HICON& h = impl_->loadedIcons[id];
  if (!h) {
    h = windowing::NewHandle<HICON>();
    impl_->iconImages[h] = it->second;
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool WindowSystem::IconImageOf(HICON icon, IconImage* image) {
  MutexLock lock(mutex_);
  auto it = impl_->iconImages.find(icon);
  if (it == impl_->iconImages.end()) return false;
  *image = it->second;
  return true;
}

HCURSOR WindowSystem::LoadCursorW(HINSTANCE instance, LPCWSTR name) {
  // Only the arrow cursor with a null instance is supported; everything else reports the name not
  // found.
  if (!instance && IS_INTRESOURCE(name) && reinterpret_cast<std::uintptr_t>(name) == IDC_ARROW_ID) {
    SetLastError(ERROR_SUCCESS);
    MutexLock lock(mutex_);
    return impl_->arrow;
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HBRUSH WindowSystem::GetStockObject(int object) {
  // WHITE_BRUSH is the only stock object available.
  if (object != WHITE_BRUSH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  MutexLock lock(mutex_);
  return impl_->whiteBrush;
}

BOOL WindowSystem::EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback, LONG_PTR param) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<WORD> ids;
  {
    MutexLock lock(mutex_);
    // Only the group-icon type is listed, with ids in ascending order from the map.
    if (IS_INTRESOURCE(type) && reinterpret_cast<std::uintptr_t>(type) == RT_GROUP_ICON_ID) {
      for (auto& [id, image] : impl_->iconTable) ids.push_back(id);
    }
  }
  if (ids.empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  // Callbacks run on a copy of the ids without mutex_ held, so they can call back into the system.
  for (WORD id : ids) {
    if (!callback(module, type, const_cast<LPWSTR>(MAKEINTRESOURCEW(id)), param)) {
      SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
      return FALSE;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace plat
