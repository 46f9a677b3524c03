// The keyboard window itself, on the window thread: a borderless popup over
// the game window with its own modal loop.
#include <SDL.h>

#include <algorithm>
#include <cstdio>

#include "frontend/draw.h"
#include "frontend/keyboard_window.h"
#include "frontend/window_sdl.h"
#include "services/am/am.h"

namespace {

constexpr FrontendColour white{255, 255, 255};
constexpr FrontendColour accent{0, 200, 225};

// One static state serves all sessions; `keyboard_begin` clears it, so nothing carries over from
// the previous one.
KeyboardWindowState state;

// Cuts towards zero: 40 at scale 1.5 is 60, 54 at scale 0.75 is 40 (from 40.5). Small sizes can
// reach 0, hence the minimums where a line must stay visible.
int scaled(float s, double v) { return static_cast<int>(v * s); }

// UTF-16 units to UTF-8 for the font (4 bytes a unit is always enough).
void to_utf8(const u16* units, i32 count, char* out, i32 size) { applet_utf16_to_utf8(units, count, out, size); }

int text_width(TTF_Font* font, const u16* units, i32 count) {
  // Room for a full text at 4 bytes a unit plus the final zero. The buffer is static and shared by
  // all calls, so this belongs to one thread.
  static char utf8[keyboard_text_units * 4 + 1];
  to_utf8(units, count, utf8, sizeof utf8);
  int w = 0, h = 0;
  frontend_text_size(font, utf8, &w, &h);
  return w;
}

void draw_centered(SDL_Surface* s, TTF_Font* font, const char* utf8, int cx, int cy, FrontendColour c) {
  int w = 0, h = 0;
  frontend_text_size(font, utf8, &w, &h);
  frontend_draw_text_at(s, font, utf8, cx - w / 2, cy - h / 2, c);
}

bool closing_key(SDL_Keycode key) { return key == SDLK_RETURN || key == SDLK_KP_ENTER || key == SDLK_ESCAPE; }

// Asks for the physical state by scancode, while `closing_key` judges an event's keycode; the end
// of a session needs both.
bool closing_key_held() {
  const Uint8* keys = SDL_GetKeyboardState(nullptr);
  return keys[SDL_SCANCODE_RETURN] || keys[SDL_SCANCODE_KP_ENTER] || keys[SDL_SCANCODE_ESCAPE];
}

// Drops the closing key's events (its repeats would reach the game).
int drop_closing_keys(void*, SDL_Event* e) {
  // An SDL filter answers 0 to remove an event and 1 to keep it, hence the negation.
  return !((e->type == SDL_KEYDOWN || e->type == SDL_KEYUP) && closing_key(e->key.keysym.sym));
}

void paste(KeyboardWindowState& k) {
  char* text = SDL_GetClipboardText();
  if (!text) return;
  // An empty clipboard is skipped here because `keyboard_paste` would clear the selected text even
  // with nothing to insert.
  if (text[0]) {
    static u16 units[4096];
    const i32 n = applet_utf8_to_utf16(text, units, 4096);
    keyboard_paste(k, units, n);
  }
  // SDL allocated the text, so it goes back through SDL's own free, also when it was empty.
  SDL_free(text);
}

// Applies one event to the state. Closing is only a nonzero `result`, which the session loop sees;
// nothing is destroyed here.
void keyboard_event(KeyboardWindowState& k, const SDL_Event& e, int width, int height) {
  switch (e.type) {
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) k.result = -1;
      break;
    case SDL_KEYDOWN: {
      const SDL_Keycode key = e.key.keysym.sym;
      if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
        k.result = 1;
      } else if (key == SDLK_ESCAPE) {
        k.result = -1;
      } else if (key == SDLK_BACKSPACE) {
        keyboard_backspace(k);
      } else if (key == SDLK_v && (e.key.keysym.mod & KMOD_CTRL)) {
        paste(k);
      }
      break;
    }
    case SDL_TEXTINPUT: {
      // UTF-16 never needs more units than the UTF-8 has bytes, so an array as long as the event's
      // text is enough.
      u16 units[SDL_TEXTINPUTEVENT_TEXT_SIZE];
      const i32 n = applet_utf8_to_utf16(e.text.text, units, SDL_TEXTINPUTEVENT_TEXT_SIZE);
      keyboard_type(k, units, n);
      break;
    }
    case SDL_MOUSEMOTION:
      k.hover = keyboard_hover_at(k, e.motion.x, e.motion.y, width, height);
      break;
    case SDL_MOUSEBUTTONUP:
      // Acts on release and takes the button from the last motion event, not from the click's
      // position. With no button hovered the click does nothing.
      if (e.button.button == SDL_BUTTON_LEFT && k.hover >= 0) k.result = k.hover == 1 ? 1 : -1;
      break;
    default:
      break;
  }
}

