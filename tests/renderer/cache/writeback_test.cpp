// Render targets written into guest memory before a CPU copy and reloaded
// after one, on llvmpipe over the flat GPU address space; the swizzle checked
// against an oracle that shares no code with the runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/scratch.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/writeback.h"
#include "renderer/glq/glq.h"
#include "gpu/gpu_channel.h"
#include "support/block_linear_oracle.h"
#include "support/gpu_flat_memory.h"
#include "support/log_capture.h"
#include "support/renderer_objects.h"

namespace {

// A global, because the hook is a plain function without captures.
int invalidations = 0;

class Writeback : public testing::Test {
 protected:
  void SetUp() override {
    if (!testgl::renderer_objects_up()) GTEST_SKIP() << "no OpenGL 4.3 context";
    ASSERT_TRUE(flatmem::setup());
    gpu_surface_table_reset_for_test();
    gpu_rt_writeback_reset_for_test();
    gpu_render_scale_set_for_test(1.0f);
    invalidations = 0;
    gpu_surface_set_draw_hooks({.state_invalidate = [] { invalidations++; }, .fbo_memo_invalidate = nullptr});
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, so it has to make the same check before it touches
    // GL or the flat memory.
    if (!testgl::renderer_objects_up()) return;
    gpu_surface_set_draw_hooks({});
    gpu_surface_table_reset_for_test();
    gpu_render_scale_set_for_test(1.0f);
    // Clears a failure that a test asked for but did not use up, so that it cannot hit the next
    // test.
    gpu_scratch_fail_for_test(0);
    flatmem::teardown();
  }

  // Takes the surface's unscaled size, so it fills the whole image only at render scale 1; scaled
  // targets go through upload_scaled.
  static void upload(const Surface* s, const void* pixels, GLenum format = GL_RGBA, GLenum type = GL_UNSIGNED_BYTE) {
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(s->width), static_cast<GLsizei>(s->height),
                           format, type, pixels);
  }
  // The GL storage as it is, at the surface's scale.
  static std::vector<u32> read(const Surface* s) {
    // GL writes the whole level whatever the caller expects, so the buffer must be sized by the
    // scaled width and height.
    std::vector<u32> out(size_t{gpu_surface_scaled_width(s)} * gpu_surface_scaled_height(s));
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    gl_api.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
  }
  // GPU address `va` onto the last `span` bytes of guest memory: a swizzle
  // past the span faults. The guest address.
  static u64 map_at_end_of_memory(u64 va, u64 span) {
    // The span ends exactly where the arena does, so the first byte written past it is outside
    // guest memory.
    const u64 guest = flatmem::arena + flatmem::arena_size - span;
    EXPECT_EQ(gpu_mmu_map(va, guest, span), 0);
    return guest;
  }
  // The scaled storage, `image` being width x height at scale 1 repeated
  // over each factor x factor block.
  static void upload_scaled(const Surface* s, const std::vector<u32>& image, u32 factor) {
    std::vector<u32> big(size_t{s->width} * s->height * factor * factor);
    // Scaled pixel (x, y) takes pixel (x / factor, y / factor): at factor 2, (5, 3) takes (2, 1).
    for (u32 y = 0; y < s->height * factor; y++)
      for (u32 x = 0; x < s->width * factor; x++)
        big[size_t{y} * s->width * factor + x] = image[size_t{y / factor} * s->width + x / factor];
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(s->width * factor),
                           static_cast<GLsizei>(s->height * factor), GL_RGBA, GL_UNSIGNED_BYTE, big.data());
  }
  static std::vector<u32> gradient(u32 w, u32 h) {
    std::vector<u32> p(size_t{w} * h);
    // Red holds x, green holds y and blue the low four bits of x + y, so up to 256x256 no two
    // pixels are equal and a misplaced one is seen. Pixel (63, 15) is 0xFF0E0F3F.
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) p[y * w + x] = 0xFF000000u | (y & 0xFF) << 8 | (x & 0xFF) | ((x + y) & 0xF) << 16;
    return p;
  }
};

