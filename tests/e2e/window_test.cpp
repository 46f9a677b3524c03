// The sample game's window on an X server of the test's own (Xvfb, no window
// manager), driven with xdotool as a player would: fullscreen and back, the
// hotkeys, and Esc. The timed run needs no display. The game is the variant
// that stays running after its checks, as a real game does.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/run_binary.h"
#include "support/xvfb.h"

namespace {

// xdotool's search takes a regular expression.
constexpr const char* title_pattern = "^Ambrelune sample - Ambrelune  \\(F1 help\\)$";

// Each test gets a fixture of its own, and with it a fresh X server, so windows and focus never
// carry over between tests. The helpers send xdotool calls to that server. Those that wait poll
// until a deadline and then return what they last saw, or an empty string, instead of failing, so
// the test's own check reports the outcome.
class GameWindow : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test drives a game against a
  // missing server.
  void SetUp() override { ASSERT_FALSE(x.display().empty()) << "Xvfb did not start"; }

  // Takes the arguments by value because the program's name is put in front of them. Callers
  // compare the result whole, as with "1280x720", so it has to arrive without a trailing newline.
  std::string xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return x_tool(x.display(), args);
  }

  // The game window's id once it is mapped, focused (no window manager
  // gives focus by itself), once the game's checks are through.
  std::string find_window(const std::string& dir) const {
    // The steady clock keeps the limit right even when the system's time is set during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string id;
    while (id.empty() && std::chrono::steady_clock::now() < deadline) {
      id = xdotool({"search", "--onlyvisible", "--name", title_pattern});
      if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Keys go to whichever window has the focus, so the checks' keyboards are dealt with before
    // the id is handed out. An empty id, after 30 seconds without a window, is left for the caller
    // to assert on.
    if (!id.empty()) {
      answer_keyboards(id, dir + "sample.log");
      xdotool({"windowfocus", "--sync", id});
    }
    return id;
  }

  // The game's keyboard requests take the focus: each is answered with Esc
  // (the cancel path) until the game says its checks passed. `not_yet`, a
  // line the log must no longer hold (an earlier process's).
  void answer_keyboards(const std::string& game, const std::string& log, const std::string& not_yet = "") const {
    // Running out of time is not reported here: the loop ends, the game gets the focus, and a
    // later check in the test fails instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // The log is read again in full each round, and before the deadline is looked at, so checks
      // that passed just in time still count.
      const std::string text = e2e::read_file(log);
      if (text.find("] [game] ok all checks passed\n") != std::string::npos &&
          (not_yet.empty() || text.find(not_yet) == std::string::npos))
        break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      const std::string keyboard = first_line(xdotool({"search", "--onlyvisible", "--name", "^Keyboard$"}));
      // No request is showing at the moment. The checks may still be running or another keyboard
      // may follow, so the log is looked at again after a short pause.
      if (keyboard.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      xdotool({"windowfocus", "--sync", keyboard});
      xdotool({"key", "Escape"});
      // Gives the cancelled keyboard time to go away. Without the pause the next search could find
      // the same window and send it a second Esc.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The keyboards had the focus, so it goes back to the game; otherwise the test's next key
    // would not reach it.
    xdotool({"windowfocus", "--sync", game});
  }

  // Without a newline, find gives npos and the whole text is returned; an empty text stays empty,
  // which callers read as "no window".
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  // The one visible window of that title (a regular expression), once it shows.
  std::string wait_window(const std::string& pattern, const std::string& other_than = "") const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // The search prints one id per line when several windows match. Only the first is used, or
      // the second when the first is `other_than`.
      std::string ids = xdotool({"search", "--onlyvisible", "--name", pattern});
      std::string id = first_line(ids);
      // With ids "111\n222" and other_than "111", the newline is at 3 and the text from 4 on gives
      // "222". With "111" alone, npos + 1 wraps to 0, the same id comes out again, and the next
      // line rejects it.
      if (!other_than.empty() && id == other_than) id = first_line(ids.substr(std::min(ids.size(), ids.find('\n') + 1)));
      if (!id.empty() && id != other_than) return id;
      if (std::chrono::steady_clock::now() >= deadline) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // "x,y" of the window's position.
  std::string position(const std::string& id) const {
    const std::string out = xdotool({"getwindowgeometry", id});
    const auto at = out.find("Position: ");
    // "Position: " is 10 characters long. In "Position: 320,180 (screen: 0)" the next space is at
    // at + 17, so 7 characters remain: "320,180". Output without the label is returned whole, so
    // that a failing check shows it.
    return at == std::string::npos ? out : out.substr(at + 10, out.find(' ', at + 10) - at - 10);
  }

  // "1280x720"
  std::string geometry(const std::string& id) const {
    const std::string out = xdotool({"getwindowgeometry", id});
    const auto at = out.find("Geometry: ");
    // Takes everything after the label, which works because the size is the last thing xdotool
    // prints here.
    return at == std::string::npos ? out : out.substr(at + 10);
  }

  // Waits for the window to take the size; the last size seen otherwise.
  std::string wait_geometry(const std::string& id, const std::string& size) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Read once before the loop, so a window that already has the size costs no sleep.
    std::string seen = geometry(id);
    while (seen != size && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = geometry(id);
    }
    return seen;
  }

  // Waits up to ten seconds for exactly this title and returns the last one seen. It looks about
  // every 20 ms, so a passing message has to stay up longer than that to be noticed.
  std::string wait_title(const std::string& id, const std::string& title) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string seen = xdotool({"getwindowname", id});
    while (seen != title && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = xdotool({"getwindowname", id});
    }
    return seen;
  }

  // The screen's size is what the tests expect of a fullscreen window and of a screenshot of the
  // root window; changing it means changing those numbers too. Being a member, the server is
  // started before SetUp runs and outlives the test body.
  TestXvfb x{"1920x1080x24"};
};

