// The window layer: a Win32-shaped window system (classes, window procedures, per-thread message queues,
// geometry, z-order, focus, menus, icons, screen facts, taskbar progress and DWM state) over a back-end.
//
// Threads. A window belongs to the thread that created it (its owner). Its window procedure runs only on
// that thread: SendMessageW from another thread queues the call to the owner and waits; every other call
// that changes or reads a window from another thread is carried out on the owner thread the same way. The
// owner serves such calls while it runs RunMessageLoop or PumpMessages (and while it waits in a send of its
// own). A cross-thread call fails at once, with ERROR_INVALID_WINDOW_HANDLE when the window is gone and
// ERROR_INVALID_THREAD_ID when its thread has left its message loop or ended; it fails with ERROR_TIMEOUT
// when the owner leaves a queued call unserved for five seconds (the owner counts as hung). So no caller is
// ever blocked for good by a stopped loop. A thread that ends destroys its windows (without messages).
//
// Last error. Every call sets the calling thread's last error (platform/LastError.h): ERROR_SUCCESS when it
// succeeds, the reason when it fails; except SendMessageW/DefWindowProcW, which leave it to the window
// procedure, as Win32 does (a caller that reads the last error after a send sees what the procedure left),
// and CallNextHookEx, which leaves it to the hook procedures.
//
// Mouse hooks. Before a mouse message from the screen is handed to a window, the hook chain of the window's
// owner thread runs on that thread (see SetWindowsHookExW). Messages sent or posted by programs pass no hook.
//
// Handles are allocated by the layer, process-wide, and never reused within a process.
//
// This class is safe for concurrent use from any thread. Objects are made by a back-end's factory
// (FakeWindowSystem.h, GtkWindowSystem.h) and held by shared pointer.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "platform/window/WinUser.h"

namespace plat {

class WindowSystem;
struct TaskbarCall;

// One image of the icon table that stands in for the executable's group-icon resources: width x height
// pixels, row-major, each 0xAARRGGBB.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};

// The shell's taskbar progress object. Progress is recorded per window (WindowState::taskbar); there is no
// taskbar on X11 to show it.
class TaskbarList {
 public:
  explicit TaskbarList(std::weak_ptr<WindowSystem> system) : system_(std::move(system)) {}
  HRESULT HrInit();
  // E_INVALIDARG for a window that does not exist, E_FAIL when the window system is gone.
  HRESULT SetProgressValue(HWND hwnd, ULONGLONG completed, ULONGLONG total);
  HRESULT SetProgressState(HWND hwnd, int tbpFlags);

 private:
  HRESULT Record(const TaskbarCall& call);
  std::weak_ptr<WindowSystem> system_;
};

struct TaskbarProgress {
  int state = TBPF_NOPROGRESS;
  ULONGLONG completed = 0;
  ULONGLONG total = 0;
};

// One call made on a taskbar object, in order (for tests and diagnostics).
struct TaskbarCall {
  HWND hwnd = nullptr;
  enum Kind { Value, State } kind = State;
  ULONGLONG completed = 0;
  ULONGLONG total = 0;
  int state = 0;
};

// A snapshot of what the layer records about one window.
struct WindowState {
  bool exists = false;
  bool foreign = false;          // a window of another client: only its rectangle and visibility are known
  HWND parent = nullptr;
  DWORD ownerThread = 0;
  std::wstring className;
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect;                     // top-level: screen pixels; child: pixels in the parent's client area
  bool visible = false;          // WS_VISIBLE of the window itself
  bool minimized = false;
  bool maximized = false;
  bool stateOnScreen = true;     // false when min/max is only recorded (no window manager did it)
  bool decorated = false;        // the window manager draws a frame (a caption the procedure left to default)
  std::wstring title;
  HICON smallIcon = nullptr;
  HICON bigIcon = nullptr;
  std::optional<MARGINS> frameExtension;  // DWM frame extension into the client area
  TaskbarProgress taskbar;
};

class WindowSystem : public std::enable_shared_from_this<WindowSystem> {
 public:
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;
  virtual ~WindowSystem();

