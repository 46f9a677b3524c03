// The surface cache: its pure rules, then render targets on llvmpipe over a
// flat GPU address space (re-adoption, the seed from block-linear memory
// checked against an oracle that shares no code with the runtime, bounds).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "gl/gl_api.h"
#include "gpu/gpu_hash.h"
#include "gpu/gpu_memory.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/scratch.h"
#include "renderer/cache/surface.h"
#include "support/block_linear_oracle.h"
#include "support/gl_context.h"
#include "support/gpu_flat_memory.h"
#include "support/log_capture.h"

namespace {

TEST(SurfaceRules, ScaleMipsAndBuckets) {
  // Half a texel still gives one.
  EXPECT_EQ(gpu_scale_dim(1, 0.5f), 1u);
  EXPECT_EQ(gpu_scale_dim(3, 1.5f), 5u);  // 4.5 rounds up
  EXPECT_EQ(gpu_scale_dim(720, 2.0f), 1440u);
  // A surface one texel wide or high keeps scale 1, whatever scale is asked for.
  EXPECT_EQ(gpu_surface_scale_for(1, 600, 2.0f), 1.0f);
  EXPECT_EQ(gpu_surface_scale_for(800, 1, 2.0f), 1.0f);
  EXPECT_EQ(gpu_surface_scale_for(800, 600, 2.0f), 2.0f);
  EXPECT_EQ(gpu_mip_count(1, 1, 1), 1u);
  // The longest side decides: 1280 halves ten times before it reaches 1, which makes 11 levels.
  // Below, a depth of 64 outweighs the 4 x 4 face and gives 7.
  EXPECT_EQ(gpu_mip_count(1280, 720, 1), 11u);
  EXPECT_EQ(gpu_mip_count(4, 4, 64), 7u);
  // Address bits 8-31 fold into 12 bits.
  EXPECT_EQ(gpu_surface_bucket(0x100), 1u);
  EXPECT_EQ(gpu_surface_bucket(0x100000), 1u);  // 0x1000 ^ 1, folded
  EXPECT_EQ(gpu_surface_bucket(0xFFF00), 0xFFFu);
  // Bits above 31 take part before the mask, but the mask leaves only what the two shifts bring
  // into the low 12 bits.
  EXPECT_EQ(gpu_surface_bucket(0x123400000ull), ((0x123400000ull >> 8) ^ (0x123400000ull >> 20)) & 0xFFF);
}

TEST(SurfaceRules, BlockLinearSizeShrinksTheBlockToFit) {
  FormatInfo rgba8;
  gpu_format_info_color(&rgba8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  // Starts at a value no result could have, so the check on it shows that the call wrote it.
  u32 bh = 99;
  // 16 texels of 4 bytes are 64 bytes, one GOB across, and 16 rows are two GOBs of 8 rows. That is
  // 2 x 512 bytes, and the block shrinks from 16 GOBs to 2, log2 1.
  EXPECT_EQ(gpu_block_linear_size(16, 16, 1, &rgba8, 4, 0, 0, &bh), 1024u);
  EXPECT_EQ(bh, 1u);
  // Level 2 of 64 x 64 is 16 x 16.
  EXPECT_EQ(gpu_block_linear_size(64, 64, 1, &rgba8, 4, 0, 2, nullptr), 1024u);
  FormatInfo bc1;
  textures_format_compressed(&bc1, GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, 8);
  // 256 x 256 BC1: 64 x 64 blocks of 8 bytes, 8 GOBs across, 8 GOB rows.
  EXPECT_EQ(gpu_block_linear_size(256, 256, 1, &bc1, 4, 0, 0, &bh), 8u * 8 * 512);
  EXPECT_EQ(bh, 3u);
  // Depth rounds up to whole block slices.
  EXPECT_EQ(gpu_block_linear_size(64, 8, 3, &rgba8, 0, 2, 0, &bh), 4u * 4 * 512);
}

// Every texel a swizzle addresses lies inside the span that seed, flush and
// reload check, whatever the size, bytes per pixel and block height; and
// inside the shrunk size at the shrunk block height.
TEST(SurfaceRules, EveryTexelLiesInsideTheCheckedSpan) {
  // The fixed seed gives the same 400 shapes on each run, so a failure can be repeated.
  std::mt19937 random(26);
  for (int round = 0; round < 400; round++) {
    // Yields 1, 2, 4, 8 or 16 bytes.
    const u32 bpp = 1u << (random() % 5);
    const u32 width = 1 + random() % 300;
    const u32 height = 1 + random() % 300;
    const u32 bh = random() % 6;
    Surface s = {};
    // Only the byte count varies. The GL names stay RGBA8, as the test is about memory arithmetic
    // and creates no texture.
    gpu_format_info_color(&s.format, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, bpp);
    s.width = width;
    s.height = height;
    s.block_linear = 1;
    s.block_height_log2 = bh;
    // The span belongs to the block height as given, and the size below to the shrunk one. Each
    // must be paired with offsets at its own height.
    const u64 span = gpu_rt_memory_span(&s);
    u32 shrunk = 0;
    const u64 size = gpu_block_linear_size(width, height, 1, &s.format, bh, 0, 0, &shrunk);
    const u32 row_bytes = width * bpp;
    for (u32 y = 0; y < height; y++) {
      // First, last and a middle texel of the row. The middle is cut down to a texel start: 3
      // texels of 4 bytes give 12 / 2 = 6, which becomes 4.
      for (u32 x : {0u, row_bytes - bpp, (row_bytes / 2) / bpp * bpp}) {
        // Adding bpp checks the end of the texel and not just its first byte.
        ASSERT_LE(gpu_block_linear_offset(x, y, 0, row_bytes, height, bh, 0) + bpp, span)
            << width << "x" << height << " bpp " << bpp << " bh " << bh << " at " << x << "," << y;
        ASSERT_LE(gpu_block_linear_offset(x, y, 0, row_bytes, height, shrunk, 0) + bpp, size);
      }
    }
  }
}

class SurfaceGl : public testing::Test {
 protected:
  // The entry points are loaded only once a context is there; the && keeps that order.
  static void SetUpTestSuite() { ready = testgl::context_ready() && gl_load_entry_points(testgl::proc) == 1; }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no OpenGL 4.3 context";
    ASSERT_TRUE(flatmem::setup());
    gpu_surface_table_reset_for_test();
    gpu_render_scale_set_for_test(1.0f);
    // Environment variables outlive a test, so the switch is cleared both here and in TearDown, in
    // case a test ended between setting and clearing it.
    unsetenv("ABL_NO_RT_ALIAS");
  }
  void TearDown() override {
    // TearDown also runs for a skipped test, which never got as far as setting up the memory or
    // the table.
    if (!ready) return;
    gpu_surface_table_reset_for_test();
    gpu_render_scale_set_for_test(1.0f);
    gpu_scratch_fail_for_test(0);
    unsetenv("ABL_NO_RT_ALIAS");
    flatmem::teardown();
  }

  // Reads level 0 at the scaled size, tightly packed, one u32 a texel with red in the lowest byte.
  // Only for surfaces whose GL target is GL_TEXTURE_2D.
  static std::vector<u32> read_texture(const Surface* s) {
    std::vector<u32> out(size_t{gpu_surface_scaled_width(s)} * gpu_surface_scaled_height(s));
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    gl_api.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
  }
  // Writes the GL texture alone and leaves guest memory as it is. That lets a test tell kept
  // contents from contents read again from memory.
  static void fill_texture(const Surface* s, u32 colour) {
    const std::vector<u32> pixels(size_t{gpu_surface_scaled_width(s)} * gpu_surface_scaled_height(s), colour);
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(gpu_surface_scaled_width(s)),
                           static_cast<GLsizei>(gpu_surface_scaled_height(s)), GL_RGBA, GL_UNSIGNED_BYTE,
                           pixels.data());
  }

