// Texture upload: the deswizzle against the GPU's block-linear offsets and
// the published bit patterns in guard-page buffers, the float helpers
// against F16C and Mesa, uploads read back on llvmpipe, and the level
// operations through the recording GlApi.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <random>

#include "gpu/gpu_memory.h"
#include "renderer/cache/level_ops.h"
#include "support/block_linear_oracle.h"
#include "support/gl_recorder.h"
#include "support/guarded_buffer.h"
#include "support/log_capture.h"
#include "textures_fixture.h"

namespace {

using textest::Tic;
using textest::TexturesGl;

// What the deswizzle of rows_per_slice x slices rows must give, byte by byte,
// reading only what lies inside src_size.
std::vector<u8> expected_tight(const u8* src, u64 src_size, u32 R, u32 Y, u32 slices, u32 bh, u32 bd) {
  // R counts bytes in a row, not texels. The output starts as zeros, so a piece that does not fit
  // in src_size stays zero, and callers must zero the deswizzle's destination to match.
  std::vector<u8> out(u64{R} * Y * slices, 0);
  for (u32 z = 0; z < slices; z++)
    for (u32 y = 0; y < Y; y++)
      for (u32 x = 0; x < R; x++) {
        // The bytes of a piece lie together in block-linear memory, so stepping back by x & 15
        // finds its start. The last piece of a row may be shorter: with R = 20 and x = 18 it
        // starts two bytes back and is min(16, 20 - 16) = 4 bytes long.
        const u64 at = gpu_block_linear_offset(x, y, z, R, Y, bh, bd);
        // Pieces are 16 bytes: a piece is taken whole or not at all.
        const u64 piece_end = at - (x & 15) + std::min<u32>(16, R - (x & ~15u));
        if (piece_end <= src_size) out[(u64{z} * Y + y) * R + x] = src[at];
      }
  return out;
}

TEST(Deswizzle, MatchesTheBlockLinearOffsetsOnRandomShapes) {
  // The fixed seed gives the same 120 shapes on every run, so a failing round can be repeated.
  std::mt19937 random(28);
  for (int round = 0; round < 120; round++) {
    const u32 R = 1 + random() % 700, Y = 1 + random() % 90, slices = 1 + random() % 5;
    const u32 bh = random() % 6, bd = random() % 3;
    FormatInfo bytes1;
    // One byte per texel makes the width equal to the row bytes, which lets R serve as both below.
    gpu_format_info_color(&bytes1, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1);
    u32 used_bh = 0;
    // A level too low for its block height uses a smaller one, returned in used_bh. The job and
    // the oracle must both get that value, not the requested bh.
    const u64 full = gpu_block_linear_size(R, Y, slices, &bytes1, bh, bd, 0, &used_bh);
    // Block depth shrinks too but is not reported, so it is worked out here: it halves while the
    // slices fit in half. With bd = 2, 3 slices keep 2, 2 slices give 1 and a single slice gives
    // 0.
    u32 used_bd = bd;
    while (used_bd > 0 && slices <= (1u << (used_bd - 1))) used_bd--;
    // Every third round the read is cut short.
    const u64 src_size = round % 3 == 2 ? full - random() % (full / 2 + 1) : full;
    // The guard page sits right after src_size, so a read past a cut-short source faults instead
    // of quietly passing.
    GuardedBuffer src(src_size, GuardedBuffer::guard_after);
    for (u64 i = 0; i < src_size; i++) src.data()[i] = static_cast<u8>(random());
    GuardedBuffer dst(u64{R} * Y * slices, GuardedBuffer::guard_after);
    // Pieces beyond the cut have to end up as zero, as expected_tight leaves them.
    std::memset(dst.data(), 0, dst.size());
    DeswizzleJob job = {dst.data(), src.data(), src_size, R, Y, used_bh, used_bd};
    // In two calls, as the pool would split it.
    const u32 rows = Y * slices, cut = rows / 3;
    // Rows are numbered through all slices, as z * Y + y, so the cut can fall in the middle of a
    // slice: 10 rows x 5 slices cut at 16, which is row 6 of slice 1. Below three rows the first
    // call gets an empty range.
    textures_deswizzle_rows(&job, 0, cut);
    textures_deswizzle_rows(&job, cut, rows);
    const std::vector<u8> want = expected_tight(src.data(), src_size, R, Y, slices, used_bh, used_bd);
    ASSERT_EQ(std::memcmp(dst.data(), want.data(), want.size()), 0)
        << R << " bytes x " << Y << " rows x " << slices << " bh " << used_bh << " bd " << used_bd << " read "
        << src_size << " of " << full;
  }
}

TEST(Deswizzle, TheSharedPatternsAndThePartsCases) {
  for (const BlockLinearPattern& p : rgba8_block_linear_patterns) {
    // There is no room for padding here, so each pattern's offsets have to stay within width *
    // height * 4 bytes.
    std::vector<u8> src(u64{p.width} * p.height * 4);
    for (u32 y = 0; y < p.height; y++)
      for (u32 x = 0; x < p.width; x++) {
        // Each texel holds its own coordinates, so a wrong value tells where it was taken from: x
        // = 5, y = 3 is 0x00030005.
        const u32 v = y << 16 | x;
        std::memcpy(src.data() + rgba8_block_linear_offset(p, x, y), &v, 4);
      }
    std::vector<u32> dst(u64{p.width} * p.height);
    DeswizzleJob job = {reinterpret_cast<u8*>(dst.data()), src.data(), src.size(), p.width * 4, p.height, p.bh, 0};
    textures_deswizzle_rows(&job, 0, p.height);
    for (u32 y = 0; y < p.height; y++)
      for (u32 x = 0; x < p.width; x++) ASSERT_EQ(dst[y * p.width + x], y << 16 | x) << p.width;
  }
  // 100 x 60 RGBA8 at block height 16 GOBs uses 8; row 9 starts at 528.
  FormatInfo rgba8;
  gpu_format_info_color(&rgba8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  u32 bh = 0;
  // 60 rows need 7.5 GOBs of 8 rows, so 8 are enough and bh drops from 4 to 3. A row of 400 bytes
  // takes 7 GOBs of 64 bytes, which gives 7 * 8 * 512 = 28672 bytes.
  const u64 size = gpu_block_linear_size(100, 60, 1, &rgba8, 4, 0, 0, &bh);
  EXPECT_EQ(bh, 3u);
  EXPECT_EQ(size, 7u * 8 * 512);
  std::vector<u8> src(size, 0);
  // Row 9 is the second row of the second GOB: 512 bytes for the first GOB, then 16 for the row
  // within it.
  src[528] = 0xAB;
  std::vector<u8> dst(400 * 60, 0);
  DeswizzleJob job = {dst.data(), src.data(), size, 400, 60, bh, 0};
  // The row range is half open, so this converts row 9 alone.
  textures_deswizzle_rows(&job, 9, 10);
  EXPECT_EQ(dst[9 * 400], 0xAB);
  // A 3D level shrinks its block depth: 4 slices at depth 16 blocks use 4.
  FormatInfo r8;
  gpu_format_info_color(&r8, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1);
  // Level 2 of 64 x 8 x 16 is 16 x 2 x 4: one GOB wide, one high and four deep, 2048 bytes. An
  // unshrunk depth of 16 would give 8192. The block height result is optional, hence the nullptr.
  EXPECT_EQ(gpu_block_linear_size(64, 8, 16, &r8, 0, 4, 2, nullptr), 16u * 1 * 4 * 512 / 16);
}

// Only this function is compiled for F16C, so the rest of the test still runs on a CPU without it.
// Callers must check for the feature first, since the instruction would fault there.
__attribute__((target("f16c"))) u16 f16c_toward_zero(float f) {
  const __m128i h = _mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_ZERO);
  return static_cast<u16>(_mm_extract_epi16(h, 0));
}

// The fixed cases come before the CPU check, so they run on every machine; only the comparison
// with the hardware can be skipped.
TEST(FloatHelpers, HalfTruncatesLikeF16cTowardZero) {
  EXPECT_EQ(textures_float_to_half(1.0f), 0x3C00);
  EXPECT_EQ(textures_float_to_half(65536.0f), 0x7C00);  // overflow is infinity, not 0x7BFF
  EXPECT_EQ(textures_float_to_half(1e-8f), 0x0000);
  EXPECT_EQ(textures_float_to_half(-2.5f), 0xC100);
  EXPECT_EQ(textures_float_to_half(-INFINITY), 0xFC00);
  // Only the exponent and the top mantissa bit are checked, which make a quiet NaN; sign and
  // payload are left free.
  EXPECT_EQ(textures_float_to_half(NAN) & 0x7E00, 0x7E00);
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C";
  std::mt19937 random(11);
  for (int i = 0; i < 200000; i++) {
    u32 bits = random();
    float f;
    std::memcpy(&f, &bits, 4);
    // On overflow the two differ on purpose: F16C rounding toward zero stops at 0x7BFF, while the
    // helper gives infinity for 65536. Large values are therefore left out, and so are NaN and
    // infinity.
    if (!std::isfinite(f) || std::fabs(f) >= 65520.0f) continue;
    ASSERT_EQ(textures_float_to_half(f), f16c_toward_zero(f)) << f;
  }
  // Exponent e stands for 2^(e - 127), so this runs from 2^-27, below the smallest half subnormal
  // 2^-24, to 2^15, the top of the half range. The mantissas surround the 13 bits a half drops:
  // 0x1FFF is all of them, 0x2000 the lowest bit kept.
  for (u32 e = 100; e < 143; e++)  // every exponent near the half range, subnormals included
    for (u32 m : {0u, 1u, 0x1FFFu, 0x2000u, 0x7FFFFFu}) {
      const u32 bits = e << 23 | m;
      float f;
      std::memcpy(&f, &bits, 4);
      if (f >= 65520.0f) continue;
      ASSERT_EQ(textures_float_to_half(f), f16c_toward_zero(f)) << f;
    }
}

TEST_F(TexturesGl, SmallFloatsMatchMesasUnpackSaveNanAndInfinity) {
  // Every 11-bit red value (and, at the same index, a 10-bit blue one).
  std::vector<u32> words(2048);
  // Red takes the low 11 bits and blue the top 10. Blue has only 1024 codes, so the second half of
  // the table repeats them.
  for (u32 v = 0; v < 2048; v++) words[v] = v | (v & 0x3FF) << 22;
  GLuint t = 0;
  gl_api.glGenTextures(1, &t);
  gl_api.glBindTexture(GL_TEXTURE_2D, t);
  gl_api.glTexStorage2D(GL_TEXTURE_2D, 1, GL_R11F_G11F_B10F, 2048, 1);
  gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 2048, 1, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, words.data());
  std::vector<float> got(2048 * 3);
  gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl_api.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_FLOAT, got.data());
  gl_api.glDeleteTextures(1, &t);
  for (u32 v = 0; v < 2048; v++) {
    // These floats have no sign: five exponent bits sit above six mantissa bits for red, or five
    // for blue. The helper's second argument is that mantissa width.
    const u32 e = v >> 6;
    if (e == 31) {
      // Exponent 31 is where the helper leaves the driver: NaN becomes 0 and infinity the largest
      // finite half, 65504. These codes are checked against constants, not against what was read
      // back.
      EXPECT_EQ(textures_small_float_to_float(v, 6), (v & 63) ? 0.0f : 65504.0f) << v;
    } else {
      ASSERT_EQ(textures_small_float_to_float(v, 6), got[v * 3]) << v;
    }
    const u32 b = v & 0x3FF;
    if ((b >> 5) != 31) {
      ASSERT_EQ(textures_small_float_to_float(b, 5), got[v * 3 + 2]) << b;
    }
  }
}

