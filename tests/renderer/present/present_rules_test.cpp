// Presentation's rules without a driver: the viewport by aspect mode, the crop
// and transform, the render-target search and the splash picture's decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "renderer/present/present.h"
#include "renderer/present/splash_image.h"
#include "support/guarded_buffer.h"

namespace {

constexpr float whole[4] = {0, 1, 1, -1};  // a render target, row 0 at the top

TEST(PresentViewport, FitStretchAndCropByAspectMode) {
  struct Case {
    i32 mode;
    u32 w, h;
    i32 W, H;
    PresentViewport expected;
  };
  const Case cases[] = {
      // 1280 x 720 in 1920 x 1200: bars above and below in "fit".
      {0, 1280, 720, 1920, 1200, {0, 60, 1920, 1080, {0, 1, 1, -1}}},
      {1, 1280, 720, 1920, 1200, {0, 0, 1920, 1200, {0, 1, 1, -1}}},
      // "crop" trims 5 % off each side: k = 1.6 / 1.777... = 0.9.
      {2, 1280, 720, 1920, 1200, {0, 0, 1920, 1200, {0.05f, 1, 0.9f, -1}}},
      // A tall picture in a wide window: bars at the sides, or the top and
      // bottom trimmed.
      {0, 720, 1280, 1920, 1080, {656, 0, 607, 1080, {0, 1, 1, -1}}},
      {2, 720, 1280, 1920, 1080, {0, 0, 1920, 1080, {0, 1 - 0.341796875f, 1, -0.31640625f}}},
      // The same aspect changes nothing; an unknown mode is "fit".
      {2, 640, 360, 1280, 720, {0, 0, 1280, 720, {0, 1, 1, -1}}},
      {7, 1280, 720, 1920, 1200, {0, 60, 1920, 1080, {0, 1, 1, -1}}},
      // Halves round toward zero; a zero-sized image does not divide by zero.
      {0, 3, 2, 64, 47, {0, 2, 64, 42, {0, 1, 1, -1}}},
      {0, 0, 0, 64, 48, {0, 24, 64, 0, {0, 1, 1, -1}}},
      {2, 0, 720, 1920, 1200, {0, 0, 1920, 1200, {0, 1, 1, -1}}},
  };
  for (const Case& c : cases) {
    const PresentViewport v = gpu_present_viewport(c.mode, c.w, c.h, c.W, c.H, whole);
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.w << "x" << c.h << " in " << c.W << "x" << c.H);
    EXPECT_EQ(v.x, c.expected.x);
    EXPECT_EQ(v.y, c.expected.y);
    EXPECT_EQ(v.width, c.expected.width);
    EXPECT_EQ(v.height, c.expected.height);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(v.xf[i], c.expected.xf[i], 1e-6) << "xf[" << i << "]";
  }
}

TEST(PresentRectangle, CropRulesAndTransforms) {
  struct Case {
    const char* name;
    PresentCropView crop;
    i32 flip;
    u32 shown_w, shown_h;
    float xf[4];
  };
  const Case cases[] = {
      {"no crop", {0, 0, 0, 0, 0}, 1, 100, 50, {0, 1, 1, -1}},
      {"no flip: bottom row first", {0, 0, 0, 0, 0}, 0, 100, 50, {0, 0, 1, 1}},
      {"a crop", {10, 5, 60, 45, 0}, 1, 50, 40, {0.1f, 0.9f, 0.5f, -0.8f}},
      {"the crop may reach four times the image", {0, 0, 400, 200, 0}, 1, 400, 200, {0, 4, 4, -4}},
      {"right = left is ignored", {10, 0, 10, 50, 0}, 1, 100, 50, {0, 1, 1, -1}},
      {"bottom = top is ignored", {0, 20, 100, 20, 0}, 1, 100, 50, {0, 1, 1, -1}},
      {"right before left is ignored", {60, 0, 10, 50, 0}, 1, 100, 50, {0, 1, 1, -1}},
      {"past four times the width is ignored", {0, 0, 401, 50, 0}, 1, 100, 50, {0, 1, 1, -1}},
      {"past four times the height is ignored", {0, 0, 100, 201, 0}, 1, 100, 50, {0, 1, 1, -1}},
      {"flip horizontally", {0, 0, 0, 0, 1}, 1, 100, 50, {1, 1, -1, -1}},
      {"flip vertically", {0, 0, 0, 0, 2}, 1, 100, 50, {0, 0, 1, 1}},
      // Both swaps: turned by 180 degrees.
      {"transform 3", {0, 0, 0, 0, 3}, 1, 100, 50, {1, 0, -1, 1}},
      {"transform 3 of a crop", {10, 5, 60, 45, 3}, 1, 50, 40, {0.6f, 0.1f, -0.5f, 0.8f}},
  };
  for (const Case& c : cases) {
    u32 w = 100, h = 50;
    float xf[4];
    gpu_present_rectangle(c.crop, c.flip, &w, &h, xf);
    EXPECT_EQ(w, c.shown_w) << c.name;
    EXPECT_EQ(h, c.shown_h) << c.name;
    for (int i = 0; i < 4; i++) EXPECT_NEAR(xf[i], c.xf[i], 1e-6) << c.name << ": xf[" << i << "]";
  }
}