  // Layout word for a pitch-linear target. Block-linear targets in these tests leave this bit
  // clear and pass the log2 block height shifted left by 4.
  static constexpr u32 pitch_linear = 0x1000;
  static bool ready;
};
bool SurfaceGl::ready = false;

TEST_F(SurfaceGl, AnotherSizeDiscardsAndTheOldSizeReAdoptsWithItsContents) {
  const u64 a = flatmem::flat_va;
  Surface* small = gpu_rt_get(a, 64, 32, 0xD5, pitch_linear, 0);
  fill_texture(small, 0xFF00FF00);
  EXPECT_EQ(gpu_rt_get(a, 64, 32, 0xD5, pitch_linear, 0), small) << "an exact hit";
  // Taken after the exact hit, so the difference below counts only what the second size causes.
  const u32 epoch = surface_table.surface_epoch;
  Surface* big = gpu_rt_get(a, 128, 64, 0xD5, pitch_linear, 0);
  ASSERT_NE(big, small);
  EXPECT_EQ(small->gpu_address, surface_discarded);
  EXPECT_EQ(small->former_address, a);
  EXPECT_EQ(surface_table.surface_epoch, epoch + 2) << "one discard, one creation";
  // The address now leads to the new surface; the discarded one is reachable only by its former
  // address.
  EXPECT_EQ(gpu_rt_find(a), big);
  // Back to the first size: the first surface, contents kept.
  flatmem::host(a)[0] = 0x5A;
  Surface* again = gpu_rt_get(a, 64, 32, 0xD5, pitch_linear, 0);
  EXPECT_EQ(again, small);
  EXPECT_EQ(again->gpu_address, a);
  EXPECT_EQ(again->former_address, 0u);
  EXPECT_EQ(big->former_address, a);
  EXPECT_EQ(again->content_hash, gpu_memory_fingerprint(a));
  // The fill colour is still there although memory changed, so re-adoption did not read the memory
  // back.
  EXPECT_EQ(read_texture(again)[100], 0xFF00FF00u);
  // A depth target at the same address with the same code is another key.
  Surface* depth = gpu_rt_get(a, 64, 32, 0xD5, pitch_linear, 1);
  EXPECT_NE(depth, small);
  // The depth flag is bit 16 of the key, above the format code 0xD5.
  EXPECT_EQ(depth->format_key, 0x100D5u);
}

