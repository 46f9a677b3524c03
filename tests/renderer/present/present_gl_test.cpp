// Presentation on llvmpipe: images drawn into a 64 x 48 framebuffer standing
// for the window and read back; and the frame-generation hook with a fake
// backend whose frames are solid colours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/surface.h"
#include "renderer/present/capture.h"
#include "renderer/present/lsfg.h"
#include "renderer/present/present.h"
#include "support/gl_context.h"
#include "support/gpu_flat_memory.h"
#include "support/gl_window.h"
#include "support/log_capture.h"

namespace {

// Draws known colours through the presentation code into an offscreen framebuffer, reads that back
// and compares single pixels by position. The first fixture builds the GL objects once for the
// suite and resets crop and aspect mode for each test. The second builds on it with a fake backend
// and a hand-driven clock, so that a test decides when a frame is due and can tell from the colour
// which one is shown. The fakes live in globals because the hooks are given lambdas without
// captures, so each SetUp has to put them back to a known state.
constexpr int W = 64, H = 48;

// Bottom row first, as GL reads.
using Picture = std::vector<u32>;

// The caller owns the texture, which is left bound to GL_TEXTURE_2D. It has a single immutable
// level, so it is complete for sampling without any filter being set.
GLuint make_texture(GLenum format, u32 w, u32 h, const void* pixels) {
  GLuint t = 0;
  gl_api.glGenTextures(1, &t);
  gl_api.glBindTexture(GL_TEXTURE_2D, t);
  gl_api.glTexStorage2D(GL_TEXTURE_2D, 1, format, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA,
                         GL_UNSIGNED_BYTE, pixels);
  return t;
}

// Colours are little-endian RGBA words with red in the lowest byte: 0xFF0000FF is opaque red and
// 0xFFFF0000 opaque blue.
GLuint solid_texture(u32 colour, u32 w = 32, u32 h = 24) {
  const std::vector<u32> pixels(size_t{w} * h, colour);
  return make_texture(GL_RGBA8, w, h, pixels.data());
}

Picture read_window() {
  Picture p(W * H);
  gl_api.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
  gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl_api.glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
  return p;
}

// Window pixel (x, y) with y counted from the top.
u32 at(const Picture& p, int x, int y) { return p[(H - 1 - y) * W + x]; }

// Within `tolerance` in each channel.
testing::AssertionResult near(u32 actual, u32 expected, int tolerance = 2) {
  // Channels are compared one at a time; as whole words, a difference of 1 in alpha would look
  // enormous and one in red tiny.
  for (int c = 0; c < 4; c++) {
    const int a = (actual >> (8 * c)) & 0xFF, e = (expected >> (8 * c)) & 0xFF;
    if (a - e > tolerance || e - a > tolerance)
      return testing::AssertionFailure() << std::hex << actual << " is not " << expected;
  }
  return testing::AssertionSuccess();
}

// What the crop source set in SetUp returns. All zeros means no crop and no transform; a test
// changes it before presenting.
PresentCropView crop_now = {};

class PresentGl : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the entry points are looked up with a context in place, and creating the
    // program calls through them. The && stops at the first step that fails.
    ready = testgl::context_ready() && gl_load_entry_points(testgl::proc) == 1 && gpu_present_program_create() == 1;
    if (!ready) return;
    testgl::use_as_window(W, H);
    gl_api.glGenVertexArrays(1, &gpu_objects.blit_vertex_array);
    gl_api.glGenFramebuffers(1, &gpu_objects.draw_framebuffer);
    // The texture's name is not kept; from here on it is reached only as the colour attachment of
    // gpu_present_target.
    const GLuint target = solid_texture(0, W, H);
    gl_api.glGenFramebuffers(1, &gpu_present_target);
    gl_api.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
    gl_api.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no OpenGL 4.3 context";
    ASSERT_TRUE(testgl::context_ready());
    crop_now = {};
    gpu_present_set_crop_source([] { return crop_now; });
    saved_aspect = settings.aspect_mode;
    settings.aspect_mode = 0;
  }
  void TearDown() override {
    settings.aspect_mode = saved_aspect;
    gpu_present_set_crop_source(nullptr);
    // GL holds an error until it is asked for, so one raised anywhere in the test body fails the
    // test here.
    EXPECT_EQ(gl_api.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }

  static inline bool ready = false;
  i32 saved_aspect = 0;
};