// The lambda acts while the game runs. An ASSERT inside it leaves only the lambda, so the checks
// after the run are still made; what they need is kept in variables captured by reference.
TEST_F(GameWindow, F11AndAltEnterSwitchFullscreenAndEscQuits) {
  const e2e::Install in = e2e::install_sample("window-fullscreen", ABL_STAYS_CODE_MODULE);
  std::string shot_header;
  size_t shot_size = 0;
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0"}, in.dir, 120, [&] {
    const std::string id = find_window(in.dir);
    ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
    // The wait returns the last size seen, so a failure prints the actual size rather than just a
    // timeout.
    EXPECT_EQ(wait_geometry(id, "1280x720"), "1280x720");
    xdotool({"key", "F11"});
    EXPECT_EQ(wait_geometry(id, "1920x1080"), "1920x1080");
    // The screen as a picture, for the renderer's checks once it presents.
    const std::string picture = in.dir + "screen.ppm";
    // Eight bits per channel means one byte per sample, which the file size checked below relies
    // on.
    x_tool(x.display(), {"import", "-window", "root", "-depth", "8", picture});
    const std::string shot = e2e::read_file(picture);
    // The header is 17 bytes: "P6\n" is 3, "1920 1080\n" is 10 and "255\n" is 4. If the picture is
    // missing, the text is empty and the header check fails.
    shot_header = shot.substr(0, 17);
    shot_size = shot.size();
    xdotool({"key", "F11"});
    EXPECT_EQ(wait_geometry(id, "1280x720"), "1280x720");
    xdotool({"key", "alt+Return"});
    EXPECT_EQ(wait_geometry(id, "1920x1080"), "1920x1080");
    xdotool({"key", "alt+Return"});
    EXPECT_EQ(wait_geometry(id, "1280x720"), "1280x720");
    // Held, F11 repeats; it acts once.
    xdotool({"keydown", "F11"});
    // Long enough for the key's repeats to arrive. If each of them switched the mode, the window
    // would flip between the two sizes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    xdotool({"keyup", "F11"});
    EXPECT_EQ(wait_geometry(id, "1920x1080"), "1920x1080");
    // The wait above ends at the first matching size, so a second look a little later catches a
    // repeat that was handled afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(geometry(id), "1920x1080");
    xdotool({"key", "Escape"});
    // The result is not used: the same line is looked for in the log after the run, where a
    // failure prints the whole log.
    e2e::wait_for_text(in.dir + "sample.log", "] Exit.\n", 20);
  }, 20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  EXPECT_EQ(shot_header, "P6\n1920 1080\n255\n");
  // Three bytes per pixel: 1920 * 1080 * 3 = 6220800, plus the 17 of the header makes 6220817.
  EXPECT_EQ(shot_size, 17u + 1920 * 1080 * 3);
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_NE(log.find("] Exit.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

// Each hotkey is followed to its effect outside the window: F4 to the title and the settings file,
// F5 to a file and a log line.
TEST_F(GameWindow, F4AndF5ReachTheTitleTheSettingsFileAndTheCapturesFolder) {
  const e2e::Install in = e2e::install_sample("window-hotkeys", ABL_STAYS_CODE_MODULE);
  const std::string ini = in.dir + "sample.ini";
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0"}, in.dir, 120, [&] {
    const std::string id = find_window(in.dir);
    ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
    EXPECT_EQ(xdotool({"getwindowname", id}), "Ambrelune sample - Ambrelune  (F1 help)");
    // The starting value has to be in the file first, so that the 0 found later is known to come
    // from F4.
    ASSERT_TRUE(e2e::wait_for_text(ini, "\nfps_limit=1\n", 20)) << e2e::read_file(ini);
    xdotool({"key", "F4"});
    EXPECT_EQ(wait_title(id, "FPS limit: unlimited"), "FPS limit: unlimited");
    // Written at the next settings tick, within a second.
    EXPECT_TRUE(e2e::wait_for_text(ini, "\nfps_limit=0\n", 20)) << e2e::read_file(ini);
    xdotool({"key", "F5"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(in.dir + "captures/threads.txt") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(in.dir + "captures/threads.txt"));
    // And the GPU thread's render-target dump.
    EXPECT_TRUE(e2e::wait_for_text(in.dir + "sample.log", "] ---- render targets (dump 1, frame ", 20))
        << e2e::read_file(in.dir + "sample.log");
    // There is no window manager to act on Alt+F4, so the game has to close by itself; the log
    // must name this way of closing as well as the orderly exit.
    xdotool({"key", "alt+F4"});
    e2e::wait_for_text(in.dir + "sample.log", "] Exit.\n", 20);
  }, 20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_NE(log.find("] window: closed by the user or the system\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Exit.\n"), std::string::npos) << log;
}

constexpr const char* controls_pattern = "^Ambrelune - Controls$";

// Pixel (x, y) of a binary PPM as "r,g,b", empty outside it.
std::string ppm_pixel(const std::string& ppm, int x, int y) {
  int w = 0, h = 0, max = 0, used = 0;
  // %n stores the number of characters read but is not counted in the result, so a full header
  // gives 3. The coordinates must not be negative.
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || x >= w || y >= h) return "";
  // For "P6\n1920 1080\n255\n" used is 16, and the one whitespace byte after the maximum puts the
  // first pixel at 17. Pixel (5, 0) then starts at 17 + 15 = 32. The multiplication is done in
  // size_t.
  const size_t o = static_cast<size_t>(used) + 1 + (static_cast<size_t>(y) * w + x) * 3;
  // The pixel's last byte must lie within the data too, so a truncated picture gives an empty
  // string instead of a read past the end.
  if (o + 2 >= ppm.size()) return "";
  // Where char is signed, a byte of 235 would print as -21 without the cast.
  return std::to_string(u_char(ppm[o])) + "," + std::to_string(u_char(ppm[o + 1])) + "," +
         std::to_string(u_char(ppm[o + 2]));
}

// Positions, size and colours are collected while both windows are up and compared after the run,
// when the game has ended.
TEST_F(GameWindow, F1OpensTheControlsCentredAndItsChangesLandInTheSettingsFile) {
  const e2e::Install in = e2e::install_sample("window-controls", ABL_STAYS_CODE_MODULE);
  const std::string ini = in.dir + "sample.ini";
  std::string game_at, controls_at, controls_size, background, ring;
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0"}, in.dir, 120, [&] {
    const std::string id = find_window(in.dir);
    ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
    ASSERT_TRUE(e2e::wait_for_text(ini, "\nmouse_invert=0\n", 20)) << e2e::read_file(ini);
    game_at = position(id);
    xdotool({"key", "F1"});
    const std::string controls = wait_window(controls_pattern);
    ASSERT_FALSE(controls.empty());
    xdotool({"windowfocus", "--sync", controls});
    controls_at = position(controls);
    controls_size = geometry(controls);
    const std::string picture = in.dir + "screen.ppm";
    x_tool(x.display(), {"import", "-window", "root", "-depth", "8", picture});
    const std::string shot = e2e::read_file(picture);
    int cx = 0, cy = 0;
    // If the position cannot be read, both stay 0 and the colours come from the wrong place; the
    // ASSERT on the same text after the run then names the cause.
    std::sscanf(controls_at.c_str(), "%d,%d", &cx, &cy);
    background = ppm_pixel(shot, cx + 5, cy + 5);
    // Taken before any key is sent, so the ring is still around the row selected at opening. With
    // the controls at 260,20 this is pixel (297, 127).
    ring = ppm_pixel(shot, cx + 37, cy + 84 + 23);
    // One row down is the mouse_invert setting; Right turns it from 0 to 1 and Esc closes the
    // controls.
    xdotool({"key", "Down"});
    xdotool({"key", "Right"});
    xdotool({"key", "Escape"});
    EXPECT_TRUE(e2e::wait_for_text(ini, "\nmouse_invert=1\n", 20)) << e2e::read_file(ini);
    // Closed, and the game has the keys again: Esc now quits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Esc is sent to the game only once the controls are gone, since it closes them but quits the
    // game.
    while (!xdotool({"search", "--onlyvisible", "--name", controls_pattern}).empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    xdotool({"windowfocus", "--sync", id});
    xdotool({"key", "Escape"});
    e2e::wait_for_text(in.dir + "sample.log", "] Exit.\n", 20);
  }, 20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  EXPECT_EQ(controls_size, "760x680");
  // The two pairs start out different, so values that were never read cannot pass for each other.
  int gx = 0, gy = 0, cx = -1, cy = -1;
  ASSERT_EQ(std::sscanf(game_at.c_str(), "%d,%d", &gx, &gy), 2) << game_at;
  ASSERT_EQ(std::sscanf(controls_at.c_str(), "%d,%d", &cx, &cy), 2) << controls_at;
  // Centre on centre, doubled to stay in whole numbers until the one division. With the game at
  // 0,0 this gives (1280 - 760) / 2 = 260 across and (720 - 680) / 2 = 20 down. A negative result
  // is held at 0, keeping the controls on the screen.
  EXPECT_EQ(cx, std::max((2 * gx + 1280 - 760) / 2, 0));
  EXPECT_EQ(cy, std::max((2 * gy + 720 - 680) / 2, 0));
  EXPECT_EQ(background, "235,235,235");
  EXPECT_EQ(ring, "8,175,200");  // the selected row's ring
  EXPECT_EQ(e2e::read_file(in.dir + "sample.log").find("FATAL"), std::string::npos);
}

// The game leaves fullscreen while the controls are open. F1, sent to the controls this time,
// closes them and must bring fullscreen back.
TEST_F(GameWindow, F1FromFullscreenComesBackToFullscreen) {
  const e2e::Install in = e2e::install_sample("window-controls-fullscreen", ABL_STAYS_CODE_MODULE);
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=1"}, in.dir, 120, [&] {
    const std::string id = find_window(in.dir);
    ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
    EXPECT_EQ(wait_geometry(id, "1920x1080"), "1920x1080");
    xdotool({"key", "F1"});
    EXPECT_EQ(wait_geometry(id, "1280x720"), "1280x720");
    const std::string controls = wait_window(controls_pattern);
    ASSERT_FALSE(controls.empty());
    xdotool({"windowfocus", "--sync", controls});
    xdotool({"key", "F1"});
    EXPECT_EQ(wait_geometry(id, "1920x1080"), "1920x1080");
    xdotool({"windowfocus", "--sync", id});
    xdotool({"key", "Escape"});
    e2e::wait_for_text(in.dir + "sample.log", "] Exit.\n", 20);
  }, 20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
}

