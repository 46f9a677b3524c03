// The texture cache: header decode and limits as pure tables, then memory
// textures, render-target use, re-validation and eviction on llvmpipe over
// flat GPU memory.
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_hash.h"
#include "gpu/gpu_memory.h"
#include "renderer/cache/buffer_cache.h"
#include "support/log_capture.h"
#include "textures_fixture.h"

namespace {

using textest::Tic;
using textest::TexturesGl;

TEST(TicDecode, DerivedSizesAndTypeRules) {
  struct Case {
    Tic tic;
    u32 width, height, depth, levels, target;
  };
  const u64 a = 0x1234500000ull;
  // The limits at work: 16 x 16 allows 5 of 16 levels, and a 3D depth of 64 allows 7 even though
  // the face is 8 x 8. Type 3 gives 6 layers and type 8 gives 6 per cube, so depth 2 becomes 12.
  // Types 0 and 4 ignore the height of 40 and use 1.
  const Case cases[] = {
      {{.address = a, .width = 64, .height = 64}, 64, 64, 1, 1, GL_TEXTURE_2D},
      {{.address = a, .width = 16, .height = 16, .levels = 16}, 16, 16, 1, 5, GL_TEXTURE_2D},
      {{.address = a, .width = 32, .height = 32, .depth = 1, .type = 3, .levels = 3}, 32, 32, 6, 3, GL_TEXTURE_CUBE_MAP},
      {{.address = a, .width = 32, .height = 32, .depth = 2, .type = 8}, 32, 32, 12, 1, GL_TEXTURE_CUBE_MAP_ARRAY},
      {{.address = a, .width = 128, .height = 40, .type = 0}, 128, 1, 1, 1, GL_TEXTURE_2D},
      {{.address = a, .width = 128, .height = 40, .depth = 4, .type = 4}, 128, 1, 4, 1, GL_TEXTURE_2D_ARRAY},
      {{.address = a, .width = 8, .height = 8, .depth = 64, .type = 2, .levels = 16}, 8, 8, 64, 7, GL_TEXTURE_3D},
      {{.address = a, .width = 8, .height = 8, .depth = 3, .type = 5}, 8, 8, 3, 1, GL_TEXTURE_2D_ARRAY},
      {{.address = a, .width = 8, .height = 8, .depth = 1, .type = 7}, 8, 8, 1, 1, GL_TEXTURE_2D},
  };
  for (const Case& c : cases) {
    const TicEntry e = c.tic.entry();
    TicInfo t;
    ASSERT_EQ(textures_tic_decode(&e, &t), 1) << c.tic.type;
    EXPECT_EQ(t.address, a);
    EXPECT_EQ(t.width, c.width) << c.tic.type;
    EXPECT_EQ(t.height, c.height) << c.tic.type;
    EXPECT_EQ(t.depth, c.depth) << c.tic.type;
    EXPECT_EQ(t.levels, c.levels) << c.tic.type;
    // The target follows from the decoded type and depth, so type 7 with one layer is plain 2D.
    EXPECT_EQ(textures_gl_target(t.type, t.depth), c.target) << c.tic.type;
  }
  // A 2D header with more than one layer becomes an array.
  EXPECT_EQ(textures_gl_target(1, 2), static_cast<u32>(GL_TEXTURE_2D_ARRAY));
  EXPECT_EQ(textures_gl_target(6, 1), static_cast<u32>(GL_TEXTURE_2D));

  // Layout, key and the pitch raised to the row.
  Tic bl = {.address = a, .width = 100, .height = 60, .bh = 4, .bd = 2, .srgb = true};
  TicEntry e = bl.entry();
  e.words[0] |= 0x7u << 19;  // a swizzle is not part of the key
  TicInfo t;
  ASSERT_EQ(textures_tic_decode(&e, &t), 1);
  EXPECT_EQ(t.block_linear, 1);
  EXPECT_EQ(t.block_height_log2, 4u);
  EXPECT_EQ(t.block_depth_log2, 2u);
  EXPECT_EQ(t.pitch, 0u);
  // The sRGB flag, bit 22 of word 4, moves to the top bit of the key, so linear and sRGB views of
  // one address stay apart.
  EXPECT_EQ(t.format_key, textest::rgba8 | 0x80000000u);
  EXPECT_EQ(t.format.internal_format, static_cast<u32>(GL_SRGB8_ALPHA8));
  const Tic pl = {.address = a, .width = 100, .height = 4, .block_linear = false, .pitch = 64};
  e = pl.entry();
  ASSERT_EQ(textures_tic_decode(&e, &t), 1);
  EXPECT_EQ(t.block_linear, 0);
  // A row is 100 x 4 = 400 bytes, more than the 64 in the header.
  EXPECT_EQ(t.pitch, 400u) << "at least a row of texels";
}

TEST(TicDecode, Limits) {
  const u64 a = 0x100000;
  struct Case {
    Tic tic;
    i32 valid;
  };
  // The size limit counts layers as well: R8 at 16384 x 16384 is 256 MiB, so two layers just fit
  // in 512 MiB and three do not.
  const Case cases[] = {
      {{.address = a, .width = 16384, .height = 16}, 1},
      {{.address = a, .width = 16385, .height = 16}, 0},
      {{.address = a, .width = 16, .height = 16385}, 0},
      {{.address = a, .width = 16, .height = 16, .depth = 2048, .type = 5}, 1},
      {{.address = a, .width = 16, .height = 16, .depth = 2049, .type = 5}, 0},
      {{.address = a, .width = 16, .height = 16, .depth = 342, .type = 8}, 0},  // x 6 = 2052
      {{.address = 0, .width = 16, .height = 16}, 0},
      {{.address = a, .width = 16, .height = 16, .word0 = 0x7E | 2u << 7}, 0},  // no such format
      // RGBA8: 16384 x 8192 is exactly 512 MiB; one row more is past it.
      {{.address = a, .width = 16384, .height = 8192}, 1},
      {{.address = a, .width = 16384, .height = 8193}, 0},
      {{.address = a, .width = 16384, .height = 16384, .depth = 2, .type = 5, .word0 = textest::r8}, 1},
      {{.address = a, .width = 16384, .height = 16384, .depth = 3, .type = 5, .word0 = textest::r8}, 0},
  };
  textures_format_reset_for_test();
  LogCapture log;
  for (const Case& c : cases) {
    const TicEntry e = c.tic.entry();
    TicInfo t;
    EXPECT_EQ(textures_tic_decode(&e, &t), c.valid) << c.tic.width << "x" << c.tic.height << "x" << c.tic.depth;
  }
}

TEST(DerivedRules, WidthCompatibleMeansTheSameGobColumns) {
  Surface s = {};
  gpu_format_info_color(&s.format, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  // A GOB is 64 bytes wide, 16 texels at 4 bytes, so 128 texels fill 8 columns. Widths from 113 to
  // 128 also need 8, while 112 needs only 7.
  s.width = 128;
  EXPECT_EQ(gpu_rt_width_compatible(&s, 128), 1);
  EXPECT_EQ(gpu_rt_width_compatible(&s, 120), 1);
  EXPECT_EQ(gpu_rt_width_compatible(&s, 113), 1);
  EXPECT_EQ(gpu_rt_width_compatible(&s, 112), 0);
  EXPECT_EQ(gpu_rt_width_compatible(&s, 100), 0);
  // Wider than the target by one texel, which takes a ninth column.
  EXPECT_EQ(gpu_rt_width_compatible(&s, 129), 0);
  s.format.block_bytes = 0;  // 16 texels a GOB row
  EXPECT_EQ(gpu_rt_width_compatible(&s, 113), 1);
  // 64 / 128 would be 0 texels a column. Raised to one, it makes 127 and 128 differ.
  s.format.block_bytes = 128;  // never below one texel
  EXPECT_EQ(gpu_rt_width_compatible(&s, 127), 0);
}

// The RGBA8 texel a test writes at (x, y).
u32 texel(u32 x, u32 y, u32 seed = 0) { return 0xFF000000u | (seed & 0xFF) << 16 | (y & 0xFF) << 8 | (x & 0xFF); }

// Uses the runtime's own swizzle, so it shows that upload and addressing agree, not that the
// swizzle itself is right. The range must be contiguous in host memory.
void write_block_linear(u64 va, u32 width, u32 height, u32 bh, u32 seed) {
  for (u32 y = 0; y < height; y++)
    for (u32 x = 0; x < width; x++) {
      const u32 v = texel(x, y, seed);
      std::memcpy(flatmem::host(va) + gpu_block_linear_offset(x * 4, y, 0, width * 4, height, bh, 0), &v, 4);
    }
}

// Expects tightly packed rows of exactly this width, as read_rgba returns them for a level of that
// size.
bool shows(const std::vector<u32>& got, u32 width, u32 height, u32 seed) {
  for (u32 y = 0; y < height; y++)
    for (u32 x = 0; x < width; x++)
      if (got[y * width + x] != texel(x, y, seed)) return false;
  return true;
}

TEST_F(TexturesGl, AMemoryTextureIsUploadedAndSharedByItsKey) {
  const u64 a = flatmem::flat_va + 0x10000;
  // Fills level 0 only. Level 1 is still read, hashed and counted below, but its texels are not
  // compared.
  write_block_linear(a, 64, 64, 3, 1);
  const Tic t = {.address = a, .width = 64, .height = 64, .levels = 2, .bh = 3};
  Surface* s = lookup(t);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->is_render_target, 0);
  EXPECT_EQ(s->gl_target, static_cast<u32>(GL_TEXTURE_2D));
  EXPECT_TRUE(shows(read_rgba(GL_TEXTURE_2D, s->gl_texture, 0, 64 * 64), 64, 64, 1));
  // 16384 bytes for level 0 and 4096 for level 1, 20480 in all.
  EXPECT_EQ(s->memory_size, 64u * 64 * 4 + 32u * 32 * 4);
  EXPECT_EQ(s->content_hash, textures_content_hash(a, s->memory_size));
  EXPECT_EQ(renderer_counters.texture_bytes_uploaded, s->memory_size);

  TicEntry swizzled = t.entry();
  // Changes header bits above the component types, which are left out of the key.
  swizzled.words[0] |= 0x3u << 19;
  EXPECT_EQ(textures_get_for_tic(&swizzled), s) << "swizzles share";
  Tic fewer = t;
  fewer.levels = 1;
  EXPECT_EQ(lookup(fewer), s) << "the level count is not part of the key";
  Tic srgb = t;
  srgb.srgb = true;
  EXPECT_NE(lookup(srgb), s);
  Tic snorm = t;
  // The same format code with type 1 in place of 2 for red, which does take part in the key.
  snorm.word0 = 0x08 | 1u << 7;
  EXPECT_NE(lookup(snorm), s);
  Tic array = t;
  array.type = 5;
  EXPECT_NE(lookup(array), s) << "another GL target";
}

TEST_F(TexturesGl, ACubeNeedsSixLayersAndAstcOnTheCpuKeepsOneLevel) {
  const u64 a = flatmem::flat_va;
  Surface* cube = lookup({.address = a, .width = 16, .height = 16, .type = 3, .levels = 3});
  ASSERT_NE(cube, nullptr);
  EXPECT_EQ(cube->gl_target, static_cast<u32>(GL_TEXTURE_CUBE_MAP));
  EXPECT_EQ(cube->levels, 3u);
  // A cube array of one cube has 6 layers but is an array target already.
  Surface* cube_array = lookup({.address = a + 0x8000, .width = 16, .height = 16, .type = 8});
  ASSERT_NE(cube_array, nullptr);
  EXPECT_EQ(cube_array->gl_target, static_cast<u32>(GL_TEXTURE_CUBE_MAP_ARRAY));
  // Set just around the one lookup, so the cubes above and later tests are not affected.
  setenv("ABL_ASTC_CPU", "1", 1);
  Surface* astc = lookup({.address = a + 0x10000, .width = 64, .height = 64, .word0 = 0x40 | 2u << 7, .levels = 4});
  unsetenv("ABL_ASTC_CPU");
  ASSERT_NE(astc, nullptr);
  EXPECT_EQ(astc->format.astc_on_cpu, 1);
  // Four levels were asked for.
  EXPECT_EQ(astc->levels, 1u);
}

TEST_F(TexturesGl, AChangeIsSeenWithinTheCheckDelay) {
  // (a >> 9) & 7 == 0, so the delays carry no address bits.
  const u64 a = flatmem::flat_va + 0x20000;
  write_block_linear(a, 64, 64, 3, 1);
  const Tic t = {.address = a, .width = 64, .height = 64, .bh = 3};
  surface_table.frame_counter = 10;
  Surface* s = lookup(t);
  ASSERT_NE(s, nullptr);
  // The first lookup only uploaded; the first check falls in the next frame.
  surface_table.frame_counter = 11;
  EXPECT_EQ(lookup(t), s);
  EXPECT_EQ(s->unchanged_checks, 1u);
  // Frame 11 plus the shortest delay, 4.
  EXPECT_EQ(s->next_check_frame, 15);
  // Changed just after a check. The old picture is therefore expected in frames 12 to 14, and the
  // new one only when the next check is due.
  write_block_linear(a, 64, 64, 3, 2);
  for (u32 f = 12; f < 15; f++) {
    surface_table.frame_counter = f;
    lookup(t);
    EXPECT_TRUE(shows(read_rgba(GL_TEXTURE_2D, s->gl_texture, 0, 64 * 64), 64, 64, 1)) << "frame " << f;
  }
  surface_table.frame_counter = 15;
  EXPECT_EQ(lookup(t), s);
  EXPECT_TRUE(shows(read_rgba(GL_TEXTURE_2D, s->gl_texture, 0, 64 * 64), 64, 64, 2));
  // A change sets the count back to 0, so the next check again comes after the short delay, at 15
  // + 4 = 19.
  EXPECT_EQ(s->unchanged_checks, 0u);
  EXPECT_EQ(s->next_check_frame, 19);
  // A second lookup in the same frame examines nothing.
  const u64 checked = renderer_counters.texture_bytes_checked;
  lookup(t);
  EXPECT_EQ(renderer_counters.texture_bytes_checked, checked);
}

// The schedule over scripted frames: delays 4, 8 and 20 plus address bits,
// then the sampled hash, which misses a change in unsampled bytes until it
// is 120 frames old.
TEST_F(TexturesGl, TheCheckScheduleSlowsDownAndTheSampledHashTakesOver) {
  const u64 a = flatmem::flat_va + 0x40000 + (5u << 9);  // address bits: 5 & 3 = 1, 5 & 7 = 5
  const Tic t = {.address = a, .width = 64, .height = 64, .bh = 3};  // 16 KiB
  surface_table.frame_counter = 100;
  Surface* s = lookup(t);
  ASSERT_NE(s, nullptr);
  std::vector<u32> check_frames;
  u32 last_unchanged = 0;
  // The frame limit ends the loop if the count stops growing; the assertion on 40 below then
  // fails.
  for (u32 f = 101; f < 2000 && s->unchanged_checks < 40; f++) {
    surface_table.frame_counter = f;
    lookup(t);
    // A check that finds no change raises the count, so a new value marks a frame in which a check
    // ran.
    if (s->unchanged_checks != last_unchanged) check_frames.push_back(f);
    last_unchanged = s->unchanged_checks;
  }
  ASSERT_GE(check_frames.size(), 14u);
  EXPECT_EQ(check_frames[0], 101u);
  EXPECT_EQ(check_frames[1] - check_frames[0], 5u);   // 4 + 1
  // The fourth check, at index 3, brings the count to 4, and the gap after it is the first of the
  // longer ones.
  EXPECT_EQ(check_frames[4] - check_frames[3], 9u);   // 8 + 1 from 4 unchanged
  EXPECT_EQ(check_frames[13] - check_frames[12], 21u);  // 20 + 1 from 12
  ASSERT_EQ(s->unchanged_checks, 40u);
  // From this check on there is a sampled hash, taken in the same frame.
  EXPECT_EQ(s->sampled_frame, static_cast<i32>(check_frames.back()));

  // Sampled checks: 20 + (5 & 7). A byte no sample reads changes.
  const u32 sampled_at = check_frames.back();
  flatmem::host(a)[2200] ^= 0x5A;
  // Guards the choice of byte: if the sample covered offset 2200, the change would be found at
  // once and the rest would show nothing.
  ASSERT_EQ(gpu_memory_sample_hash(a, s->memory_size), s->sampled_hash) << "the change must be unsampled";
  u32 f = sampled_at + 1;
  // The loop adds one more after the lookup that finds the change, so that lookup happened in
  // frame f - 1.
  for (; f < sampled_at + 400 && s->unchanged_checks != 0; f++) {
    surface_table.frame_counter = f;
    lookup(t);
    if (f < sampled_at + 120) {
      ASSERT_NE(s->unchanged_checks, 0u) << "found early at frame " << f;
    }
  }
  EXPECT_EQ(s->unchanged_checks, 0u) << "a full hash runs once the sample is 120 frames old";
  EXPECT_GE(f - 1, sampled_at + 120);
  // The sample may turn 120 frames old just after a check, so the full hash can be late by one
  // whole gap, 20 + 5 = 25 frames.
  EXPECT_LE(f - 1, sampled_at + 120 + 25);
}

TEST_F(TexturesGl, TheBudgetDefersChecksOfSteadyTextures) {
  // Twenty-five 2 MiB textures: 1 MiB each against 24 MiB a frame.
  std::vector<Tic> tics;
  for (u32 i = 0; i < 25; i++)
    tics.push_back({.address = flatmem::flat_va + i * 0x200000ull, .width = 1024, .height = 512, .bh = 4});
  surface_table.frame_counter = 1;
  std::vector<Surface*> all;
  // The first lookups upload in frame 1, so that frame 2 has nothing to do but checks.
  for (const Tic& t : tics) all.push_back(lookup(t));
  for (Surface* s : all) {
    ASSERT_NE(s, nullptr);
    s->unchanged_checks = 20;  // steady: checks only while budget is left
    // Makes a check due at once, so only the budget can hold it back.
    s->next_check_frame = 0;
  }
  surface_table.frame_counter = 2;
  for (const Tic& t : tics) lookup(t);
  u32 checked = 0;
  for (Surface* s : all) checked += s->checked_frame == 2;
  // The lookups go in order, so the 25th texture is the one left out.
  EXPECT_EQ(checked, 24u);
  // This counter takes the full 2 MiB of each checked texture.
  EXPECT_EQ(renderer_counters.texture_bytes_checked, 24u * 0x200000);
  // A texture that changed lately is checked without budget.
  all[24]->unchanged_checks = 3;
  lookup(tics[24]);
  EXPECT_EQ(all[24]->checked_frame, 2u);
}

TEST_F(TexturesGl, ARenderTargetIsUsedDirectlyCroppedOrDroppedWithoutTrust) {
  const u64 a = flatmem::flat_va + 0x80000;
  Surface* rt = gpu_rt_get(a, 128, 128, 0xD5, 0x1000, 0);
  ASSERT_NE(rt, nullptr);
  std::vector<u32> pixels(128 * 128);
  for (u32 y = 0; y < 128; y++)
    for (u32 x = 0; x < 128; x++) pixels[y * 128 + x] = texel(x, y, 7);
  // Puts the pixels into the GL texture only. Guest memory does not hold them, so a lookup that
  // shows them must have come from the target.
  gpu_surface_upload_rgba8(rt, pixels.data());
  // The crop copy is refreshed when this count differs from the one it was made at, so the test
  // moves it by hand.
  rt->write_count = 1;
  EXPECT_EQ(lookup({.address = a, .width = 128, .height = 128}), rt);
  {
    LogCapture log;
    Surface* crop = lookup({.address = a, .width = 64, .height = 64});
    ASSERT_NE(crop, nullptr);
    EXPECT_EQ(crop, rt->crop_copy);
    // The address is part of the message, so the expected text is put together here in hex.
    EXPECT_NE(log.text().find("gpu: 64x64 texture reads the 128x128 render target (" + [&] {
      char b[32];
      std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(a));
      return std::string(b);
    }() + "): only that region is used\n"), std::string::npos);
    EXPECT_TRUE(shows(read_rgba(GL_TEXTURE_2D, crop->gl_texture, 0, 64 * 64), 64, 64, 7));
    // Drawn again: the copy follows the write count.
    for (u32& p : pixels) p = 0xFF0000FF;
    gpu_surface_upload_rgba8(rt, pixels.data());
    EXPECT_EQ(lookup({.address = a, .width = 64, .height = 64}), crop);
    // The target has new pixels but its count did not move, so the copy still shows the old ones.
    // Code that draws must raise the count.
    EXPECT_TRUE(shows(read_rgba(GL_TEXTURE_2D, crop->gl_texture, 0, 64 * 64), 64, 64, 7)) << "same write count";
    rt->write_count = 2;
    lookup({.address = a, .width = 64, .height = 64});
    EXPECT_EQ(read_rgba(GL_TEXTURE_2D, crop->gl_texture, 0, 64 * 64)[100], 0xFF0000FFu);
    setenv("ABL_NO_RTCROP", "1", 1);
    // With the switch set, the lookup returns the whole target in place of a copy of the region.
    EXPECT_EQ(lookup({.address = a, .width = 64, .height = 64}), rt);
    unsetenv("ABL_NO_RTCROP");
  }
  // A bigger texture, or a compressed one, reads memory.
  Surface* big = lookup({.address = a, .width = 256, .height = 256});
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->is_render_target, 0);
  Surface* bc1 = lookup({.address = a, .width = 64, .height = 64, .word0 = 0x24 | 2u << 7});
  ASSERT_NE(bc1, nullptr);
  EXPECT_EQ(bc1->is_render_target, 0);
  // A 3D texture of several slices never reads the one target.
  Surface* volume = lookup({.address = a, .width = 128, .height = 128, .depth = 4, .type = 2});
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->gl_target, static_cast<u32>(GL_TEXTURE_3D));

  // Memory changes under a GPU-written target: trusted, then dropped.
  rt->gpu_written = 1;
  // One byte in the first page is enough to change the fingerprint of the target's memory.
  flatmem::host(a)[5] ^= 0xFF;
  surface_table.frame_counter = 5;
  // The target was written by the GPU, so its texture is taken as newer than the changed memory.
  EXPECT_EQ(lookup({.address = a, .width = 128, .height = 128}), rt);
  setenv("ABL_NO_RT_TRUST", "1", 1);
  textures_cache_reset_for_test();
  // A later frame, as a second lookup in the same frame examines nothing.
  surface_table.frame_counter = 6;
  const u32 epoch = surface_table.surface_epoch;
  LogCapture log;
  Surface* now = lookup({.address = a, .width = 128, .height = 128});
  unsetenv("ABL_NO_RT_TRUST");
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, rt);
  // The record is only marked as discarded here. It stays in its chain until eviction, so reading
  // it through rt is still valid.
  EXPECT_EQ(rt->gpu_address, surface_discarded);
  EXPECT_GT(surface_table.surface_epoch, epoch);
  // The format is printed in hex: 0x08 | 2 << 7 is 0x108.
  EXPECT_NE(log.text().find("dropped, its memory changed; a 128x128 texture (format 108) reads that memory now"),
            std::string::npos)
      << log.text();
}