// Places RGBA8 texel values that name layer, level, slice and position.
u32 mark(u32 layer, u32 level, u32 x, u32 y, u32 z) {
  // Layer 2, level 1, x = 5, y = 3, z = 0 gives 0x21000305. Marks stay distinct only up to 16
  // layers, 16 levels and 256 texels along each axis.
  return (layer * 16 + level) << 24 | (z & 0xFF) << 16 | (y & 0xFF) << 8 | (x & 0xFF);
}

// Writes a block-linear RGBA8 texture as the guest would lay it out and
// returns the layer stride it used.
u64 place(const Tic& t, u32 layers, u32 depth3d) {
  FormatInfo rgba8;
  gpu_format_info_color(&rgba8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  u64 stride = 0;
  std::vector<u64> level_offset;
  std::vector<u32> level_bh;
  for (u32 k = 0; k < t.levels; k++) {
    u32 bh = 0;
    level_offset.push_back(stride);
    // The size function takes the base dimensions and the level number, and does the halving
    // itself. Levels are packed one after another, each with its own reduced block height kept for
    // the writes below.
    stride += gpu_block_linear_size(t.width, t.height, depth3d, &rgba8, t.bh, t.bd, k, &bh);
    level_bh.push_back(bh);
  }
  // Layers start on whole blocks of the texture's own block height, not of the reduced one of a
  // small level. At bh = 3 a block is 4096 bytes, so 5632 bytes of levels become a stride of 8192.
  if (layers > 1) stride = (stride + (512u << t.bh) - 1) / (512u << t.bh) * (512u << t.bh);
  for (u32 j = 0; j < layers; j++)
    for (u32 k = 0; k < t.levels; k++) {
      const u32 lw = std::max(t.width >> k, 1u), lh = std::max(t.height >> k, 1u), ld = std::max(depth3d >> k, 1u);
      // The block depth has to be reduced for each level by the same rule the upload follows, or
      // the slices of small levels would land elsewhere.
      u32 bd = t.bd;
      while (bd > 0 && ld <= (1u << (bd - 1))) bd--;
      for (u32 z = 0; z < ld; z++)
        for (u32 y = 0; y < lh; y++)
          for (u32 x = 0; x < lw; x++) {
            const u32 v = mark(j, k, x, y, z);
            // Layer, then level, then the place within the level. The offset function works in
            // bytes, hence x and the width times 4.
            const u64 at = j * stride + level_offset[k] + gpu_block_linear_offset(x * 4, y, z, lw * 4, lh, level_bh[k], bd);
            std::memcpy(flatmem::host(t.address) + at, &v, 4);
          }
    }
  return stride;
}

TEST_F(TexturesGl, UploadsReadBackForEveryTarget) {
  struct Case {
    Tic tic;
    // The tic's depth means layers for an array and slices for a volume, so each case spells out
    // both; at least one of them is 1.
    u32 layers, depth3d;
    GLenum target;
  };
  const u64 a = flatmem::flat_va + 0x100000;
  const Case cases[] = {
      {{.address = a, .width = 64, .height = 40, .levels = 4, .bh = 4}, 1, 1, GL_TEXTURE_2D},
      {{.address = a, .width = 24, .height = 24, .depth = 3, .type = 5, .levels = 2, .bh = 2}, 3, 1, GL_TEXTURE_2D_ARRAY},
      {{.address = a, .width = 32, .height = 32, .type = 3, .levels = 3, .bh = 3}, 6, 1, GL_TEXTURE_CUBE_MAP},
      {{.address = a, .width = 16, .height = 16, .depth = 8, .type = 2, .levels = 3, .bh = 1, .bd = 3}, 1, 8, GL_TEXTURE_3D},
  };
  for (const Case& c : cases) {
    // All cases share one address, so leftovers are cleared to keep an earlier case's marks from
    // passing as this one's.
    std::memset(flatmem::host(a), 0, 0x200000);
    const u64 stride = place(c.tic, c.layers, c.depth3d);
    Surface* s = lookup(c.tic);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->gl_target, static_cast<u32>(c.target));
    if (c.target == GL_TEXTURE_CUBE_MAP) {
      EXPECT_EQ(stride % (512u << 3), 0u) << "the cube's stride is whole blocks";
    }
    for (u32 k = 0; k < c.tic.levels; k++) {
      const u32 lw = std::max(c.tic.width >> k, 1u), lh = std::max(c.tic.height >> k, 1u);
      const u32 ld = std::max(c.depth3d >> k, 1u);
      for (u32 j = 0; j < c.layers; j++) {
        std::vector<u32> got;
        // Cube faces are read one by one through their own targets, while arrays and volumes come
        // back with all planes in one read.
        if (c.target == GL_TEXTURE_CUBE_MAP) {
          got = read_rgba(GL_TEXTURE_CUBE_MAP_POSITIVE_X + j, s->gl_texture, k, u64{lw} * lh);
        } else if (j == 0) {
          // Either the slices or the layers are 1 in every case, so the larger is the number of
          // planes.
          got = read_rgba(c.target, s->gl_texture, k, u64{lw} * lh * std::max(ld, c.layers));
        } else {
          continue;  // arrays read back whole at layer 0
        }
        const u32 planes = c.target == GL_TEXTURE_2D_ARRAY ? c.layers : c.target == GL_TEXTURE_3D ? ld : 1;
        for (u32 p = 0; p < planes; p++)
          for (u32 y = 0; y < lh; y++)
            for (u32 x = 0; x < lw; x++) {
              // A plane is a layer in an array but a slice in a volume, and the mark keeps the two
              // in different bits.
              const u32 layer = c.target == GL_TEXTURE_2D_ARRAY ? p : j;
              const u32 z = c.target == GL_TEXTURE_3D ? p : 0;
              ASSERT_EQ(got[(u64{p} * lh + y) * lw + x], mark(layer, k, x, y, z))
                  << "target " << c.target << " level " << k << " layer " << layer << " at " << x << "," << y << "," << z;
            }
      }
    }
    // The next case uses the same address, so the table is emptied to keep it from meeting this
    // surface.
    gpu_surface_table_reset_for_test();
  }
}