TEST_F(Writeback, ABlockLinearTargetIsSwizzledIntoMemoryAsTheOracleSays) {
  for (const BlockLinearPattern& p : rgba8_block_linear_patterns) {
    SCOPED_TRACE(p.width);
    const u64 a = flatmem::flat_va + 0x100000;
    // The filler differs from every gradient pixel, whose top byte is 0xFF, so a texel the flush
    // leaves out cannot pass for a written one.
    std::memset(flatmem::host(a), 0xEE, 0x80000);
    // The block height goes into the layout argument from bit 4 up. The value 0x1000 used in other
    // tests means pitch-linear.
    Surface* s = gpu_rt_get(a, p.width, p.height, 0xD5, p.bh << 4, 0);
    const std::vector<u32> image = gradient(p.width, p.height);
    upload(s, image.data());
    // Set by hand, because the upload goes straight to GL and no draw marks the surface.
    s->gpu_written = 1;
    gpu_rt_flush_to_memory(a);
    for (u32 y = 0; y < p.height; y++)
      for (u32 x = 0; x < p.width; x++) {
        u32 got;
        std::memcpy(&got, flatmem::host(a) + rgba8_block_linear_offset(p, x, y), 4);
        ASSERT_EQ(got, image[y * p.width + x]) << x << "," << y;
      }
    EXPECT_EQ(s->gpu_written, 0);
    // After a flush the image and memory agree, and the stored fingerprint must say so; otherwise
    // the runtime's own write would look like a change made by the CPU.
    EXPECT_EQ(s->content_hash, gpu_memory_fingerprint(a));
    EXPECT_EQ(invalidations, 1);
    invalidations = 0;
    // The next pattern uses the same address with another size, so this target has to go first.
    gpu_rt_discard(s);
  }
  // The draw framebuffer is bound again for both read and draw.
  GLint read = 0, draw = 0;
  // The flush may bind framebuffers of its own, while later draws count on theirs still being
  // bound.
  gl_api.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  gl_api.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  EXPECT_EQ(static_cast<GLuint>(read), gpu_objects.draw_framebuffer);
  EXPECT_EQ(static_cast<GLuint>(draw), gpu_objects.draw_framebuffer);
}

TEST_F(Writeback, WhatIsNotFlushed) {
  const u64 a = flatmem::flat_va;
  std::memset(flatmem::host(a), 0x11, 0x40000);
  const std::vector<u32> image = gradient(32, 32);
  // No target, a depth target.
  gpu_rt_flush_to_memory(a);
  // The last argument makes this a depth target. Its flush must leave memory alone just as a flush
  // with no target does, and the loop below checks all the bytes for both.
  Surface* depth = gpu_rt_get(a, 32, 32, 0x0A, 0x1000, 1);
  gpu_rt_flush_to_memory(a);
  gpu_rt_discard(depth);
  for (u32 i = 0; i < 0x40000; i++) ASSERT_EQ(flatmem::host(a)[i], 0x11) << i;
  // A target across the hole: the range is not contiguous, memory stays.
  const u64 h = flatmem::hole_va + 2048;
  // 32 * 32 * 4 = 4096 bytes, the size of the two buffers below. They are filled through gpu_read
  // because the range is not contiguous and has no single host pointer.
  Surface* across = gpu_rt_get(h, 32, 32, 0xD5, 0x1000, 0);
  upload(across, image.data());
  u8 before[4096];
  gpu_read(h, before, sizeof before);
  gpu_rt_flush_to_memory(h);
  u8 after[4096];
  gpu_read(h, after, sizeof after);
  EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
  // A failed buffer skips the flush silently.
  const u64 b = flatmem::flat_va + 0x200000;
  upload(gpu_rt_get(b, 32, 32, 0xD5, 0x1000, 0), image.data());
  // Only the next scratch allocation fails, so the first flush below is skipped and the second
  // goes through.
  gpu_scratch_fail_for_test(1);
  gpu_rt_flush_to_memory(b);
  // The uploaded texel has 0xFF as its alpha, so a 0 here shows that memory was not touched.
  EXPECT_EQ(flatmem::host(b)[3], 0) << "alpha of the first texel not written";
  // A skipped flush must leave the target in a state where a later one still writes the image.
  gpu_rt_flush_to_memory(b);
  EXPECT_EQ(std::memcmp(flatmem::host(b), image.data(), 32 * 32 * 4), 0);
}

TEST_F(Writeback, OtherFormatsAreReadAsTheirTypeAndLogged) {
  const u64 a = flatmem::flat_va;
  Surface* s = gpu_rt_get(a, 16, 4, 0xE5, 0x1000, 0);  // R32F, pitch-linear
  std::vector<float> values(64);
  // The values run from -3 to 12.75, mostly outside 0 to 1, so a read through a normalised format
  // would change them.
  for (u32 i = 0; i < 64; i++) values[i] = static_cast<float>(i) * 0.25f - 3.0f;
  upload(s, values.data(), GL_RED, GL_FLOAT);
  LogCapture log;
  // All the flushes are done, but only the first 40 are logged.
  for (int i = 0; i < 45; i++) gpu_rt_flush_to_memory(a);
  EXPECT_EQ(std::memcmp(flatmem::host(a), values.data(), 64 * 4), 0);
  EXPECT_EQ(occurrences(log.text(), "rt 4000000 16x4 (fkey e5) copied to memory for a DMA/2D copy\n"), 40);
}

