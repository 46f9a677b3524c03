// The frontend's settings setter: its keys, clamps, and the keys it hands on.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "frontend/window_settings.h"

namespace {

// Each test feeds key and value texts to window_apply_setting and then reads back what it stored,
// or which hook it called. The numeric keys run from a table whose rows pair a setting with a
// getter and the expected number. The settings are process-wide, so values carry over from row to
// row and test to test, and each row is checked right after its own write.
struct WindowCase {
  const char* key;
  const char* value;
  // A getter rather than a number, because the global has to be read after the setter has run, not
  // while the table is being built.
  i32 (*field)();
  i32 expected;
};

i32 fullscreen_field() { return window_fullscreen; }
i32 lossless_field() { return lossless_scaling; }
i32 seconds_field() { return window_seconds; }
i32 stick_field() { return mouse_right_stick; }
i32 sensitivity_field() { return mouse_sensitivity_percent; }
i32 invert_field() { return mouse_invert; }

TEST(WindowApplySetting, SetsTheFrontendGlobals) {
  const WindowCase cases[] = {
      {"fullscreen", "0", fullscreen_field, 0},
      {"fullscreen", "2", fullscreen_field, 2},
      {"lossless_scaling", "1", lossless_field, 1},
      {"seconds", "12", seconds_field, 12},
      {"seconds", "-3", seconds_field, -3},  // kept: a negative run never ends
      {"mouse_right_stick", "5", stick_field, 1},
      {"mouse_right_stick", "x", stick_field, 0},
      {"mouse_sensitivity", "1.00", sensitivity_field, 100},
      {"mouse_sensitivity", "2.345", sensitivity_field, 235},
      {"mouse_sensitivity", "0.05", sensitivity_field, 10},
      {"mouse_sensitivity", "7", sensitivity_field, 500},
      {"mouse_sensitivity", "0", sensitivity_field, 100},   // not above 0 reads as 1
      {"mouse_sensitivity", "-2", sensitivity_field, 100},
      {"mouse_sensitivity", "nan", sensitivity_field, 100},
      {"mouse_sensitivity", "abc", sensitivity_field, 100},
      {"mouse_invert", "2", invert_field, 2},
      {"mouse_invert", "7", invert_field, 3},
      {"mouse_invert", "-1", invert_field, 3},
  };
  // Row order adds to the check: sensitivity "0" follows a row that left 500, so reading 100 shows
  // the fallback is written and the old value not merely kept. Sensitivity is stored in percent,
  // rounded and held to 10..500: 2.345 gives 235, 0.05 gives 5 and rises to 10, 7 gives 700 and
  // drops to 500.
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    window_apply_setting(c.key, c.value);
    EXPECT_EQ(c.field(), c.expected);
  }
}

TEST(WindowApplySetting, CutsTextsTo1023Characters) {
  const std::string long_text(1500, 't');
  for (const char* key : {"lossless_path", "shot", "script"}) window_apply_setting(key, long_text.c_str());
  EXPECT_EQ(std::string(lossless_path.get()), long_text.substr(0, 1023));
  EXPECT_EQ(std::string(window_shot.get()), long_text.substr(0, 1023));
  EXPECT_EQ(std::string(input_script.get()), long_text.substr(0, 1023));
  // An empty text must replace the 1023 characters stored just above.
  window_apply_setting("shot", "");
  EXPECT_STREQ(window_shot.get(), "");
}

std::vector<std::pair<std::string, std::string>> handed_on;

TEST(WindowApplySetting, HandsRendererKeysOnAndIgnoresOthers) {
  window_set_setting_hooks({
      [](const char* v) { handed_on.emplace_back("renderer", v); },
      [](const char* k, const char* v) { handed_on.emplace_back(k, v); },
  });
  const i32 fullscreen_before = window_fullscreen;
  // The last four keys must reach neither hook, and "Fullscreen" with a capital must not match
  // "fullscreen" either.
  for (const char* key : {"renderer", "vk_trace", "vk_record_thread", "vk_gpu_sync", "docked",
                          "lsfg", "window_resolution", "Fullscreen"})
    window_apply_setting(key, "vulkan_native");
  window_set_setting_hooks({});
  window_apply_setting("renderer", "ignored: no hook");

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"renderer", "vulkan_native"},
      {"vk_trace", "vulkan_native"},
      {"vk_record_thread", "vulkan_native"},
      {"vk_gpu_sync", "vulkan_native"}};
  EXPECT_EQ(handed_on, expected);
  EXPECT_EQ(window_fullscreen, fullscreen_before);
}

}  // namespace
