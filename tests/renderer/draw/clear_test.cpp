// Clears: the call sequences through the recording GlApi, then pixels read
// back from llvmpipe.
#include <algorithm>
#include <cmath>
#include <string>

#include "draw_fixture.h"
#include "support/log_capture.h"

namespace {

// Conversion truncates toward zero: 1.7 gives 1 and -2.2 gives -2. Values beyond the integer range
// clamp to its nearest end, and NaN becomes 0. A plain C++ cast is undefined for both cases, so
// the helpers have to handle them before casting.
TEST(ClearRules, IntegerColoursSaturateAndNanIsZero) {
  EXPECT_EQ(gpu_clear_float_to_int(1.7f), 1);
  EXPECT_EQ(gpu_clear_float_to_int(-2.2f), -2);
  EXPECT_EQ(gpu_clear_float_to_int(NAN), 0);
  EXPECT_EQ(gpu_clear_float_to_int(1e20f), 2147483647);
  EXPECT_EQ(gpu_clear_float_to_int(-1e20f), -2147483647 - 1);
  EXPECT_EQ(gpu_clear_float_to_uint(3.9f), 3u);
  EXPECT_EQ(gpu_clear_float_to_uint(-5.0f), 0u);
  EXPECT_EQ(gpu_clear_float_to_uint(NAN), 0u);
  EXPECT_EQ(gpu_clear_float_to_uint(1e20f), 4294967295u);
}

class Clears : public DrawTest {
 protected:
  // Sets up state without issuing a clear. The depth target sits 0x100000 past the colour target,
  // well beyond its 64 * 32 * 4 = 0x2000 bytes, so the two don't overlap. 0x5A is the 90 seen
  // later in glClearStencil(90).
  void colour_and_depth(u32 depth_format) {
    colour_target(0, flatmem::flat_va, 64, 32, fmt_rgba8);
    target_control(1);
    depth_target(flatmem::flat_va + 0x100000, 64, 32, depth_format);
    clear_colour(0.0f, 1.0f, 0.0f, 1.0f);
    set_float(0x364, 0.25f);
    regs()[0x368] = 0x5A;
  }
  // The filter keeps calls that start with "glClear", which covers glClearColor and
  // glClearBuffer*, plus the stencil mask. Other calls, such as glColorMaski, stay in glrec::calls
  // and can still be counted there until the next recording.
  std::vector<std::string> clear_calls(u32 word) {
    glrec::install();
    gpu_clear(channel.get(), word);
    glrec::restore();
    std::vector<std::string> out;
    for (const std::string& c : glrec::calls)
      if (c.rfind("glClear", 0) == 0 || c.rfind("glStencilMaskSeparate", 0) == 0) out.push_back(c);
    return out;
  }
};

TEST_F(Clears, AFullClearOfOneTargetIsOneGlClear) {
  colour_and_depth(fmt_d24s8);
  using V = std::vector<std::string>;
  // 0x3D: colour and depth, no stencil.
  EXPECT_EQ(clear_calls(0x3D),
            (V{"glClearColor(0.000000,1.000000,0.000000,1.000000)", "glClearDepth(0.250000)", "glClear(16640)"}));
  // 0x3F adds the stencil with its write mask 0xFF.
  EXPECT_EQ(clear_calls(0x3F), (V{"glClearColor(0.000000,1.000000,0.000000,1.000000)", "glClearDepth(0.250000)",
                                  "glStencilMaskSeparate(1032,255)", "glClearStencil(90)", "glClear(17664)"}));
  // A clear word counts once, however many buffers it touches: two words so far, two clears.
  EXPECT_EQ(renderer_counters.clears, 2u);
  // Without the merge: the colour, then depth and stencil together.
  setenv("ABL_NO_CLEARMERGE", "1", 1);
  // The reset has to follow the change of the variable, here and after the unsetenv below, for the
  // next clear to take up the new setting. Without the second one the later glClear expectations
  // would meet the unmerged path.
  gpu_clear_reset_for_test();
  EXPECT_EQ(clear_calls(0x3F), (V{"glClearBufferfv(6144,0,p)", "glStencilMaskSeparate(1032,255)",
                                  "glClearBufferfi(34041,0,0.250000,90)"}));
  unsetenv("ABL_NO_CLEARMERGE");
  gpu_clear_reset_for_test();
  // A depth-only target: a stencil request is dropped.
  colour_and_depth(fmt_d32f);
  EXPECT_EQ(clear_calls(0x3F),
            (V{"glClearColor(0.000000,1.000000,0.000000,1.000000)", "glClearDepth(0.250000)", "glClear(16640)"}));
  // With no colour bits in the word, the clear goes out through glClearBuffer*: the integer form
  // for stencil, the float form for depth. The stencil mask is set first in both cases, even for
  // depth alone.
  EXPECT_EQ(clear_calls(0x02), (V{"glStencilMaskSeparate(1032,255)", "glClearBufferiv(6146,0,p)"}));
  EXPECT_EQ(clear_calls(0x01), (V{"glStencilMaskSeparate(1032,255)", "glClearBufferfv(6145,0,p)"}));
  // Red only: masked, never merged.
  EXPECT_EQ(clear_calls(0x05), (V{"glClearBufferfv(6144,0,p)", "glStencilMaskSeparate(1032,255)",
                                  "glClearBufferfv(6145,0,p)"}));
  // Reads the unfiltered record of the 0x05 clear just above, so no other clear_calls may come
  // between them.
  EXPECT_EQ(glrec::count("glColorMaski(0,1,0,0,0)"), 1);
}

TEST_F(Clears, TheColourDepthAndStencilArriveInTheTargets) {
  colour_and_depth(fmt_d24s8);
  gpu_clear(channel.get(), 0x3F);
  const Surface* c = gpu_draw_targets.colour[0];
  const Surface* d = gpu_draw_targets.depth;
  EXPECT_EQ(pixels(c)[0], 0xFF00FF00u);
  // GL_UNSIGNED_INT_24_8 packs depth in the upper 24 bits and stencil in the low 8. Stencil is
  // checked at the last texel (64 * 31 + 63 = 2047) and depth at the first, scaled by 2^24 - 1.
  const std::vector<u32> ds = pixels(d, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8);
  EXPECT_EQ(ds[64 * 31 + 63] & 0xFF, 0x5Au);
  EXPECT_NEAR((ds[0] >> 8) / 16777215.0, 0.25, 1e-6);
  // Green only over it leaves red and blue.
  clear_colour(1, 0.5f, 1, 0);
  // Red, blue and alpha of the new clear colour are the opposite of what the target holds, so a
  // channel leaking through the mask would show. Green becomes 0.5 * 255 = 127.5, hence the
  // tolerance of 1.
  gpu_clear(channel.get(), 0x08);
  const u32 p = pixels(c)[7];
  EXPECT_EQ(p & 0xFFFF00FFu, 0xFF000000u);
  EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), 128, 1);
}

