#pragma once
// What the frontend's SDL-facing files share: the window and the controller
// events. SDL is started and pumped by the window thread alone.
#include <SDL.h>
#include <SDL_ttf.h>

#include "frontend/input.h"
#include "host/types.h"

// The game window, null before it exists or when there is none.
SDL_Window* window_sdl_window();
// Whether the window was made with OpenGL.
bool window_sdl_has_gl();
// True on an X server that no window manager serves.
bool window_manager_missing(SDL_Window* window);
// On X11: protocol errors are logged instead of ending the process.
void window_x11_keep_running_on_errors(SDL_Window* window);
// Window thread: the game window's handling of one event (the frontend's
// own modal loops hand it what is not theirs).
void window_handle_event(const SDL_Event& event);
// Whether `event` is the game window's keyboard, mouse or text input, which
// the modal loops drop.
bool window_is_game_input(const SDL_Event& event);
// The title shown now (copied under a lock: any thread).
void window_copy_title(char* out, u64 size);

// Window thread: controller arrivals, removals, buttons and axes.
void input_pad_event(const SDL_Event& event);
// The state of one controller in the pad layout, up positive.
PadState input_read_pad(SDL_GameController* controller);

struct KeyboardWindowState;
// The keyboard window's picture of `k` in a surface of the window's size.
void keyboard_paint(SDL_Surface* surface, const KeyboardWindowState& k, TTF_Font* large, TTF_Font* small);
// Window thread: one keyboard session on a real window.
i32 keyboard_window_session(const u16* initial, i32 initial_length, u16* out, i32 max);

// The window thread's game-window operations the modal windows use.
void window_set_fullscreen(bool on);
bool window_fullscreen_is_on();
// Confines and hides the cursor when the mouse drives the stick in the
// focused game window with the controls window closed; frees it otherwise.
void input_clip_cursor();
// The window an event is addressed to (0 for events of no window).
u32 window_event_window_id(const SDL_Event& event);

// The controls window's fonts: title 30, rows 21, help 17, badge 16 semibold.
struct ControlsFonts {
  TTF_Font* title;
  TTF_Font* row;
  TTF_Font* help;
  TTF_Font* badge;
};
ControlsFonts controls_fonts_open();
void controls_fonts_close(ControlsFonts& fonts);
// The whole controls window into a 760 x 680 surface.
void controls_paint(SDL_Surface* surface, const ControlsFonts& fonts);
// One hint (a letter in a round badge, then a label) ending at `right`;
// answers the next hint's right edge.
int controls_button_hint(SDL_Surface* surface, TTF_Font* badge, TTF_Font* label, int right, int centre_y,
                         const char* letter, const char* text);
enum class ControlsProc : u8 { nothing, repaint, close };
// One event of the controls window.
ControlsProc controls_window_proc(const SDL_Event& event);
