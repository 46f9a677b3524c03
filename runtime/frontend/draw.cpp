/*
 * Paints shapes and single lines of text in software into 32-bit surfaces, then copies the
 * finished picture to a window. Each shape function passes a bounding box and a test to
 * fill_where, which clips the box and writes the pixels that pass. Text is rendered by SDL_ttf
 * into a temporary surface that is blitted and freed within the same call. Fonts are opened from
 * data linked into the program, and a null font draws nothing.
 */
#include "frontend/draw.h"

#include <algorithm>

extern const unsigned char frontend_font_data[];
extern const unsigned long long frontend_font_data_size;

namespace {

// Alpha is forced to opaque: {8, 175, 200} becomes 0xFF08AFC8.
u32 argb(FrontendColour c) { return 0xFF000000u | u32(c.r) << 16 | u32(c.g) << 8 | c.b; }

// Calls `inside(px, py)` for each pixel of the box clipped to the surface and
// sets those it accepts.
template <class Inside>
void fill_where(SDL_Surface* s, int x, int y, int width, int height, FrontendColour c, Inside inside) {
  // Clips the box so the loops need no bounds checks: x = -5 with width 20 covers columns 0 to 14.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + width, s->w), y1 = std::min(y + height, s->h);
  if (x0 >= x1 || y0 >= y1) return;
  const u32 value = argb(c);
  SDL_LockSurface(s);
  for (int py = y0; py < y1; ++py) {
    // Rows are stepped by the pitch in bytes, which may be larger than four times the width.
    u32* row = reinterpret_cast<u32*>(static_cast<u8*>(s->pixels) + static_cast<ptrdiff_t>(py) * s->pitch);
    for (int px = x0; px < x1; ++px)
      if (inside(px, py)) row[px] = value;
  }
  SDL_UnlockSurface(s);
}

// Whether the pixel's centre lies in the rectangle with round corners.
bool in_round_rect(int px, int py, int x, int y, int width, int height, int radius) {
  if (px < x || py < y || px >= x + width || py >= y + height) return false;
  // The radius is held to half the shorter side, which also keeps the clamp ranges below in order.
  const double r = std::min({double(radius), width / 2.0, height / 2.0});
  if (r <= 0) return true;
  // Finds the nearest point of the inner rectangle whose corners are the arc centres. Along the
  // straight edges the distance stays within r; only the corners lose pixels. With a 20 x 20 box
  // at the origin and r = 5, pixel (0, 0) is 4.5 away on both axes, and 40.5 > 25 leaves it out.
  const double cx = std::clamp(px + 0.5, x + r, x + width - r);
  const double cy = std::clamp(py + 0.5, y + r, y + height - r);
  const double dx = px + 0.5 - cx, dy = py + 0.5 - cy;
  return dx * dx + dy * dy <= r * r;
}

SDL_Surface* render_text(TTF_Font* font, const char* utf8, FrontendColour c) {
  if (!font || !utf8 || !utf8[0]) return nullptr;
  return TTF_RenderUTF8_Blended(font, utf8, SDL_Color{c.r, c.g, c.b, 255});
}

}  // namespace

SDL_Surface* frontend_surface_create(int width, int height) {
  return SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
}

FrontendColour frontend_pixel(SDL_Surface* s, int x, int y) {
  if (!s || x < 0 || y < 0 || x >= s->w || y >= s->h) return {0, 0, 0};
  SDL_LockSurface(s);
  const u32 v = reinterpret_cast<const u32*>(static_cast<const u8*>(s->pixels) + static_cast<ptrdiff_t>(y) * s->pitch)[x];
  SDL_UnlockSurface(s);
  return {u8(v >> 16), u8(v >> 8), u8(v)};
}

void frontend_fill_rect(SDL_Surface* s, int x, int y, int width, int height, FrontendColour c) {
  fill_where(s, x, y, width, height, c, [](int, int) { return true; });
}

void frontend_fill_round_rect(SDL_Surface* s, int x, int y, int width, int height, int radius, FrontendColour c) {
  fill_where(s, x, y, width, height, c,
             [&](int px, int py) { return in_round_rect(px, py, x, y, width, height, radius); });
}