TEST_F(Writeback, ReloadTakesRgba8MemoryAndDiscardsOtherFormatsForGood) {
  const BlockLinearPattern& p = rgba8_block_linear_patterns[0];
  const u64 a = flatmem::flat_va + 0x100000;
  Surface* s = gpu_rt_get(a, p.width, p.height, 0xD5, p.bh << 4, 0);
  const std::vector<u32> image = gradient(p.width, p.height);
  // Memory is filled through the oracle's offsets, so the reload's unswizzling is checked against
  // code other than its own.
  for (u32 y = 0; y < p.height; y++)
    for (u32 x = 0; x < p.width; x++)
      std::memcpy(flatmem::host(a) + rgba8_block_linear_offset(p, x, y), &image[y * p.width + x], 4);
  s->gpu_written = 1;
  // A reload replaces the image, so it must count as one write; whoever compares the count then
  // sees that the contents changed.
  const u32 writes = s->write_count;
  gpu_rt_reload_from_memory(a);
  EXPECT_EQ(read(s), image);
  EXPECT_EQ(s->write_count, writes + 1);
  EXPECT_EQ(s->gpu_written, 0);
  EXPECT_EQ(s->content_hash, gpu_memory_fingerprint(a));

  const u64 b = flatmem::flat_va + 0x200000;
  Surface* f = gpu_rt_get(b, 16, 16, 0xCA, 0x1000, 0);  // RGBA16F
  const u32 epoch = surface_table.surface_epoch;
  // Only RGBA8 is reloaded. For this format the target is dropped from the table, and the epoch
  // goes up so that lookups remembered from before are no longer trusted.
  gpu_rt_reload_from_memory(b);
  EXPECT_EQ(gpu_rt_find(b), nullptr);
  EXPECT_EQ(surface_table.surface_epoch, epoch + 1);
  // With the former address cleared, a new request for the same address and format cannot pick up
  // this surface with its outdated image. The object itself can still be read after it has left
  // the table.
  EXPECT_EQ(f->former_address, 0u);
  EXPECT_NE(gpu_rt_get(b, 16, 16, 0xCA, 0x1000, 0), f) << "never re-adopted";

  LogCapture log;
  for (int i = 0; i < 10; i++) {
    // Armed again each round, as one failure is used up by one reload. Of the ten skips only eight
    // are logged.
    gpu_scratch_fail_for_test(1);
    gpu_rt_reload_from_memory(a);
  }
  EXPECT_EQ(occurrences(log.text(), "gpu: skipping RT reload at 4100000 (64x64); temporary buffer allocation failed\n"),
            8);
}

TEST_F(Writeback, AShortTargetWithTallBlocksAtTheEndOfMemoryIsFlushedAndReloadedWithoutAFault) {
  // A block with bh 4 is 16 GOBs of 8 rows, 128 rows in all, while the target has only 16. A
  // swizzle that used full blocks would run far past the mapped bytes.
  const u32 w = 64, h = 16, bh = 4;
  const u64 va = 0x8000000, guest = map_at_end_of_memory(va, gpu_block_linear_size(w * 4, h, bh));
  Surface* s = gpu_rt_get(va, w, h, 0xD5, bh << 4, 0);
  const std::vector<u32> image = gradient(w, h);
  upload(s, image.data());
  gpu_rt_flush_to_memory(va);
  u32 last;
  // The last texel, byte column 63 * 4 in row 15, shows that the flush got to the end of the
  // image. It must be image[1023], which is 0xFF0E0F3F.
  std::memcpy(&last, mem_host_pointer(guest) + gpu_block_linear_offset(63 * 4, 15, 0, w * 4, h, bh, 0), 4);
  EXPECT_EQ(last, image[15 * w + 63]);
  // The image is blacked out, so what is read after the reload can only have come from memory.
  const std::vector<u32> black(size_t{w} * h, 0);
  upload(s, black.data());
  gpu_rt_reload_from_memory(va);
  EXPECT_EQ(read(s), image);
}

// The same bounds at scale 2, through the scale-1 copy both ways.
TEST_F(Writeback, AScaledShortTargetAtTheEndOfMemoryStaysInsideIt) {
  const u32 w = 64, h = 16, bh = 4;
  const u64 va = 0x8000000, guest = map_at_end_of_memory(va, gpu_block_linear_size(w * 4, h, bh));
  // The scale is set before the target is made, so its storage is 128x32 while its memory layout
  // stays 64x16.
  gpu_render_scale_set_for_test(2.0f);
  Surface* s = gpu_rt_get(va, w, h, 0xD5, bh << 4, 0);
  const std::vector<u32> image = gradient(w, h);
  upload_scaled(s, image, 2);
  gpu_rt_flush_to_memory(va);
  // Memory holds the scale-1 image, so each texel must be one pixel of the gradient and not one of
  // its four scaled copies.
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u32 got;
      std::memcpy(&got, mem_host_pointer(guest) + gpu_block_linear_offset(x * 4, y, 0, w * 4, h, bh, 0), 4);
      ASSERT_EQ(got, image[y * w + x]) << x << "," << y;
    }
  // The pixels are not compared here, as scaling up mixes neighbours in a gradient. What counts is
  // that the reload reads only inside the span and records the fingerprint.
  gpu_rt_reload_from_memory(va);
  EXPECT_EQ(s->content_hash, gpu_memory_fingerprint(va));
}