// 4 x 2: a top row of red, green, blue, white over yellow, cyan, magenta, grey.
constexpr u32 four_by_two[8] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFFFFFFFF,
                                0xFF00FFFF, 0xFFFFFF00, 0xFFFF00FF, 0xFF808080};

TEST_F(PresentGl, ACpuImageIsFittedWithRowZeroOnTopBetweenBlackBars) {
  gpu_present_cpu_image(four_by_two, 4, 2);
  const Picture p = read_window();
  // 64 x 32 in the middle: 8 black rows above and below.
  for (int x = 0; x < W; x += 7) {
    for (int y : {0, 7, 40, 47}) EXPECT_EQ(at(p, x, y), 0xFF000000u) << x << "," << y;
  }
  // Each texel covers 16 x 16 pixels; its centre shows its colour (linear
  // filtering mixes a little of the neighbours in half a pixel away).
  for (int row = 0; row < 2; row++)
    for (int col = 0; col < 4; col++)
      EXPECT_TRUE(near(at(p, 16 * col + 8, 8 + 16 * row + 8), four_by_two[row * 4 + col], 24)) << col << "," << row;
  EXPECT_EQ(last_present.width, 4u);
  EXPECT_EQ(last_present.height, 2u);
  EXPECT_EQ(last_present.flip, 1);
  EXPECT_EQ(last_present_from_rt, 0);
}

