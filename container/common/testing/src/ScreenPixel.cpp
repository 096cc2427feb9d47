// A pixel of the screen through Xlib (kept apart: Xlib's macros clash with other headers).
#include "container/testing/ScreenPixel.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace containertest {

unsigned ScreenPixel(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0xFFFFFFFFu;
  unsigned pixel = 0xFFFFFFFFu;
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap)) {
    pixel = static_cast<unsigned>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixel;
}

}  // namespace containertest
