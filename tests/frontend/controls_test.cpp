// The controls window without a display: its rows, what each key and click
// does, its picture probed where it paints, and the restart.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/settings.h"
#include "frontend/controls.h"
#include "frontend/draw.h"
#include "frontend/window_sdl.h"
#include "frontend/window_settings.h"
#include "host/log.h"
#include "paint_probe.h"
#include "support/host_test_dir.h"

namespace {

// Copies the text out of the local buffer into a std::string, so EXPECT_EQ compares characters;
// two plain char pointers would be compared by address.
std::string value_text(i32 row) {
  char text[64];
  controls_value_text(row, text, sizeof text);
  return text;
}

// Reads a setting back through the lookup, so a test sees what was stored and not just the
// variable in memory. The fallback "(none)" equals no value expected in these tests, so a missing
// key fails the comparison.
std::string saved(const char* key) {
  char text[64];
  settings_lookup(key, "(none)", text, sizeof text);
  return text;
}

// The window's state lives in globals that outlast a test, so each test starts by putting them
// back: keys on the stick, no inversion, 100 %, slowdown on, row 0 selected and no renderer chosen
// (-1). Stored settings are not reset, so a test should look up a key only after changing it.
class Controls : public testing::Test {
 protected:
  void SetUp() override {
    mouse_right_stick = 0;
    mouse_invert = 0;
    mouse_sensitivity_percent = 100;
    settings.audio_slowdown = 1;
    controls_row = 0;
    renderer_pending = -1;
  }
};

TEST_F(Controls, EachRowChangesShowsAndSavesItsSetting) {
  // A null key marks a case that only reads the row as it stands: no change is made and nothing is
  // looked up.
  struct Case {
    const char* what;
    i32 row, direction;
    const char* shown;
    const char* key;
    const char* saved;
  };
  // In order: each case starts where the one before left the settings.
  const Case cases[] = {
      {"stick at rest", 0, 0, "I J K L keys", nullptr, nullptr},
      {"stick to the mouse", 0, +1, "Mouse", "mouse_right_stick", "1"},
      {"stick back, any direction", 0, -1, "I J K L keys", "mouse_right_stick", "0"},
      {"left from Normal", 1, -1, "Both inverted", "mouse_invert", "3"},
      {"right from Both", 1, +1, "Normal", "mouse_invert", "0"},
      {"0 steps forward", 1, 0, "Left / right inverted", "mouse_invert", "1"},
      {"forward again", 1, +1, "Up / down inverted", "mouse_invert", "2"},
      {"sensitivity down", 2, -1, "<  90%  >", "mouse_sensitivity", "0.90"},
      {"sensitivity up", 2, +1, "<  100%  >", "mouse_sensitivity", "1.00"},
      {"slowdown off", 3, +1, "Off", "audio_slowdown", "0"},
      {"slowdown on", 3, -1, "On", "audio_slowdown", "1"},
      {"renderer at rest", 4, 0, "OpenGL", nullptr, nullptr},
  };
  // The inversion row cycles through four values: 0 stepped left wraps to 3, 3 stepped right wraps
  // to 0, then direction 0 and +1 lead to 1 and 2. The two-valued rows flip whichever direction is
  // given. Reordering or removing a case changes the starting point of those after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.key) controls_change(c.row, c.direction);
    EXPECT_EQ(value_text(c.row), c.shown);
    if (c.key) {
      EXPECT_EQ(saved(c.key), c.saved);
    }
  }
  // The end of the chain 0, 3, 0, 1, 2, read from the variable itself, so that the shown text, the
  // stored text and the live value are all tied together.
  EXPECT_EQ(mouse_invert, 2);
  EXPECT_EQ(settings.audio_slowdown, 1);
}

// One step is 10 points. From 20 the first step down gives 10 and the second changes nothing; from
// 490 the same happens at 500. At a limit the arrow on that side disappears from the text. The
// stored form is a factor with two decimals, so 500 % becomes "5.00". Direction 0 means reset on
// this row, while on the inversion row it steps forward.
TEST_F(Controls, SensitivityStaysWithin10And500AndRResetsIt) {
  mouse_sensitivity_percent = 20;
  controls_change(2, -1);
  controls_change(2, -1);
  EXPECT_EQ(mouse_sensitivity_percent, 10);
  EXPECT_EQ(value_text(2), "10%  >");
  EXPECT_EQ(saved("mouse_sensitivity"), "0.10");
  mouse_sensitivity_percent = 490;
  controls_change(2, +1);
  controls_change(2, +1);
  EXPECT_EQ(mouse_sensitivity_percent, 500);
  EXPECT_EQ(value_text(2), "<  500%");
  EXPECT_EQ(saved("mouse_sensitivity"), "5.00");
  controls_change(2, 0);
  EXPECT_EQ(mouse_sensitivity_percent, 100);
  EXPECT_EQ(saved("mouse_sensitivity"), "1.00");
}