// Scaled storage goes through a scale-1 copy both ways: a linear
// downscale of 2x2 equal texels is exact, and so is an upscale inside
// blocks of equal pixels.
TEST_F(Writeback, AScaledTargetIsFlushedAndReloadedThroughItsScaleOneCopy) {
  const u32 w = 32, h = 16;
  gpu_render_scale_set_for_test(2.0f);
  const u64 a = flatmem::flat_va;
  Surface* s = gpu_rt_get(a, w, h, 0xD5, 0x1000, 0);
  ASSERT_EQ(gpu_surface_scaled_width(s), 2 * w);
  const std::vector<u32> image = gradient(w, h);
  upload_scaled(s, image, 2);
  gpu_rt_flush_to_memory(a);
  // A row is 32 * 4 = 128 bytes with no padding after it in this layout, so the image can be
  // compared in one piece.
  EXPECT_EQ(std::memcmp(flatmem::host(a), image.data(), image.size() * 4), 0);
  EXPECT_EQ(s->gpu_written, 0);

  // Blocks of 4x4 pixels, each its own colour.
  std::vector<u32> blocks(size_t{w} * h);
  // The target has 8 x 4 blocks. The largest steps are 7 * 0x20 = 0xE0 in red and 3 * 0x4000 =
  // 0xC000 in green, so neither runs into the next channel.
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) blocks[y * w + x] = 0xFF000000u | (x / 4) * 0x20 | (y / 4) * 0x4000;
  std::memcpy(flatmem::host(a), blocks.data(), blocks.size() * 4);
  gpu_rt_reload_from_memory(a);
  const std::vector<u32> scaled = read(s);
  u32 checked = 0;
  // At scale 2 a block of 4x4 pixels is 8x8 in storage, so its edges are at remainders 0 and 7,
  // and the inner 6x6 must hold the plain colour.
  for (u32 y = 0; y < 2 * h; y++)
    for (u32 x = 0; x < 2 * w; x++) {
      // Scaled pixels next to a block's edge mix two blocks.
      if (x % 8 == 0 || x % 8 == 7 || y % 8 == 0 || y % 8 == 7) continue;
      ASSERT_EQ(scaled[y * 2 * w + x], blocks[(y / 2) * w + x / 2]) << x << "," << y;
      checked++;
    }
  // 36 of the 64 pixels in each block are compared, 1152 of 2048, which shows that the skip did
  // not empty the test.
  EXPECT_EQ(checked, 2 * w * 2 * h * 36 / 64);
  EXPECT_EQ(s->content_hash, gpu_memory_fingerprint(a));
  // Draw framebuffer bound again after both.
  GLint draw = 0;
  gl_api.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  EXPECT_EQ(static_cast<GLuint>(draw), gpu_objects.draw_framebuffer);
}

// Integer colour is never filtered, so a scaled integer target still comes
// back byte for byte.
TEST_F(Writeback, AScaledIntegerTargetIsFlushedExactly) {
  const u32 w = 16, h = 8;
  gpu_render_scale_set_for_test(2.0f);
  const u64 a = flatmem::flat_va;
  Surface* s = gpu_rt_get(a, w, h, 0xD9, 0x1000, 0);  // RGBA8UI
  std::vector<u32> big(size_t{w} * h * 4);
  // Each pixel's 2x2 texels hold the same value. The factor runs from 1 to 60, and 4 * 60 = 240
  // still fits a byte, so no byte carries into the next.
  for (u32 y = 0; y < 2 * h; y++)
    for (u32 x = 0; x < 2 * w; x++) big[y * 2 * w + x] = 0x01020304u * ((x / 2 + (y / 2) * w) % 60 + 1);
  gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
  gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Integer textures take their data only in an integer format; plain GL_RGBA would be a GL error.
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 2 * w, 2 * h, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, big.data());
  gpu_rt_flush_to_memory(a);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u32 got;
      std::memcpy(&got, flatmem::host(a) + 4 * (y * w + x), 4);
      // The exact value is asked for, with no tolerance, so a conversion or a blend on the way
      // would fail here.
      ASSERT_EQ(got, 0x01020304u * ((x + y * w) % 60 + 1)) << x << "," << y;
    }
}

