// The internal resolution in the real binary, headless on Mesa: the game's
// frames drawn at `resolution` from the settings file, changed live when the
// player edits it, and the timed run's picture and hash at the scaled size.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "e2e/run_binary.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The sample's picture (1280 x 720, RGB): eight bars over rows 0-239, the
// middle third (32, 48, 96) with the 32 x 32 white marker at rows 344-375,
// four grey bands of 60 rows below, and over them six textured panels of
// 128 x 128 from (64, 536), 192 apart, which the check leaves to the
// texture tests.
struct Rgb {
  unsigned char r, g, b;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb bars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                         {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {64, 64, 64}};
constexpr unsigned char greys[4] = {224, 160, 96, 32};
constexpr Rgb middle = {32, 48, 96}, marker = {255, 255, 255};

bool in_panel(int x, int y) { return y >= 536 && y < 664 && x >= 64 && (x - 64) % 192 < 128 && (x - 64) / 192 < 6; }

Rgb picture_at(int x, int y, int marker_x) {
  if (y < 240) return bars[x / 160];
  if (y < 480) return y >= 344 && y < 376 && x >= marker_x && x < marker_x + 32 ? marker : middle;
  const unsigned char g = greys[(y - 480) / 60];
  return {g, g, g};
}

struct Ppm {
  int width = 0, height = 0;
  std::string pixels;
  Rgb at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
            static_cast<unsigned char>(pixels[i + 2])};
  }
};

Ppm read_ppm(const std::string& path) {
  Ppm p;
  const std::string text = e2e::read_file(path);
  int header = 0;
  if (std::sscanf(text.c_str(), "P6\n%d %d\n255\n%n", &p.width, &p.height, &header) == 2 && header > 0)
    p.pixels = text.substr(static_cast<size_t>(header));
  if (p.pixels.size() != static_cast<size_t>(p.width) * p.height * 3) p.width = p.height = 0;
  return p;
}

// The capture's hash over the picture's rows, top first, alpha as 255.
unsigned long long hash_of(const Ppm& p) {
  unsigned long long h = 0x14650FB0739D0383ull;
  for (size_t i = 0; i < p.pixels.size(); i += 3) {
    const unsigned long long v = static_cast<unsigned char>(p.pixels[i]) |
                                 static_cast<unsigned char>(p.pixels[i + 1]) << 8 |
                                 static_cast<unsigned char>(p.pixels[i + 2]) << 16 | 0xFF000000ull;
    h = (h ^ v) * 0x100000001B3ull;
  }
  return h;
}

// The settings file with `resolution` set to `value`, its time moved clearly
// past the runtime's own write so the reload takes it.
void set_resolution(const std::string& ini, const std::string& value) {
  std::string text = e2e::read_file(ini);
  const auto at = text.find("\nresolution=");
  ASSERT_NE(at, std::string::npos) << text;
  const auto end = text.find('\n', at + 1);
  text.replace(at, end - at, "\nresolution=" + value);
  write_file(ini, text);
  const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ini.c_str(), times, 0), 0);
}

TEST(RenderScale, ResolutionFromTheSettingsFileChangesLive) {
  const e2e::Install in = e2e::install_sample("scale-live", ABL_STAYS_CODE_MODULE);
  const std::string ini = in.dir + "sample.ini", log_path = in.dir + "sample.log";
  write_file(ini, "resolution=2\n");
  bool bands = false, changed = false;
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 90, {}, [&] {
    bands = e2e::wait_for_text(log_path, "] [game] bands: frame ", 60);
    if (!bands) return;
    set_resolution(ini, "1.5");
    changed = e2e::wait_for_text(log_path, "] gpu: internal resolution 200% -> 150% (", 20);
  });
  EXPECT_EQ(run.end, e2e::End::time_limit) << run.describe();  // still running when the player stopped
  const std::string log = e2e::read_file(log_path);
  EXPECT_TRUE(bands) << log;
  EXPECT_TRUE(has(log, "] internal resolution x2.00\n")) << log;
  EXPECT_TRUE(changed) << log;
  EXPECT_FALSE(has(log, "GL error")) << log;
}

// The picture the timed run hashes is the render target's storage: 2560 x
// 1440 at resolution 2, every pixel outside the panels where the game put
// it, the marker wherever its frame had it, and the hash printed is that
// picture's.
TEST(RenderScale, TheTimedRunHashesThePictureAtItsScaledSize) {
  const e2e::Install in = e2e::install_sample("scale-hash", ABL_STAYS_CODE_MODULE);
  write_file(in.dir + "sample.ini", "resolution=2\n");
  const e2e::Run run = e2e::run(in.program, {"--seconds=10", "--shot=" + in.dir + "shot"}, in.dir, 60);
  ASSERT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  ASSERT_TRUE(has(log, "] [game] bands: frame ")) << "no frame drawn on the GPU in time:\n" << log;
  unsigned long long hash = 0;
  int frames = 0;
  const auto at = run.stderr_text.find("\nframes=");
  ASSERT_NE(at, std::string::npos) << run.stderr_text;
  ASSERT_EQ(std::sscanf(run.stderr_text.c_str() + at, "\nframes=%d hash=%llx\n", &frames, &hash), 2);

  const Ppm shot = read_ppm(in.dir + "shot.ppm");
  ASSERT_EQ(shot.width, 2560);
  ASSERT_EQ(shot.height, 1440);
  EXPECT_EQ(hash, hash_of(shot));
  int marker_x = -1;
  for (int x = 0; x < 2560 && marker_x < 0; x++)
    if (shot.at(x, 720) == marker) marker_x = x / 2;
  ASSERT_GE(marker_x, 0) << "no marker along row 360";
  int wrong = 0;
  for (int y = 0; y < 1440; y++) {
    for (int x = 0; x < 2560; x++) {
      if (in_panel(x / 2, y / 2)) continue;
      const Rgb want = picture_at(x / 2, y / 2, marker_x), got = shot.at(x, y);
      if (got == want) continue;
      if (wrong++ < 5)
        ADD_FAILURE() << "(" << x << ", " << y << "): " << int(got.r) << " " << int(got.g) << " " << int(got.b)
                      << " instead of " << int(want.r) << " " << int(want.g) << " " << int(want.b);
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
