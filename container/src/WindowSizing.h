// The sizing rules of a container window: a logical size fitted to the work area at the screen's scale and
// snapped to a zoom step, and the placement table. Pure functions, any thread.
#pragma once
#include <cstdint>
#include <optional>

#include "platform/window/WinUser.h"

namespace Orvex::Internal {

// Window pixels and the zoom scale that gives them.
struct WindowFit {
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

// The pixels of a logical size at the DPI scale, squeezed into the work area (null: it could not be read)
// keeping the aspect ratio, then snapped down to a zoom step. Logs each step at level 3. Empty when the size
// has more pixels than a window can have.
std::optional<WindowFit> fitWindowSize(std::uint32_t width, std::uint32_t height, double dpiScale,
                                       const RECT* workArea);

// The largest zoom step not above s (the smallest and largest steps bound it).
double snapToZoomStep(double s);

// Where placement id puts a window of width x height pixels in the work area; x and y are its current
// position and stay for placement 0. False for an id outside the table.
bool placeInWorkArea(std::int32_t id, const RECT& area, int width, int height, int& x, int& y);

// Logical units to pixels, rounded to nearest.
inline int toPixels(std::uint32_t logical, double scale) { return static_cast<int>(logical * scale + 0.5); }

}  // namespace Orvex::Internal