// The ring under ABL_ASYNC_RT_FLUSH: synchronous for the first two frames
// in a row, then the image issued a frame before.
class WritebackRing : public Writeback {
 protected:
  void SetUp() override {
    // Set before the base SetUp and removed in TearDown, so only the ring tests run with the
    // asynchronous flush.
    setenv("ABL_ASYNC_RT_FLUSH", "1", 1);
    // The ring gets its GL functions through the window hooks. There is no window in a test, so
    // only the function lookup is given.
    glq_set_window_hooks({.create_context = nullptr,
                          .get_proc = [](const char* name) { return testgl::proc(name); },
                          .swap_buffers = nullptr,
                          .client_size = nullptr});
    Writeback::SetUp();
  }
  void TearDown() override {
    gpu_rt_writeback_reset_for_test();
    glq_set_window_hooks({});
    unsetenv("ABL_ASYNC_RT_FLUSH");
    // Set by the test for the synchronous switch and removed here, so it goes away even if that
    // test stops early.
    unsetenv("ABL_SYNC_READBACK");
    Writeback::TearDown();
  }
  static std::vector<u32> solid(u32 w, u32 h, u32 colour) { return std::vector<u32>(size_t{w} * h, colour); }
  static u32 first_word(u64 a) {
    u32 v;
    std::memcpy(&v, flatmem::host(a), 4);
    return v;
  }
};

TEST_F(WritebackRing, TheThirdFrameInARowGoesThroughTheRingAndTheFourthGetsItsImage) {
  const u64 a = flatmem::flat_va;
  Surface* s = gpu_rt_get(a, 32, 32, 0xD5, 0x1000, 0);
  LogCapture log;
  const u32 colours[] = {0xFF0000AA, 0xFF00BB00, 0xFFCC0000, 0xFFDDDDDD};
  // No frames are shown in a test, so the counter that tells whether flushes follow frame by frame
  // is moved by hand. Frames 10 and 11 are synchronous, 12 issues the first image and 13 delivers
  // it.
  surface_table.frame_counter = 10;
  for (u32 i = 0; i < 2; i++) {
    upload(s, solid(32, 32, colours[i]).data());
    gpu_rt_flush_to_memory(a);
    EXPECT_EQ(first_word(a), colours[i]) << "frame " << i << " is synchronous";
    surface_table.frame_counter++;
  }
  // Set by hand, to see below that a flush which only issues a copy does not claim that memory is
  // up to date.
  s->gpu_written = 1;
  upload(s, solid(32, 32, colours[2]).data());
  // The game changes memory between two flushes. The flush writes no pixels this time, so the four
  // bytes must survive it, yet the fingerprint must be taken again to include them.
  std::memset(flatmem::host(a) + 100, 0x5A, 4);  // the fingerprint moves
  gpu_rt_flush_to_memory(a);
  EXPECT_EQ(first_word(a), colours[1]) << "nothing older is ready: memory keeps the last image";
  EXPECT_EQ(flatmem::host(a)[100], 0x5A);
  EXPECT_EQ(s->content_hash, gpu_memory_fingerprint(a));
  EXPECT_EQ(s->gpu_written, 1) << "left as it was";
  EXPECT_EQ(occurrences(log.text(), "gpu: rt 4000000 32x32 is read back every frame: now asynchronous (the game gets a "
                                    "copy a frame or two old)\n"),
            1);
  // Makes sure the copy issued in frame 12 is complete. Without it the next flush could find no
  // image ready and the result would depend on timing.
  gl_api.glFinish();
  surface_table.frame_counter++;
  upload(s, solid(32, 32, colours[3]).data());
  gpu_rt_flush_to_memory(a);
  EXPECT_EQ(first_word(a), colours[2]) << "the image issued a frame before";
  // The whole image is checked, including pixel 25, where the 0x5A bytes were: the delivered image
  // overwrites them.
  for (u32 i = 0; i < 32 * 32; i++) {
    u32 v;
    std::memcpy(&v, flatmem::host(a) + 4 * i, 4);
    ASSERT_EQ(v, colours[2]) << i;
  }
  // A gap of two frames: synchronous again, the buffers kept.
  surface_table.frame_counter += 2;
  // The last flush was in frame 13 and this one is in frame 15, so the run is broken. The count
  // starts again at 1, and the game gets the current image at once.
  upload(s, solid(32, 32, colours[0]).data());
  gpu_rt_flush_to_memory(a);
  EXPECT_EQ(first_word(a), colours[0]);
  EXPECT_EQ(gpu_readback_slot_for_test(0)->consecutive, 1);
  EXPECT_NE(gpu_readback_slot_for_test(0)->pack_buffers[0], 0u);
}