TEST_F(TexturesGl, ContentHashOfANonContiguousRangeTakes64BytesPer4KiB) {
  const u64 a = flatmem::hole_va;
  for (u32 i = 0; i < 2 * 4096; i += 8) {
    // Each 8-byte word gets its own value, so taking the wrong words would change the hash.
    const u64 word = 0x0101010101010101ull * (i / 8 + 1);
    u8 bytes[8];
    std::memcpy(bytes, &word, 8);
    // Goes through gpu_write because the two pages are not contiguous in host memory.
    gpu_write(a + i, bytes, 8);
  }
  const u64 size = 4096 + 100;
  u64 h = 0x14650fb0739d0383ull;
  // The range ends 100 bytes into the second page, so two blocks take part, and both are full:
  // min(64, 100) is 64.
  for (u64 off : {u64{0}, u64{4096}}) {
    u8 block[64] = {};
    gpu_read(a + off, block, std::min<u64>(64, size - off));
    for (int i = 0; i < 8; i++) {
      u64 w;
      std::memcpy(&w, block + i * 8, 8);
      // FNV-1a over 64-bit words in place of bytes.
      h = (h ^ w) * 0x100000001b3ull;
    }
  }
  EXPECT_EQ(textures_content_hash(a, size), h);
  // Bytes past the first 64 of a page take no part.
  u8 b = 0x77;
  gpu_write(a + 100, &b, 1);
  EXPECT_EQ(textures_content_hash(a, size), h);
  // Contiguous ranges hash whole.
  const u64 c = flatmem::flat_va;
  // The seed is 1 here, while the fingerprint of a render target uses 0. The two hashes of the
  // same bytes are not interchangeable.
  EXPECT_EQ(textures_content_hash(c, 0x8000), gpu_hash64(flatmem::host(c), 0x8000, 1));
}

