// The controls window on SDL: its own window beside the game's, painted in
// software, with a nested loop on the window thread; and the restart after
// a renderer change.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/recompiled_code.h"
#include "core/settings.h"
#include "frontend/controls.h"
#include "frontend/draw.h"
#include "frontend/input.h"
#include "frontend/keyboard_window.h"
#include "frontend/window.h"
#include "frontend/window_sdl.h"
#include "host/host.h"
#include "host/log.h"

extern char** environ;

namespace {

// The painted layout and the mouse hit areas use fixed coordinates made for this size, so they
// have to change together.
constexpr int controls_width = 760;
constexpr int controls_height = 680;

constexpr FrontendColour background{235, 235, 235};
constexpr FrontendColour text_colour{45, 45, 45};
constexpr FrontendColour heading{130, 130, 130};
constexpr FrontendColour accent{8, 175, 200};
constexpr FrontendColour separator{205, 205, 205};
constexpr FrontendColour white{255, 255, 255};

const char* const row_labels[controls_rows] = {"Right stick", "Mouse direction", "Mouse sensitivity",
                                               "Smooth audio slowdown", "Renderer"};
const char* const keyboard_help[7][2] = {
    {"D-Pad", "Arrows"},          {"Left stick", "W A S D"},        {"Right stick", "I J K L (or the mouse)"},
    {"A  B  X  Y", "X/Space  Z  C  V"}, {"L  R  ZL  ZR", "Q  E  1  3"}, {"+  -", "Enter  Backspace"},
    {"Controller", "Xbox (XInput) pad"},
};
const char* const hotkey_help[8][2] = {
    {"F1", "This page"},        {"F3", "Screenshot"},   {"F4", "FPS limit on/off"},
    {"F5", "Diagnostic trace"}, {"F7", "Record video"}, {"F8", "Full resolution capture"},
    {"F11", "Fullscreen"},      {"Esc", "Quit the game"},
};

char restart_executable[4096];
// Only the pointer is kept, so the argument array must live until the restart.
char* const* restart_argv = nullptr;
void (*shutdown_hook)() = nullptr;

void text(SDL_Surface* s, TTF_Font* f, const char* t, int x, int y, int w, int h, FrontendColour c,
          FrontendAlign a = FrontendAlign::left) {
  frontend_draw_text(s, f, t, x, y, w, h, a, c);
}

// The keys match the game's own mapping where the hints show it: Z is B and goes back, X is A and
// changes the row. The selection stops at the first and last row instead of wrapping.
ControlsProc key_down(SDL_Keycode key) {
  switch (key) {
    case SDLK_ESCAPE:
    case SDLK_F1:
    case SDLK_BACKSPACE:
    case SDLK_z:
      return ControlsProc::close;
    case SDLK_UP:
    case SDLK_w:
      if (controls_row > 0) --controls_row;
      break;
    case SDLK_DOWN:
    case SDLK_s:
      if (controls_row < controls_rows - 1) ++controls_row;
      break;
    case SDLK_LEFT:
    case SDLK_a:
      controls_change(controls_row, -1);
      break;
    case SDLK_RIGHT:
    case SDLK_d:
    case SDLK_RETURN:
    case SDLK_SPACE:
    case SDLK_x:
      controls_change(controls_row, +1);
      break;
    case SDLK_r:
      // Sensitivity is the one row where direction 0 means a reset, back to 100.
      if (controls_row == 2) controls_change(2, 0);
      break;
    default:
      break;
  }
  return ControlsProc::repaint;
}

// Pointing at a row selects it and pressing changes it. Motion within the selected row returns
// nothing, which avoids needless repaints.
ControlsProc mouse(int x, int y, bool press, bool right_button) {
  const i32 row = controls_row_at(x, y);
  if (row >= 0) {
    ControlsProc done = ControlsProc::nothing;
    if (row != controls_row) {
      controls_row = row;
      done = ControlsProc::repaint;
    }
    if (!press) return done;
    // The right button steps back. On the sensitivity row a left click does too when it lands left
    // of x = 380, where the value column begins, so both directions work with one button.
    controls_change(row, right_button || (row == 2 && x < 380) ? -1 : +1);
    return ControlsProc::repaint;
  }
  // The strip below the line at y = 620 acts as one large Back button; the rows end at y = 314, so
  // the two areas never overlap.
  if (press && !right_button && y > 620) return ControlsProc::close;
  return ControlsProc::nothing;
}

// The game window's rectangle, for centring.
SDL_Rect game_rect() {
  // Stands in for the game window when there is none, so the centring still has a rectangle to
  // work from.
  SDL_Rect r{0, 0, 1280, 720};
  if (SDL_Window* game = window_sdl_window()) {
    SDL_GetWindowPosition(game, &r.x, &r.y);
    SDL_GetWindowSize(game, &r.w, &r.h);
  }
  return r;
}

// Runs the page until it closes. This nested loop holds the window thread, so it also has to pass
// on events meant for other windows.
void run_window(SDL_Window* window) {
  SDL_Surface* canvas = frontend_surface_create(controls_width, controls_height);
  ControlsFonts fonts = controls_fonts_open();
  const u32 id = SDL_GetWindowID(window);
  // Without a canvas the loop never starts, and the caller destroys the window at once.
  bool open = canvas != nullptr, dirty = true;
  while (open) {
    // Painting waits until the queued events are handled, so a burst of mouse motion costs one
    // repaint.
    if (dirty) {
      controls_paint(canvas, fonts);
      frontend_show(window, canvas);
      dirty = false;
    }
    SDL_Event e;
    if (!SDL_WaitEventTimeout(&e, 100)) continue;
    // Drains the queue before the next paint. Once the page closes, the remaining events stay
    // queued for the caller's own loop.
    do {
      // Asked before the window test: an event it takes goes no further, and the page is painted
      // again afterwards.
      if (keyboard_window_serve(e.type, e.user.data1)) {
        dirty = true;
      } else if (window_event_window_id(e) == id) {
        const ControlsProc done = controls_window_proc(e);
        if (done == ControlsProc::close) open = false;
        if (done == ControlsProc::repaint) dirty = true;
      } else if (!window_is_game_input(e)) {
        // Events such as the game window's own changes still reach their handler, while game input
        // is dropped as long as the page is open.
        window_handle_event(e);
      }
    } while (open && SDL_PollEvent(&e));
  }
  controls_fonts_close(fonts);
  if (canvas) SDL_FreeSurface(canvas);
}

}  // namespace

