#pragma once
// The frontend's own windows are painted in software: shapes and text drawn
// into an ARGB8888 surface on the window thread, then shown in one copy.
// Nothing here needs a display, so painting is testable anywhere.
#include <SDL.h>
#include <SDL_ttf.h>

#include "host/types.h"

struct FrontendColour {
  u8 r, g, b;
};

// A w x h ARGB8888 surface, or null.
SDL_Surface* frontend_surface_create(int width, int height);
// The pixel at (x, y) of an ARGB8888 surface (tests probe painted pixels).
FrontendColour frontend_pixel(SDL_Surface* surface, int x, int y);

// A solid rectangle, clipped to the surface.
void frontend_fill_rect(SDL_Surface* s, int x, int y, int width, int height, FrontendColour c);
// A filled rectangle with round corners of `radius`.
void frontend_fill_round_rect(SDL_Surface* s, int x, int y, int width, int height, int radius, FrontendColour c);
// The outline of that shape, `pen` pixels thick, inside its rectangle.
void frontend_frame_round_rect(SDL_Surface* s, int x, int y, int width, int height, int radius, int pen,
                               FrontendColour c);
// A filled ellipse bounded by the rectangle from (left, top) to (right, bottom), exclusive.
void frontend_fill_ellipse(SDL_Surface* s, int left, int top, int right, int bottom, FrontendColour c);

// The embedded font at a character height in pixels, semibold drawn bold.
// The first call starts SDL_ttf. Null when it cannot be opened.
TTF_Font* frontend_font(int pixel_height, bool semibold);
// Width and line height of a UTF-8 text (0 x line height when empty).
void frontend_text_size(TTF_Font* font, const char* utf8, int* width, int* height);

enum class FrontendAlign : u8 { left, centre, right };
// One line in the rectangle, centred vertically, aligned across, cut at
// the rectangle's edges.
void frontend_draw_text(SDL_Surface* s, TTF_Font* font, const char* utf8, int x, int y, int width, int height,
                        FrontendAlign align, FrontendColour c);
// One line with its top left corner at (x, y).
void frontend_draw_text_at(SDL_Surface* s, TTF_Font* font, const char* utf8, int x, int y, FrontendColour c);

// Copies the painted surface to the window (window thread).
void frontend_show(SDL_Window* window, SDL_Surface* painted);