// The game window's rectangle, else display 0's.
SDL_Rect reference_rect() {
  // This rectangle remains when the display's bounds cannot be read.
  SDL_Rect r{0, 0, 1280, 720};
  if (SDL_Window* game = window_sdl_window(); game && !(SDL_GetWindowFlags(game) & SDL_WINDOW_HIDDEN)) {
    SDL_GetWindowPosition(game, &r.x, &r.y);
    SDL_GetWindowSize(game, &r.w, &r.h);
  } else {
    SDL_GetDisplayBounds(0, &r);
  }
  return r;
}

}  // namespace

// Redraws the full window from the state and changes none of it. All sizes are given for scale 1
// and go through `scaled`.
void keyboard_paint(SDL_Surface* surface, const KeyboardWindowState& k, TTF_Font* large, TTF_Font* small) {
  const int W = surface->w, H = surface->h;
  const float s = k.scale;
  frontend_fill_round_rect(surface, 0, 0, W, H, scaled(s, 6), {70, 70, 70});
  draw_centered(surface, large, "Enter text", W / 2, scaled(s, 54), white);

  const int x0 = scaled(s, 40), y0 = scaled(s, 84), bw = W - 2 * x0, bh = scaled(s, 56), p = scaled(s, 16);
  frontend_fill_round_rect(surface, x0, y0, bw, bh, scaled(s, 4), {52, 52, 52});
  frontend_frame_round_rect(surface, x0, y0, bw, bh, scaled(s, 4), std::max(scaled(s, 2), 1), accent);

  // The end of the text always shows: the fewest leading characters are
  // dropped so the rest fits (the width only shrinks as `first` grows).
  const int room = bw - 2 * p - scaled(s, 8);
  // Binary search for the first unit shown. With 10 units of which the last 4 fit: 5 is too wide,
  // so low is 6; 8, 7 and 6 fit, so it ends at 6. An empty rest is never measured, so the search
  // ends even when nothing fits.
  i32 low = 0, high = k.count;
  while (low < high) {
    const i32 mid = (low + high) / 2;
    if (text_width(large, k.text + mid, k.count - mid) <= room)
      high = mid;
    else
      low = mid + 1;
  }
  i32 first = low;
  // A cut in the middle of a surrogate pair moves past its second half, which could not be drawn
  // alone.
  if (first > 0 && first < k.count && k.text[first] >= 0xDC00 && k.text[first] <= 0xDFFF) ++first;
  static char visible[keyboard_text_units * 4 + 1];
  to_utf8(k.text + first, k.count - first, visible, sizeof visible);
  int vw = 0, th = 0;
  frontend_text_size(large, visible, &vw, &th);
  const int ty = y0 + (bh - th) / 2 + scaled(s, 2);
  if (k.all_selected && k.count > 0)
    frontend_fill_rect(surface, x0 + p - 2, y0 + scaled(s, 10), vw + 4, bh - 2 * scaled(s, 10), {0, 120, 140});
  frontend_draw_text_at(surface, large, visible, x0 + p, ty, white);
  // The caret is on for 16 ticks and off for 16, at 30 ms a tick about 480 ms each. It gives way
  // to the highlight while the text is selected.
  if (!k.all_selected && (k.blink / 16) % 2 == 0) {
    const int top = y0 + scaled(s, 12);
    frontend_fill_rect(surface, x0 + p + vw + 1, top, static_cast<int>(std::max(2.0f, 2 * s)),
                       y0 + bh - scaled(s, 12) - top, accent);
  }
  char counter[32];
  std::snprintf(counter, sizeof counter, "%d / %d", k.count, k.capacity);
  draw_centered(surface, small, counter, W / 2, y0 + bh + scaled(s, 20), {160, 160, 160});

  // The button strip is 84 high at scale 1 and split at half the width. `keyboard_hover_at` uses
  // the same numbers, so both must change together.
  const int ys = H - scaled(s, 84), half = W / 2;
  frontend_fill_rect(surface, 0, ys, W, 1, {80, 80, 80});
  frontend_fill_rect(surface, half, ys, 1, H - ys, {80, 80, 80});
  // With nothing hovered the OK button is lit, matching what Enter does.
  const i32 lit = k.hover >= 0 ? k.hover : 1;
  const char* labels[2] = {"Cancel  (Esc)", "OK  (Enter)"};
  for (int i = 0; i < 2; ++i) {
    const int xi = i * half;
    if (i == lit) {
      const KeyboardColour c = keyboard_pulse_colour(k.blink);
      frontend_frame_round_rect(surface, xi + scaled(s, 6), ys + scaled(s, 6), half - scaled(s, 12), scaled(s, 72),
                                scaled(s, 4), scaled(s, 4), {c.r, c.g, c.b});
    }
    draw_centered(surface, small, labels[i], xi + half / 2, ys + static_cast<int>(84 * s / 2), accent);
  }
}