void frontend_frame_round_rect(SDL_Surface* s, int x, int y, int width, int height, int radius, int pen,
                               FrontendColour c) {
  // Shrinking the radius by the pen keeps the outline evenly thick round the corners: radius 7 and
  // pen 4 give 3. A pen too thick for the box leaves no hole, so the shape is solid.
  const int inner_radius = std::max(radius - pen, 0);
  fill_where(s, x, y, width, height, c, [&](int px, int py) {
    return in_round_rect(px, py, x, y, width, height, radius) &&
           !in_round_rect(px, py, x + pen, y + pen, width - 2 * pen, height - 2 * pen, inner_radius);
  });
}

void frontend_fill_ellipse(SDL_Surface* s, int left, int top, int right, int bottom, FrontendColour c) {
  const double a = (right - left) / 2.0, b = (bottom - top) / 2.0;
  // An empty box would divide by zero below.
  if (a <= 0 || b <= 0) return;
  const double cx = left + a, cy = top + b;
  fill_where(s, left, top, right - left, bottom - top, c, [&](int px, int py) {
    const double dx = (px + 0.5 - cx) / a, dy = (py + 0.5 - cy) / b;
    return dx * dx + dy * dy <= 1.0;
  });
}

TTF_Font* frontend_font(int pixel_height, bool semibold) {
  if (!TTF_WasInit() && TTF_Init() != 0) return nullptr;
  SDL_RWops* rw = SDL_RWFromConstMem(frontend_font_data, static_cast<int>(frontend_font_data_size));
  // The 1 makes SDL_ttf own the stream and close it with the font. The font reads from the
  // embedded bytes for as long as it is open.
  TTF_Font* font = rw ? TTF_OpenFontRW(rw, 1, std::max(pixel_height, 1)) : nullptr;
  if (font && semibold) TTF_SetFontStyle(font, TTF_STYLE_BOLD);
  return font;
}

void frontend_text_size(TTF_Font* font, const char* utf8, int* width, int* height) {
  *width = 0;
  *height = font ? TTF_FontHeight(font) : 0;
  if (font && utf8 && utf8[0]) TTF_SizeUTF8(font, utf8, width, height);
}

void frontend_draw_text(SDL_Surface* s, TTF_Font* font, const char* utf8, int x, int y, int width, int height,
                        FrontendAlign align, FrontendColour c) {
  SDL_Surface* text = render_text(font, utf8, c);
  if (!text) return;
  int tx = x;
  if (align == FrontendAlign::centre) tx = x + (width - text->w) / 2;
  // In a box at 380, 316 wide, a 100-pixel text starts at 596. A text wider than the box starts
  // left of it, and the clip cuts off its beginning.
  if (align == FrontendAlign::right) tx = x + width - text->w;
  SDL_Rect clip{x, y, width, height};
  SDL_SetClipRect(s, &clip);
  SDL_Rect at{tx, y + (height - text->h) / 2, text->w, text->h};
  SDL_BlitSurface(text, nullptr, s, &at);
  // Lifts the clip again, or later drawing would stay confined to this box.
  SDL_SetClipRect(s, nullptr);
  SDL_FreeSurface(text);
}

void frontend_draw_text_at(SDL_Surface* s, TTF_Font* font, const char* utf8, int x, int y, FrontendColour c) {
  SDL_Surface* text = render_text(font, utf8, c);
  if (!text) return;
  SDL_Rect at{x, y, text->w, text->h};
  SDL_BlitSurface(text, nullptr, s, &at);
  SDL_FreeSurface(text);
}

void frontend_show(SDL_Window* window, SDL_Surface* painted) {
  // Fetched on every call because resizing the window invalidates its old surface.
  SDL_Surface* target = window ? SDL_GetWindowSurface(window) : nullptr;
  if (!target || !painted) return;
  // Copies the pixels as they are, without blending them over the old picture.
  SDL_SetSurfaceBlendMode(painted, SDL_BLENDMODE_NONE);
  SDL_BlitSurface(painted, nullptr, target, nullptr);
  SDL_UpdateWindowSurface(window);
}
