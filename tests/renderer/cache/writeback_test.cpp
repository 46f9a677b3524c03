// Render targets written into guest memory before a CPU copy and reloaded
// after one, on llvmpipe over the flat GPU address space; the swizzle checked
// against an oracle that shares no code with the runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/scratch.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/writeback.h"
#include "support/block_linear_oracle.h"
#include "support/gpu_flat_memory.h"
#include "support/log_capture.h"
#include "support/renderer_objects.h"

namespace {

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
    if (!testgl::renderer_objects_up()) return;
    gpu_surface_set_draw_hooks({});
    gpu_surface_table_reset_for_test();
    gpu_render_scale_set_for_test(1.0f);
    gpu_scratch_fail_for_test(0);
    flatmem::teardown();
  }

  static void upload(const Surface* s, const void* pixels, GLenum format = GL_RGBA, GLenum type = GL_UNSIGNED_BYTE) {
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(s->width), static_cast<GLsizei>(s->height),
                           format, type, pixels);
  }
  static std::vector<u32> read(const Surface* s) {
    std::vector<u32> out(size_t{s->width} * s->height);
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    gl_api.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
  }
  static std::vector<u32> gradient(u32 w, u32 h) {
    std::vector<u32> p(size_t{w} * h);
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) p[y * w + x] = 0xFF000000u | (y & 0xFF) << 8 | (x & 0xFF) | ((x + y) & 0xF) << 16;
    return p;
  }
};

TEST_F(Writeback, ABlockLinearTargetIsSwizzledIntoMemoryAsTheOracleSays) {
  for (const BlockLinearPattern& p : rgba8_block_linear_patterns) {
    SCOPED_TRACE(p.width);
    const u64 a = flatmem::flat_va + 0x100000;
    std::memset(flatmem::host(a), 0xEE, 0x80000);
    Surface* s = gpu_rt_get(a, p.width, p.height, 0xD5, p.bh << 4, 0);
    const std::vector<u32> image = gradient(p.width, p.height);
    upload(s, image.data());
    s->gpu_written = 1;
    gpu_rt_flush_to_memory(a);
    for (u32 y = 0; y < p.height; y++)
      for (u32 x = 0; x < p.width; x++) {
        u32 got;
        std::memcpy(&got, flatmem::host(a) + rgba8_block_linear_offset(p, x, y), 4);
        ASSERT_EQ(got, image[y * p.width + x]) << x << "," << y;
      }
    EXPECT_EQ(s->gpu_written, 0);
    EXPECT_EQ(s->content_hash, gpu_memory_fingerprint(a));
    EXPECT_EQ(invalidations, 1);
    invalidations = 0;
    gpu_rt_discard(s);
  }
  // The draw framebuffer is bound again for both read and draw.
  GLint read = 0, draw = 0;
  gl_api.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  gl_api.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  EXPECT_EQ(static_cast<GLuint>(read), gpu_objects.draw_framebuffer);
  EXPECT_EQ(static_cast<GLuint>(draw), gpu_objects.draw_framebuffer);
}

TEST_F(Writeback, WhatIsNotFlushed) {
  const u64 a = flatmem::flat_va;
  std::memset(flatmem::host(a), 0x11, 0x40000);
  const std::vector<u32> image = gradient(32, 32);
  // No target, a depth target, a scaled target.
  gpu_rt_flush_to_memory(a);
  Surface* depth = gpu_rt_get(a, 32, 32, 0x0A, 0x1000, 1);
  gpu_rt_flush_to_memory(a);
  gpu_rt_discard(depth);
  gpu_render_scale_set_for_test(2.0f);
  Surface* scaled = gpu_rt_get(a, 32, 32, 0xD5, 0x1000, 0);
  gpu_rt_flush_to_memory(a);
  gpu_rt_reload_from_memory(a);
  EXPECT_EQ(gpu_rt_find(a), scaled);
  gpu_render_scale_set_for_test(1.0f);
  for (u32 i = 0; i < 0x40000; i++) ASSERT_EQ(flatmem::host(a)[i], 0x11) << i;
  // A target across the hole: the range is not contiguous, memory stays.
  const u64 h = flatmem::hole_va + 2048;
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
  gpu_scratch_fail_for_test(1);
  gpu_rt_flush_to_memory(b);
  EXPECT_EQ(flatmem::host(b)[3], 0) << "alpha of the first texel not written";
  gpu_rt_flush_to_memory(b);
  EXPECT_EQ(std::memcmp(flatmem::host(b), image.data(), 32 * 32 * 4), 0);
}

