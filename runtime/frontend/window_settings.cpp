/*
 * Routes one key and its text value to a global or to a renderer hook. The hooks must be set
 * before the renderer's keys arrive, because a key that meets a null hook is dropped and not kept
 * for later.
 */
#include "frontend/window_settings.h"

#include <cstdlib>
#include <cstring>


i32 window_fullscreen = 1;
i32 lossless_scaling = 0;
SettingText lossless_path{""};
i32 window_seconds = 0;
SettingText window_shot{""};
i32 mouse_right_stick = 0;
i32 mouse_sensitivity_percent = 100;
i32 mouse_invert = 0;
SettingText input_script{""};

namespace {
WindowSettingHooks hooks = {};
}

void window_set_setting_hooks(const WindowSettingHooks& h) { hooks = h; }

void window_apply_setting(const char* key, const char* value) {
  const auto is = [key](const char* name) { return std::strcmp(key, name) == 0; };
  if (is("fullscreen")) {
    setting_publish(window_fullscreen, std::atoi(value));
  } else if (is("lossless_scaling")) {
    setting_publish(lossless_scaling, std::atoi(value));
  } else if (is("lossless_path")) {
    lossless_path.set(value, 1023);
  } else if (is("seconds")) {
    setting_publish(window_seconds, std::atoi(value));
  } else if (is("shot")) {
    window_shot.set(value, 1023);
  } else if (is("mouse_right_stick")) {
    setting_publish(mouse_right_stick, i32(std::atoi(value) != 0));
  } else if (is("mouse_sensitivity")) {
    double x = std::atof(value);
    // Zero, negative and unreadable values all mean 100 percent here, whereas a small positive one
    // such as 0.05 goes on to the clamp and gives 10.
    if (!(x > 0)) x = 1;  // NaN too
    x = setting_clamp(x, 0.1, 5.0);
    // Adding 0.5 rounds to the nearest percent: 1.15 * 100 falls just under 115 in binary and
    // would otherwise be cut to 114.
    setting_publish(mouse_sensitivity_percent, static_cast<i32>(x * 100 + 0.5));
  } else if (is("mouse_invert")) {
    // Only the two axis bits are kept, so 5 is stored as 1.
    setting_publish(mouse_invert, std::atoi(value) & 3);
  } else if (is("script")) {
    input_script.set(value, 1023);
  } else if (is("renderer")) {
    if (hooks.renderer_setting) hooks.renderer_setting(value);
  } else if (is("vk_trace") || is("vk_record_thread") || is("vk_gpu_sync")) {
    if (hooks.vk_setting) hooks.vk_setting(key, value);
  }
}