// Going back leaves renderer_pending at 0, the current renderer, and not at -1. The restart note
// must therefore depend on whether the choice differs from the current renderer, not merely on a
// choice having been made. Both changes are stored at once, before any restart.
TEST_F(Controls, TwoRendererChangesComeBackToTheCurrentOneWithoutARestart) {
  controls_change(4, +1);
  EXPECT_EQ(renderer_pending, 1);
  EXPECT_EQ(value_text(4), "Vulkan  (restarts the game)");
  EXPECT_EQ(saved("renderer"), "vulkan_native");
  controls_change(4, -1);
  EXPECT_EQ(renderer_pending, 0);
  EXPECT_EQ(value_text(4), "OpenGL");
  EXPECT_EQ(saved("renderer"), "opengl");
}

// Rows are 46 pixels high from y 84, so y 129 gives 45 / 46 = row 0, y 130 gives row 1, and y 314
// is just past the fifth row. Across, x 38 to 721 count as inside. Outside these ranges the answer
// is -1.
TEST_F(Controls, RowsAreHitByTheirBandAndTheFrame) {
  struct Case {
    int x, y;
    i32 row;
  } cases[] = {
      {100, 83, -1}, {100, 84, 0},  {100, 129, 0}, {100, 130, 1}, {100, 313, 4},
      {100, 314, -1}, {37, 100, -1}, {38, 100, 0}, {721, 100, 0}, {722, 100, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(controls_row_at(c.x, c.y), c.row) << c.x << "," << c.y;
}

// Makes a key press to hand straight to the window procedure, so neither a window nor SDL's event
// queue is needed.
SDL_Event key(SDL_Keycode k) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = k;
  return e;
}

// Makes a press unless another type is passed; the release case below uses that to show that
// letting go of the button does not close the window.
SDL_Event button(int x, int y, u8 which, u32 type = SDL_MOUSEBUTTONDOWN) {
  SDL_Event e{};
  e.type = type;
  e.button.button = which;
  e.button.x = x;
  e.button.y = y;
  return e;
}

TEST_F(Controls, KeysSelectChangeResetAndClose) {
  EXPECT_EQ(controls_window_proc(key(SDLK_UP)), ControlsProc::repaint);
  EXPECT_EQ(controls_row, 0);
  // Six steps down from row 0 would reach 6, but the selection stops at row 4 and does not wrap.
  // Stepping up at row 0 stops likewise.
  for (int i = 0; i < 6; ++i) controls_window_proc(key(i % 2 ? SDLK_DOWN : SDLK_s));
  EXPECT_EQ(controls_row, 4);
  controls_window_proc(key(SDLK_w));
  controls_window_proc(key(SDLK_UP));
  EXPECT_EQ(controls_row, 2);
  // Five forward keys at 10 points each take 100 to 150. Return and Space must step by +1 here:
  // passing direction 0 would reset this row to 100.
  for (SDL_Keycode k : {SDLK_RIGHT, SDLK_d, SDLK_RETURN, SDLK_SPACE, SDLK_x}) controls_window_proc(key(k));
  EXPECT_EQ(mouse_sensitivity_percent, 150);
  for (SDL_Keycode k : {SDLK_LEFT, SDLK_a}) controls_window_proc(key(k));
  EXPECT_EQ(mouse_sensitivity_percent, 130);
  controls_window_proc(key(SDLK_r));
  EXPECT_EQ(mouse_sensitivity_percent, 100);
  controls_row = 1;
  controls_window_proc(key(SDLK_r));  // only the sensitivity has a reset
  EXPECT_EQ(mouse_invert, 0);
  EXPECT_EQ(controls_window_proc(key(SDLK_q)), ControlsProc::repaint);
  for (SDL_Keycode k : {SDLK_ESCAPE, SDLK_F1, SDLK_BACKSPACE, SDLK_z})
    EXPECT_EQ(controls_window_proc(key(k)), ControlsProc::close) << k;
}

// In the window's 760 pixels, a left click steps back up to x 379 and forward from x 380, while a
// right click steps back even in the right half. On row 2 that gives 100, 90, 100, 90.
TEST_F(Controls, ClicksChangeTheRowUnderThemAndTheBottomStripCloses) {
  // 20 pixels into row 2, y 196, well clear of the borders with rows 1 and 3.
  const int row2 = 84 + 46 * 2 + 20;
  controls_window_proc(button(379, row2, SDL_BUTTON_LEFT));
  EXPECT_EQ(controls_row, 2);
  EXPECT_EQ(mouse_sensitivity_percent, 90);
  controls_window_proc(button(380, row2, SDL_BUTTON_LEFT));
  EXPECT_EQ(mouse_sensitivity_percent, 100);
  controls_window_proc(button(600, row2, SDL_BUTTON_RIGHT));
  EXPECT_EQ(mouse_sensitivity_percent, 90);
  controls_window_proc(button(600, 84 + 46 + 5, SDL_BUTTON_LEFT));  // row 1 forward
  EXPECT_EQ(mouse_invert, 1);
  controls_window_proc(button(600, 84 + 46 + 5, SDL_BUTTON_RIGHT));
  EXPECT_EQ(mouse_invert, 0);
  // A move only selects.
  SDL_Event move{};
  move.type = SDL_MOUSEMOTION;
  move.motion.x = 200;
  move.motion.y = 84 + 46 * 3 + 1;
  EXPECT_EQ(controls_window_proc(move), ControlsProc::repaint);
  EXPECT_EQ(controls_row, 3);
  // The same position again selects nothing new, so no repaint is asked for. The check after it
  // shows that hovering over the slowdown row did not switch it.
  EXPECT_EQ(controls_window_proc(move), ControlsProc::nothing);
  EXPECT_EQ(settings.audio_slowdown, 1);
  // The strip that closes starts at y 621, just below the dark line at 620. Inside it a right
  // click and a release are ignored; it takes a left press.
  EXPECT_EQ(controls_window_proc(button(300, 620, SDL_BUTTON_LEFT)), ControlsProc::nothing);
  EXPECT_EQ(controls_window_proc(button(300, 621, SDL_BUTTON_RIGHT)), ControlsProc::nothing);
  EXPECT_EQ(controls_window_proc(button(300, 621, SDL_BUTTON_LEFT, SDL_MOUSEBUTTONUP)), ControlsProc::nothing);
  EXPECT_EQ(controls_window_proc(button(300, 621, SDL_BUTTON_LEFT)), ControlsProc::close);
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  EXPECT_EQ(controls_window_proc(close), ControlsProc::close);
}


TEST_F(Controls, ThePictureHasEachPartWhereItBelongs) {
  constexpr FrontendColour background{235, 235, 235}, accent{8, 175, 200}, separator{205, 205, 205};
  controls_row = 4;
  SDL_Surface* s = frontend_surface_create(760, 680);
  ASSERT_NE(s, nullptr);
  ControlsFonts fonts = controls_fonts_open();
  ASSERT_NE(fonts.row, nullptr);
  ASSERT_NE(fonts.badge, nullptr);
  controls_paint(s, fonts);
  EXPECT_TRUE(same(frontend_pixel(s, 0, 0), background));
  EXPECT_TRUE(same(frontend_pixel(s, 759, 679), background));
  // The ring around row 4, and nothing of it inside.
  const int ring_mid = 84 + 46 * 4 + 23;
  for (int x : {37, 38, 722}) EXPECT_TRUE(same(frontend_pixel(s, x, ring_mid), accent)) << x;
  EXPECT_TRUE(same(frontend_pixel(s, 300, 84 + 46 * 4 - 2), accent));
  EXPECT_TRUE(same(frontend_pixel(s, 300, 84 + 46 * 4 + 48), accent));
  EXPECT_TRUE(same(frontend_pixel(s, 50, ring_mid), background));
  EXPECT_TRUE(same(frontend_pixel(s, 30, ring_mid), background));
  // The separators are one pixel thick, at y 130, 176 and 222, the first pixel line of rows 1 to
  // 3. Row 4 is left out because the ring runs along its top.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(same(frontend_pixel(s, 200, 84 + 46 * i), separator)) << i;
    EXPECT_TRUE(same(frontend_pixel(s, 200, 84 + 46 * i + 1), background)) << i;
  }
  EXPECT_TRUE(same(frontend_pixel(s, 300, 66), {45, 45, 45}));
  EXPECT_TRUE(same(frontend_pixel(s, 300, 620), {45, 45, 45}));
  // Text is checked by counting pixels of a colour within a box, since exact glyph pixels depend
  // on how the font is rendered. The accent, 8 red and 200 blue, passes the second test; the
  // greys, with equal channels, do not.
  const auto dark = [](FrontendColour c) { return c.r < 120 && c.g < 120 && c.b < 120; };
  const auto accented = [](FrontendColour c) { return c.b > c.r + 60; };
  for (int i = 0; i < 5; ++i) {
    const int y = 84 + 46 * i;
    EXPECT_GT(count_in(s, 64, y + 2, 300, 42, dark), 30) << "label " << i;
    EXPECT_GT(count_in(s, 400, y + 2, 290, 42, accented), 30) << "value " << i;
    EXPECT_EQ(count_in(s, 64, y + 2, 300, 40, accented), 0) << "label " << i;  // clear of the ring
  }
  EXPECT_GT(count_in(s, 40, 18, 500, 48, dark), 100);  // "Controls"
  EXPECT_GT(count_in(s, 170, 364, 220, 28 * 7, accented), 100);
  EXPECT_GT(count_in(s, 410, 364, 50, 28 * 8, accented), 50);
  // Each badge: a dark disc with a white letter in it, left of its label.
  int w = 0, h = 0;
  // The bottom labels are laid out from the right edge, so their positions follow from the text
  // widths. Measuring with the same font keeps the probes in place if the font changes.
  frontend_text_size(fonts.row, "Change", &w, &h);
  const int a_x = 720 - w;
  frontend_text_size(fonts.row, "Back", &w, &h);
  const int b_x = a_x - 54 - 20 - w;
  const auto white = [](FrontendColour c) { return c.r > 200 && c.g > 200 && c.b > 200; };
  for (int x : {a_x, b_x}) {
    EXPECT_TRUE(same(frontend_pixel(s, x - 36, 650), {45, 45, 45})) << x;
    EXPECT_TRUE(same(frontend_pixel(s, x - 40, 650), background)) << x;
    EXPECT_GT(count_in(s, x - 33, 640, 20, 20, white), 5) << x;
    // By now w holds the width of "Back", which serves as the box width for both labels.
    EXPECT_GT(count_in(s, x, 636, w, 28, dark), 10) << x;
  }
  controls_fonts_close(fonts);
  SDL_FreeSurface(s);
}