// The sample's two keyboards on the window: the first takes typed text, the
// second is cancelled; neither key reaches the game.
TEST_F(GameWindow, TheSamplesKeyboardsTakeTypedTextAndACancel) {
  // find_window is not used here: it would cancel both keyboards with Esc before anything could be
  // typed.
  const e2e::Install in = e2e::install_sample("window-keyboards", ABL_STAYS_CODE_MODULE);
  const std::string log_path = in.dir + "sample.log";
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0"}, in.dir, 120, [&] {
    const std::string first = wait_window("^Keyboard$");
    ASSERT_FALSE(first.empty()) << e2e::read_file(log_path);
    xdotool({"windowfocus", "--sync", first});
    // The two escaped bytes are é in UTF-8, which the log must show as the single UTF-16 unit
    // 00e9. The delay is in milliseconds between keys.
    xdotool({"type", "--delay", "200", "Lune \xC3\xA9"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(e2e::wait_for_text(log_path, "foreground keyboard's text", 20)) << e2e::read_file(log_path);
    // Passing the first window's id keeps a keyboard that is still closing from being taken for
    // the second one.
    const std::string second = wait_window("^Keyboard$", first);
    ASSERT_FALSE(second.empty()) << e2e::read_file(log_path);
    xdotool({"windowfocus", "--sync", second});
    xdotool({"key", "Escape"});
    ASSERT_TRUE(e2e::wait_for_text(log_path, "[game] ok all checks passed\n", 30)) << e2e::read_file(log_path);
    const std::string id = wait_window(title_pattern);
    xdotool({"windowfocus", "--sync", id});
    xdotool({"key", "Escape"});
    e2e::wait_for_text(log_path, "] Exit.\n", 20);
  }, 20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(log_path);
  // "Lune é" unit by unit: L 004c, u 0075, n 006e, e 0065, space 0020, é 00e9.
  EXPECT_NE(log.find("[game] ok swkbd: the foreground keyboard's text in UTF-16: 004c 0075 006e 0065 0020 00e9\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[game] ok swkbd: the inline keyboard's text in UTF-16:"), std::string::npos) << log;
  EXPECT_EQ(log.find("FAIL"), std::string::npos) << log;
}

// F7 starts a recording and stops it, the title saying so once the recorder
// finished the file; F8 saves a picture.
TEST_F(GameWindow, F7RecordsUntilPressedAgainAndF8SavesAPicture) {
  const e2e::Install in = e2e::install_sample("window-captures", ABL_STAYS_CODE_MODULE);
  const std::string base = "Ambrelune sample - Ambrelune  (F1 help)";
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0"}, in.dir, 120, [&] {
    const std::string id = find_window(in.dir);
    ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
    xdotool({"key", "F7"});
    EXPECT_EQ(wait_title(id, base + "  |  RECORDING (F7 to stop)"), base + "  |  RECORDING (F7 to stop)");
    // Gives the recorder some frames to write, so that the file is not empty.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    xdotool({"key", "F7"});
    // Waiting for this title means the file is finished before the screenshot and Esc follow.
    EXPECT_EQ(wait_title(id, base + "  |  Video saved in the recordings folder"),
              base + "  |  Video saved in the recordings folder");
    xdotool({"key", "F8"});
    EXPECT_TRUE(e2e::wait_for_text(in.dir + "sample.log", "] F8 screenshot: captures/F8_", 20));
    xdotool({"key", "Escape"});
    e2e::wait_for_text(in.dir + "sample.log", "] Exit.\n", 20);
  }, 20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_NE(log.find("] recorder: saved " + in.dir + "recordings/sample_"), std::string::npos) << log;
  EXPECT_NE(log.find("_1.png (1280x720)\n"), std::string::npos) << log;
  size_t videos = 0;
  // The extension is tested first, so sizes are asked for .mp4 files only. Each non-empty one adds
  // 1, and exactly one must be there.
  for (const auto& e : std::filesystem::directory_iterator(in.dir + "recordings"))
    videos += e.path().extension() == ".mp4" && std::filesystem::file_size(e.path()) > 0;
  EXPECT_EQ(videos, 1u);
}