TEST_F(SurfaceGl, NoRtAliasCreatesEveryTime) {
  const u64 a = flatmem::flat_va;
  Surface* first = gpu_rt_get(a, 64, 32, 0xD5, pitch_linear, 0);
  // Another size at the same address discards the first surface and makes it a candidate for
  // re-adoption.
  gpu_rt_get(a, 32, 32, 0xD5, pitch_linear, 0);
  setenv("ABL_NO_RT_ALIAS", "1", 1);
  // Same key as the first surface, which would come back here if the switch were not set.
  Surface* third = gpu_rt_get(a, 64, 32, 0xD5, pitch_linear, 0);
  EXPECT_NE(third, first);
  EXPECT_EQ(first->gpu_address, surface_discarded);
  // Read at each re-adoption: cleared again, the newest candidate returns.
  unsetenv("ABL_NO_RT_ALIAS");
  // Discards the third surface too. Two candidates with the same key now wait at this address.
  gpu_rt_get(a, 32, 32, 0xD5, pitch_linear, 0);
  EXPECT_EQ(gpu_rt_get(a, 64, 32, 0xD5, pitch_linear, 0), third);
}

TEST_F(SurfaceGl, TheNewerOfTwoCandidatesIsReAdopted) {
  const u64 a = flatmem::flat_va;
  // With re-adoption off, the third request makes a second surface with the key of the first.
  // Otherwise it would return the older one and there would be nothing to choose between.
  setenv("ABL_NO_RT_ALIAS", "1", 1);
  Surface* older = gpu_rt_get(a, 64, 32, 0xD5, pitch_linear, 0);
  gpu_rt_get(a, 32, 32, 0xD5, pitch_linear, 0);
  Surface* newer = gpu_rt_get(a, 64, 32, 0xD5, pitch_linear, 0);
  unsetenv("ABL_NO_RT_ALIAS");
  // Pushes the newer one out as well, so both are discarded when the last request looks for a
  // match.
  gpu_rt_get(a, 32, 32, 0xD5, pitch_linear, 0);
  EXPECT_EQ(gpu_rt_get(a, 64, 32, 0xD5, pitch_linear, 0), newer);
  EXPECT_EQ(older->gpu_address, surface_discarded);
}