u64 identity(u64 va) { return va; }

Surface record(Surface* next, u64 address, u32 width, u32 height, i32 is_render_target, u32 used, u32 texture) {
  Surface s = {};
  s.next = next;
  s.gpu_address = address;
  s.width = width;
  s.height = height;
  s.is_render_target = is_render_target;
  s.used_frame = used;
  s.gl_texture = texture;
  return s;
}
u64 through_page_table(u64 va) { return va == 0x50000 ? 0x9000 : va == 0x60000 ? 0x9000 : 0; }

TEST(PresentFind, PrefersTheExactSizeOrTheNewerUse) {
  // Render targets on one address, in scan order: an exact-size one and a
  // later one of another size. The later wins only when it was used later.
  for (const u32 later_use : {3u, 9u}) {
    Surface exact = record(nullptr, 0x50000, 1280, 720, 1, 5, 11);
    Surface other = record(nullptr, 0x60000, 640, 360, 1, later_use, 12);
    Surface texture = record(nullptr, 0x50000, 1280, 720, 0, 99, 13);  // not a render target
    static SurfaceTable table;
    std::memset(&table, 0, sizeof table);
    table.chains[1] = &exact;
    table.chains[2] = &other;
    table.chains[0] = &texture;
    const Surface* found = gpu_present_find(table, 0x9000, 1280, 720, through_page_table);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->gl_texture, later_use > 5 ? 12u : 11u) << "later use " << later_use;
    EXPECT_EQ(gpu_present_find(table, 0x8000, 1280, 720, through_page_table), nullptr);
  }
}

TEST(PresentFind, AnExactSizeLaterInAChainReplacesANewerChoice) {
  Surface third = record(nullptr, 0x1000, 800, 600, 1, 1, 3);    // exact, oldest
  Surface second = record(&third, 0x1000, 640, 480, 1, 9, 2);    // newest
  Surface first = record(&second, 0x1000, 320, 240, 1, 2, 1);
  static SurfaceTable table;
  std::memset(&table, 0, sizeof table);
  table.chains[7] = &first;
  EXPECT_EQ(gpu_present_find(table, 0x1000, 800, 600, identity)->gl_texture, 3u);
  // Without an exact size the newest use wins.
  EXPECT_EQ(gpu_present_find(table, 0x1000, 1, 1, identity)->gl_texture, 2u);
}

TEST(SplashPicture, TheStoredTableCoversThePictureExactly) {
  std::vector<u8> picture(splash_bytes, 0xAB);
  ASSERT_EQ(gl_splash_image_decode(picture.data()), 1);
  size_t total = 0;
  for (size_t i = 0; i < gpu_splash_pair_count; i++) {
    EXPECT_GE(gpu_splash_pairs[2 * i], 1) << "pair " << i;
    total += gpu_splash_pairs[2 * i];
  }
  EXPECT_EQ(total, splash_bytes);
  // A picture, not a flat field: the name's ink and the dark background.
  const u8* row = picture.data() + size_t{splash_width} * (splash_height / 2 - 40);
  u8 darkest = 255, lightest = 0;
  for (u32 x = 0; x < splash_width; x++) {
    darkest = std::min(darkest, row[x]);
    lightest = std::max(lightest, row[x]);
  }
  EXPECT_LT(darkest, 60);
  EXPECT_GT(lightest, 180);
}

TEST(SplashPicture, TheDecoderRefusesTablesThatDoNotAddUp) {
  // Rows of 255-pixel runs: 3614 of them and 30 more pixels make the picture.
  std::vector<u8> exact;
  for (int i = 0; i < 3614; i++) exact.insert(exact.end(), {255, 7});
  exact.insert(exact.end(), {30, 9});
  GuardedBuffer out(splash_bytes, GuardedBuffer::guard_after);
  EXPECT_EQ(gpu_splash_decode_pairs(exact.data(), exact.size() / 2, out.data()), 1);
  EXPECT_EQ(out.data()[splash_bytes - 1], 9);

  std::vector<u8> short_by_one = exact;
  short_by_one.back() = 9;
  short_by_one[short_by_one.size() - 2] = 29;
  EXPECT_EQ(gpu_splash_decode_pairs(short_by_one.data(), short_by_one.size() / 2, out.data()), 0);

  // A run past the end is refused before it is written: the guard page
  // after the buffer would fault.
  std::vector<u8> one_too_many = exact;
  one_too_many.insert(one_too_many.end(), {200, 1});
  EXPECT_EQ(gpu_splash_decode_pairs(one_too_many.data(), one_too_many.size() / 2, out.data()), 0);
  std::vector<u8> overlong_last = exact;
  overlong_last[overlong_last.size() - 2] = 31;
  EXPECT_EQ(gpu_splash_decode_pairs(overlong_last.data(), overlong_last.size() / 2, out.data()), 0);
  EXPECT_EQ(gpu_splash_decode_pairs(exact.data(), 0, out.data()), 0);
}

}  // namespace