TEST_F(Clears, ASlotOutsideTheSetIsClearedDirectlyOnce) {
  colour_target(0, flatmem::flat_va, 32, 32, fmt_rgba8);
  colour_target(1, flatmem::flat_va + 0x10000, 16, 8, fmt_rgba8);
  target_control(1);
  clear_colour(1, 0, 0, 1);
  LogCapture log;
  // Bits 6 and up of the word pick the colour slot, here slot 1, while target_control(1) leaves
  // just slot 0 active.
  gpu_clear(channel.get(), 0x3C | 1 << 6);
  gpu_clear(channel.get(), 0x04 | 1 << 6);  // the channel masks do not apply
  Surface* s = gpu_rt_find(flatmem::flat_va + 0x10000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pixels(s)[16 * 8 - 1], 0xFF0000FFu);
  // Both direct clears count as writes to the surface, although the log line below appears once.
  EXPECT_EQ(s->write_count, 2u);
  EXPECT_EQ(occurrences(log.text(), "gpu: clear of a RT outside the active list: cleared directly\n"), 1);
  EXPECT_EQ(pixels(gpu_draw_targets.colour[0])[0], 0u) << "slot 0 untouched";
  // Slots 8-15 clear no colour.
  gpu_clear(channel.get(), 0x3C | 9 << 6);
}