// A font that cannot be opened stays null; the text functions then draw nothing and the page still
// works with the mouse and keys.
ControlsFonts controls_fonts_open() {
  return {frontend_font(30, false), frontend_font(21, false), frontend_font(17, false), frontend_font(16, true)};
}

void controls_fonts_close(ControlsFonts& f) {
  for (TTF_Font* font : {f.title, f.row, f.help, f.badge})
    if (font) TTF_CloseFont(font);
  // Clearing the pointers makes a second close do nothing.
  f = {};
}

// Lays out one hint from its right edge leftwards and returns where the next may end. With right =
// 720 and a text 70 pixels wide, the text starts at 650, the badge spans 612 to 641 and the result
// is 596.
int controls_button_hint(SDL_Surface* s, TTF_Font* badge, TTF_Font* label, int right, int centre_y,
                         const char* letter, const char* t) {
  int w = 0, h = 0;
  frontend_text_size(label, t, &w, &h);
  const int x = right - w;
  text(s, label, t, x, centre_y - 16, w + 2, 32, text_colour);
  frontend_fill_ellipse(s, x - 38, centre_y - 14, x - 9, centre_y + 15, text_colour);
  text(s, badge, letter, x - 38, centre_y - 15, 29, 29, white, FrontendAlign::centre);
  return x - 54;
}

void controls_paint(SDL_Surface* s, const ControlsFonts& f) {
  // Covers the whole canvas, so nothing from the previous paint shows through.
  frontend_fill_rect(s, 0, 0, controls_width, controls_height, background);
  text(s, f.title, "Controls", 40, 18, 500, 48, text_colour);
  frontend_fill_rect(s, 20, 66, 720, 1, text_colour);
  for (i32 i = 0; i < controls_rows; ++i) {
    // The same 84 and 46 as in controls_row_at; if they differ, clicks land on the wrong row.
    const int y = 84 + 46 * i;
    char value[64];
    controls_value_text(i, value, sizeof value);
    if (i > 0) frontend_fill_rect(s, 40, y, 680, 1, separator);
    text(s, f.row, row_labels[i], 64, y, 360, 46, text_colour);
    text(s, f.row, value, 380, y, 316, 46, accent, FrontendAlign::right);
  }
  // A 4-pixel pen centred on the outline from (38, top) to (722, bottom).
  const int top = 84 + 46 * controls_row - 1, bottom = 84 + 46 * controls_row + 48;
  // For row 0, top is 83 and bottom 132, which gives a 688 x 53 frame at (36, 81). It is drawn
  // after the rows so that it lies over the separators.
  frontend_frame_round_rect(s, 38 - 2, top - 2, 722 - 38 + 4, bottom - top + 4, 5 + 2, 4, accent);
  text(s, f.help, "KEYBOARD", 64, 336, 300, 24, heading);
  text(s, f.help, "KEYS", 410, 336, 300, 24, heading);
  for (int j = 0; j < 7; ++j) {
    const int y = 364 + 28 * j;
    text(s, f.help, keyboard_help[j][0], 64, y, 120, 28, text_colour);
    text(s, f.help, keyboard_help[j][1], 170, y, 220, 28, accent);
  }
  for (int k = 0; k < 8; ++k) {
    const int y = 364 + 28 * k;
    text(s, f.help, hotkey_help[k][0], 410, y, 50, 28, accent);
    text(s, f.help, hotkey_help[k][1], 460, y, 260, 28, text_colour);
  }
  frontend_fill_rect(s, 30, 620, 700, 1, text_colour);
  // The rightmost hint goes first, because its width decides where the one to its left ends.
  const int next = controls_button_hint(s, f.badge, f.row, 720, 650, "A", "Change");
  controls_button_hint(s, f.badge, f.row, next - 20, 650, "B", "Back");
  text(s, f.help, "Esc or F1: back to the game", 40, 634, 300, 32, heading);
}