// Two render targets over one frame buffer through two GPU addresses: the
// newer use is shown; memory no target covers takes the CPU path with the
// real targets listed.
TEST_F(PresentGl, TheNewerOfTwoTargetsAtOneAddressIsShown) {
  ASSERT_TRUE(flatmem::setup());
  // Surfaces left by an earlier test could match the same address and win the search, so the table
  // starts empty.
  gpu_surface_table_reset_for_test();
  const u64 alias = 0x9000000;
  ASSERT_EQ(gpu_mmu_map(alias, flatmem::arena, 0x100000), 0);
  const auto solid = [](Surface* s, u32 colour) {
    const std::vector<u32> pixels(size_t{s->width} * s->height, colour);
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(s->width),
                           static_cast<GLsizei>(s->height), GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  };
  // gpu_rt_get stamps a surface with the current frame, so the counter is set before each call: 3
  // for the older target, 4 for the newer.
  surface_table.frame_counter = 3;
  Surface* older = gpu_rt_get(flatmem::flat_va, 32, 24, 0xD5, 0x1000, 0);
  solid(older, 0xFF0000FF);
  surface_table.frame_counter = 4;
  Surface* newer = gpu_rt_get(alias, 16, 12, 0xD5, 0x1000, 0);
  solid(newer, 0xFF00FF00);
  // A third value, so that used_frame reading 9 afterwards proves that presenting counts as a use,
  // not just that the target was fetched at 4.
  surface_table.frame_counter = 9;
  renderer_counters = {};
  // 64 x 48 is the size of neither target, so no exact match can decide and the later use has to.
  ASSERT_EQ(gpu_present(flatmem::arena, 64, 48), 1);
  EXPECT_TRUE(near(at(read_window(), 32, 24), 0xFF00FF00));
  EXPECT_EQ(newer->used_frame, 9u);
  EXPECT_EQ(last_present.texture, newer->gl_texture);
  EXPECT_EQ(last_present.width, 16u);
  EXPECT_EQ(last_present_from_rt, 1);
  EXPECT_EQ(renderer_counters.present_rt, 1u);

  LogCapture log;
  // No target starts at this address, so the call returns 0 and counts as a CPU present. The log
  // then lists both targets under one CPU address, with 3 still on the one not shown and 9 on the
  // one that was.
  EXPECT_EQ(gpu_present(flatmem::arena + 0x200000, 64, 48), 0);
  EXPECT_EQ(renderer_counters.present_cpu, 1u);
  EXPECT_NE(log.text().find("   rt gva=4000000 cpu=10000000 32x24 fmt=d5 used=3\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("   rt gva=9000000 cpu=10000000 16x12 fmt=d5 used=9\n"), std::string::npos);
  gpu_surface_table_reset_for_test();
  flatmem::teardown();
}

TEST_F(PresentGl, Transform3TurnsTheImageHalfWayRound) {
  crop_now.transform = 3;
  gpu_present_cpu_image(four_by_two, 4, 2);
  const Picture p = read_window();
  // Texel (col, row) is looked for at (3 - col, 1 - row): red, stored at the top left, must appear
  // at the bottom right.
  for (int row = 0; row < 2; row++)
    for (int col = 0; col < 4; col++)
      EXPECT_TRUE(near(at(p, 16 * (3 - col) + 8, 8 + 16 * (1 - row) + 8), four_by_two[row * 4 + col], 24))
          << col << "," << row;
}

TEST_F(PresentGl, StretchFillsTheWindowAndCropCutsTheSides) {
  // 8 x 3, each texel its own colour; 8:3 in 4:3 crops to exactly the middle
  // half of the columns.
  u32 image[24];
  // The column goes into red (at most 7 * 32 = 224) and the row into green (at most 2 * 100 =
  // 200), so neither spills into the next channel. Neighbours differ by at least 32, more than the
  // tolerance of 24, so a picture shifted by one texel fails.
  const auto colour = [](int col, int row) { return 0xFF000000u | col * 32 | (row * 100) << 8; };
  for (int row = 0; row < 3; row++)
    for (int col = 0; col < 8; col++) image[row * 8 + col] = colour(col, row);
  settings.aspect_mode = 1;
  gpu_present_cpu_image(image, 8, 3);
  Picture p = read_window();
  for (int row = 0; row < 3; row++)
    for (int col = 0; col < 8; col++)
      EXPECT_TRUE(near(at(p, 8 * col + 4, 16 * row + 8), colour(col, row), 24)) << "stretch " << col << "," << row;
  // 8:3 is twice as wide as 4:3, so half the width stays: columns 2 to 5, each now 64 / 4 = 16
  // pixels wide instead of 8.
  settings.aspect_mode = 2;
  gpu_present_cpu_image(image, 8, 3);
  p = read_window();
  for (int row = 0; row < 3; row++)
    for (int col = 0; col < 4; col++)
      EXPECT_TRUE(near(at(p, 16 * col + 8, 16 * row + 8), colour(col + 2, row), 24)) << "crop " << col << "," << row;
}

TEST_F(PresentGl, AnSrgbTextureIsShownWithItsStoredValues) {
  const std::vector<u32> pixels(4, 0xFF404040);
  const GLuint texture = make_texture(GL_SRGB8_ALPHA8, 2, 2, pixels.data());
  gpu_present_texture(texture, 1, 2, 2);
  // Decoded, 0x40 would read about 0x0D.
  EXPECT_TRUE(near(at(read_window(), 32, 24), 0xFF404040));
  // And the texture decodes again for everything else.
  GLint decode = 0;
  // Presenting has to switch decoding off on the texture itself to show stored values; left off,
  // later sampling of this texture would read wrong colours.
  gl_api.glBindTexture(GL_TEXTURE_2D, texture);
  gl_api.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SRGB_DECODE_EXT, &decode);
  EXPECT_EQ(decode, GL_DECODE_EXT);
  gl_api.glDeleteTextures(1, &texture);
}

TEST_F(PresentGl, TheSplashEndsOnABlackWindow) {
  // Green is put in the window first, so the black found at the end must come from the splash and
  // not from an earlier test.
  const GLuint colour = solid_texture(0xFF00FF00);
  gpu_present_texture(colour, 1, 32, 24);
  const int swaps = testgl::swaps.load();
  gl_splash(0.05);
  EXPECT_GE(testgl::swaps.load(), swaps + 2);
  const Picture p = read_window();
  // 37 shares no factor with the width of 64, so the samples wander over all the columns instead
  // of staying in a few.
  for (int i = 0; i < W * H; i += 37) EXPECT_EQ(p[i], 0xFF000000u) << i;
  gl_api.glDeleteTextures(1, &colour);
}

// ---- Frame generation with a fake backend ----

u64 fake_now = 0;
// The texture handed out as the backend's input. The real frame is shown from it, not from the
// game's own texture.
GLuint fake_input = 0;
GLuint fake_frames[3] = {};
u32 fake_size[2] = {};
int enables = 0;

LsfgBackend fake_backend() {
  // Starting from the stub fills each entry that is not replaced below with the stub's own.
  LsfgBackend b = lsfg_stub_backend;
  b.available = [] { return 1; };
  b.init = [](u32 w, u32 h) {
    // The texture is kept while the size stays the same, so repeated init calls do not change the
    // name that tests compare with.
    if (!fake_input || fake_size[0] != w || fake_size[1] != h) {
      fake_input = solid_texture(0, w, h);
      fake_size[0] = w;
      fake_size[1] = h;
    }
    return 1;
  };
  b.input_texture = []() -> u32 { return fake_input; };
  b.enable = [] { enables++; };
  b.generate = [](i32 count, u32* out) {
    // Frames come out in the order red, green, blue. Three are enough because the largest
    // multiplier, 4, asks for three between two real frames.
    for (i32 i = 0; i < count; i++) out[i] = fake_frames[i];
    return count;
  };
  return b;
}

constexpr u32 frame_colours[3] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000};  // red, green, blue