TEST_F(WritebackRing, TheSeventeenthTargetTakesTheSlotFlushedLongestAgo) {
  // The index is widened before it is multiplied, so the offset is computed in 64 bits.
  const auto va = [](u32 i) { return flatmem::flat_va + u64{i} * 0x10000; };
  // One target is flushed in each of the frames 100 to 115, so every slot has a different age and
  // slot 0 is the oldest.
  for (u32 i = 0; i < 16; i++) {
    surface_table.frame_counter = 100 + i;
    gpu_rt_get(va(i), 16, 16, 0xD5, 0x1000, 0);
    gpu_rt_flush_to_memory(va(i));
  }
  // All in one frame would give each a slot too: free ones go first.
  for (u32 i = 0; i < 16; i++) EXPECT_EQ(gpu_readback_slot_for_test(i)->address, va(i));
  surface_table.frame_counter = 200;
  gpu_rt_flush_to_memory(va(5));  // no longer the oldest
  surface_table.frame_counter = 201;
  Surface* t = gpu_rt_get(va(16), 16, 16, 0xD5, 0x1000, 0);
  upload(t, solid(16, 16, 0xFF123456).data());
  gpu_rt_flush_to_memory(va(16));
  // Slot 0 was last used in frame 100, before all the others, so the new address replaces it and
  // its run starts at 1.
  EXPECT_EQ(gpu_readback_slot_for_test(0)->address, va(16));
  EXPECT_EQ(gpu_readback_slot_for_test(0)->consecutive, 1);
  EXPECT_EQ(gpu_readback_slot_for_test(5)->address, va(5));
  // The first flush of a new run is synchronous, so the image is in memory right away even though
  // the slot was taken from another target.
  EXPECT_EQ(first_word(va(16)), 0xFF123456u);
}

// The ring's images go into memory within the same bounds as a
// synchronous flush: a short target with tall blocks at the end of memory.
TEST_F(WritebackRing, AShortTargetAtTheEndOfMemoryStaysInsideIt) {
  const u32 w = 64, h = 16, bh = 4;
  const u64 va = 0x8000000, guest = map_at_end_of_memory(va, gpu_block_linear_size(w * 4, h, bh));
  Surface* s = gpu_rt_get(va, w, h, 0xD5, bh << 4, 0);
  const std::vector<u32> image = gradient(w, h);
  for (u32 f = 0; f < 4; f++) {
    // Only the third upload is the gradient; the others are plain colours, so the image found at
    // the end tells which flush it came from. The temporary vector lives until the upload returns,
    // which keeps its pointer valid.
    upload(s, f == 2 ? image.data() : solid(w, h, 0xFF000000u + f).data());
    gpu_rt_flush_to_memory(va);
    // Each copy is complete before the next flush asks for it, so the fourth always finds the
    // third's image.
    gl_api.glFinish();
  }
  ASSERT_NE(gpu_readback_slot_for_test(0)->pack_buffers[0], 0u) << "through the ring";
  u32 last;
  std::memcpy(&last, mem_host_pointer(guest) + gpu_block_linear_offset(63 * 4, 15, 0, w * 4, h, bh, 0), 4);
  EXPECT_EQ(last, image[15 * w + 63]) << "the third frame's image, written at the fourth";
}

TEST_F(WritebackRing, TooLargeOrSwitchedOffStaysSynchronous) {
  // Above 4 MiB: 1024 x 1025 RGBA8.
  const u64 a = flatmem::flat_va;
  // Each frame's image is in memory right after its flush.
  const auto every_frame_synchronous = [a](Surface* s, u32 frames, u32 base) {
    for (u32 f = 0; f < frames; f++) {
      surface_table.frame_counter = f;
      upload(s, solid(s->width, s->height, base + f).data());
      gpu_rt_flush_to_memory(a);
      ASSERT_EQ(first_word(a), base + f) << "frame " << f;
    }
  };
  // 1024 * 1025 * 4 = 4198400 bytes, one row of 4096 above 4 MiB.
  Surface* big = gpu_rt_get(a, 1024, 1025, 0xD5, 0x1000, 0);
  every_frame_synchronous(big, 3, 0xFF000000u);
  // The small target uses the same address, so the large one and whatever was kept about its
  // flushes are cleared first.
  gpu_rt_discard(big);
  gpu_rt_writeback_reset_for_test();
  // Both switches are set now, and this one wins over ABL_ASYNC_RT_FLUSH.
  setenv("ABL_SYNC_READBACK", "1", 1);
  every_frame_synchronous(gpu_rt_get(a, 32, 32, 0xD5, 0x1000, 0), 4, 0xFF000010u);
  // With the switch a flush does not even take a slot, so the first one is still empty.
  EXPECT_EQ(gpu_readback_slot_for_test(0)->address, 0u);
}

// The 2D engine's copy on the GPU between render targets.
class Blit2d : public Writeback {
 protected:
  void SetUp() override {
    Writeback::SetUp();
    // Set for each test, so that the copies do not depend on what the start-up of the GL objects
    // found.
    gpu_optional.copy_image_sub_data = gl_api.glCopyImageSubData;
  }
  // The initialisers follow the order of the fields. The row pitch is w * 4, which assumes four
  // bytes a texel, and the surface is block-linear unless the last argument says otherwise.
  static Fermi2dSurface surface(u64 address, u32 w, u32 h, u32 format, u32 linear = 0) {
    return {format, linear, 0, 1, 0, w * 4, w, h, address};
  }
  // Sized by the unscaled width and height, so it is for render scale 1 only.
  static std::vector<float> read_depth(const Surface* s) {
    std::vector<float> out(size_t{s->width} * s->height);
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    gl_api.glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, out.data());
    return out;
  }
  static void upload_depth(const Surface* s, const std::vector<float>& values) {
    upload(s, values.data(), GL_DEPTH_COMPONENT, GL_FLOAT);
  }
};