// Runs one request from start to end: sizes the popup from the reference window, loops until
// `result` is set, takes the answer, then swallows the closing key and gives the focus back. It
// blocks its thread throughout.
i32 keyboard_window_session(const u16* initial, i32 initial_length, u16* out, i32 max) {
  const SDL_Rect ref = reference_rect();
  KeyboardWindowState& k = state;
  // Comes before the sizes, which depend on the scale it stores.
  keyboard_begin(k, initial, initial_length, max, keyboard_scale(ref.h));
  const int width = scaled(k.scale, 680), height = scaled(k.scale, 268);
  const Uint32 flags = SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_SKIP_TASKBAR;
  // Centred on the reference: for 1280x720 at (0, 0) the scale is 1 and the 680x268 popup lands at
  // (300, 226).
  SDL_Window* window = SDL_CreateWindow("Keyboard", ref.x + (ref.w - width) / 2, ref.y + (ref.h - height) / 2,
                                        width, height, flags);
  SDL_Surface* canvas = frontend_surface_create(width, height);
  TTF_Font* large = frontend_font(scaled(k.scale, 24), false);
  TTF_Font* small = frontend_font(scaled(k.scale, 22), false);
  // Stays -1, a cancel, when the window or its canvas could not be made.
  i32 answer = -1;
  if (window && canvas) {
    const u32 id = SDL_GetWindowID(window);
    // Remembered so that text input is switched off afterwards only if it was off before.
    const bool text_input_was_on = SDL_IsTextInputActive();
    SDL_RaiseWindow(window);
    SDL_SetWindowInputFocus(window);
    SDL_StartTextInput();
    const u64 opened = SDL_GetTicks64();
    while (k.result == 0) {
      keyboard_paint(canvas, k, large, small);
      frontend_show(window, canvas);
      SDL_Event e;
      // Waits at most 30 ms, so the caret and the button pulse keep moving without input.
      if (SDL_WaitEventTimeout(&e, 30)) {
        // Empties the queue before the next repaint, but stops at a result so later events stay
        // queued.
        do {
          // Modal behaviour: the popup's events edit the text, input meant for the game is thrown
          // away, and the rest still reaches the normal handler.
          if (window_event_window_id(e) == id)
            keyboard_event(k, e, width, height);
          else if (!window_is_game_input(e))
            window_handle_event(e);
        } while (k.result == 0 && SDL_PollEvent(&e));
      }
      // Taken from the clock rather than counted per round, so a burst of events does not speed up
      // the animation.
      k.blink = static_cast<i32>((SDL_GetTicks64() - opened) / 30);
    }
    answer = keyboard_answer(k, out);
    if (!text_input_was_on) SDL_StopTextInput();
  }
  if (canvas) SDL_FreeSurface(canvas);
  if (large) TTF_CloseFont(large);
  if (small) TTF_CloseFont(small);
  // Without a popup there is no closing key to swallow and no focus to return.
  if (!window) return -1;
  SDL_DestroyWindow(window);
  // The key that closed the window must not reach the game.
  for (int round = 0; round < 100; ++round) {
    // Pumping refreshes the key state that `closing_key_held` reads and queues new events for the
    // filter to drop. The rounds end when the keys are up, or after 100 waits of 10 ms, so a key
    // held down delays the return by about a second at most.
    SDL_PumpEvents();
    SDL_FilterEvents(drop_closing_keys, nullptr);
    if (!closing_key_held()) break;
    SDL_Delay(10);
  }
  // Catches what was queued since the last round's filter.
  SDL_FilterEvents(drop_closing_keys, nullptr);
  if (SDL_Window* game = window_sdl_window()) {
    SDL_RaiseWindow(game);
    SDL_SetWindowInputFocus(game);
  }
  return answer;
}