TEST_F(Writeback, OtherFormatsAreReadAsTheirTypeAndLogged) {
  const u64 a = flatmem::flat_va;
  Surface* s = gpu_rt_get(a, 16, 4, 0xE5, 0x1000, 0);  // R32F, pitch-linear
  std::vector<float> values(64);
  for (u32 i = 0; i < 64; i++) values[i] = static_cast<float>(i) * 0.25f - 3.0f;
  upload(s, values.data(), GL_RED, GL_FLOAT);
  LogCapture log;
  for (int i = 0; i < 45; i++) gpu_rt_flush_to_memory(a);
  EXPECT_EQ(std::memcmp(flatmem::host(a), values.data(), 64 * 4), 0);
  EXPECT_EQ(occurrences(log.text(), "rt 4000000 16x4 (fkey e5) copied to memory for a DMA/2D copy\n"), 40);
}

TEST_F(Writeback, ReloadTakesRgba8MemoryAndDiscardsOtherFormatsForGood) {
  const BlockLinearPattern& p = rgba8_block_linear_patterns[0];
  const u64 a = flatmem::flat_va + 0x100000;
  Surface* s = gpu_rt_get(a, p.width, p.height, 0xD5, p.bh << 4, 0);
  const std::vector<u32> image = gradient(p.width, p.height);
  for (u32 y = 0; y < p.height; y++)
    for (u32 x = 0; x < p.width; x++)
      std::memcpy(flatmem::host(a) + rgba8_block_linear_offset(p, x, y), &image[y * p.width + x], 4);
  s->gpu_written = 1;
  const u32 writes = s->write_count;
  gpu_rt_reload_from_memory(a);
  EXPECT_EQ(read(s), image);
  EXPECT_EQ(s->write_count, writes + 1);
  EXPECT_EQ(s->gpu_written, 0);
  EXPECT_EQ(s->content_hash, gpu_memory_fingerprint(a));

  const u64 b = flatmem::flat_va + 0x200000;
  Surface* f = gpu_rt_get(b, 16, 16, 0xCA, 0x1000, 0);  // RGBA16F
  const u32 epoch = surface_table.surface_epoch;
  gpu_rt_reload_from_memory(b);
  EXPECT_EQ(gpu_rt_find(b), nullptr);
  EXPECT_EQ(surface_table.surface_epoch, epoch + 1);
  EXPECT_EQ(f->former_address, 0u);
  EXPECT_NE(gpu_rt_get(b, 16, 16, 0xCA, 0x1000, 0), f) << "never re-adopted";

  LogCapture log;
  for (int i = 0; i < 10; i++) {
    gpu_scratch_fail_for_test(1);
    gpu_rt_reload_from_memory(a);
  }
  EXPECT_EQ(occurrences(log.text(), "gpu: skipping RT reload at 4100000 (64x64); temporary buffer allocation failed\n"),
            8);
}

TEST_F(Writeback, AShortTargetWithTallBlocksAtTheEndOfMemoryIsFlushedAndReloadedWithoutAFault) {
  const u32 w = 64, h = 16, bh = 4;
  const u64 span = gpu_block_linear_size(w * 4, h, bh);
  const u64 guest = flatmem::arena + flatmem::arena_size - span;
  const u64 va = 0x8000000;
  ASSERT_EQ(gpu_mmu_map(va, guest, span), 0);
  Surface* s = gpu_rt_get(va, w, h, 0xD5, bh << 4, 0);
  const std::vector<u32> image = gradient(w, h);
  upload(s, image.data());
  gpu_rt_flush_to_memory(va);
  u32 last;
  std::memcpy(&last, mem_host_pointer(guest) + gpu_block_linear_offset(63 * 4, 15, 0, w * 4, h, bh, 0), 4);
  EXPECT_EQ(last, image[15 * w + 63]);
  const std::vector<u32> black(size_t{w} * h, 0);
  upload(s, black.data());
  gpu_rt_reload_from_memory(va);
  EXPECT_EQ(read(s), image);
}

}  // namespace