TEST_F(TexturesGl, AnAllZeroR16FHeightmapIsFilledWithHalf) {
  const u64 a = flatmem::flat_va + 0x100000;
  // Nothing is written to this range first; the test relies on the memory reading as zeros.
  const Tic t = {.address = a, .width = 256, .height = 256, .word0 = 0x1B | 0xFFFu << 7, .levels = 9};
  LogCapture log;
  Surface* s = lookup(t);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(log.text().find("gpu: R16F heightmap 256x256 at"), std::string::npos);
  // Level 6 of 256 x 256 is 4 x 4, 16 half floats. Reading a small level shows that the fill
  // reaches beyond level 0.
  std::vector<u16> got(size_t{4} * 4);
  gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
  gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl_api.glGetTexImage(GL_TEXTURE_2D, 6, GL_RED, GL_HALF_FLOAT, got.data());
  // 0x3800 is 0.5 as a half float: exponent field 14 less the bias 15 gives 2^-1.
  EXPECT_EQ(got[15], 0x3800);
  // With data, or with the switch, it is an ordinary upload.
  setenv("ABL_NO_SEA_FIX", "1", 1);
  textures_cache_reset_for_test();
  EXPECT_EQ(textures_sea_fix(s), 0);
  unsetenv("ABL_NO_SEA_FIX");
  textures_cache_reset_for_test();
  // A single nonzero byte means there is real data, so the fill must not replace it.
  flatmem::host(a)[64] = 1;
  EXPECT_EQ(textures_sea_fix(s), 0);
}

