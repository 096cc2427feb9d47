// The property setters of UI_CONTAINER.SET_WINDOW_PROPERTIES (window thread).
#include "PropertySetters.h"

#include <algorithm>
#include <limits>

#include "ContainerWindow.h"
#include "LumerisInternal.h"
#include "modulesdk/performance/PerfTimer.h"
#include "platform/window/WindowSystem.h"

namespace Orvex::Internal {
namespace {

namespace Key = WindowPropertyKeys;
using Record = LumerisImpl::Record;
using Setter = std::uint32_t (*)(ContainerWindow&, Record&);

std::uint32_t setBlockClose(ContainerWindow& w, Record& r) {
  bool value = false;
  if (!r.getBool(Key::kBlockClose, value)) return kFailed;
  w.setBlockClose(value);
  return 0;
}

std::uint32_t setTitle(ContainerWindow& w, Record& r) {
  internal::PerfTimer timer(L"Lumeris::setWindowTitle");
  return w.setTitle(r);
}

// Taskbar progress, through the process's taskbar object once a taskbar button exists; the object is called
// only when the percentage changes.
std::uint32_t setProgressValue(ContainerWindow& w, Record& r) {
  double value = 0;
  if (!r.getProgressValue(value)) return kFailed;
  Taskbar& bar = taskbar();
  plat::MutexLock lock(bar.mutex);
  if (!bar.ready) return 0;
  if (!bar.object) return kFailed;
  WindowState& s = w.state();
  value = std::clamp(value, 0.0, 1.0);
  const auto percent = static_cast<std::uint32_t>(value * 100 + 0.005);
  s.progressValue = value;
  if (percent == s.progressPercent) return 0;
  s.progressPercent = percent;
  if (HWND window = w.handle()) {
    if (percent != 0)
      bar.object->SetProgressValue(window, percent, 100);
    else
      bar.object->SetProgressState(window, TBPF_NOPROGRESS);
  }
  return 0;
}

std::uint32_t setMinimumSize(ContainerWindow& w, Record& r) {
  r.getMinimumWidth(w.state().minimumWidth);
  r.getMinimumHeight(w.state().minimumHeight);
  return 0;
}

std::uint32_t setMaximumSize(ContainerWindow& w, Record& r) {
  r.getMaximumWidth(w.state().maximumWidth);
  r.getMaximumHeight(w.state().maximumHeight);
  return 0;
}

std::uint32_t setDragRegionWidth(ContainerWindow& w, Record& r) {
  return r.getUint(Key::kDragRegionWidth, w.state().dragRegionWidth) ? 0 : kFailed;
}

std::uint32_t setDragRegionHeight(ContainerWindow& w, Record& r) {
  return r.getUint(Key::kDragRegionHeight, w.state().dragRegionHeight) ? 0 : kFailed;
}

// Stores one dimension within its limits (0: no limit; a value outside them is dropped and the old one
// stays), then resizes once both dimensions are known. The window takes the size when a later setter needs
// its geometry or the request's setters end, so a width and a height of one request make one resize.
std::uint32_t setDimension(ContainerWindow& w, Record& r, const wchar_t* key, std::uint32_t WindowState::*member,
                           std::uint32_t WindowState::*minimum, std::uint32_t WindowState::*maximum) {
  WindowState& s = w.state();
  std::uint32_t value = 0;
  if (!r.getUint(key, value)) return kFailed;
  // No window is that large: refused rather than wrapped into a negative size.
  if (value > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return kFailed;
  if (value >= s.*minimum && (s.*maximum == 0 || value <= s.*maximum)) s.*member = value;
  if (s.width == 0 || s.height == 0) return 0;
  return w.deferSize(s.width, s.height) ? 0 : kFailed;
}

std::uint32_t setWidth(ContainerWindow& w, Record& r) {
  return setDimension(w, r, Key::kWidth, &WindowState::width, &WindowState::minimumWidth, &WindowState::maximumWidth);
}

std::uint32_t setHeight(ContainerWindow& w, Record& r) {
  return setDimension(w, r, Key::kHeight, &WindowState::height, &WindowState::minimumHeight,
                      &WindowState::maximumHeight);
}

std::uint32_t setPosition(ContainerWindow& w, Record& r) {
  std::int32_t x = 0;
  std::int32_t y = 0;
  if (!r.getPositionX(x) || !r.getPositionY(y)) return kFailed;
  w.flushSize();
  if (!w.move(x, y)) return kFailed;
  w.state().placementId = 0;
  return 0;
}

std::uint32_t setWindowLocation(ContainerWindow& w, Record& r) {
  std::int32_t id = 0;
  if (!r.getInt(Key::kWindowLocation, id)) return kFailed;
  w.flushSize();
  if (!w.applyPlacement(id)) return kFailed;
  w.state().placementId = id;
  return 0;
}

// Centres whatever the value says.
std::uint32_t setCentered(ContainerWindow& w, Record& r) {
  bool value = false;
  if (!r.getBool(Key::kIsCentered, value)) return kFailed;
  w.flushSize();
  w.state().placementId = 1;
  return w.applyPlacement(1) ? 0 : kFailed;
}

std::uint32_t setShown(ContainerWindow& w, Record& r) {
  bool shown = false;
  if (!r.getBool(Key::kIsShown, shown)) return kFailed;
  WindowState& s = w.state();
  if (!w.setSizeHere(s.width, s.height)) return kFailed;
  s.showRequested = shown;
  w.publishState();  // the browser client reads it when the page has loaded
  return (shown ? w.show() : w.hide()) ? 0 : kFailed;
}

struct SetterEntry {
  const wchar_t* timer;  // null: the setter is not timed on its own
  Setter set;
};
const SetterEntry kSetters[] = {
    {L"Lumeris::setBlockClose", &setBlockClose},
    {nullptr, &setTitle},
    {L"Lumeris::setProgressValue", &setProgressValue},
    {L"Lumeris::setWindowMinimumSize", &setMinimumSize},
    {L"Lumeris::setWindowMaximumSize", &setMaximumSize},
    {L"Lumeris::setWindowDragRegionWidth", &setDragRegionWidth},
    {L"Lumeris::setWindowDragRegionHeight", &setDragRegionHeight},
    {L"Lumeris::setWindowWidth", &setWidth},
    {L"Lumeris::setWindowHeight", &setHeight},
    {L"Lumeris::setWindowPosition", &setPosition},
    {nullptr, &setWindowLocation},
    {nullptr, &setCentered},
    {nullptr, &setShown},
};

}  // namespace

std::vector<LumerisImpl::PropertySetter> makePropertySetters(ContainerWindow& window) {
  std::vector<LumerisImpl::PropertySetter> setters;
  setters.reserve(std::size(kSetters));
  for (const SetterEntry& entry : kSetters) {
    setters.push_back([&window, entry](LumerisImpl::Record& record) -> std::uint32_t {
      if (entry.timer == nullptr) return entry.set(window, record);
      internal::PerfTimer timer(entry.timer);
      return entry.set(window, record);
    });
  }
  return setters;
}

}  // namespace Orvex::Internal