  // ----- classes and messages
  // Registers a class; its name is compared without case (A-Z). 0 and ERROR_CLASS_ALREADY_EXISTS when the
  // name is taken, ERROR_INVALID_PARAMETER for a missing name or procedure.
  ATOM RegisterClassExW(const WNDCLASSEXW* wc);
  // Ids from 0xC000 up; the same name (without case) gives the same id.
  UINT RegisterWindowMessageW(LPCWSTR name);
  // className: a registered name or MAKEINTATOM(atom). Sends WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE,
  // WM_SIZE and WM_MOVE to the new window on the calling thread, which becomes its owner. A WM_CREATE
  // result of -1 (or WM_NCCREATE returning FALSE) destroys it: null and ERROR_CANCELLED. A WS_CHILD window
  // needs a parent owned by the calling thread. New top-level windows go to the top of the z-order, hidden
  // unless WS_VISIBLE.
  HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                       int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
  // Owner thread only (else ERROR_ACCESS_DENIED). Sends WM_DESTROY then WM_NCDESTROY (children included).
  BOOL DestroyWindow(HWND hwnd);
  // WM_CLOSE destroys; WM_NCCREATE returns TRUE; WM_NCCALCSIZE keeps the frame; WM_SETTEXT, WM_GETTEXT,
  // WM_GETTEXTLENGTH, WM_SETICON, WM_GETICON act on the title and icons; WM_SYSCOMMAND carries out
  // SC_CLOSE, SC_MINIMIZE, SC_MAXIMIZE and SC_RESTORE; WM_ERASEBKGND returns 1; anything else 0.
  LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  // Same thread: calls the procedure. Other thread: runs it on the owner and waits (see the top of the file).
  LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  // Flags SMTO_ABORTIFHUNG (fail at once, or while waiting, when the owner is hung), SMTO_NOTIMEOUTIFNOTHUNG
  // (the time-out applies only while the owner is hung), SMTO_ERRORONEXIT (fail when the owner ends; always
  // so here). Non-zero on success, with the procedure's result in *result when given; 0 and ERROR_TIMEOUT on
  // a time-out. A call that timed out before it started is dropped; one that started runs to its end.
  LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                              std::uintptr_t* result);
  // Queues the message to the owner's loop. Fails (ERROR_INVALID_THREAD_ID) when that loop has ended.
  BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  // Queues a message to a thread's loop (no window); WM_QUIT ends that loop. ERROR_INVALID_THREAD_ID when the
  // thread has no loop of this layer or it has ended.
  BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
  // Ends the calling thread's RunMessageLoop with the code, once the messages queued before it are handled.
  void PostQuitMessage(int exitCode);
  // The calling thread's message loop: serves cross-thread calls, dispatches posted messages and drives the
  // back-end (GTK events) until WM_QUIT; returns its code. Calls queued to this thread after it returns fail.
  int RunMessageLoop();
  // Serves everything already pending on the calling thread without blocking. False when a WM_QUIT was
  // taken (its code goes to *quitCode when given).
  bool PumpMessages(int* quitCode = nullptr);
  // The layer has no message-privilege isolation: TRUE for an existing window.
  BOOL ChangeWindowMessageFilterEx(HWND hwnd, UINT msg, DWORD action, CHANGEFILTERSTRUCT* info);
  // No window is ever registered as a drop target: DRAGDROP_E_NOTREGISTERED (or DRAGDROP_E_INVALIDHWND).
  HRESULT RevokeDragDrop(HWND hwnd);