// A clear of layer 3 of a six-layer target reaches that layer of its
// layered view and no other.
TEST_F(Clears, ALayeredClearReachesItsLayerOnly) {
  colour_target(0, flatmem::flat_va, 32, 16, fmt_rgba8);
  regs()[0x206] = 6;
  target_control(1);
  clear_colour(0, 0, 0, 0);
  // Gives the six layers a known zero first, so a stray write from the blue clear can't be
  // mistaken for old contents. The layer index starts at bit 10 of the word.
  for (u32 l = 0; l < 6; l++) gpu_clear(channel.get(), 0x3C | l << 10);
  clear_colour(0, 0, 1, 1);
  gpu_clear(channel.get(), 0x3C | 3u << 10);
  ASSERT_NE(gpu_draw_targets.colour[0], nullptr);
  const Surface* view = gpu_draw_targets.colour[0]->layered_view;
  ASSERT_NE(view, nullptr);
  std::vector<u32> layers(32 * 16 * 6);
  gl_api.glBindTexture(GL_TEXTURE_2D_ARRAY, view->gl_texture);
  gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl_api.glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_UNSIGNED_BYTE, layers.data());
  for (u32 l = 0; l < 6; l++) {
    // glGetTexImage returns the layers of an array back to back, 32 * 16 = 512 texels each, so
    // layer 3 starts at texel 1536.
    const auto first = layers.begin() + l * 32 * 16;
    EXPECT_EQ(std::count(first, first + 32 * 16, l == 3 ? 0xFFFF0000u : 0u), 32 * 16) << "layer " << l;
  }
}

TEST_F(Clears, IntegerTargetsTruncateBoundAndDirect) {
  clear_colour(1.7f, -2.2f, 3.9f, 0.0f);
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "bound");
    // Both passes use the same addresses. Without the resets, the direct pass could find the right
    // values left behind by the bound pass.
    gpu_surface_table_reset_for_test();
    gpu_targets_reset_for_test();
    colour_target(0, flatmem::flat_va, 8, 8, fmt_rgba8);
    colour_target(1, flatmem::flat_va + 0x10000, 8, 8, fmt_rgba8i);
    colour_target(2, flatmem::flat_va + 0x20000, 8, 8, fmt_rgba8ui);
    if (direct) target_control(1);
    else target_control(3, {0, 1, 2});
    gpu_clear(channel.get(), 0x3C | 1 << 6);
    gpu_clear(channel.get(), 0x3C | 2 << 6);
    const std::vector<u32> i = pixels(gpu_rt_find(flatmem::flat_va + 0x10000), GL_RGBA_INTEGER, GL_INT);
    // Four values per texel, so indices 4 to 7 are the second texel.
    EXPECT_EQ(static_cast<i32>(i[4]), 1);
    EXPECT_EQ(static_cast<i32>(i[5]), -2);
    EXPECT_EQ(static_cast<i32>(i[6]), 3);
    EXPECT_EQ(static_cast<i32>(i[7]), 0);
    const std::vector<u32> u = pixels(gpu_rt_find(flatmem::flat_va + 0x20000), GL_RGBA_INTEGER, GL_UNSIGNED_INT);
    EXPECT_EQ(u[0], 1u);
    EXPECT_EQ(u[1], 0u) << "negative saturates to 0";
    EXPECT_EQ(u[2], 3u);
  }
}

// Pixels that hold `colour` in a w x h image (rows bottom first), as a
// rectangle (x0, y0)-(x1, y1) with y from the bottom; false when they are
// not exactly one rectangle.
bool bounds_of(const std::vector<u32>& p, u32 w, u32 h, u32 colour, u32 out[4]) {
  // The minimums start at the far edge and the maximums at 0, so the first match sets all four. x1
  // and y1 are exclusive.
  u32 x0 = w, y0 = h, x1 = 0, y1 = 0, n = 0;
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++)
      if (p[y * w + x] == colour) {
        n++;
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x + 1);
        y1 = std::max(y1, y + 1);
      }
  out[0] = x0, out[1] = y0, out[2] = x1, out[3] = y1;
  // The count must fill the bounding box, so a hole or an L shape fails. Testing n first rejects
  // an image with no match, where the differences would wrap.
  return n && n == (x1 - x0) * (y1 - y0);
}