ControlsProc controls_window_proc(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN:
      return key_down(e.key.keysym.sym);
    case SDL_MOUSEMOTION:
      return mouse(e.motion.x, e.motion.y, false, false);
    case SDL_MOUSEBUTTONDOWN:
      if (e.button.button != SDL_BUTTON_LEFT && e.button.button != SDL_BUTTON_RIGHT) return ControlsProc::nothing;
      return mouse(e.button.x, e.button.y, true, e.button.button == SDL_BUTTON_RIGHT);
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) return ControlsProc::close;
      if (e.window.event == SDL_WINDOWEVENT_EXPOSED) return ControlsProc::repaint;
      return ControlsProc::nothing;
    default:
      return ControlsProc::nothing;
  }
}

// Takes input away from the game, runs the page, then gives everything back in turn. A restart is
// considered only after the page is gone and the window state is restored.
void controls_window_open() {
  const bool was_fullscreen = window_fullscreen_is_on();
  // From here input_poll treats the game as inactive.
  controls_open.store(1);
  // Key releases during the page do not reach the game, so keys held now would otherwise stay
  // pressed after it closes.
  key_mask.store(0);
  input_clip_cursor();
  if (was_fullscreen) window_set_fullscreen(false);

  SDL_Window* game = window_sdl_window();
  const SDL_Rect g = game_rect();
  // For a 1280 x 720 game window at the origin this gives (260, 20). The limits below keep the
  // title bar reachable when the game window is smaller than the page or partly off the screen.
  int x = (g.x + g.x + g.w - controls_width) / 2, y = (g.y + g.y + g.h - controls_height) / 2;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  // Created hidden so that it is already modal to the game window when it first appears.
  SDL_Window* window = SDL_CreateWindow("Ambrelune - Controls", x, y, controls_width, controls_height, SDL_WINDOW_HIDDEN);
  if (window) {
    if (game) SDL_SetWindowModalFor(window, game);
    SDL_ShowWindow(window);
    SDL_RaiseWindow(window);
    SDL_SetWindowInputFocus(window);
    run_window(window);
    SDL_DestroyWindow(window);
  } else {
    log_printf(1, "controls: the window could not be created (%s)\n", SDL_GetError());
  }

  if (game) {
    SDL_RaiseWindow(game);
    SDL_SetWindowInputFocus(game);
  }
  if (was_fullscreen) window_set_fullscreen(true);
  controls_open.store(0);
  key_mask.store(0);
  input_clip_cursor();
  // Changing the renderer and then changing it back leaves the pending value equal to the running
  // one, so nothing restarts. The call returns only when the restart failed.
  if (renderer_pending >= 0 && renderer_pending != renderer_current()) controls_restart_game();
  // The next opening starts from the running renderer again.
  renderer_pending = -1;
}

// The path is copied, with null stored as empty, which later makes the restart fail with ENOENT.
void controls_set_restart_command(const char* executable, char* const* argv) {
  std::snprintf(restart_executable, sizeof restart_executable, "%s", executable ? executable : "");
  restart_argv = argv;
}

void controls_set_shutdown_hook(void (*shutdown)()) { shutdown_hook = shutdown; }

void controls_restart_game() {
  // Writes the menu's pending change to the file now, since the new process reads its renderer
  // from there.
  settings_reload();
  runtime_write_hints();
  if (shutdown_hook) shutdown_hook();
  log_printf(1, "renderer changed in F1: restarting the game\n");
  // Writes out buffered output before the new process starts producing its own.
  std::fflush(nullptr);

  // The new process inherits no descriptor beyond the standard three, and
  // starts with default signal handling and nothing blocked.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Ignored signals and the blocked mask survive the start of a new program, so both are set
  // explicitly.
  posix_spawnattr_setsigdefault(&attributes, &all);
  // posix_spawn ignores the mask and the default set unless these flags are given.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* fallback_argv[] = {restart_executable, nullptr};
  char* const* argv = restart_argv ? restart_argv : fallback_argv;
  pid_t pid = -1;
  // posix_spawn returns its error number directly instead of setting errno, so the result goes
  // straight to strerror. An empty path is reported as ENOENT without trying.
  const int error = restart_executable[0] ? posix_spawn(&pid, restart_executable, &actions, &attributes,
                                                        const_cast<char**>(argv), environ)
                                          : ENOENT;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error == 0) {
    std::fflush(nullptr);
    shutdown_flag = 1;
    host_exit_process(0);
  }
  log_printf(0, "renderer changed in F1: could not restart the game (%s)\n", std::strerror(error));
  // The environment variable suppresses only the box; the failure is logged either way.
  if (!std::getenv("ABL_NO_ERROR_BOX"))
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, "Ambrelune",
                             "The renderer is saved in the game's .ini. Close the game and open it again to use it.",
                             window_sdl_window());
}
