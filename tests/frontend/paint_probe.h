#pragma once
// Probing painted surfaces: colours compared exactly where the picture is
// flat, counted by a test where text lies (glyph pixels move between
// FreeType versions, so no picture is hashed).
#include "frontend/draw.h"

inline bool same(FrontendColour a, FrontendColour b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Pixels in the rectangle that pass `test`.
template <class Test>
int count_in(SDL_Surface* s, int x, int y, int w, int h, Test test) {
  int n = 0;
  for (int py = y; py < y + h; ++py)
    for (int px = x; px < x + w; ++px) n += test(frontend_pixel(s, px, py));
  return n;
}