TEST_F(SurfaceGl, BlockLinearRgba8IsSeededFromMemoryPitchLinearIsNot) {
  const BlockLinearPattern& p = rgba8_block_linear_patterns[0];  // 64 x 64, block height 8 GOBs
  const u64 a = flatmem::flat_va + 0x10000;
  for (u32 y = 0; y < p.height; y++)
    for (u32 x = 0; x < p.width; x++) {
      // Puts y and x in separate bytes. Both stay below 64, so no two texels are alike and a
      // misplaced one shows.
      const u32 texel = 0xFF000000u | y << 8 | x;
      // The position comes from the oracle and not from gpu_block_linear_offset, so an error in
      // the runtime's swizzle cannot cancel itself out.
      std::memcpy(flatmem::host(a) + rgba8_block_linear_offset(p, x, y), &texel, 4);
    }
  Surface* s = gpu_rt_get(a, p.width, p.height, 0xD5, p.bh << 4, 0);
  EXPECT_EQ(s->block_linear, 1);
  EXPECT_EQ(s->block_height_log2, p.bh);
  const std::vector<u32> got = read_texture(s);
  for (u32 y = 0; y < p.height; y++)
    for (u32 x = 0; x < p.width; x++) ASSERT_EQ(got[y * p.width + x], 0xFF000000u | y << 8 | x) << x << "," << y;
  // The hash of a fresh target covers the first 4096 bytes only, not the whole 16 KiB image.
  EXPECT_EQ(s->content_hash, gpu_hash64(flatmem::host(a), 4096, 0));

  // The same memory as a pitch-linear target is not read.
  const u64 b = a + 0x100000;
  // Both areas hold the same bytes, so the layout word is what decides whether they are read.
  std::memcpy(flatmem::host(b), flatmem::host(a), 64 * 64 * 4);
  Surface* linear = gpu_rt_get(b, 64, 64, 0xD5, pitch_linear, 0);
  EXPECT_NE(read_texture(linear), got);
  // Nor is a depth or a non-RGBA8 target.
  Surface* r32f = gpu_rt_get(a + 0x200000, 64, 64, 0xE5, p.bh << 4, 0);
  EXPECT_EQ(r32f->format.internal_format, static_cast<u32>(GL_R32F));
}

TEST_F(SurfaceGl, AShortTargetWithTallBlocksAtTheEndOfMemoryIsSeededWithoutAFault) {
  // 16 rows at 16 GOBs a block: the swizzle spans 128 rows of memory, more
  // than twice the linear size. The mapping ends right after that span.
  const u32 w = 64, h = 16, bh = 4;
  // 256 bytes across are 4 GOBs and the block is 16 GOBs tall, so the span is 64 x 512 = 32 KiB.
  // The image itself takes 4 KiB.
  const u64 span = gpu_block_linear_size(w * 4, h, bh);
  ASSERT_GT(span, u64{2} * w * h * 4);
  // Places the span against the end of the arena, so a read beyond it would leave the arena.
  const u64 guest = flatmem::arena + flatmem::arena_size - span;
  const u64 va = 0x8000000;
  ASSERT_EQ(gpu_mmu_map(va, guest, span), 0);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      const u32 texel = 0xFF000000u | y << 8 | x;
      // Writes through the guest address, while the seed reads through the GPU mapping of the same
      // bytes.
      std::memcpy(mem_host_pointer(guest) + gpu_block_linear_offset(x * 4, y, 0, w * 4, h, bh, 0), &texel, 4);
    }
  Surface* s = gpu_rt_get(va, w, h, 0xD5, bh << 4, 0);
  const std::vector<u32> got = read_texture(s);
  EXPECT_EQ(got[0], 0xFF000000u);
  // The last texel: y = 15 is 0x0F in the green byte and x = 63 is 0x3F in the red.
  EXPECT_EQ(got[15 * w + 63], 0xFF000F3Fu);
  // One page less mapped: no seed, and still no fault.
  gpu_mmu_unmap(va + span - gpu_page_size, gpu_page_size);
  // Another format code makes another key. With 0xD5 this would be an exact hit on the first
  // surface and no seed would be tried.
  Surface* t = gpu_rt_get(va, w, h, 0xCF, bh << 4, 0);
  EXPECT_NE(t, s);
}

TEST_F(SurfaceGl, ScaledTargetsAndOneTexelEdges) {
  // Must come before the request, since a surface keeps the scale it was created with.
  gpu_render_scale_set_for_test(2.0f);
  Surface* s = gpu_rt_get(flatmem::flat_va, 100, 50, 0xD5, pitch_linear, 0);
  EXPECT_EQ(s->scale, 2.0f);
  EXPECT_EQ(read_texture(s).size(), 200u * 100);
  EXPECT_EQ(gpu_surface_scaled_coord(s, 7), 14u);
  // One texel wide, so it stays at scale 1 while the render scale is 2.
  Surface* line = gpu_rt_get(flatmem::flat_va + 0x10000, 1, 300, 0xD5, pitch_linear, 0);
  EXPECT_EQ(line->scale, 1.0f);
  EXPECT_EQ(gpu_surface_scaled_height(line), 300u);
}

