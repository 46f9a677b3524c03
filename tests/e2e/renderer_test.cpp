// The renderer in the real binary: up on Mesa headless, down without OpenGL
// (the game runs on), the fatal stop below 4.3, and on an X server of the
// test's own the start-up splash and then the game's frames in its window,
// fitted by aspect_mode and turned as the game asks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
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
        "] gpu: draw skipped by render enable (modes 3/1, override 0)\n",
        "] gpu: draw uses unsupported stages: TessCtrl (gs at ", "] [game] ok all checks passed\n"})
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

// The game's textured panels: the decode pool starts, a texture smaller than
// the render target at its address reads a copy of its corner, six face
// targets one layer size apart become a cube, and a look-up volume whose
// memory stays zero is replaced by an identity table. The game checks its
// first frame and frame 89 (after the CPU moved the animated texture's band)
// pixel for pixel. Once with one decode thread, once with four and ASTC
// decoded on the CPU.
TEST(Renderer, TheGamesTexturedPanelsReadTheirTextures) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* threads;
    const char* astc;
  };
  const Case cases[] = {
      {"renderer-textures", {"ABL_DECODE_THREADS=1"}, "1", "decoded by the GPU (fast, with mipmaps)"},
      {"renderer-textures-cpu", {"ABL_DECODE_THREADS=4", "ABL_ASTC_CPU=1"}, "4", "decoded on the CPU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Install in = e2e::install_sample(c.name, ABL_SAMPLE_CODE_MODULE);
    const e2e::Run run = e2e::run(in.program, {}, in.dir, 120, c.env);
    EXPECT_TRUE(run.exited_with(0)) << run.describe();
    const std::string log = e2e::read_file(in.dir + "sample.log");
    for (const std::string& line :
         {std::string("] textures: ") + c.threads + " thread(s) decode and deswizzle texture loads\n",
          std::string("] ASTC textures: ") + c.astc + "\n", std::string("] [game] textures: 6 panels drawn, frame 0\n"),
          std::string("] [game] ok vi: the first frame drawn on the GPU, in memory after a DMA copy: all 921600 pixels "
                      "where the picture puts them\n"),
          std::string("] [game] ok vi: frame 89 in memory, every pixel where the picture puts it: the band the CPU "
                      "moved at frame 60 shows\n"),
          std::string("] [game] ok all checks passed\n")})
      EXPECT_TRUE(has(log, line)) << line << "\nin:\n" << log;
    // The three textures' addresses, in the game's layout: the look-up
    // volume 0xC000 below the crop's target, the first face 0x10000 above.
    std::smatch crop, cube, lut;
    const std::regex crop_line(
        "\\] gpu: 64x64 texture reads the 128x128 render target \\(([0-9a-f]+)\\): only that region is used\n");
    const std::regex cube_line(
        "\\] gpu: cubemap 64x64 \\(6 layers, 1 mips\\) assembled from its render targets \\(([0-9a-f]+)\\)\n");
    const std::regex lut_line(
        "\\] gpu: 3D texture \\(color LUT\\) 16x16x16 at ([0-9a-f]+) \\(fmt 24908\\) has no data: using a "
        "identity LUT");
    ASSERT_TRUE(std::regex_search(log, crop, crop_line)) << log;
    ASSERT_TRUE(std::regex_search(log, cube, cube_line)) << log;
    ASSERT_TRUE(std::regex_search(log, lut, lut_line)) << log;
    const unsigned long long at = std::stoull(crop[1].str(), nullptr, 16);
    EXPECT_EQ(std::stoull(cube[1].str(), nullptr, 16), at + 0x10000);
    EXPECT_EQ(std::stoull(lut[1].str(), nullptr, 16), at - 0xC000);
    EXPECT_FALSE(has(log, "has no texture")) << log;
  }
}