TEST_F(TexturesGl, EvictionAgesAndTheHooks) {
  int resets = 0, memo_clears = 0;
  // The hooks are lambdas without captures, so they reach the test's counters through static
  // pointers, which are set anew on each run.
  static int* resets_p;
  static int* clears_p;
  static const Surface* bound;
  resets_p = &resets;
  clears_p = &memo_clears;
  textures_set_cache_hooks({.reset_units = [] { (*resets_p)++; },
                            .lookup_memo_clear = [] { (*clears_p)++; },
                            .vertex_attrib_reset = nullptr,
                            .is_bound_target = [](const Surface* s) { return s == bound ? 1 : 0; },
                            .trace_recording = nullptr});
  const u64 a = flatmem::flat_va;
  Surface* old_rt = gpu_rt_get(a, 32, 32, 0xD5, 0x1000, 0);
  Surface* kept_rt = gpu_rt_get(a + 0x10000, 32, 32, 0xD5, 0x1000, 0);
  // The hook reports this target as bound. It is discarded and just as old as the other one, so
  // the hook alone keeps it.
  bound = kept_rt;
  gpu_rt_discard(old_rt);
  gpu_rt_discard(kept_rt);
  old_rt->used_frame = kept_rt->used_frame = 1000;
  surface_table.frame_counter = 1000;
  Surface* tex = lookup({.address = a + 0x20000, .width = 16, .height = 16});
  Surface* live_rt = gpu_rt_get(a + 0x30000, 32, 32, 0xD5, 0x1000, 0);
  // Looks unused since frame 0, so if age alone counted it would be the first to go.
  live_rt->used_frame = 0;
  // A single call visits only 64 chains, so this many calls cover the whole table once.
  const auto sweep = [] {
    for (u32 i = 0; i < surface_chain_count / 64; i++) gpu_cache_evict();
  };
  // Discarded records keep their chain; look in every one.
  const auto present = [](const Surface* s) {
    for (Surface* chain : surface_table.chains)
      for (Surface* x = chain; x; x = x->next)
        if (x == s) return true;
    return false;
  };
  // An age of exactly 300 frames is not yet enough; one more is.
  surface_table.frame_counter = 1300;
  sweep();
  EXPECT_TRUE(present(old_rt));
  EXPECT_EQ(resets, 0);
  const u32 epoch = surface_table.surface_epoch;
  surface_table.frame_counter = 1301;
  sweep();
  EXPECT_FALSE(present(old_rt)) << "discarded and unused for 301 frames";
  EXPECT_TRUE(present(kept_rt)) << "a current target stays";
  EXPECT_TRUE(present(live_rt)) << "live targets are never evicted here";
  EXPECT_TRUE(present(tex));
  // The evicted surface's GL texture may still be noted as bound, so the unit memos are reset, and
  // the lookup memo is cleared for the same reason.
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(memo_clears, 1);
  EXPECT_EQ(surface_table.surface_epoch, epoch + 1);
  EXPECT_EQ(renderer_counters.surfaces_evicted, 1u);
  // Last used in frame 1000, so the texture is 2400 frames old here and still stays. It goes at
  // 2401.
  surface_table.frame_counter = 3400;
  sweep();
  EXPECT_TRUE(present(tex));
  surface_table.frame_counter = 3401;
  sweep();
  EXPECT_FALSE(present(tex));
  // Nothing at all while a trace records.
  bound = nullptr;
  textures_set_cache_hooks({.trace_recording = [] { return 1; }});
  sweep();
  EXPECT_TRUE(present(kept_rt));
}