TEST_F(Blit2d, DeclinesWhatGlWouldRefuseOrCannotDoAndDoesTheRest) {
  struct Case {
    const char* what;
    u32 source_code;
    i32 source_depth;
    u32 destination_code;
    double step;
    i32 done;
  };
  // Depth is copied only at step 1. Integer colour goes only to the same kind of integer: GL
  // refuses a blit between normalised and integer formats, or between signed and unsigned ones.
  // Other colour formats may differ and be scaled.
  const Case cases[] = {
      {"depth at step 0.5", 0x0A, 1, 0x0A, 0.5, 0},
      {"depth at step 1.0", 0x0A, 1, 0x0A, 1.0, 1},
      {"RGBA8 to RGBA8UI", 0xD5, 0, 0xD9, 1.0, 0},
      {"RGBA8UI to RGBA8", 0xD9, 0, 0xD5, 1.0, 0},
      {"RGBA8I to RGBA8UI", 0xD8, 0, 0xD9, 1.0, 0},
      {"RGBA8UI to RGBA8UI", 0xD9, 0, 0xD9, 1.0, 1},
      {"RGBA8 to RGBA16F at step 2.0", 0xD5, 0, 0xCA, 2.0, 1},
  };
  u64 at = flatmem::flat_va;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has addresses of its own, so no target made by one case is found by the next.
    const u64 src = at, dst = at + 0x10000;
    at += 0x20000;
    // Only the source is made here; the blit has to make the destination itself.
    gpu_rt_get(src, 32, 32, c.source_code, 0x1000, c.source_depth);
    const Fermi2dSurface from = surface(src, 32, 32, c.source_code), to = surface(dst, 32, 32, c.destination_code);
    invalidations = 0;
    EXPECT_EQ(gpu_blit2d(&from, &to, 0, 0, 16, 16, 0.0, 0.0, c.step, c.step), c.done);
    // Asked for declined copies too, so a caller cannot count on its cached GL state whatever the
    // result.
    EXPECT_GE(invalidations, 1);
    // Checked after every case, so an error is tied to the copy that caused it. A declined copy
    // must not have reached GL with a call it refuses.
    ASSERT_EQ(gl_api.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  // Into pitch-linear memory, which the CPU reads: through memory.
  gpu_rt_get(at, 32, 32, 0xD5, 0x1000, 0);
  const Fermi2dSurface rt = surface(at, 32, 32, 0xD5), pitch = surface(at + 0x10000, 32, 32, 0xD5, 1);
  EXPECT_EQ(gpu_blit2d(&rt, &pitch, 0, 0, 8, 8, 0.0, 0.0, 1.0, 1.0), 0);
  // A target made here would hold pixels that the CPU, reading the memory directly, would not see.
  EXPECT_EQ(gpu_rt_find(pitch.address), nullptr);
  at += 0x20000;
  // No render target at the source; a copy onto itself.
  const Fermi2dSurface none = surface(at, 32, 32, 0xD5), self = surface(flatmem::flat_va + 0x400000, 32, 32, 0xD5);
  EXPECT_EQ(gpu_blit2d(&none, &self, 0, 0, 8, 8, 0.0, 0.0, 1.0, 1.0), 0);
  EXPECT_EQ(gpu_rt_find(self.address), nullptr) << "declined before any destination is made";
  gpu_rt_get(self.address, 32, 32, 0xD5, 0x1000, 0);
  // A copy within one image is left to the other path, since GL does not define a blit whose
  // source and destination overlap.
  EXPECT_EQ(gpu_blit2d(&self, &self, 0, 0, 8, 8, 0.0, 0.0, 1.0, 1.0), 0);
  GLint draw = 0;
  gl_api.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  EXPECT_EQ(static_cast<GLuint>(draw), gpu_objects.draw_framebuffer);
}

TEST_F(Blit2d, ColourAtStepOneIsExactAndAtStepTwoThePixelAverages) {
  const u64 src = flatmem::flat_va, dst = flatmem::flat_va + 0x10000;
  Surface* s = gpu_rt_get(src, 32, 32, 0xD5, 0x1000, 0);
  std::vector<u32> image(32 * 32);
  // Each channel goes up by 8 a pixel and ends at 31 * 8 = 248, so the means expected at step 2
  // are whole numbers.
  for (u32 y = 0; y < 32; y++)
    for (u32 x = 0; x < 32; x++) image[y * 32 + x] = 0xFF000000u | (y * 8) << 8 | x * 8;
  upload(s, image.data());
  const Fermi2dSurface from = surface(src, 32, 32, 0xD5), to = surface(dst, 16, 16, 0xD5);
  // The rectangle starts at (4, 2) in the destination and at (10, 12) in the source, so
  // destination pixel (4, 2) must be 0xFF006050.
  ASSERT_EQ(gpu_blit2d(&from, &to, 4, 2, 8, 8, 10.0, 12.0, 1.0, 1.0), 1);
  Surface* d = gpu_rt_find(dst);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->gpu_written, 0) << "a colour copy leaves it";
  const u32 writes = d->write_count;
  std::vector<u32> got = read(d);
  for (u32 y = 0; y < 8; y++)
    for (u32 x = 0; x < 8; x++) ASSERT_EQ(got[(2 + y) * 16 + 4 + x], image[(12 + y) * 32 + 10 + x]) << x << "," << y;

  // The whole source into the 16x16 target: each pixel the mean of its 2x2.
  ASSERT_EQ(gpu_blit2d(&from, &to, 0, 0, 16, 16, 0.0, 0.0, 2.0, 2.0), 1);
  EXPECT_EQ(d->write_count, writes + 1);
  got = read(d);
  for (u32 y = 0; y < 16; y++)
    for (u32 x = 0; x < 16; x++) {
      const u32 p = got[y * 16 + x];
      // Pixel x averages the source columns 2x and 2x + 1: (16x + 16x + 8) / 2 = 16x + 4. One step
      // of difference is allowed for the filter's rounding.
      ASSERT_NEAR(static_cast<int>(p & 0xFF), static_cast<int>(16 * x + 4), 1) << x << "," << y;
      ASSERT_NEAR(static_cast<int>(p >> 8 & 0xFF), static_cast<int>(16 * y + 4), 1) << x << "," << y;
    }
  // Whatever the registers hold reaches GL as a defined rectangle.
  const double nan = std::nan("");
  // Converting a NaN or 1e300 to an integer is undefined in C++, so such values have to be limited
  // before they become a GL rectangle. The copy still counts as done.
  EXPECT_EQ(gpu_blit2d(&from, &to, 0xFFFFFFF0u, 3, 0xFFFFFFFFu, 16, nan, 1e300, 1e300, -1e300), 1);
  EXPECT_EQ(gl_api.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(Blit2d, DepthIsCopiedWholeOrClippedToBothSides) {
  const u64 src = flatmem::flat_va, dst = flatmem::flat_va + 0x10000;
  Surface* s = gpu_rt_get(src, 32, 32, 0x0A, 0x1000, 1);
  std::vector<float> depth(32 * 32);
  // Multiples of 1/1024 below 1 are exact in a float, so the copied values can be compared for
  // equality.
  for (u32 i = 0; i < depth.size(); i++) depth[i] = static_cast<float>(i) / 1024.0f;
  upload_depth(s, depth);
  LogCapture log;
  const Fermi2dSurface from = surface(src, 32, 32, 0x0A), to = surface(dst, 32, 32, 0x0A);
  ASSERT_EQ(gpu_blit2d(&from, &to, 0, 0, 32, 32, 0.0, 0.0, 1.0, 1.0), 1);
  Surface* d = gpu_rt_find(dst);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(read_depth(d), depth);
  // Unlike a colour copy, a depth copy marks its destination as written by the GPU.
  EXPECT_EQ(d->gpu_written, 1);
  // From (20, 24) to (8, 4), 32x32 asked: 12x8 remain inside the source.
  upload_depth(d, std::vector<float>(32 * 32, 1.0f));
  // The source leaves 32 - 20 = 12 columns and 32 - 24 = 8 rows, fewer than the 24 and 28 that fit
  // the destination, so the source decides the size.
  ASSERT_EQ(gpu_blit2d(&from, &to, 8, 4, 32, 32, 20.0, 24.0, 1.0, 1.0), 1);
  const std::vector<float> got = read_depth(d);
  for (u32 y = 0; y < 32; y++)
    for (u32 x = 0; x < 32; x++) {
      const bool inside = x >= 8 && x < 20 && y >= 4 && y < 12;
      // Destination (8, 4) takes source (20, 24), index 788. All pixels outside the rectangle must
      // keep the 1.0 uploaded before, which shows that the clipping moved nothing else.
      ASSERT_EQ(got[y * 32 + x], inside ? depth[(y - 4 + 24) * 32 + x - 8 + 20] : 1.0f) << x << "," << y;
    }
  // A source position past the edge, or negative, copies nothing.
  EXPECT_EQ(gpu_blit2d(&from, &to, 0, 0, 8, 8, 32.0, 0.0, 1.0, 1.0), 0);
  EXPECT_EQ(gpu_blit2d(&from, &to, 0, 0, 8, 8, -1.0, 0.0, 1.0, 1.0), 0);
  // Two depth copies were done between the same pair of addresses, but the line is logged once.
  EXPECT_EQ(occurrences(log.text(), "gpu: depth buffer 4000000 copied to 4010000 on the GPU (2D engine copy of a depth "
                                    "RT)\n"),
            1);
}

}  // namespace
