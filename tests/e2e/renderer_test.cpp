// The renderer in the real binary: up on Mesa headless, down without OpenGL
// (the game runs on), the fatal stop below 4.3, and the start-up splash in
// the game window on an X server of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/run_binary.h"
#include "support/xvfb.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(Renderer, ComesUpHeadlessAndTheGameRunsItsChecks) {
  const e2e::Install in = e2e::install_sample("renderer-up", ABL_SAMPLE_CODE_MODULE);
  // A program that crashed the video driver in an earlier run.
  std::filesystem::create_directories(in.dir + "shader_cache");
  std::ofstream(in.dir + "shader_cache/crash_00000000000000ab.txt") << "// crashed\n";
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 120, {"MESA_SHADER_CACHE_DIR=" + in.dir + "mesa-cache"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  // llvmpipe offers one program-binary format while Mesa's cache is on.
  EXPECT_TRUE(std::filesystem::is_directory(in.dir + "shader_cache")) << log;
  for (const char* line :
       {"] OpenGL: Mesa", "] shaders: one program per shader (each shader is compiled only once)\n", " / llvmpipe", "] gpu: render target layer from the vertex shader: ARB_shader_viewport_layer_array\n",
        // The program's entry holds shaders to synchronous compiles.
        "] shaders: parallel compilation not available in this driver\n",
        "] shaders: compiler thread off (shader_thread=0): shaders compile on the GPU thread\n",
        "] shaders: 1 shader(s) crashed the video driver before and will be skipped (shader_cache/crash_*.txt)\n",
        "] gpu: driver check: mip level copies by CopyImageSubData, mip generation by the driver, SNORM targets native\n",
        "] [game] ok all checks passed\n"})
    EXPECT_TRUE(has(log, line)) << line << "\nin:\n" << log;
  EXPECT_FALSE(has(log, "No OpenGL")) << log;
  EXPECT_FALSE(has(log, "GL link: ")) << log;
}

TEST(Renderer, LinkedPairsAndNoBinariesWithoutMesasCache) {
  const e2e::Install in = e2e::install_sample("renderer-no-sep", ABL_STAYS_CODE_MODULE);
  const e2e::Run run =
      e2e::run(in.program, {"--seconds=3"}, in.dir, 60, {"ABL_NO_SEP=1", "MESA_SHADER_CACHE_DISABLE=true"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_TRUE(has(log, "] shaders: one program per combination\n")) << log;
  // No binary format: binaries are unusable and no folder is made.
  EXPECT_FALSE(std::filesystem::exists(in.dir + "shader_cache")) << log;
}

// The timed run is long enough for the game to finish its checks on a loaded
// machine.
TEST(Renderer, WithoutOpenGLTheGameRunsOnWithoutAPicture) {
  const e2e::Install in = e2e::install_sample("renderer-down", ABL_STAYS_CODE_MODULE);
  const e2e::Run run = e2e::run(in.program, {"--seconds=8"}, in.dir, 60, {"SDL_VIDEODRIVER=dummy"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  EXPECT_TRUE(has(run.stderr_text, "\nframes=0 hash=0000000000000000\n")) << run.stderr_text;
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_TRUE(has(log, "] No OpenGL 4.3: running without a graphics card\n")) << log;
  EXPECT_TRUE(has(log, "] [game] ok all checks passed\n")) << log;
  EXPECT_FALSE(has(log, "] OpenGL: ")) << log;
}

TEST(Renderer, ADriverBelow43IsTheFatalStop) {
  const e2e::Install in = e2e::install_sample("renderer-33", ABL_STAYS_CODE_MODULE);
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 60, {"MESA_GL_VERSION_OVERRIDE=3.3"});
  EXPECT_TRUE(run.exited_with(1)) << run.describe();
  EXPECT_TRUE(has(e2e::read_file(in.dir + "sample.log"),
                  "] FATAL: The graphics card does not support OpenGL 4.3.\nUpdate the GPU driver.\n"));
}

// A PPM screenshot's grey level at (x, y), from its red channel.
int grey_at(const std::string& ppm, int width, int x, int y) {
  const size_t header = ppm.find("255\n");
  if (header == std::string::npos) return -1;
  const size_t at = header + 4 + (static_cast<size_t>(y) * width + x) * 3;
  return at < ppm.size() ? static_cast<unsigned char>(ppm[at]) : -1;
}

TEST(Renderer, TheSplashShowsInTheGameWindowAndLeavesItBlack) {
  TestXvfb x("1920x1080x24");
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const e2e::Install in = e2e::install_sample("renderer-splash", ABL_STAYS_CODE_MODULE);
  const std::string shot = in.dir + "shot.ppm";
  // In the 1280 x 720 window the picture fills the client area: the first
  // letter's crossbar is ink, the corner is the dark background.
  constexpr int ink_x = 276, ink_y = 340, background_x = 100, background_y = 100;
  int best_ink = -1, background = -1, after_ink = -1;
  const e2e::Run run = e2e::run_on_display(
      x.display(), in.program, {"--fullscreen=0"}, in.dir, 120,
      [&] {
        std::string id;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (id.empty() && std::chrono::steady_clock::now() < deadline)
          id = x_tool(x.display(), {"xdotool", "search", "--onlyvisible", "--name", "^Ambrelune sample"});
        ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
        x_tool(x.display(), {"xdotool", "windowfocus", "--sync", id});
        // Screenshots until one shows the picture at its full strength.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (best_ink < 150 && std::chrono::steady_clock::now() < until) {
          x_tool(x.display(), {"import", "-window", id, "-depth", "8", shot});
          const std::string ppm = e2e::read_file(shot);
          const int ink = grey_at(ppm, 1280, ink_x, ink_y);
          if (ink > best_ink) {
            best_ink = ink;
            background = grey_at(ppm, 1280, background_x, background_y);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        x_tool(x.display(), {"import", "-window", id, "-depth", "8", shot});
        after_ink = grey_at(e2e::read_file(shot), 1280, ink_x, ink_y);
        x_tool(x.display(), {"xdotool", "key", "Escape"});
      },
      20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  EXPECT_GE(best_ink, 150);
  EXPECT_GE(background, 0);
  EXPECT_LT(background, 60);
  EXPECT_EQ(after_ink, 0) << "the window is black once the splash is over";
}

}  // namespace
