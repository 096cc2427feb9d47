// Fitting a window size to the work area, the zoom steps and the placement table.
#include "WindowSizing.h"

#include <array>
#include <limits>

#include "LumerisInternal.h"
#include "logging/Logging.h"

namespace Orvex::Internal {
namespace {
// Adding 0.5 and truncating rounds non-negative values half up, so 2.5 gives 3 and 2.4 gives 2.
int rounded(double value) { return static_cast<int>(value + 0.5); }
}  // namespace

std::optional<WindowFit> fitWindowSize(std::uint32_t width, std::uint32_t height, double dpi, const RECT* area) {
  constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::setWindowSize";
  // A size whose pixels no window can have is refused, never wrapped into a negative one.
  constexpr double kLargest = std::numeric_limits<int>::max();
  // The check comes before rounding. For example, a width of 2,000,000,000 at scale 1.5 is 3e9
  // pixels, which is above the int maximum, so the result is empty.
  if (width * dpi + 0.5 > kLargest || height * dpi + 0.5 > kLargest) return std::nullopt;
  int w = rounded(width * dpi);
  int h = rounded(height * dpi);
  ETW_LOG(3, kLogFile, kFunction, L"Ideal Window Size (w,h) (%d, %d) due to Scale Factor %f", w, h, dpi);
  double s = dpi;
  if (area != nullptr) {
    const int dw = area->right - area->left;
    const int dh = area->bottom - area->top;
    const double aspect = height != 0 ? static_cast<double>(width) / height : 1.0;
    ETW_LOG(3, kLogFile, kFunction, L"Window Aspect Ratio = %f", aspect);
    ETW_LOG(3, kLogFile, kFunction, L"Desktop Size (w,h) (%d, %d)", dw, dh);
    bool fit = false;
    // Height is fitted first, then width, using whatever width the height step left; each leaves a
    // 40-pixel margin. For example, 1000 x 800 at scale 1.5 is 1500 x 1200; in a 1920 x 1040 area
    // the height becomes 1000 and the width rounded(1000 * 1.25) = 1250.
    if (dh < h) {
      h = dh - 40;
      w = width != 0 ? rounded(h * aspect) : 0;
      ETW_LOG(3, kLogFile, kFunction, L"Height too tall : newWidth, newHeight = %d, %d", w, h);
      fit = true;
    }
    if (dw < w) {
      w = dw - 40;
      h = height != 0 ? rounded(w / aspect) : 0;
      ETW_LOG(3, kLogFile, kFunction, L"Width too wide : newWidth, newHeight = %d, %d", w, h);
      fit = true;
    }
    if (fit) {
      // The new scale is the fitted width over the logical width, or the height ratio when the
      // width is 0. In the example it is 1250 / 1000 = 1.25.
      s = width != 0 ? static_cast<double>(w) / width : height != 0 ? static_cast<double>(h) / height : 0.0;
      ETW_LOG(3, kLogFile, kFunction,
              L"Squeezing Window to fit Desktop (w,h) (%d, %d) AND set new Scale Factor %f vs Windows scale factor %f",
              w, h, s, dpi);
    }
  }
  ETW_LOG(3, kLogFile, kFunction, L"pre scale factor %f width %d height %d", s, w, h);
  const double step = snapToZoomStep(s);
  // After snapping, the pixels are worked out again from the logical size. For example, scale 1.3
  // snaps to 1.25, and 1000 x 800 becomes 1250 x 1000.
  if (step != s) {
    s = step;
    w = rounded(width * s);
    h = rounded(height * s);
  }
  ETW_LOG(3, kLogFile, kFunction, L"scale factor %f  newZoom %f width %d height %d", s, step, w, h);
  return WindowFit{w, h, s};
}

double snapToZoomStep(double s) {
  static constexpr std::array<double, 17> steps = {0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                    1.25, 1.5,  1.75, 2.0, 2.5,  3.0, 4.0, 5.0};
  double step = steps.front();
  // The steps ascend, so the last one not above s wins. A value of 1.3 gives 1.25, anything below
  // 0.25 gives 0.25, and anything above 5.0 gives 5.0.
  for (double candidate : steps) {
    if (candidate <= s) step = candidate;
  }
  return step;
}

bool placeInWorkArea(std::int32_t id, const RECT& a, int w, int h, int& x, int& y) {
  switch (id) {
    case 0:  // none
      return true;
    case 1:  // centred
      // Centred in {0, 0, 1920, 1040}, a window of 800 x 600 goes to x = 560 and y = 220.
      x = (a.right - w - a.left) / 2 + a.left;
      y = (a.bottom - a.top - h) / 2 + a.top;
      return true;
    case 2:  // top-left
      x = a.left;
      y = a.top;
      return true;
    case 3:  // bottom-left
      x = a.left;
      y = a.bottom - h;
      return true;
    case 4:  // top-right
      x = a.right - w;
      y = a.top;
      return true;
    case 5:  // bottom-right
      x = a.right - w;
      y = a.bottom - h;
      return true;
    default:
      return false;
  }
}

}  // namespace Orvex::Internal