TEST_F(TexturesGl, PitchLinearRowsTakeTheirFirstBytes) {
  const u64 a = flatmem::flat_va + 0x4000;
  for (u32 y = 0; y < 4; y++)
    for (u32 i = 0; i < 128; i++) {
      // Each 512-byte row holds 64 texels in its first 256 bytes. The filler after them would show
      // up if rows were read packed or at the wrong pitch.
      const u32 v = i < 64 ? mark(0, 0, i, y, 0) : 0xDEADBEEF;
      std::memcpy(flatmem::host(a) + y * 512 + i * 4, &v, 4);
    }
  Surface* s = lookup({.address = a, .width = 64, .height = 4, .block_linear = false, .pitch = 512});
  ASSERT_NE(s, nullptr);
  // The size covers whole rows with their padding, 4 * 512, not just the 1024 bytes of texels.
  EXPECT_EQ(s->memory_size, 2048u);
  const std::vector<u32> got = read_rgba(GL_TEXTURE_2D, s->gl_texture, 0, 64 * 4);
  for (u32 y = 0; y < 4; y++)
    for (u32 x = 0; x < 64; x++) ASSERT_EQ(got[y * 64 + x], mark(0, 0, x, y, 0));
}

TEST_F(TexturesGl, Bc1GoesToTheDriverAt512Bytes) {
  glrec::install();
  Surface* s = lookup({.address = flatmem::flat_va, .width = 30, .height = 30, .word0 = 0x24 | 2u << 7});
  // Restored before the assertions, so a failing one cannot return with the recorder still in
  // place.
  glrec::restore();
  ASSERT_NE(s, nullptr);
  // 30 texels round up to 8 blocks each way, and 8 * 8 blocks of 8 bytes are 512. The size given
  // to GL covers the partial edge blocks, while width and height stay 30. The match stops before
  // the data pointer, which varies.
  EXPECT_EQ(glrec::count("glCompressedTexSubImage2D(3553,0,0,0,30,30,33777,512,"), 1) << [] {
    std::string all;
    for (const std::string& c : glrec::calls) all += c + "\n";
    return all;
  }();
}