  // ----- hooks
  // A WH_MOUSE hook for one thread of this process (threadId from GetCurrentThreadId; hmod is not used).
  // Before the screen hands a mouse message (WM_MOUSEMOVE, WM_[LRM]BUTTONDOWN/UP) to a window owned by that
  // thread, the thread's hooks run on it, newest first: code HC_ACTION, wParam the message, lParam a
  // MOUSEHOOKSTRUCT* (pt in screen pixels, hwnd the window, HTCLIENT). A hook passes the message on with
  // CallNextHookEx; a non-zero result of the chain discards it. The hooks of a thread end with it.
  // Failures: ERROR_INVALID_HOOK_FILTER (no such hook type), ERROR_INVALID_FILTER_PROC (no procedure),
  // ERROR_HOOK_NEEDS_HMOD (threadId 0 without a module), ERROR_GLOBAL_ONLY_HOOK (a type that is only
  // global), ERROR_INVALID_PARAMETER (global hooks, other hook types, an unknown or ended thread).
  HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE hmod, DWORD threadId);
  // Any thread; ERROR_INVALID_HOOK_HANDLE for a hook that is gone. A hook removed while its chain runs is
  // not called any more.
  BOOL UnhookWindowsHookEx(HHOOK hook);
  // Inside a hook procedure: calls the next hook of the running chain and returns its result (0 when there
  // is none). The hook argument is not needed, as on Win32.
  LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

  // ----- geometry and state
  BOOL IsWindow(HWND hwnd);
  // TRUE when the window and all its parents have WS_VISIBLE (a minimised window stays visible).
  BOOL IsWindowVisible(HWND hwnd);
  BOOL IsIconic(HWND hwnd);
  BOOL IsZoomed(HWND hwnd);
  // Returns the previous visibility (non-zero when it was visible). SW_MINIMIZE and SW_SHOWMAXIMIZED make the
  // window visible and minimised or maximised; SW_RESTORE and SW_SHOWNORMAL end either state. Sends WM_SIZE
  // with SIZE_MINIMIZED, SIZE_MAXIMIZED or SIZE_RESTORED on a state change. The first showing of a window
  // with a taskbar button posts it the registered message "TaskbarButtonCreated" (when registered).
  BOOL ShowWindow(HWND hwnd, int cmd);
  BOOL UpdateWindow(HWND hwnd);
  // insertAfter: HWND_TOP, HWND_BOTTOM, HWND_TOPMOST, HWND_NOTOPMOST or a sibling. Sends WM_MOVE and WM_SIZE
  // when those change; SWP_FRAMECHANGED sends WM_NCCALCSIZE again.
  BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
  BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
  HDWP BeginDeferWindowPos(int count);
  HDWP DeferWindowPos(HDWP info, HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
  BOOL EndDeferWindowPos(HDWP info);
  // Screen pixels. The frame a window manager draws around a decorated window is not part of it.
  BOOL GetWindowRect(HWND hwnd, RECT* rect);
  // The whole window is client area: (0, 0, width, height).
  BOOL GetClientRect(HWND hwnd, RECT* rect);
  BOOL ClientToScreen(HWND hwnd, POINT* point);
  BOOL ScreenToClient(HWND hwnd, POINT* point);
  // from/to null: the screen. Returns the offset (dx in the low word, dy in the high word); the last error is
  // ERROR_SUCCESS on success, so a zero result with a zero last error is a success.
  int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);
  // Raises a top-level window and activates it.
  BOOL BringWindowToTop(HWND hwnd);
  BOOL SetForegroundWindow(HWND hwnd);
  HWND GetForegroundWindow();
  // Keyboard focus; sends WM_KILLFOCUS to the old and WM_SETFOCUS to the new window. Returns the old one.
  HWND SetFocus(HWND hwnd);
  HWND GetFocus();
  // The z-order of top-level windows (other clients' windows included): GetTopWindow(nullptr) is the top
  // one, GetWindow(w, GW_HWNDNEXT) the one below w. For a parent: its children. Each call reads the screen
  // afresh: a walk that must see one state of it takes TopLevelZOrder() once.
  HWND GetTopWindow(HWND parent);
  HWND GetWindow(HWND hwnd, UINT cmd);
  std::vector<HWND> TopLevelZOrder();  // top first
  HWND GetParent(HWND hwnd);
  DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);
  // Ids of threads as the layer numbers them (never 0).
  static DWORD GetCurrentThreadId();
  // Input is not per thread here: TRUE for two known distinct thread ids.
  BOOL AttachThreadInput(DWORD from, DWORD to, BOOL attach);
  // Sends WM_SETTEXT.
  BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
  int GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount);
  int GetWindowTextLengthW(HWND hwnd);
  // GWL_STYLE, GWL_EXSTYLE (WS_EX_TOOLWINDOW takes the window out of the taskbar), GWLP_USERDATA,
  // GWLP_WNDPROC. Set returns the previous value.
  LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
  LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);

  // ----- menus, icons, resources
  // The window's system menu (Restore, Move, Size, Minimize, Maximize, Close) when it has WS_SYSMENU.
  HMENU GetSystemMenu(HWND hwnd, BOOL revert);
  // Previous state (MF_ENABLED or MF_GRAYED), or -1 when the menu has no such command.
  int EnableMenuItem(HMENU menu, UINT id, UINT enable);
  // Shows the menu at the screen point and waits for the choice. With TPM_RETURNCMD the chosen command
  // (0 for none); otherwise a choice is posted to the window as WM_SYSCOMMAND and the result is TRUE.
  // A greyed item cannot be chosen.
  BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd, const RECT* rect);
  // A modal message box with the text, the caption and an OK button, owned by `owner` (null: none); waits on
  // the calling thread until it is dismissed and returns IDOK, or 0 when it cannot be shown. MB_TOPMOST keeps
  // it above other windows. Other buttons and icons are not supported (the OK box is shown).
  int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
  // The icon table stands in for the group-icon resources of the executable (empty by default).
  void SetIconTable(std::map<WORD, IconImage> table);
  // MAKEINTRESOURCEW(id) from the table (ERROR_RESOURCE_NAME_NOT_FOUND, or ERROR_RESOURCE_TYPE_NOT_FOUND
  // when the table is empty); with a null instance IDI_APPLICATION gives the stock application icon.
  HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
  HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
  HBRUSH GetStockObject(int object);
  // RT_GROUP_ICON names of the icon table, ascending, while the callback returns TRUE.
  BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback, LONG_PTR param);

  // ----- screen facts
  // The screen's device context (null with ERROR_INVALID_HANDLE when there is no screen).
  HDC GetDC(HWND hwnd);
  int ReleaseDC(HWND hwnd, HDC dc);
  // LOGPIXELSX/LOGPIXELSY (the screen's real DPI), HORZRES/VERTRES.
  int GetDeviceCaps(HDC dc, int index);
  int GetSystemMetrics(int index);
  // SPI_GETWORKAREA (RECT*), SPI_GETHIGHCONTRAST (HIGHCONTRASTW* with cbSize and uiParam its size).
  BOOL SystemParametersInfoW(UINT action, UINT uiParam, void* pvParam, UINT winIni);
  // High contrast as a setting of the layer; nullopt returns to the back-end's own answer. A change is
  // broadcast to the top-level windows as WM_SETTINGCHANGE(SPI_SETHIGHCONTRAST).
  void SetHighContrast(std::optional<bool> on);
  HRESULT DwmIsCompositionEnabled(BOOL* enabled);
  // Recorded per window (WindowState::frameExtension); DWM_E_COMPOSITIONDISABLED without composition.
  HRESULT DwmExtendFrameIntoClientArea(HWND hwnd, const MARGINS* margins);
  // Nothing is handled by a compositor here: FALSE.
  BOOL DwmDefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
  // The taskbar object (S_OK), or a failure HRESULT and no object.
  HRESULT CreateTaskbarList(std::shared_ptr<TaskbarList>* out);

  // ----- read-back (tests, diagnostics)
  WindowState Inspect(HWND hwnd);
  std::vector<TaskbarCall> TaskbarCalls();

 protected:
  WindowSystem();
  // Back-ends call this first in their destructor: destroys the remaining windows through the hooks.
  void DestroyAllWindows();

 public:
  struct Window;
  struct ThreadQueue;
  struct Menu;

 protected:
  // ----- back-end hooks. Those taking a Window run on its owner thread, without the lock held.
  // May the calling thread own windows (GTK: one thread at a time)?
  virtual bool AcceptOwnerThread() { return true; }
  virtual bool NativeCreate(Window&) { return true; }
  virtual void NativeDestroy(Window&) {}
  virtual void NativeGeometry(Window&) {}
  virtual void NativeVisibility(Window&) {}
  // Carries out the minimised/maximised state; false when it can only be recorded.
  virtual bool NativeMinMax(Window&) { return true; }
  virtual void NativeTitle(Window&) {}
  virtual void NativeIcons(Window&) {}
  virtual void NativeStyle(Window&) {}
  // Restack a top-level window: after null = top, HWND_BOTTOM = bottom, otherwise just below that window.
  virtual bool NativeRestack(Window&, HWND after) {
    (void)after;
    return true;
  }
  virtual void NativeActivate(Window&) {}
  // Shows the menu at the screen point and returns the chosen command (0: none).
  virtual UINT NativeTrackMenu(Menu& menu, Window& window, int x, int y) = 0;
  // Shows a modal message box and waits for it (owner may be null); IDOK, or 0 when it cannot be shown.
  virtual int NativeMessageBox(Window* owner, const std::wstring& text, const std::wstring& caption, UINT type) = 0;
  // Back-ends that read the z-order, foreground window and other clients' windows from the screen override
  // these; they are called on any thread.
  virtual bool ScreenZOrder(std::vector<HWND>* topFirst) {
    (void)topFirst;
    return false;
  }
  virtual bool ScreenForeground(HWND* hwnd) {
    (void)hwnd;
    return false;
  }
  virtual void RefreshForeign(Window&) {}
  // Screen facts, any thread.
  virtual bool ScreenAvailable() = 0;
  virtual int ScreenDpi() = 0;
  virtual void ScreenSize(int* width, int* height) = 0;
  virtual bool WorkArea(RECT* rect) = 0;
  virtual bool HighContrastQuery(bool* on) = 0;
  virtual bool CompositionEnabled() = 0;
  virtual HRESULT TaskbarAvailable() { return S_OK; }
  // The message loop: WakeOwner (any thread) makes BlockForWork (owner thread) return; DriveNative handles
  // the back-end's pending events without blocking and says whether it did anything.
  virtual void WakeOwner(ThreadQueue& q) = 0;
  virtual void BlockForWork(ThreadQueue& q) = 0;
  virtual bool DriveNative() { return false; }

  // ----- services for back-ends
  std::shared_ptr<Window> Find(HWND hwnd);
  // The handle of another client's window with that screen id (made on first sight, in no z-order list).
  HWND ForeignHandle(std::uint64_t nativeId);
  // Something the screen did (window manager, user): record it and tell the window procedure. Owner thread.
  void ScreenMovedOrSized(HWND hwnd, const RECT& rect);
  void ScreenMinMax(HWND hwnd, bool minimized, bool maximized);
  void ScreenFocus(HWND hwnd, bool focused);
  // Sends (owner is the calling thread) or posts (other owners) the message to every top-level window.
  void Broadcast(UINT msg, WPARAM wParam, LPARAM lParam);
  // Serves the calling thread's queue: cross-thread calls, then posted messages when postedToo. A WM_QUIT
  // is taken only when takeQuit (then -1 and *quitCode); otherwise the count of items served.
  int ServeQueue(ThreadQueue& q, bool postedToo, bool takeQuit, int* quitCode);
  std::shared_ptr<ThreadQueue> CurrentQueue(bool create);
  // True while the thread owns windows or runs its loop.
  bool ThreadBusy(std::thread::id thread);
  bool IconImageOf(HICON icon, IconImage* image);
  // Runs the calling thread's WH_MOUSE chain for a mouse message from the screen (calling thread = the
  // window's owner); true when a hook discarded it. Keeps the thread's last error.
  bool MouseHooksDiscard(UINT msg, const MOUSEHOOKSTRUCT& info);
  // Mouse input from the screen for a window: on its owner thread the hooks run, then (unless discarded)
  // the procedure gets the message in client coordinates. False when the window is unknown (last error set)
  // or the message was discarded.
  bool DeliverMouse(HWND hwnd, UINT msg, WPARAM keys, POINT screen);
  // Foreign windows kept by the layer's own list (fake back-end): the list is top first.
  HWND AddForeign(const RECT& rect, bool visible, bool onTop);
  bool SetForeign(HWND hwnd, const RECT& rect, bool visible);
  bool RemoveForeign(HWND hwnd);

  // Guards the layer's state and every Window record. Taken before ThreadQueue::m and SentCall::m.
  Mutex mutex_;

 private:
  struct Impl;
  friend class TaskbarList;
  friend struct ThreadExitHook;
  std::unique_ptr<Impl> impl_ PT_GUARDED_BY(mutex_);

  // The window, or null with the last error set: ERROR_INVALID_WINDOW_HANDLE when there is none, otherwise
  // ERROR_INVALID_PARAMETER when argumentsValid is false. The last error is left alone on success.
  std::shared_ptr<Window> FindOrSetError(HWND hwnd, bool argumentsValid = true);
  // The same for a window of this layer: a foreign one gives ERROR_ACCESS_DENIED.
  std::shared_ptr<Window> FindOwnOrSetError(HWND hwnd);
  bool OnOwner(HWND hwnd, const std::function<void()>& fn);
  bool Marshal(const std::shared_ptr<ThreadQueue>& q, HWND hwnd, std::function<void()> fn, UINT flags,
               std::optional<UINT> timeoutMs, bool transferError);
  void OnThreadExit(const std::shared_ptr<ThreadQueue>& q);
  void FailQueued(ThreadQueue& q, HWND onlyFor, DWORD error);
  LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void DestroyHere(const std::shared_ptr<Window>& w, bool sendMessages);
  BOOL ShowHere(const std::shared_ptr<Window>& w, int cmd);
  BOOL SetPosHere(const std::shared_ptr<Window>& w, HWND after, int x, int y, int cx, int cy, UINT flags);
  void RecomputeFrame(const std::shared_ptr<Window>& w);
  void ActivateHere(const std::shared_ptr<Window>& w);
  HWND SetFocusHere(HWND hwnd);
  bool Origin(HWND hwnd, POINT* origin);
  void Restack(const std::shared_ptr<Window>& w, HWND after);
  HRESULT RecordTaskbar(const TaskbarCall& call);
};

}  // namespace plat