// F1's renderer row, changed and closed: the game starts again, or says it could not.
class RendererRestart : public GameWindow {
 protected:
  // Down to the renderer row, change it, close.
  void change_renderer(const std::string& game) const {
    // The ASSERT further down leaves only this helper; the calling test goes on and fails at its
    // own wait for the restart or its message.
    xdotool({"windowfocus", "--sync", game});
    xdotool({"key", "F1"});
    const std::string controls = wait_window(controls_pattern);
    ASSERT_FALSE(controls.empty());
    xdotool({"windowfocus", "--sync", controls});
    // The count depends on the order of the rows: one Down reaches mouse_invert, four reach the
    // renderer. A row added above it changes this number.
    for (int i = 0; i < 4; ++i) xdotool({"key", "Down"});
    xdotool({"key", "Right"});
    xdotool({"key", "Escape"});
  }
};

TEST_F(RendererRestart, TheGameStartsAgainWithTheSameCommandLine) {
  // The restarted game's parent ends at once: it comes to this process.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Both processes run in this folder and write to the same stderr.txt, while the log belongs to
  // the latest one alone.
  const e2e::Install in = e2e::install_sample("window-restart", ABL_STAYS_CODE_MODULE);
  pid_t restarted = -1;
  // -1 stands for "not collected yet". The clean-up after the run and the final check both rely on
  // it.
  int restarted_status = -1;
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0"}, in.dir, 120, [&] {
    const std::string id = find_window(in.dir);
    ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
    const int first = std::atoi(xdotool({"getwindowpid", id}).c_str());
    change_renderer(id);
    // The new process's window, told by its process (the server may give it
    // the old window's id).
    std::string again;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (restarted <= 0 && std::chrono::steady_clock::now() < deadline) {
      again = first_line(xdotool({"search", "--onlyvisible", "--name", title_pattern}));
      // atoi turns empty output into 0, so a window that vanished between the two calls counts as
      // not found and the loop tries again.
      const int pid = again.empty() ? 0 : std::atoi(xdotool({"getwindowpid", again}).c_str());
      if (pid > 0 && pid != first)
        restarted = pid;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(restarted, 0) << e2e::read_file(in.dir + "stderr.txt");
    // The first process's log also says that its checks passed. As long as its restart line is
    // still there, the log is the old one and must not end the wait.
    answer_keyboards(again, in.dir + "sample.log", "restarting the game");
    xdotool({"key", "Escape"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With WNOHANG, waitpid gives 0 while the process runs, its id once it has ended and -1 on an
    // error, so the loop stops for either of the last two.
    while (waitpid(restarted, &restarted_status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }, 20);
  // The new process did not end in time: it is killed and collected so that it does not outlive
  // the test. Its status is not stored, so restarted_status stays -1, which WIFEXITED does not
  // accept, and the check below fails.
  if (restarted > 0 && restarted_status == -1) {
    kill(restarted, SIGKILL);
    waitpid(restarted, nullptr, 0);
  }
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  EXPECT_TRUE(WIFEXITED(restarted_status) && WEXITSTATUS(restarted_status) == 0) << restarted_status;
  const std::string err = e2e::read_file(in.dir + "stderr.txt");
  // Each search starts where the previous one matched, which proves the order: first banner,
  // restart message, second banner.
  const size_t first = err.find("Ambrelune - sample (runtime");
  ASSERT_NE(first, std::string::npos) << err;
  const size_t said = err.find("renderer changed in F1: restarting the game\n", first);
  ASSERT_NE(said, std::string::npos) << err;
  EXPECT_NE(err.find("Ambrelune - sample (runtime", said), std::string::npos) << err;
  // The new process's log: its own, from its start to its Esc.
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_EQ(log.find("restarting the game"), std::string::npos) << log;
  EXPECT_NE(log.find("] Exit.\n"), std::string::npos) << log;
  EXPECT_NE(e2e::read_file(in.dir + "sample.ini").find("\nrenderer=vulkan_native\n"), std::string::npos);
}

TEST_F(RendererRestart, WithTheProgramGoneTheFailureIsLoggedAndTheGameGoesOn) {
  const e2e::Install in = e2e::install_sample("window-restart-gone", ABL_STAYS_CODE_MODULE);
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0"}, in.dir, 120, [&] {
    const std::string id = find_window(in.dir);
    ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
    // On Linux a running program survives the removal of its file, but starting it again by its
    // path fails with "No such file or directory", the reason expected in the log.
    std::filesystem::remove(in.program);
    change_renderer(id);
    ASSERT_TRUE(e2e::wait_for_text(in.dir + "sample.log", "could not restart the game", 20));
    xdotool({"windowfocus", "--sync", id});
    // That Esc still leads to an orderly exit shows the game kept running and taking keys after
    // the failed restart.
    xdotool({"key", "Escape"});
    e2e::wait_for_text(in.dir + "sample.log", "] Exit.\n", 20);
  }, 20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_NE(log.find("] renderer changed in F1: could not restart the game (No such file or directory)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] Exit.\n"), std::string::npos) << log;
}

// The game presents from its frame loop, paced at 60 Hz: some frames, never
// more than the run's ten seconds' worth (and the one the pace starts
// with). Its frames start once its GPU checks ran, two seconds in already,
// so a loaded machine gets its first frame late, but within the run.
TEST(TimedRun, EndsAfterItsSecondsWithTheFrameCountAndHash) {
  const e2e::Install in = e2e::install_sample("timed-run", ABL_STAYS_CODE_MODULE);
  const e2e::Run run = e2e::run(in.program, {"--seconds=10"}, in.dir, 60);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  int frames = -1;
  unsigned long long hash = 1;
  // The newline in front makes sure that frames= begins a line and is not part of another message.
  const auto at = run.stderr_text.find("\nframes=");
  ASSERT_NE(at, std::string::npos) << run.stderr_text;
  // Both values must be read, the hash as hexadecimal digits.
  ASSERT_EQ(std::sscanf(run.stderr_text.c_str() + at, "\nframes=%d hash=%llx\n", &frames, &hash), 2);
  EXPECT_GT(frames, 0);
  // Ten seconds at 60 Hz are 600 frames, so the limit is 602.
  EXPECT_LE(frames, 10 * 60 + 2);
  EXPECT_NE(hash, 0u) << "the hash of the image shown last";
  // Ended without the orderly end of the main loop.
  EXPECT_EQ(e2e::read_file(in.dir + "sample.log").find("] Exit.\n"), std::string::npos);
}

}  // namespace