TEST_F(TexturesGl, ALookUpTableBecomesHalfFloats) {
  const u64 a = flatmem::flat_va;
  // 4 x 4 x 4 pitch... block-linear R11G11B10: red 1.0 (0x3C0), green 65504 (0x7C0), blue NaN (0x3E1).
  const u32 word = 0x3C0u | 0x7C0u << 11 | 0x3E1u << 22;
  // One word fills the whole area, so the result does not depend on where the block-linear layout
  // puts each texel.
  for (u32 i = 0; i < 4096 / 4; i++) std::memcpy(flatmem::host(a) + i * 4, &word, 4);
  Surface* s = lookup({.address = a, .width = 4, .height = 4, .depth = 4, .type = 2, .word0 = 0x21 | 0xFFFu << 7});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->format.internal_format, static_cast<u32>(GL_RGBA16F));
  std::vector<u16> got(4 * 4 * 4 * 4);
  gl_api.glBindTexture(GL_TEXTURE_3D, s->gl_texture);
  gl_api.glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_HALF_FLOAT, got.data());
  // Red 1.0 is 0x3C00. Green's code is infinity in the small format and is held to 65504, 0x7BFF;
  // blue's NaN turns to 0. Alpha is absent from the source and comes out as 1.0.
  EXPECT_EQ(got[0], 0x3C00);
  EXPECT_EQ(got[1], 0x7BFF);
  EXPECT_EQ(got[2], 0x0000);
  EXPECT_EQ(got[3], 0x3C00);
  // The last of the 64 texels shows that the conversion reached the end of the volume.
  EXPECT_EQ(got[63 * 4 + 1], 0x7BFF);
  // With the switch it stays R11G11B10F.
  setenv("ABL_NO_LUT16", "1", 1);
  // The reset follows setenv, so the next lookup starts from fresh cache state with the switch
  // already set. A different address keeps it apart from the surface made above.
  textures_cache_reset_for_test();
  Surface* plain = lookup({.address = a + 0x10000, .width = 4, .height = 4, .depth = 4, .type = 2, .word0 = 0x21 | 0xFFFu << 7});
  unsetenv("ABL_NO_LUT16");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->format.internal_format, static_cast<u32>(GL_R11F_G11F_B10F));
}