// Each helper runs in the child process of a death test and ends it with its own exit code: 3 for
// a failed setup, 4 or 5 when the restart call returns. Results reach the test through files in
// the test directory.
class ControlsRestart : public FreshProcessTest {
 protected:
  // The child's part: restarts as a shell that says what it got.
  [[noreturn]] void restart_into_shell(const std::string& out) const {
    log_set_path(dir.c_str(), "restart");
    // A descriptor the new process must not get.
    const int fd = open("/dev/null", O_RDONLY);
    // Puts the descriptor at a known number the script can look for. Neither open nor dup2 sets
    // close-on-exec here, so 7 would be inherited unless the restart code deals with it.
    if (fd < 0 || dup2(fd, 7) != 7) _exit(3);
    static std::string script;
    // Written whole, then renamed: the test reads it complete or not at all.
    script = "{ echo \"$0 $1\"; [ -e /proc/$$/fd/7 ] && echo leaked; } > '" + out + ".tmp'; mv '" + out + ".tmp' '" + out + "'";
    // Takes the address of the script's characters, so the script has to be complete before this
    // line; changing the string afterwards could move them.
    static char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(),
                           const_cast<char*>("first"), const_cast<char*>("second"), nullptr};
    controls_set_restart_command("/bin/sh", argv);
    controls_restart_game();
    _exit(4);  // a successful restart never returns
  }

  // Names a program that does not exist. Here the restart is expected to come back, and exit code
  // 5 proves that it did.
  [[noreturn]] void restart_into_nothing() const {
    log_set_path(dir.c_str(), "restart");
    setenv("ABL_NO_ERROR_BOX", "1", 1);
    static char* argv[] = {const_cast<char*>("gone"), nullptr};
    controls_set_restart_command((dir + "gone").c_str(), argv);
    controls_restart_game();
    _exit(5);
  }
};

TEST_F(ControlsRestart, StartsTheProgramAgainWithItsArgumentsAndNoOtherDescriptor) {
  const std::string out = dir + "restarted.txt";
  EXPECT_EXIT(restart_into_shell(out), testing::ExitedWithCode(0), "");
  // The file may appear after the child has ended, so the test polls for up to 3000 x 10 ms, 30
  // seconds, before comparing.
  for (int i = 0; i < 3000 && host_test_read_file(out) == "<missing>"; ++i) usleep(10000);
  EXPECT_EQ(host_test_read_file(out), "first second\n");
  // Searching from "] " ignores whatever the log puts before the message, and the newline makes
  // sure that nothing follows it.
  EXPECT_NE(file("restart.log").find("] renderer changed in F1: restarting the game\n"), std::string::npos);
}

TEST_F(ControlsRestart, AFailedStartIsLoggedAndTheGameGoesOn) {
  EXPECT_EXIT(restart_into_nothing(), testing::ExitedWithCode(5), "");
  EXPECT_NE(file("restart.log").find("] renderer changed in F1: could not restart the game (No such file or directory)\n"),
            std::string::npos)
      << file("restart.log");
}

}  // namespace
