// State shared by the fake back-end's objects.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "cef/fake/fake_engine.h"
#include "cef/wrapper/cef_closure_task.h"

namespace cef_fake {

// One browser; fields are guarded by the engine's mutex.
struct BrowserState {
  // Held weakly, so tasks that keep this state alive do not keep the engine alive.
  std::weak_ptr<FakeEngine> engine;
  int id = 0;
  bool popup = false;
  CefWindowInfo info;
  CefBrowserSettings settings;
  CefWindowHandle window = nullptr;
  CefRefPtr<CefClient> client;
  // These are two views of one browser: browser_side goes to client callbacks, and render_side
  // goes to render-process handler callbacks.
  CefRefPtr<FakeBrowser> browser_side;
  CefRefPtr<FakeBrowser> render_side;
  std::vector<CefRefPtr<FakeFrame>> frames;  // main frame first
  // closing marks a close in progress that DoClose may cancel, while closed is final.
  bool closing = false;
  bool closed = false;
  std::vector<bool> close_requests;
  std::vector<CefWindowInfo> devtools;
  double zoom = 0;
  bool cursor_change_disabled = false;
  CefRefPtr<CefContextMenuParams> last_menu_params;
};

// Wraps any callable as a CefTask for the engine's queues.
template <class F>
CefRefPtr<CefTask> Task(F&& f) {
  return CefCreateClosureTask(std::forward<F>(f));
}

// Context-menu parameters that report fixed coordinates and a fixed page URL.
class MenuParamsHolder final : public CefContextMenuParams {
 public:
  MenuParamsHolder(int x, int y, CefString url) : x_(x), y_(y), url_(std::move(url)) {}
  int GetXCoord() override { return x_; }
  int GetYCoord() override { return y_; }
  CefString GetPageUrl() override { return url_; }

 private:
  int x_;
  int y_;
  CefString url_;
  IMPLEMENT_REFCOUNTING(MenuParamsHolder);
};

}  // namespace cef_fake