class FrameGeneration : public PresentGl {
 protected:
  void SetUp() override {
    PresentGl::SetUp();
    // GTEST_SKIP returns only from the base SetUp, so without this check the GL calls below would
    // run with no context.
    if (IsSkipped()) return;
    // Made once and shared by the later tests; TearDown does not delete them.
    for (int i = 0; i < 3; i++)
      if (!fake_frames[i]) fake_frames[i] = solid_texture(frame_colours[i]);
    lsfg_reset_for_test();
    lsfg_set_backend(fake_backend());
    lsfg_set_clock([] { return fake_now; });
    fake_now = 1'000'000'000;
    enables = 0;
    saved_target = lsfg_target;
    saved_multiplier = lsfg_multiplier;
    game = solid_texture(0xFFFFFFFF, 640, 360);  // the real frames are white
  }
  void TearDown() override {
    // Empties the queue first, while the fake backend and the game's texture that it may refer to
    // are still there.
    lsfg_present_queued();
    lsfg_set_backend(lsfg_stub_backend);
    lsfg_set_clock(nullptr);
    lsfg_target = saved_target;
    lsfg_multiplier = saved_multiplier;
    recording_active = 0;
    gl_api.glDeleteTextures(1, &game);
    PresentGl::TearDown();
  }

  // One real frame every `interval` ns; 1 when the hook presented it.
  i32 frame(u64 interval) {
    // The clock moves before the call, so the hook sees exactly `interval` between two real
    // frames.
    fake_now += interval;
    static constexpr float xf[4] = {0, 1, 1, -1};
    return lsfg_present(game, xf, 640, 360);
  }
  u32 shown() { return at(read_window(), 32, 24); }

  GLuint game = 0;
  float saved_target = 60;
  i32 saved_multiplier = 2;
};

int count_of(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
  return n;
}

TEST_F(FrameGeneration, TheMultiplierFollowsTheGamesRate) {
  struct Case {
    float target;
    i32 max_multiplier;
    u64 interval;
    i32 queued;  // generated frames after the first, and the real one; -1: standby
  };
  // With a multiplier of m, m - 1 frames are made and the first is shown at once, so m - 2 of them
  // and the real one wait: m - 1 in all. For 30 FPS to 120, m is 4: three made, two of them
  // queued, plus the real frame gives 3.
  const Case cases[] = {
      {120, 4, 33'333'333, 3},  // 30 FPS to 120: three made
      {90, 4, 33'333'333, 2},
      {60, 4, 33'333'333, 1},
      {120, 2, 33'333'333, 1},  // at most the setting
      {60, 4, 16'666'667, -1},  // the game reaches the target
      {60, 4, 20'000'000, -1},  // 50 FPS rounds to one frame: nothing to make
  };
  for (const Case& c : cases) {
    lsfg_reset_for_test();
    lsfg_target = c.target;
    lsfg_multiplier = c.max_multiplier;
    i32 presented = 0;
    // Sixty frames let the measured rate settle. Nothing calls lsfg_present_due here, so the count
    // checked below also shows that waiting frames do not pile up from one real frame to the next.
    for (int i = 0; i < 60; i++) presented = frame(c.interval);
    EXPECT_EQ(presented, c.queued >= 0 ? 1 : 0) << c.target << " at " << c.interval;
    EXPECT_EQ(lsfg_queued_count(), c.queued >= 0 ? c.queued : 0) << c.target << " at " << c.interval;
    lsfg_present_queued();
  }
}

