#pragma once
// The frontend's settings: the keys it takes from the settings file and from
// the command line, and the globals they set.
#include "core/settings.h"
#include "host/types.h"

extern i32 window_fullscreen;          // read once, when the window is created
extern i32 lossless_scaling;           // launch the Lossless Scaling app
extern SettingText lossless_path;      // 1023 characters
extern i32 window_seconds;             // timed run: end after this many seconds (0 never)
extern SettingText window_shot;        // timed run: picture name, 1023 characters
extern i32 mouse_right_stick;          // 0 or 1
extern i32 mouse_sensitivity_percent;  // 10..500
extern i32 mouse_invert;               // bit 0 horizontal, bit 1 vertical
extern SettingText input_script;       // input script, 1023 characters

// Applies one frontend key; every other key is ignored.
void window_apply_setting(const char* key, const char* value);

// The renderer's setters that some keys go to. The renderer sits above the
// frontend, so start-up fills these; a null entry is skipped.
struct WindowSettingHooks {
  void (*renderer_setting)(const char* value);           // "renderer"
  void (*vk_setting)(const char* key, const char* value);  // vk_trace, vk_record_thread, vk_gpu_sync
};
void window_set_setting_hooks(const WindowSettingHooks& hooks);
