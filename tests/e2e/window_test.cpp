// The sample game's window on an X server of the test's own (Xvfb, no window
// manager), driven with xdotool as a player would: fullscreen and back, the
// hotkeys, and Esc. The timed run needs no display. The game is the variant
// that stays running after its checks, as a real game does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/run_binary.h"
#include "support/xvfb.h"

namespace {

// xdotool's search takes a regular expression.
constexpr const char* title_pattern = "^Ambrelune sample - Ambrelune  \\(F1 help\\)$";

class GameWindow : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(x.display().empty()) << "Xvfb did not start"; }

  std::string xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return x_tool(x.display(), args);
  }

  // The game window's id once it is mapped, focused (no window manager
  // gives focus by itself).
  std::string find_window() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string id;
    while (id.empty() && std::chrono::steady_clock::now() < deadline) {
      id = xdotool({"search", "--onlyvisible", "--name", title_pattern});
      if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!id.empty()) xdotool({"windowfocus", "--sync", id});
    return id;
  }

  // "1280x720"
  std::string geometry(const std::string& id) const {
    const std::string out = xdotool({"getwindowgeometry", id});
    const auto at = out.find("Geometry: ");
    return at == std::string::npos ? out : out.substr(at + 10);
  }

  // Waits for the window to take the size; the last size seen otherwise.
  std::string wait_geometry(const std::string& id, const std::string& size) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string seen = geometry(id);
    while (seen != size && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = geometry(id);
    }
    return seen;
  }

  std::string wait_title(const std::string& id, const std::string& title) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string seen = xdotool({"getwindowname", id});
    while (seen != title && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = xdotool({"getwindowname", id});
    }
    return seen;
  }

  TestXvfb x{"1920x1080x24"};
};

TEST_F(GameWindow, F11AndAltEnterSwitchFullscreenAndEscQuits) {
  const e2e::Install in = e2e::install_sample("window-fullscreen", ABL_STAYS_CODE_MODULE);
  std::string shot_header;
  size_t shot_size = 0;
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0"}, in.dir, 120, [&] {
    const std::string id = find_window();
    ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
    EXPECT_EQ(wait_geometry(id, "1280x720"), "1280x720");
    xdotool({"key", "F11"});
    EXPECT_EQ(wait_geometry(id, "1920x1080"), "1920x1080");
    // The screen as a picture, for the renderer's checks once it presents.
    const std::string picture = in.dir + "screen.ppm";
    x_tool(x.display(), {"import", "-window", "root", "-depth", "8", picture});
    const std::string shot = e2e::read_file(picture);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    xdotool({"keyup", "F11"});
    EXPECT_EQ(wait_geometry(id, "1920x1080"), "1920x1080");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(geometry(id), "1920x1080");
    xdotool({"key", "Escape"});
    e2e::wait_for_text(in.dir + "sample.log", "] Exit.\n", 20);
  }, 20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  EXPECT_EQ(shot_header, "P6\n1920 1080\n255\n");
  EXPECT_EQ(shot_size, 17u + 1920 * 1080 * 3);
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_NE(log.find("] Exit.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

TEST_F(GameWindow, F4AndF5ReachTheTitleTheSettingsFileAndTheCapturesFolder) {
  const e2e::Install in = e2e::install_sample("window-hotkeys", ABL_STAYS_CODE_MODULE);
  const std::string ini = in.dir + "sample.ini";
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0"}, in.dir, 120, [&] {
    const std::string id = find_window();
    ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
    EXPECT_EQ(xdotool({"getwindowname", id}), "Ambrelune sample - Ambrelune  (F1 help)");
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
    xdotool({"key", "alt+F4"});
    e2e::wait_for_text(in.dir + "sample.log", "] Exit.\n", 20);
  }, 20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_NE(log.find("] window: closed by the user or the system\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Exit.\n"), std::string::npos) << log;
}

TEST(TimedRun, EndsAfterItsSecondsWithTheFrameCountAndHash) {
  const e2e::Install in = e2e::install_sample("timed-run", ABL_STAYS_CODE_MODULE);
  const e2e::Run run = e2e::run(in.program, {"--seconds=2"}, in.dir, 60);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  // Nothing presents yet: no frames, and the hash of no picture.
  EXPECT_NE(run.stderr_text.find("\nframes=0 hash=0000000000000000\n"), std::string::npos) << run.stderr_text;
  // Ended without the orderly end of the main loop.
  EXPECT_EQ(e2e::read_file(in.dir + "sample.log").find("] Exit.\n"), std::string::npos);
}

}  // namespace