TEST_F(Clears, TheRectangleMeetsTheScissorFlippedAndScaled) {
  struct Case {
    float scale;
    u32 origin_lower_left;
    // With the origin flag at 1, rows 0 to 50 are mirrored in the 120-high target: 120 - 50 = 70
    // up to 120 - 0 = 120. Scale 2 then doubles this to 140 and 240.
    u32 expected[4];  // x0, y0, x1, y1 in texels from the bottom
  };
  // (0,0)-(100,50) meets scissor (50,0)-(200,200): (50,0)-(100,50).
  const Case cases[] = {
      {1.0f, 0, {50, 0, 100, 50}},
      {2.0f, 0, {100, 0, 200, 100}},
      {1.0f, 1, {50, 70, 100, 120}},
      {2.0f, 1, {100, 140, 200, 240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " flip " << c.origin_lower_left);
    gpu_surface_table_reset_for_test();
    gpu_targets_reset_for_test();
    gpu_render_scale_set_for_test(c.scale);
    colour_target(0, flatmem::flat_va, 160, 120, fmt_rgba8);
    target_control(1);
    regs()[0x4EB] = c.origin_lower_left;
    clear_colour(0, 0, 0, 0);
    // Drops the limits left by the previous case, so the black clear covers the whole target and
    // white marks just the limited one.
    regs()[0x43E] = 0;
    gpu_clear(channel.get(), 0x3C);
    clear_colour(1, 1, 1, 1);
    regs()[0x43E] = 0x110;
    // These registers pack the start in the low half and the end in the high half: x 0 to 100,
    // then y 0 to 50. The scissor pairs below use the same layout.
    regs()[0x35B] = 0 | 100 << 16;
    regs()[0x35C] = 0 | 50 << 16;
    regs()[0x380] = 1;
    regs()[0x381] = 50 | 200 << 16;
    regs()[0x382] = 0 | 200 << 16;
    gpu_clear(channel.get(), 0x3C);
    const Surface* s = gpu_draw_targets.colour[0];
    u32 got[4];
    ASSERT_TRUE(bounds_of(pixels(s), gpu_surface_scaled_width(s), gpu_surface_scaled_height(s), 0xFFFFFFFFu, got));
    for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], c.expected[i]) << i;
  }
  // Clipped to the viewport instead: bit 12 with (10,20) 30 x 40.
  gpu_render_scale_set_for_test(1.0f);
  // No colour_target call follows: the registers still describe the 160 x 120 target, and the next
  // clear sets it up again from them.
  gpu_surface_table_reset_for_test();
  gpu_targets_reset_for_test();
  regs()[0x4EB] = 0;
  regs()[0x43E] = 0;
  clear_colour(0, 0, 0, 0);
  gpu_clear(channel.get(), 0x3C);
  regs()[0x43E] = 0x1000;
  // Here the high half is a size, not an end: 10 + 30 = 40 and 20 + 40 = 60. The scissor registers
  // still start at x = 50, so the expected left edge of 10 also shows that they no longer limit
  // the clear.
  regs()[0x300] = 10 | 30 << 16;
  regs()[0x301] = 20 | 40 << 16;
  clear_colour(1, 1, 1, 1);
  gpu_clear(channel.get(), 0x3C);
  u32 got[4];
  ASSERT_TRUE(bounds_of(pixels(gpu_draw_targets.colour[0]), 160, 120, 0xFFFFFFFFu, got));
  EXPECT_EQ(got[0], 10u);
  EXPECT_EQ(got[1], 20u);
  EXPECT_EQ(got[2], 40u);
  EXPECT_EQ(got[3], 60u);
}

}  // namespace