TEST_F(TexturesGl, AnEmptyVolumeLogsOnceWhenItsDataArrives) {
  const u64 a = flatmem::flat_va + 0x8000;
  const Tic t = {.address = a, .width = 8, .height = 8, .depth = 8, .type = 2};
  LogCapture log;
  Surface* s = lookup(t);
  ASSERT_NE(s, nullptr);
  // The volume's memory held nothing but zeros at the first upload, so the surface is flagged and
  // nothing is logged yet.
  EXPECT_EQ(s->empty_volume, 1u);
  EXPECT_EQ(log.text().find("3D texture"), std::string::npos);
  // A single non-zero byte is enough to count as data.
  flatmem::host(a)[100] = 9;
  surface_table.frame_counter = 7;
  textures_upload(s);
  EXPECT_EQ(s->empty_volume, 0u);
  EXPECT_NE(log.text().find("gpu: 3D texture 8x8x8 at"), std::string::npos);
  EXPECT_NE(log.text().find("got its data in memory (frame 7)\n"), std::string::npos);
  // The flag was cleared by the upload before, so this one adds no second line.
  textures_upload(s);
  EXPECT_EQ(occurrences(log.text(), "got its data"), 1);
}

TEST_F(TexturesGl, AFailedAllocationSkipsTheLevelWithItsLine) {
  LogCapture log;
  gpu_scratch_fail_for_test(1);
  Surface* s = lookup({.address = flatmem::flat_va, .width = 16, .height = 16, .levels = 2});
  // The failure is switched off before the assertions, so it cannot leak into later tests.
  gpu_scratch_fail_for_test(0);
  ASSERT_NE(s, nullptr);
  // The line names the size of level 0, the one that failed. A level this small is under a
  // megabyte and prints as 0 MB, and the surface is still returned.
  EXPECT_NE(log.text().find("gpu: out of memory uploading texture 16x16x1 (0 MB): skipped\n"), std::string::npos)
      << log.text();
  EXPECT_EQ(occurrences(log.text(), "out of memory"), 1) << "level 1 still uploads";
}

