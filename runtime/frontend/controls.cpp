// The controls window's rows: what each shows and how it changes.
#include "frontend/controls.h"

#include <cstdio>

#include "core/settings.h"
#include "frontend/window.h"
#include "frontend/window_settings.h"

std::atomic<i32> controls_open{0};
i32 controls_row = 0;
i32 renderer_pending = -1;

namespace {

// The read side of setting_publish: both go through atomic_ref on a plain field, so a reader on
// another thread gets a whole value. Relaxed order is enough because each setting stands alone.
i32 load(const i32& field) { return std::atomic_ref<const i32>(field).load(std::memory_order_relaxed); }

void save_integer(const char* key, i32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  settings_set_from_menu(key, text);
}

// The choice made in this opening wins over the running renderer, which stays the same until the
// restart.
i32 renderer_shown() { return renderer_pending >= 0 ? renderer_pending : renderer_current(); }

}  // namespace

// Publishes the new value first, so it takes effect at once, then hands its text to the settings
// store, which expects a pair the caller has already applied.
void controls_change(i32 row, i32 direction) {
  switch (row) {
    case 0: {
      const i32 on = !load(mouse_right_stick);
      setting_publish(mouse_right_stick, on);
      save_integer("mouse_right_stick", on);
      break;
    }
    case 1: {
      // The two inversion flags are stepped as one number from 0 to 3, and the mask wraps it both
      // ways: 3 + 1 gives 0, and 0 - 1 gives 3.
      const i32 invert = (load(mouse_invert) + (direction < 0 ? -1 : 1)) & 3;
      setting_publish(mouse_invert, invert);
      save_integer("mouse_invert", invert);
      break;
    }
    case 2: {
      const i32 percent =
          setting_clamp(direction == 0 ? 100 : load(mouse_sensitivity_percent) + direction * 10, 10, 500);
      setting_publish(mouse_sensitivity_percent, percent);
      char text[16];
      // The file holds a factor, not a percentage: 150 is saved as "1.50".
      std::snprintf(text, sizeof text, "%.2f", percent / 100.0);
      settings_set_from_menu("mouse_sensitivity", text);
      break;
    }
    case 3: {
      const i32 on = !load(settings.audio_slowdown);
      setting_publish(settings.audio_slowdown, on);
      settings_set_from_menu("audio_slowdown", on ? "1" : "0");
      break;
    }
    case 4:
      // Only records the choice; controls_window_open acts on it when the page closes.
      renderer_pending = !renderer_shown();
      settings_set_from_menu("renderer", renderer_pending == 1 ? "vulkan_native" : "opengl");
      break;
    default:
      break;
  }
}

void controls_value_text(i32 row, char* buffer, u64 size) {
  static const char* const directions[4] = {"Normal", "Left / right inverted", "Up / down inverted", "Both inverted"};
  switch (row) {
    case 0:
      std::snprintf(buffer, size, "%s", load(mouse_right_stick) ? "Mouse" : "I J K L keys");
      break;
    case 1:
      std::snprintf(buffer, size, "%s", directions[load(mouse_invert) & 3]);
      break;
    case 2: {
      const i32 percent = load(mouse_sensitivity_percent);
      // An arrow appears only where a step is left: "10%  >" at the bottom, "<  500%" at the top.
      std::snprintf(buffer, size, "%s%ld%%%s", percent > 10 ? "<  " : "", static_cast<long>(percent),
                    percent < 500 ? "  >" : "");
      break;
    }
    case 3:
      std::snprintf(buffer, size, "%s", load(settings.audio_slowdown) ? "On" : "Off");
      break;
    case 4: {
      const bool restarts = renderer_pending >= 0 && renderer_pending != renderer_current();
      std::snprintf(buffer, size, "%s%s", renderer_shown() ? "Vulkan" : "OpenGL", restarts ? "  (restarts the game)" : "");
      break;
    }
    default:
      if (size) buffer[0] = 0;
      break;
  }
}

i32 controls_row_at(int x, int y) {
  // The y test must come before the division, which rounds toward zero: y = 60 would otherwise
  // give row 0.
  if (y < 84 || x < 38 || x >= 722) return -1;
  const i32 row = (y - 84) / 46;
  return row < controls_rows ? row : -1;
}