TEST_F(FrameGeneration, QueuedFramesAreShownInTurnAtTheirTimes) {
  lsfg_target = 120;
  lsfg_multiplier = 4;
  for (int i = 0; i < 60; i++) frame(33'333'333);
  ASSERT_EQ(frame(33'333'333), 1);
  const u64 start = fake_now;
  EXPECT_TRUE(near(shown(), frame_colours[0]));  // the first made frame at once
  ASSERT_EQ(lsfg_queued_count(), 3);
  // The spacing is taken from the queue because the hook works from its measured rate: about 8.33
  // ms here, a quarter of the 33.33 ms interval, give or take 50 microseconds.
  const u64 step = lsfg_first_due_ns() - start;
  EXPECT_NEAR(static_cast<double>(step), 33'333'333 / 4.0, 50'000.0);
  const u32 expected[3] = {frame_colours[1], frame_colours[2], 0xFFFFFFFF};  // the real frame last
  for (int i = 0; i < 3; i++) {
    // One nanosecond before frame i is due nothing may change; the added nanosecond below lands
    // exactly on its time, which already counts as due.
    fake_now = start + step * static_cast<u64>(i + 1) - 1;
    lsfg_present_due();
    EXPECT_EQ(lsfg_queued_count(), 3 - i) << "nothing is shown before its time";
    fake_now += 1;
    lsfg_present_due();
    EXPECT_EQ(lsfg_queued_count(), 2 - i);
    EXPECT_TRUE(near(shown(), expected[i])) << i;
  }
  EXPECT_EQ(last_present.texture, fake_input);
}

TEST_F(FrameGeneration, ARecordingTakesOnlyRealFrames) {
  lsfg_target = 120;
  lsfg_multiplier = 4;
  for (int i = 0; i < 60; i++) frame(33'333'333);
  ASSERT_EQ(lsfg_queued_count(), 3);
  recording_active = 1;
  // 0 tells the caller to present the real frame itself. The queue is flushed on the way, and its
  // last entry was the white real frame, which is why white is shown.
  EXPECT_EQ(frame(33'333'333), 0);
  EXPECT_EQ(lsfg_queued_count(), 0);
  EXPECT_TRUE(near(shown(), 0xFFFFFFFF));  // what was queued went out at once
  EXPECT_EQ(frame(33'333'333), 0);
}

TEST_F(FrameGeneration, TheStateIsLoggedOncePerChange) {
  lsfg_target = 60;
  lsfg_multiplier = 2;
  LogCapture log;
  // 30 FPS, then 100, then 30 again against a target of 60: on, standby, on. That makes two ON
  // lines, one standby line and two enable calls over 180 frames.
  for (int i = 0; i < 60; i++) frame(33'333'333);
  for (int i = 0; i < 60; i++) frame(10'000'000);
  for (int i = 0; i < 60; i++) frame(33'333'333);
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "lsfg: ON\n"), 2) << text;
  EXPECT_EQ(count_of(text, "lsfg: standby (the game already reaches the target)\n"), 1) << text;
  EXPECT_EQ(count_of(text, "lsfg: frame generated in "), 4) << text;
  EXPECT_EQ(count_of(text, "x2, base "), 4) << text;
  EXPECT_EQ(enables, 2);
}

TEST(FrameGenerationStub, TheBackendOfThisBuildPresentsNothing) {
  static constexpr float xf[4] = {0, 1, 1, -1};
  // Relies on the fixture having put the stub backend back. The hook declines the frame and queues
  // nothing, so the two calls at the end also cover an empty queue.
  EXPECT_EQ(lsfg_present(1, xf, 640, 360), 0);
  EXPECT_EQ(lsfg_gl_init(), 0);
  EXPECT_EQ(lsfg_queued_count(), 0);
  lsfg_present_due();
  lsfg_present_queued();
}

}  // namespace