TEST_F(TexturesGl, AstcOnTheCpuReadsBackLikeTheDriver) {
  // When the flag is not set, the extension list is searched here, and a match sets it so that the
  // first lookup takes the driver's path.
  if (!astc_supported) {
    GLint n = 0;
    gl_api.glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    const auto get_stringi = testgl::fn<PFNGLGETSTRINGIPROC>("glGetStringi");
    for (GLint i = 0; i < n; i++)
      if (std::string(reinterpret_cast<const char*>(get_stringi(GL_EXTENSIONS, static_cast<GLuint>(i)))) ==
          "GL_KHR_texture_compression_astc_ldr")
        astc_supported = 1;
  }
  if (!astc_supported) GTEST_SKIP() << "the driver takes no ASTC";
  const u64 a = flatmem::flat_va;
  // 30 x 30 ASTC 8x8: 4 x 4 blocks, 16 bytes each, random (bad blocks decode to magenta in both).
  std::mt19937 random(5);
  for (u32 i = 0; i < 0x2000; i++) flatmem::host(a)[i] = static_cast<u8>(random());
  // A void-extent block of a solid colour in block 0 and a few more.
  const u8 solid[16] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0x00, 0x40, 0xFF, 0xFF, 0xFF, 0xFF};
  for (u32 i = 0; i < 16; i++) std::memcpy(flatmem::host(a) + gpu_block_linear_offset(i * 16, 0, 0, 64, 4, 0, 0), solid, 16);
  const Tic t = {.address = a, .width = 30, .height = 30, .word0 = 0x44 | 2u << 7};  // 8x8
  Surface* driver = lookup(t);
  ASSERT_NE(driver, nullptr);
  // Without this check the CPU decoder could end up being compared with itself.
  ASSERT_EQ(driver->format.astc_on_cpu, 0);
  const std::vector<u32> want = read_rgba(GL_TEXTURE_2D, driver->gl_texture, 0, 30 * 30);
  // The second lookup uses the same descriptor, so the driver's surface has to go first or it
  // could be found again.
  gpu_surface_table_reset_for_test();
  setenv("ABL_ASTC_CPU", "1", 1);
  Surface* cpu = lookup(t);
  unsetenv("ABL_ASTC_CPU");
  ASSERT_NE(cpu, nullptr);
  ASSERT_EQ(cpu->format.astc_on_cpu, 1);
  const std::vector<u32> got = read_rgba(GL_TEXTURE_2D, cpu->gl_texture, 0, 30 * 30);
  for (u32 i = 0; i < 30 * 30; i++)
    for (u32 c = 0; c < 32; c += 8) {
      // Channels are compared as signed ints, since an unsigned difference of -1 would wrap. One
      // step of difference is allowed for rounding between the two decoders.
      const int d = static_cast<int>((got[i] >> c) & 0xFF) - static_cast<int>((want[i] >> c) & 0xFF);
      ASSERT_LE(std::abs(d), 1) << "texel " << i << " channel " << c / 8;
    }
}

