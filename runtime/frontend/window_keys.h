#pragma once
// The window's decisions that need no SDL running: what a key does, the F4
// cycle, the titles, the screenshot name and when the timed run ends.
#include <ctime>

#include "host/types.h"

enum class WindowKeyAction : u8 {
  none,          // an unmapped key, or a held hotkey repeating
  quit,          // Esc
  close,         // Alt+F4: as if the window were closed
  fullscreen,    // F11, Alt+Enter: switch fullscreen
  controls,      // F1
  screenshot,    // F3
  fps_limit,     // F4
  report,        // F5
  record,        // F7
  full_capture,  // F8
  press,         // a game key went down: set `bits` in the key mask
  release,       // a key went up: clear `bits`
};

struct WindowKeyEffect {
  WindowKeyAction action;
  u64 bits;
};

// `key` is an SDL keycode; `repeat` marks the auto-repeat of a held key.
WindowKeyEffect window_key_effect(i32 key, bool down, bool repeat, bool alt);

// F4: unlimited from any limit, 60 (stored as 1) from unlimited.
i32 window_next_fps_limit(i32 fps_limit);
// "FPS limit: 60" or "FPS limit: unlimited" for the new value.
void window_fps_title(char* out, u64 size, i32 new_limit);

enum class WindowStatus : u8 { lsfg_on, lsfg_standby, recording, recording_saved };
// The base title with the status the renderer posted; `multiplier` for lsfg_on.
void window_status_title(char* out, u64 size, const char* base, WindowStatus status, i32 multiplier);

// "captures/screenshot_YYYYMMDD_hhmmss" for the local time `t`; while
// "<name>.ppm" exists, "_2", "_3" ... follow, so a second F3 within the same
// second keeps the first picture.
void window_screenshot_name(char* out, u64 size, const std::tm& t, bool (*exists)(const char* path));

// The timed run is over once `seconds` have passed since the window started;
// 0 never ends it and, the product being unsigned, neither does a negative value.
bool window_timed_run_due(i32 seconds, u64 now_ns, u64 start_ns);

// A size from the window system, raised to 1 (a minimised window reports 0).
inline i32 window_size_at_least_one(i32 size) { return size < 1 ? 1 : size; }
