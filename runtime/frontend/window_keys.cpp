/*
 * Decides what a key, clock reading or status means and hands the answer back as a value or text;
 * acting on it is left to the caller. A key press is tested for the Alt chords first, then the
 * hotkeys, and last against the game's key map from input_key_mask, while a release goes straight
 * to that map. Nothing is remembered between calls, so the caller keeps the key mask and supplies
 * the time and the file test.
 */
#include "frontend/window_keys.h"

#include <SDL_keycode.h>

#include <cstdio>

#include "frontend/input.h"

namespace {

bool is_hotkey(i32 key) {
  switch (key) {
    case SDLK_ESCAPE:
    case SDLK_F1:
    case SDLK_F3:
    case SDLK_F4:
    case SDLK_F5:
    case SDLK_F7:
    case SDLK_F8:
    case SDLK_F11:
      return true;
    default:
      return false;
  }
}

bool is_enter(i32 key) { return key == SDLK_RETURN || key == SDLK_KP_ENTER; }

}  // namespace

WindowKeyEffect window_key_effect(i32 key, bool down, bool repeat, bool alt) {
  // Neither Alt nor the hotkeys matter on release: a game key pressed before Alt went down still
  // clears its bits.
  if (!down) {
    const u64 bits = input_key_mask(key);
    return {bits ? WindowKeyAction::release : WindowKeyAction::none, bits};
  }
  if (alt && is_enter(key)) return {repeat ? WindowKeyAction::none : WindowKeyAction::fullscreen, 0};
  // With no window manager to turn Alt+F4 into a close, the window does it.
  if (alt && key == SDLK_F4) return {WindowKeyAction::close, 0};
  // Must precede the switch, or holding F4 would flip the limit at each auto-repeat. Game keys
  // pass, since setting the same bits again changes nothing.
  if (repeat && is_hotkey(key)) return {WindowKeyAction::none, 0};
  switch (key) {
    case SDLK_ESCAPE:
      return {WindowKeyAction::quit, 0};
    case SDLK_F11:
      return {WindowKeyAction::fullscreen, 0};
    case SDLK_F1:
      return {WindowKeyAction::controls, 0};
    case SDLK_F3:
      return {WindowKeyAction::screenshot, 0};
    case SDLK_F4:
      return {WindowKeyAction::fps_limit, 0};
    case SDLK_F5:
      return {WindowKeyAction::report, 0};
    case SDLK_F7:
      return {WindowKeyAction::record, 0};
    case SDLK_F8:
      return {WindowKeyAction::full_capture, 0};
    default:
      break;
  }
  const u64 bits = input_key_mask(key);
  return {bits ? WindowKeyAction::press : WindowKeyAction::none, bits};
}

i32 window_next_fps_limit(i32 fps_limit) { return fps_limit == 0 ? 1 : 0; }

void window_fps_title(char* out, u64 size, i32 new_limit) {
  std::snprintf(out, size, "FPS limit: %s", new_limit ? "60" : "unlimited");
}

void window_status_title(char* out, u64 size, const char* base, WindowStatus status, i32 multiplier) {
  switch (status) {
    case WindowStatus::lsfg_on:
      std::snprintf(out, size, "%s  |  LSFG ON x%d (frame generation)", base, multiplier);
      break;
    case WindowStatus::lsfg_standby:
      std::snprintf(out, size, "%s  |  LSFG standby", base);
      break;
    case WindowStatus::recording:
      std::snprintf(out, size, "%s  |  RECORDING (F7 to stop)", base);
      break;
    case WindowStatus::recording_saved:
      std::snprintf(out, size, "%s  |  Video saved in the recordings folder", base);
      break;
  }
}

void window_screenshot_name(char* out, u64 size, const std::tm& t, bool (*exists)(const char* path)) {
  char base[260];
  std::snprintf(base, sizeof base, "captures/screenshot_%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::snprintf(out, size, "%s", base);
  char picture[280];
  // Past the last number tried the newest picture is overwritten: F3 never blocks.
  for (int n = 2; n <= 1000; ++n) {
    // Each round tests the name in `out` before replacing it: if the plain name and "_2" are
    // taken, n = 2 writes "_2", n = 3 writes "_3" and n = 4 finds it free.
    std::snprintf(picture, sizeof picture, "%s.ppm", out);
    if (!exists(picture)) return;
    std::snprintf(out, size, "%s_%d", base, n);
  }
}

bool window_timed_run_due(i32 seconds, u64 now_ns, u64 start_ns) {
  if (seconds == 0) return false;
  // Widening through i64 keeps the sign: -1 becomes 2^64 - 10^9 ns, about 584 years.
  const u64 limit = static_cast<u64>(static_cast<i64>(seconds)) * 1'000'000'000ull;
  return now_ns - start_ns >= limit;
}