// The timed run is long enough for the game to finish its checks on a loaded
// machine.
TEST(Renderer, WithoutOpenGLTheGameRunsOnWithoutAPicture) {
  const e2e::Install in = e2e::install_sample("renderer-down", ABL_STAYS_CODE_MODULE);
  const e2e::Run run = e2e::run(in.program, {"--seconds=8"}, in.dir, 60, {"SDL_VIDEODRIVER=dummy"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  // vi still presents (and paces) the frames; there is no picture to hash.
  int frames = -1;
  const auto at = run.stderr_text.find("\nframes=");
  ASSERT_NE(at, std::string::npos) << run.stderr_text;
  EXPECT_EQ(std::sscanf(run.stderr_text.c_str() + at, "\nframes=%d", &frames), 1);
  EXPECT_GT(frames, 0);
  EXPECT_TRUE(has(run.stderr_text, " hash=0000000000000000\n")) << run.stderr_text;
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

// A PPM screenshot's channel c (0 red, 1 green, 2 blue) at (x, y).
int channel_at(const std::string& ppm, int width, int x, int y, int c) {
  const size_t header = ppm.find("255\n");
  if (header == std::string::npos) return -1;
  const size_t at = header + 4 + (static_cast<size_t>(y) * width + x) * 3 + c;
  return at < ppm.size() ? static_cast<unsigned char>(ppm[at]) : -1;
}
// Its grey level, from the red channel.
int grey_at(const std::string& ppm, int width, int x, int y) { return channel_at(ppm, width, x, y, 0); }

// The game's keyboard requests take the focus: each is cancelled with Esc
// until the game's checks passed; then the game window has the focus again.
void answer_keyboards(const std::string& display, const std::string& game, const std::string& log) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (e2e::read_file(log).find("] [game] ok all checks passed\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::string keyboard = x_tool(display, {"xdotool", "search", "--onlyvisible", "--name", "^Keyboard$"});
    keyboard = keyboard.substr(0, keyboard.find('\n'));
    if (keyboard.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    x_tool(display, {"xdotool", "windowfocus", "--sync", keyboard});
    x_tool(display, {"xdotool", "key", "Escape"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  x_tool(display, {"xdotool", "windowfocus", "--sync", game});
}

// The game window, focused, once the game's checks are through.
std::string find_game_window(const std::string& display, const std::string& log) {
  std::string id;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (id.empty() && std::chrono::steady_clock::now() < deadline)
    id = x_tool(display, {"xdotool", "search", "--onlyvisible", "--name", "^Ambrelune sample"});
  if (!id.empty()) answer_keyboards(display, id, log);
  return id;
}

TEST(Renderer, TheSplashShowsInTheGameWindowThenTheGamesFrames) {
  TestXvfb x("1920x1080x24");
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const e2e::Install in = e2e::install_sample("renderer-splash", ABL_STAYS_CODE_MODULE);
  const std::string shot = in.dir + "shot.ppm";
  // In the 1280 x 720 window the picture fills the client area: the first
  // letter's crossbar is ink, the corner is the dark background.
  constexpr int ink_x = 276, ink_y = 340, background_x = 100, background_y = 100;
  int best_ink = -1, background = -1, after_red = -1, after_blue = -1;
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
        // Then, once the game presents (a loaded machine may take a while),
        // its frames.
        const auto frames_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // (The splash's fading grey is no match: red and blue differ here.)
        while ((std::abs(after_red - 32) > 6 || std::abs(after_blue - 96) > 6) &&
               std::chrono::steady_clock::now() < frames_until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          x_tool(x.display(), {"import", "-window", id, "-depth", "8", shot});
          const std::string ppm = e2e::read_file(shot);
          after_red = channel_at(ppm, 1280, ink_x, ink_y, 0);
          after_blue = channel_at(ppm, 1280, ink_x, ink_y, 2);
        }
        answer_keyboards(x.display(), id, in.dir + "sample.log");
        x_tool(x.display(), {"xdotool", "key", "Escape"});
      },
      20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  EXPECT_GE(best_ink, 150);
  EXPECT_GE(background, 0);
  EXPECT_LT(background, 60);
  // The game's frames follow: there the middle third's colour, (32, 48, 96).
  EXPECT_NEAR(after_red, 32, 6) << "the game's frame after the splash";
  EXPECT_NEAR(after_blue, 96, 6) << "the game's frame after the splash";
}

// A PPM screenshot: its size and the pixels.
struct Shot {
  int width = 0, height = 0;
  std::string pixels;
  struct Rgb {
    int r, g, b;
  };
  Rgb at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    if (x < 0 || y < 0 || x >= width || y >= height || i + 2 >= pixels.size()) return {-1, -1, -1};
    return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
            static_cast<unsigned char>(pixels[i + 2])};
  }
  bool near(int x, int y, Rgb want, int tolerance = 8) const {
    const Rgb got = at(x, y);
    return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
           std::abs(got.b - want.b) <= tolerance;
  }
};

Shot read_shot(const std::string& path) {
  Shot s;
  const std::string ppm = e2e::read_file(path);
  int header = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d 255%n", &s.width, &s.height, &header) == 2 && header > 0)
    s.pixels = ppm.substr(static_cast<size_t>(header) + 1);
  return s;
}

// What the sample draws (1280 x 720): eight bars over rows 0-239, the
// buttons' colour over rows 240-479 (a 32 x 32 marker runs along rows
// 344-375, white less the channels the buttons light), four grey bands of 60
// rows below.
const Shot::Rgb bars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                           {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {64, 64, 64}};
const int greys[4] = {224, 160, 96, 32};

// Checks the picture shown at (left, top) of the window, turned by 180
// degrees when `turned`; `middle` and `marker` are the colours of the
// buttons held.
void expect_picture(const Shot& shot, int left, int top, bool turned, Shot::Rgb middle, Shot::Rgb marker) {
  const auto place = [&](int x, int y, Shot::Rgb want, const char* what) {
    const int wx = left + (turned ? 1279 - x : x), wy = top + (turned ? 719 - y : y);
    const Shot::Rgb got = shot.at(wx, wy);
    EXPECT_TRUE(shot.near(wx, wy, want)) << what << " at image (" << x << ", " << y << "), window (" << wx << ", "
                                         << wy << "): " << got.r << " " << got.g << " " << got.b;
  };
  for (int k = 0; k < 8; k++) {
    place(160 * k + 80, 20, bars[k], "bar");
    place(160 * k + 8, 220, bars[k], "bar");
  }
  place(8, 250, middle, "middle");
  place(1270, 470, middle, "middle");
  for (int k = 0; k < 4; k++) {
    place(40, 480 + 60 * k + 30, {greys[k], greys[k], greys[k]}, "grey band");
    place(1240, 480 + 60 * k + 4, {greys[k], greys[k], greys[k]}, "grey band");
  }
  // The textured panels, 128 x 128 from column 64, 192 apart, over rows
  // 536-663: BC1 (120 x 120, 4 pixels a texel), ASTC blocks, the corner of a
  // larger target, a cube's faces, an identity look-up table.
  struct Point {
    int x, y;
    Shot::Rgb want;
    const char* what;
  };
  const Point panels[] = {{266, 542, {255, 255, 0}, "BC1 above the diagonal"},
                          {262, 546, {0, 0, 255}, "BC1 below it, first block"},
                          {278, 546, {255, 0, 0}, "BC1 below it, second block"},
                          {456, 544, {0, 0, 200}, "ASTC block (0, 0)"},
                          {504, 624, {108, 180, 200}, "ASTC block (3, 5)"},
                          {672, 568, {255, 255, 255}, "crop top-left"},
                          {736, 568, {0, 160, 0}, "crop top-right"},
                          {672, 632, {160, 0, 160}, "crop bottom-left"},
                          {736, 632, {0, 0, 0}, "crop bottom-right"},
                          {896, 600, {0, 0, 255}, "cube +Z"},
                          {836, 600, {0, 255, 255}, "cube -X"},
                          {956, 600, {255, 0, 0}, "cube +X"},
                          {896, 540, {255, 0, 255}, "cube -Y"},
                          {896, 660, {0, 255, 0}, "cube +Y"},
                          {1052, 620, {51, 170, 136}, "look-up table (3, 10, 8)"}};
  for (const Point& p : panels) place(p.x, p.y, p.want, p.what);
  // The animated texture's squares, unless its moving white band is there.
  for (const Point& p : {Point{72, 544, {0, 32, 128}, "animated dark square"},
                         Point{88, 544, {255, 128, 0}, "animated orange square"}}) {
    const int wx = left + (turned ? 1279 - p.x : p.x), wy = top + (turned ? 719 - p.y : p.y);
    EXPECT_TRUE(shot.near(wx, wy, p.want) || shot.near(wx, wy, {255, 255, 255})) << p.what;
  }
  // The marker: 32 columns of its colour somewhere along row 360, its rows
  // 344-375 and the middle's colour just above and below.
  int first = -1, columns = 0;
  for (int x = 0; x < 1280; x++)
    if (shot.near(left + x, top + 360, marker)) {
      if (first < 0) first = x;
      columns++;
    }
  ASSERT_GE(first, 0) << "no marker along row 360";
  EXPECT_EQ(columns, 32) << "the marker's width";
  for (int x = first; x < first + columns; x++)
    EXPECT_TRUE(shot.near(left + x, top + 360, marker)) << "the marker is one run of columns, at " << x;
  const int mx = turned ? 1279 - first - 31 : first;
  for (const int x : {mx, mx + 31}) {
    place(x, 344, marker, "marker top row");
    place(x, 375, marker, "marker bottom row");
    place(x, 343, middle, "above the marker");
    place(x, 376, middle, "below the marker");
  }
}

// Screenshots of the window until `ready` holds for one, at most 30 s.
Shot shoot_until(const std::string& display, const std::string& id, const std::string& path,
                 const std::function<bool(const Shot&)>& ready) {
  Shot shot;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    x_tool(display, {"import", "-window", id, "-depth", "8", path});
    shot = read_shot(path);
    if (ready(shot)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return shot;
}


// The game draws its frames on the GPU (the bars and bands as clears, the
// marker by its programs) and they reach the window from their render
// targets, everything where the game put it. In a 4:3 window "fit" leaves
// 120 black rows above and below the 16:9 picture.
TEST(Renderer, TheGamesFramesShowFittedByAspectMode) {
  TestXvfb x("1920x1080x24");
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const e2e::Install in = e2e::install_sample("renderer-frames", ABL_STAYS_CODE_MODULE);
  const std::string path = in.dir + "shot.ppm";
  Shot full, fitted;
  const e2e::Run run = e2e::run_on_display(
      x.display(), in.program, {"--fullscreen=0"}, in.dir, 120,
      [&] {
        const std::string id = find_game_window(x.display(), in.dir + "sample.log");
        ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
        full = shoot_until(x.display(), id, path, [](const Shot& s) {
          return s.width == 1280 && s.near(80, 20, bars[0]) && s.near(1040, 700, {32, 32, 32});
        });
        // Moved to the screen's corner first: the window stays on the screen.
        x_tool(x.display(), {"xdotool", "windowmove", "--sync", id, "0", "0"});
        x_tool(x.display(), {"xdotool", "windowsize", "--sync", id, "1280", "960"});
        fitted = shoot_until(x.display(), id, path, [](const Shot& s) {
          return s.height == 960 && s.near(80, 140, bars[0]) && s.near(640, 60, {0, 0, 0});
        });
        x_tool(x.display(), {"xdotool", "key", "Escape"});
      },
      20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  ASSERT_EQ(full.width, 1280);
  ASSERT_EQ(full.height, 720);
  expect_picture(full, 0, 0, false, {32, 48, 96}, {255, 255, 255});
  ASSERT_EQ(fitted.width, 1280);
  ASSERT_EQ(fitted.height, 960);
  expect_picture(fitted, 0, 120, false, {32, 48, 96}, {255, 255, 255});
  for (const int y : {0, 119, 840, 959})
    for (const int x : {0, 640, 1279}) EXPECT_TRUE(fitted.near(x, y, {0, 0, 0}, 0)) << x << ", " << y;
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_TRUE(has(log, "] vi: buffer 0  1280x720 pitch=5120 layout=3 bhl=4 fmt=532120 nvmap=")) << log;
  EXPECT_TRUE(has(log, "] [game] frames drawn on the GPU: bars and bands by clears, the marker by shaders\n")) << log;
  EXPECT_FALSE(has(log, "is not a known render target")) << log;
}

// "crop" (from the settings file) fills the same 4:3 window, the picture's
// sides cut: the middle three quarters of its columns (160 to 1119) are
// shown, 4/3 as large.
TEST(Renderer, CropFillsTheWindowCuttingTheSides) {
  TestXvfb x("1920x1080x24");
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const e2e::Install in = e2e::install_sample("renderer-crop", ABL_STAYS_CODE_MODULE);
  std::ofstream(in.dir + "sample.ini") << "aspect_mode=crop\n";
  const std::string path = in.dir + "shot.ppm";
  Shot cropped;
  const e2e::Run run = e2e::run_on_display(
      x.display(), in.program, {"--fullscreen=0"}, in.dir, 120,
      [&] {
        const std::string id = find_game_window(x.display(), in.dir + "sample.log");
        ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
        x_tool(x.display(), {"xdotool", "windowmove", "--sync", id, "0", "0"});
        x_tool(x.display(), {"xdotool", "windowsize", "--sync", id, "1280", "960"});
        cropped = shoot_until(x.display(), id, path,
                              [](const Shot& s) { return s.height == 960 && s.near(100, 100, bars[1]); });
        x_tool(x.display(), {"xdotool", "key", "Escape"});
      },
      20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  ASSERT_EQ(cropped.width, 1280);
  ASSERT_EQ(cropped.height, 960);
  // Image column c is window column (c - 160) x 4/3, row r window row r x 4/3.
  for (int k = 1; k < 7; k++) {
    const int x = (160 * k + 80 - 160) * 4 / 3;
    EXPECT_TRUE(cropped.near(x, 160, bars[k])) << "bar " << k << " at " << x;
  }
  EXPECT_TRUE(cropped.near(4, 160, bars[1])) << "the first bar is cut off";
  EXPECT_TRUE(cropped.near(1275, 160, bars[6])) << "the last bar is cut off";
  EXPECT_TRUE(cropped.near(640, 680, {224, 224, 224})) << "grey band 0 at image row 510";
}

// Y held (the input script presses it for the first 30 s) makes the game
// queue its frames with transform 3: the window shows them turned by 180
// degrees, the middle third takes Y's colour and the marker, drawn through
// a constant bank the game writes each frame, loses its blue.
TEST(Renderer, HoldingYTurnsTheGamesFrames) {
  TestXvfb x("1920x1080x24");
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const e2e::Install in = e2e::install_sample("renderer-turned", ABL_STAYS_CODE_MODULE);
  const std::string path = in.dir + "shot.ppm";
  std::string script = "--script=";
  for (int t = 0; t < 30000; t += 300) script += std::to_string(t) + ":8,";
  Shot turned;
  const e2e::Run run = e2e::run_on_display(
      x.display(), in.program, {"--fullscreen=0", script}, in.dir, 120,
      [&] {
        const std::string id = find_game_window(x.display(), in.dir + "sample.log");
        ASSERT_FALSE(id.empty()) << e2e::read_file(in.dir + "sample.log");
        turned = shoot_until(x.display(), id, path,
                             [](const Shot& s) { return s.width == 1280 && s.near(1199, 699, bars[0]); });
        x_tool(x.display(), {"xdotool", "key", "Escape"});
      },
      20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  ASSERT_EQ(turned.width, 1280);
  expect_picture(turned, 0, 0, true, {32, 48, 255}, {255, 255, 0});
  EXPECT_TRUE(has(e2e::read_file(in.dir + "sample.log"), "] vi: crop (0,0)-(1280,720) transform 3\n"));
}

}  // namespace