// glCopyImageSubData is an optional entry point: record its calls here.
std::vector<std::string> copies;
PFNGLCOPYIMAGESUBDATAPROC real_copy = nullptr;
// Stands in for the GL entry point, so its signature and calling convention must match. It notes
// only the destination and passes the call on, because the test later reads the copied pixels.
// real_copy must be set before this is installed.
void APIENTRY recording_copy(GLuint src, GLenum st, GLint sl, GLint sx, GLint sy, GLint sz, GLuint dst, GLenum dt,
                             GLint dl, GLint dx, GLint dy, GLint dz, GLsizei w, GLsizei h, GLsizei d) {
  copies.push_back(std::to_string(dt) + " level " + std::to_string(dl) + " z " + std::to_string(dz));
  real_copy(src, st, sl, sx, sy, sz, dst, dt, dl, dx, dy, dz, w, h, d);
}

TEST_F(TexturesGl, LevelOperations) {
  const GlApi& gl = gl_api;
  GLuint src = 0, array = 0, mips = 0;
  gl.glGenTextures(1, &src);
  gl.glBindTexture(GL_TEXTURE_2D, src);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 16, 16);
  const std::vector<u32> red(256, 0xFF0000FF);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, red.data());
  gl.glGenTextures(1, &array);
  gl.glBindTexture(GL_TEXTURE_2D_ARRAY, array);
  gl.glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 16, 16, 4);

  // Without blits allowed: always a copy into z = layer, whatever the checks chose.
  real_copy = gpu_optional.copy_image_sub_data;
  gpu_optional.copy_image_sub_data = recording_copy;
  copies.clear();
  // The flag says blits are preferred, yet the last argument of the first call is 0 and forbids
  // them, so a copy must still happen. The second call passes 1 and must blit.
  level_copy_by_blit = 1;
  gpu_copy_level(src, array, GL_TEXTURE_2D_ARRAY, 0, 2, 16, 16, 0);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], std::to_string(GL_TEXTURE_2D_ARRAY) + " level 0 z 2");
  glrec::install();
  gpu_copy_level(src, array, GL_TEXTURE_2D_ARRAY, 0, 3, 16, 16, 1);
  glrec::restore();
  EXPECT_EQ(glrec::count("glBlitFramebuffer("), 1) << "blits when allowed and chosen";
  level_copy_by_blit = 0;
  gpu_optional.copy_image_sub_data = real_copy;
  std::vector<u32> layers(16 * 16 * 4);
  gl.glBindTexture(GL_TEXTURE_2D_ARRAY, array);
  gl.glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_UNSIGNED_BYTE, layers.data());
  // Index 17 is texel (1, 1) of a 16 x 16 layer of 256 texels. Layer 2 was filled by the copy and
  // layer 3 by the blit, and both must be red.
  EXPECT_EQ(layers[2 * 256 + 17], 0xFF0000FFu);
  EXPECT_EQ(layers[3 * 256 + 17], 0xFF0000FFu);

  // A blit restores scissor, sRGB and the write mask.
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glEnable(GL_FRAMEBUFFER_SRGB);
  // A mixed mask differs from GL's default of all true, so the blit has to put back what it found;
  // resetting to defaults would fail the checks below.
  gl.glColorMaski(0, GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
  gpu_blit_level(src, GL_TEXTURE_2D, 0, 0, 16, 16, array, GL_TEXTURE_2D_ARRAY, 0, 1, 16, 16, GL_NEAREST);
  EXPECT_TRUE(gl.glIsEnabled(GL_SCISSOR_TEST));
  EXPECT_TRUE(gl.glIsEnabled(GL_FRAMEBUFFER_SRGB));
  GLint mask[4] = {};
  gl.glGetIntegerv(GL_COLOR_WRITEMASK, mask);
  EXPECT_EQ(mask[0], 1);
  EXPECT_EQ(mask[1], 0);
  EXPECT_EQ(mask[2], 1);
  EXPECT_EQ(mask[3], 0);
  // Back to the defaults, so that the mip blits below write every channel over the whole area.
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_FRAMEBUFFER_SRGB);
  gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

  // Blit-mode mips: 256 x 64 with 9 levels is 8 blits.
  gl.glGenTextures(1, &mips);
  gl.glBindTexture(GL_TEXTURE_2D, mips);
  gl.glTexStorage2D(GL_TEXTURE_2D, 9, GL_RGBA8, 256, 64);
  const std::vector<u32> green(256 * 64, 0xFF00FF00);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 256, 64, GL_RGBA, GL_UNSIGNED_BYTE, green.data());
  mipgen_by_blit = 1;
  glrec::install();
  // The base level is filled beforehand and each further level is drawn from the one above it, so
  // 9 levels take 8 blits.
  gpu_generate_mips(mips, GL_TEXTURE_2D, 0, 9, 1, 256, 64);
  glrec::restore();
  mipgen_by_blit = 0;
  EXPECT_EQ(glrec::count("glBlitFramebuffer("), 8);
  // The height reaches 1 at level 6 and stays there while the width goes on halving, so level 7 is
  // 2 x 1 and level 8 is 1 x 1.
  EXPECT_EQ(glrec::count("glBlitFramebuffer(0,0,2,1,0,0,1,1,"), 1) << "the last from 2 x 1 to 1 x 1";
  u32 last = 0;
  gl.glBindTexture(GL_TEXTURE_2D, mips);
  gl.glGetTexImage(GL_TEXTURE_2D, 8, GL_RGBA, GL_UNSIGNED_BYTE, &last);
  // Only the base level was given a colour, so green in the last level shows that the whole chain
  // passed it down.
  EXPECT_EQ(last, 0xFF00FF00u);
  GLuint names[3] = {src, array, mips};
  gl.glDeleteTextures(3, names);
}

}  // namespace