TEST_F(SurfaceGl, CreationOfEveryTargetKind) {
  const auto level_parameter = testgl::fn<PFNGLGETTEXLEVELPARAMETERIVPROC>("glGetTexLevelParameteriv");
  FormatInfo f;
  gpu_format_info_color(&f, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  struct Case {
    u32 target, depth, levels;
    GLint layers, levels_kept;
  };
  // Asking for 20 levels keeps 7, because 64 halves six times. Cube arrays have at least one whole
  // cube, so depths 0 and 1 both become 6 layers, while 12 stays 12.
  const Case cases[] = {
      {GL_TEXTURE_2D, 1, 20, 1, 7},  {GL_TEXTURE_CUBE_MAP, 1, 3, 1, 3}, {GL_TEXTURE_2D_ARRAY, 5, 1, 5, 1},
      {GL_TEXTURE_3D, 64, 20, 64, 7}, {GL_TEXTURE_CUBE_MAP_ARRAY, 1, 1, 6, 1},
      {GL_TEXTURE_CUBE_MAP_ARRAY, 0, 1, 6, 1}, {GL_TEXTURE_CUBE_MAP_ARRAY, 12, 1, 12, 1},
  };
  u64 address = flatmem::flat_va;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.target << std::dec << " depth " << c.depth);
    // A step of 0x1000 moves the bucket by 0x10, so the cases do not share an address or a chain.
    address += 0x1000;
    const u32 epoch = surface_table.surface_epoch;
    Surface* s = gpu_surface_create(address, 64, 64, c.depth, c.levels, c.target, &f, 7, 1, 0, 0, 0, 0);
    EXPECT_EQ(surface_table.surface_epoch, epoch + 1);
    EXPECT_EQ(s->scale, 1.0f);
    EXPECT_EQ(s->levels, static_cast<u32>(c.levels_kept));
    // A new surface goes to the head of its chain.
    EXPECT_EQ(surface_table.chains[gpu_surface_bucket(address)], s);
    EXPECT_EQ(gpu_rt_find(address), nullptr) << "a texture is no render target";
    GLint layers = 0, max_level = -1;
    gl_api.glBindTexture(c.target, s->gl_texture);
    // GL answers level queries for a cube map per face and not for the cube target as a whole, so
    // the +X face stands in for it.
    level_parameter(c.target == GL_TEXTURE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : c.target, 0,
                    GL_TEXTURE_DEPTH, &layers);
    gl_api.glGetTexParameteriv(c.target, GL_TEXTURE_MAX_LEVEL, &max_level);
    EXPECT_EQ(layers, c.layers);
    // The highest level GL may sample must match the levels kept, or the texture would count as
    // incomplete under mipmap filtering.
    EXPECT_EQ(max_level, c.levels_kept - 1);
    EXPECT_EQ(s->swizzle[0], static_cast<u32>(GL_RED));
    EXPECT_EQ(s->swizzle[3], static_cast<u32>(GL_ALPHA));
  }
}

TEST_F(SurfaceGl, FingerprintReadsAcrossTheHoleAndASeedWithoutBufferIsSkippedAndLogged) {
  std::vector<u8> bytes(4096);
  for (u32 i = 0; i < 4096; i++) bytes[i] = static_cast<u8>(i * 7);
  // Starts half a page before the hole's break.
  const u64 a = flatmem::hole_va + 2048;
  // 4096 bytes from the middle of a page end in the middle of the next one, across the break.
  gpu_write(a, bytes.data(), bytes.size());
  // No single host pointer covers the range, so the fingerprint has to gather the bytes in pieces.
  ASSERT_EQ(gpu_pointer(a, 4096), nullptr);
  EXPECT_EQ(gpu_memory_fingerprint(a), gpu_hash64(bytes.data(), 4096, 0));
  // Unmapped bytes count as zeros.
  std::vector<u8> tail(4096, 0);
  std::memcpy(tail.data(), bytes.data() + 3072, 1024);
  // This start is 3072 bytes into the data written above, so 1024 of those bytes are left and
  // zeros make up the rest.
  EXPECT_EQ(gpu_memory_fingerprint(flatmem::hole_va + gpu_page_size + 1024), gpu_hash64(tail.data(), 4096, 0));

  LogCapture log;
  for (u32 i = 0; i < 10; i++) {
    // Armed again in each round, ahead of the request whose seed is to fail.
    gpu_scratch_fail_for_test(1);
    // Layout 0 is block-linear with blocks one GOB high, so a seed is attempted. A pitch-linear
    // target would never ask for the buffer.
    gpu_rt_get(flatmem::flat_va + i * 0x10000, 64, 64, 0xD5, 0, 0);
  }
  // Ten seeds fail and eight are logged: the message is capped.
  EXPECT_EQ(occurrences(log.text(), "gpu: skipping initial render-target seed at "), 8);
  EXPECT_NE(log.text().find("seed at 4000000 (64x64); temporary buffer allocation failed\n"), std::string::npos);
}

}  // namespace