TEST_F(TexturesGl, TheBufferBudgetHasA64MiBFloor) {
  // Asks for less than the floor, so the limit stays at 64 MiB and the message names 64.
  setenv("ABL_VB_BUDGET_MB", "10", 1);
  // Only the counter is raised; no buffer exists. The test is about the decision and the message,
  // not about what gets freed.
  renderer_counters.buffer_bytes = 65ull << 20;
  {
    LogCapture log;
    gpu_cache_evict();
    EXPECT_NE(log.text().find("gpu: buffer cache over 64 MB, dropping what wasn't used in the last 30 frames\n"),
              std::string::npos)
        << log.text();
  }
  textures_cache_reset_for_test();
  // Far over the 10 MB asked for but under the floor, so nothing is reported.
  renderer_counters.buffer_bytes = 63ull << 20;
  LogCapture log;
  gpu_cache_evict();
  EXPECT_EQ(log.text().find("over"), std::string::npos);
  unsetenv("ABL_VB_BUDGET_MB");
  renderer_counters.buffer_bytes = 0;
}

// The four buffer rules over scripted frames and submits.
TEST_F(TexturesGl, BuffersGoByTheirLastSubmit) {
  std::atomic<u32> submit{1};
  // The cache reads this local variable through the pointer, so it must be detached before the
  // test ends.
  gpu_buffer_cache_set_submit_counter(&submit);
  int attrib_resets = 0;
  static int* resets_p;
  resets_p = &attrib_resets;
  textures_set_cache_hooks({.vertex_attrib_reset = [] { (*resets_p)++; }});
  const u64 a = flatmem::flat_va + 0x100000;
  // used in two submits (a steady buffer) and in one (a one-off)
  ASSERT_NE(gpu_buffer_get(GL_ARRAY_BUFFER, a, 256), 0u);
  // The second use falls in another submit, which is what makes the first buffer a steady one. The
  // next buffer is seen in submit 2 alone.
  submit = 2;
  gpu_buffer_get(GL_ARRAY_BUFFER, a, 256);
  ASSERT_NE(gpu_buffer_get(GL_ARRAY_BUFFER, a + 0x1000, 256), 0u);
  const auto count = [] {
    u32 n = 0;
    for (BufferCacheEntry* chain : gpu_buffer_chains)
      for (BufferCacheEntry* e = chain; e; e = e->next) n++;
    return n;
  };
  ASSERT_EQ(count(), 2u);
  // One submit a frame from here on.
  for (u32 f = 1; f <= 10; f++) {
    // Frame and submit move together, so the ages in both stay in step.
    surface_table.frame_counter = f;
    submit = 2 + f;
    for (int i = 0; i < 4; i++) gpu_cache_evict();
  }
  EXPECT_EQ(count(), 1u) << "the one-off went after 8 frames";
  // One buffer was deleted, and the vertex attribute state that may name it was reset once.
  EXPECT_EQ(attrib_resets, 1);
  // The steady buffer was last used in frame 0, so the loop runs just past its limit of 600
  // frames.
  for (u32 f = 11; f <= 602; f++) {
    surface_table.frame_counter = f;
    submit = 2 + f;
    gpu_cache_evict();
  }
  for (int i = 0; i < 4; i++) gpu_cache_evict();
  EXPECT_EQ(count(), 0u) << "unused for 600 frames";
  // Eviction must take back the bytes and the count that creation added, or the budget would fill
  // up with buffers long gone.
  EXPECT_EQ(renderer_counters.buffer_bytes, 0u);
  EXPECT_EQ(renderer_counters.buffer_count, 0u);
  // Detached before submit goes out of scope.
  gpu_buffer_cache_set_submit_counter(nullptr);
  gpu_buffer_cache_reset_for_test();
}

}  // namespace
