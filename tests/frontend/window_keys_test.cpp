// The window's decisions without SDL running: what each key does, held
// hotkeys, the F4 cycle, the titles, the screenshot name and the timed run.
#include "frontend/window_keys.h"

#include <SDL_keycode.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/controller.h"

namespace {

using A = WindowKeyAction;

// Checks the window's decisions as plain functions from inputs to results, with no window, event
// loop or real clock. Key handling is tested from a table of KeyCase rows, each giving a key with
// its down, repeat and Alt state and the action and button bits expected. Titles and names are
// written into buffers whose size the caller passes. The screenshot test replaces the disk with a
// set of paths, and the timed run gets its start and current time as arguments.
struct KeyCase {
  const char* what;
  i32 key;
  bool down, repeat, alt;
  WindowKeyAction action;
  u64 bits;
};

TEST(WindowKeys, EachKeyHasItsEffect) {
  // Alt changes the meaning of some keys only: F4 turns from the FPS limit into close and Enter
  // from a button into fullscreen, while X and F11 stay the same. A game key is released with or
  // without Alt, so pressing Alt between down and up leaves no button held. Hotkeys act on the way
  // down only, and every action other than press and release carries 0 bits.
  const KeyCase cases[] = {
      {"Esc", SDLK_ESCAPE, true, false, false, A::quit, 0},
      {"F11", SDLK_F11, true, false, false, A::fullscreen, 0},
      {"Alt+F11", SDLK_F11, true, false, true, A::fullscreen, 0},
      {"F1", SDLK_F1, true, false, false, A::controls, 0},
      {"F3", SDLK_F3, true, false, false, A::screenshot, 0},
      {"F4", SDLK_F4, true, false, false, A::fps_limit, 0},
      {"F5", SDLK_F5, true, false, false, A::report, 0},
      {"F7", SDLK_F7, true, false, false, A::record, 0},
      {"F8", SDLK_F8, true, false, false, A::full_capture, 0},
      {"Alt+Enter", SDLK_RETURN, true, false, true, A::fullscreen, 0},
      {"Alt+keypad Enter", SDLK_KP_ENTER, true, false, true, A::fullscreen, 0},
      {"Alt+F4", SDLK_F4, true, false, true, A::close, 0},
      {"Enter", SDLK_RETURN, true, false, false, A::press, controller_plus},
      {"keypad Enter", SDLK_KP_ENTER, true, false, false, A::press, controller_plus},
      {"Space", SDLK_SPACE, true, false, false, A::press, controller_a},
      {"Alt+X presses the letter", SDLK_x, true, false, true, A::press, controller_a},
      {"W", SDLK_w, true, false, false, A::press, 1ull << 41},
      {"K", SDLK_k, true, false, false, A::press, 1ull << 47},
      {"unmapped F2", SDLK_F2, true, false, false, A::none, 0},
      {"unmapped F12", SDLK_F12, true, false, false, A::none, 0},
      {"unmapped B", SDLK_b, true, false, false, A::none, 0},
      {"X up", SDLK_x, false, false, false, A::release, controller_a},
      {"Alt+X up", SDLK_x, false, false, true, A::release, controller_a},
      {"Esc up", SDLK_ESCAPE, false, false, false, A::none, 0},
      {"F11 up", SDLK_F11, false, false, false, A::none, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowKeyEffect fx = window_key_effect(c.key, c.down, c.repeat, c.alt);
    EXPECT_EQ(fx.action, c.action);
    EXPECT_EQ(fx.bits, c.bits);
  }
}

TEST(WindowKeys, HeldHotkeysActOnceAndHeldGameKeysKeepTheirBits) {
  // The first press must act and the repeat must not, or holding F11 would flip fullscreen back
  // and forth.
  for (i32 key : {SDLK_ESCAPE, SDLK_F1, SDLK_F3, SDLK_F4, SDLK_F5, SDLK_F7, SDLK_F8, SDLK_F11}) {
    SCOPED_TRACE(key);
    EXPECT_NE(window_key_effect(key, true, false, false).action, A::none);
    EXPECT_EQ(window_key_effect(key, true, true, false).action, A::none);
  }
  EXPECT_EQ(window_key_effect(SDLK_RETURN, true, true, true).action, A::none);  // Alt+Enter held
  // Repeats of a game key give the same press again, so the button stays down for as long as the
  // key is held.
  const WindowKeyEffect held = window_key_effect(SDLK_UP, true, true, false);
  EXPECT_EQ(held.action, A::press);
  EXPECT_EQ(held.bits, controller_dpad_up);
  EXPECT_EQ(window_key_effect(SDLK_RETURN, true, true, false).action, A::press);  // Enter alone is a game key
}

TEST(WindowKeys, F4CyclesBetweenUnlimitedAnd60) {
  // Any limit other than 0 goes to 0, and 0 goes to 1. The 1 is not one frame per second: its
  // title reads 60.
  EXPECT_EQ(window_next_fps_limit(30), 0);
  EXPECT_EQ(window_next_fps_limit(1), 0);
  EXPECT_EQ(window_next_fps_limit(144), 0);
  EXPECT_EQ(window_next_fps_limit(0), 1);
  char title[64];
  window_fps_title(title, sizeof title, 0);
  EXPECT_STREQ(title, "FPS limit: unlimited");
  window_fps_title(title, sizeof title, 1);
  EXPECT_STREQ(title, "FPS limit: 60");
}

TEST(WindowKeys, StatusTitlesExtendTheBaseTitle) {
  const char* base = "Game - Ambrelune  (F1 help)";
  char title[300];
  window_status_title(title, sizeof title, base, WindowStatus::lsfg_on, 3);
  EXPECT_STREQ(title, "Game - Ambrelune  (F1 help)  |  LSFG ON x3 (frame generation)");
  // The last argument appears in the text only for lsfg_on, as x3 above; the other states ignore
  // it here.
  window_status_title(title, sizeof title, base, WindowStatus::lsfg_standby, 0);
  EXPECT_STREQ(title, "Game - Ambrelune  (F1 help)  |  LSFG standby");
  window_status_title(title, sizeof title, base, WindowStatus::recording, 0);
  EXPECT_STREQ(title, "Game - Ambrelune  (F1 help)  |  RECORDING (F7 to stop)");
  window_status_title(title, sizeof title, base, WindowStatus::recording_saved, 0);
  EXPECT_STREQ(title, "Game - Ambrelune  (F1 help)  |  Video saved in the recordings folder");
  // The frame-generation titles have 160 bytes.
  const std::string long_base(250, 't');
  // The size passed is 160 although the buffer has 300, so the limit must come from the argument.
  // The 250-letter base alone overruns it: 159 characters and the closing zero remain, and the
  // status text is lost.
  window_status_title(title, 160, long_base.c_str(), WindowStatus::lsfg_standby, 0);
  EXPECT_EQ(std::string(title), long_base.substr(0, 159));
}

// Stands in for the disk. picture_exists receives nothing but a path, so the set is kept at file
// scope and has to be cleared before use.
std::set<std::string> pictures;
bool picture_exists(const char* path) { return pictures.count(path) != 0; }

TEST(WindowKeys, ASecondScreenshotInTheSameSecondGetsANumber) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so month 0 is the 01 in the expected name.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  char name[300];
  pictures.clear();
  window_screenshot_name(name, sizeof name, t, picture_exists);
  EXPECT_STREQ(name, "captures/screenshot_20260102_030405");
  // The name comes back without an extension, but the clash check asks for the .ppm file, so that
  // is what has to be inserted.
  pictures.insert(std::string(name) + ".ppm");
  window_screenshot_name(name, sizeof name, t, picture_exists);
  EXPECT_STREQ(name, "captures/screenshot_20260102_030405_2");
  pictures.insert(std::string(name) + ".ppm");
  // With the plain name and _2 both taken, the search goes on to the next free number.
  window_screenshot_name(name, sizeof name, t, picture_exists);
  EXPECT_STREQ(name, "captures/screenshot_20260102_030405_3");
  // Only a picture counts: a file without the extension is no clash.
  pictures = {"captures/screenshot_20260102_030405"};
  window_screenshot_name(name, sizeof name, t, picture_exists);
  EXPECT_STREQ(name, "captures/screenshot_20260102_030405");
}

TEST(WindowKeys, TheTimedRunEndsAfterItsSecondsAndNeverWhenZeroOrNegative) {
  const u64 start = 5'000'000'000ull;
  // About 3.2e17 ns, which fits in u64. The largest i32 is some 68 years in seconds, so it must
  // not be due yet; its product with 1e9 needs 64 bits. A negative count taken as unsigned would
  // also go wrong here.
  const u64 ten_years = 10ull * 365 * 24 * 3600 * 1'000'000'000ull;
  struct Case {
    i32 seconds;
    u64 elapsed;
    bool due;
  } cases[] = {
      {2, 1'999'999'999, false}, {2, 2'000'000'000, true}, {2, 9'000'000'000, true},
      {0, ten_years, false},     {-1, ten_years, false},   {-2147483647 - 1, ten_years, false},
      {2147483647, ten_years, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s after " + std::to_string(c.elapsed) + " ns");
    // The start is not zero, so a comparison of the clock alone, without subtracting the start,
    // would end the 2 s run too early.
    EXPECT_EQ(window_timed_run_due(c.seconds, start + c.elapsed, start), c.due);
  }
}

TEST(WindowKeys, AMinimisedWindowKeepsASizeOfOne) {
  // Zero and negative sizes are raised to 1; from 1 upwards the value passes unchanged.
  EXPECT_EQ(window_size_at_least_one(0), 1);
  EXPECT_EQ(window_size_at_least_one(-5), 1);
  EXPECT_EQ(window_size_at_least_one(1), 1);
  EXPECT_EQ(window_size_at_least_one(1280), 1280);
}

}  // namespace
