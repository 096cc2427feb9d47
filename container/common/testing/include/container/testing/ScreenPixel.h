// Test support: a pixel of the screen read back from the X server (DISPLAY), over a connection of its own.
#pragma once

namespace containertest {

// The 0xRRGGBB colour at x,y of the root window; 0xFFFFFFFF when the display cannot be read.
unsigned ScreenPixel(int x, int y);

}  // namespace containertest
