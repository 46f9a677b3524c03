// Textures derived from render targets on llvmpipe: cube maps, arrays and
// mip chains assembled from targets at layer and level offsets, 3D textures
// from slices, the layered sibling; the slice address as a table.
#include "support/gl_recorder.h"
#include "support/log_capture.h"
#include "textures_fixture.h"

namespace {

using textest::Tic;
using textest::TexturesGl;

// Checks where a slice of a block-linear texture starts, by worked offsets and against the texel
// formula, then uses that layout to build textures from render targets in a GL context.
// Derived::target creates a source at a layer, level or slice address, fills it with one colour
// and marks it as newly written. A lookup at the base address must then find the sources and
// assemble them, and read_rgba shows which source reached which part. Sources have to be in place
// before the lookup that is to use them.
TEST(SliceAddress, BlockLinearSlicesShrinkTheirBlocks) {
  FormatInfo rgba8;
  gpu_format_info_color(&rgba8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  const u64 a = 0x100000;
  struct Case {
    // bh and bd are log2 values: bh 3 means blocks 8 GOBs high. A GOB is 64 bytes by 8 rows, 512
    // bytes, so a 64 x 64 RGBA8 slice takes 4 x 8 GOBs, 16384 bytes.
    u32 width, height, depth, bh, bd, slice;
    u64 offset;
  };
  // In the fourth case slice 5 is 4 + 1: one whole layer of blocks, 4 x 16384, then one slice
  // further inside the next block, 8 x 512, which makes 69632.
  const Case cases[] = {
      {64, 64, 1, 3, 0, 0, 0},
      // 64 x 64: 4 GOBs across, 8 rows; blocks of 1 slice: 16 KiB a slice.
      {64, 64, 4, 3, 0, 3, 3 * 16384},
      // Blocks 4 slices deep: slices inside a block are 8 GOBs (one block height) apart.
      {64, 64, 4, 3, 2, 1, 8 * 512},
      {64, 64, 8, 3, 2, 5, 4 * 16384 + 1 * 8 * 512},
      // Depth 2 shrinks a block depth of 4 to 2; 16 rows shrink block height 3 to 1.
      {64, 16, 2, 3, 2, 1, 2 * 512},
      {16, 16, 16, 0, 4, 9, 9 * 512},
  };
  for (const Case& c : cases)
    EXPECT_EQ(textures_slice_address(a, c.width, c.height, c.depth, &rgba8, c.bh, c.bd, c.slice), a + c.offset)
        << c.width << "x" << c.height << "x" << c.depth << " bh " << c.bh << " bd " << c.bd << " z " << c.slice;
}

// Against the GPU memory's own texel formula, with the shrunk block sizes
// found another way: the smallest block that still covers the surface.
TEST(SliceAddress, MatchesTheTexelFormulaOnRandomSurfaces) {
  struct Format {
    u32 block_bytes, block_size;
  };
  // The last two pairs are formats with 4 x 4 texel blocks, where the sizes have to be rounded up
  // to whole blocks first.
  const Format formats[] = {{1, 1}, {2, 1}, {4, 1}, {8, 1}, {16, 1}, {8, 4}, {16, 4}};
  // Stops at the first power of two that reaches the extent, and never goes above the given log2.
  // For log2 5 and an extent of 3 it returns 2, since 4 is the first to cover 3.
  const auto covering = [](u32 log2, u64 extent) {
    u32 smallest = 0;
    while (smallest < log2 && (1ull << smallest) < extent) smallest++;
    return smallest;
  };
  // A fixed seed gives the same surfaces on each run, so a failure can be repeated.
  u64 seed = 0x9E3779B97F4A7C15ull;
  const auto next = [&seed](u32 n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the upper bits, because the low bits of such a generator repeat after short periods.
    return static_cast<u32>((seed >> 33) % n);
  };
  for (int round = 0; round < 400; round++) {
    const Format& f = formats[next(7)];
    FormatInfo info = {};
    info.block_bytes = static_cast<u8>(f.block_bytes);
    info.block_width = info.block_height = static_cast<u8>(f.block_size);
    const u32 width = 1 + next(600), height = 1 + next(600), depth = 1 + next(40);
    const u32 bh = next(6), bd = next(6);
    // Bytes in a row of blocks: a width of 5 in 4-texel blocks of 8 bytes is 2 blocks, so 16
    // bytes.
    const u32 across = (width + f.block_size - 1) / f.block_size * f.block_bytes;
    const u32 rows = (height + f.block_size - 1) / f.block_size;
    // Block height is counted in GOBs of 8 rows, so the rows are turned into GOBs, rounded up,
    // before the comparison; depth is compared in slices.
    const u32 shrunk_bh = covering(bh, (rows + 7) / 8), shrunk_bd = covering(bd, depth);
    const u64 base = 0x200000;
    for (u32 z = 0; z < depth; z++) {
      // The texel at 0, 0 is the first byte of the slice, which is what the slice address must
      // equal.
      const u64 want = base + gpu_block_linear_offset(0, 0, z, across, rows, shrunk_bh, shrunk_bd);
      ASSERT_EQ(textures_slice_address(base, width, height, depth, &info, bh, bd, z), want)
          << width << "x" << height << "x" << depth << " block " << f.block_bytes << "/" << f.block_size << " bh "
          << bh << " bd " << bd << " z " << z;
    }
  }
}

class Derived : public TexturesGl {
 protected:
  // Stands in for a game's draw: gets the render target at the address and fills its texture
  // through GL, without touching guest memory. Called again for the same target, it acts as a
  // redraw.
  static Surface* target(u64 address, u32 width, u32 height, u32 colour, u32 bh = 3) {
    Surface* s = gpu_rt_get(address, width, height, 0xD5, bh << 4, 0);
    // The texture has the size of the render scale, not that of the guest: 64 x 64 at scale 2
    // needs 128 x 128 pixels.
    const u32 w = gpu_surface_scaled_width(s), h = gpu_surface_scaled_height(s);
    const std::vector<u32> pixels(u64{w} * h, colour);
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA,
                           GL_UNSIGNED_BYTE, pixels.data());
    // Lookups compare sources by their writes; without this step a redrawn target would look
    // unchanged and its new colour would not be copied.
    s->write_count++;
    s->gpu_written = 1;
    return s;
  }
  // Starts at i + 1 so that index 0 is not black; index 2 gives 0xFF303030. Equal channels keep
  // the check independent of channel order.
  static u32 face_colour(u32 i) { return 0xFF000000u | (i + 1) * 0x101010u; }
};

TEST_F(Derived, SixFaceTargetsBecomeACubeAndAMissingFaceGivesNone) {
  const u64 a = flatmem::flat_va + 0x100000;
  const u64 layer = 16384;  // 64 x 64 RGBA8 at 8 GOBs
  for (u32 i = 0; i < 6; i++) target(a + i * layer, 64, 64, face_colour(i));
  const Tic cube = {.address = a, .width = 64, .height = 64, .type = 3, .bh = 3};
  LogCapture log;
  Surface* s = lookup(cube);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->gl_target, static_cast<u32>(GL_TEXTURE_CUBE_MAP));
  EXPECT_EQ(s->is_render_target, 1);
  char line[160];
  std::snprintf(line, sizeof line, "gpu: cubemap 64x64 (6 layers, 1 mips) assembled from its render targets (%llx)\n",
                static_cast<unsigned long long>(a));
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  for (u32 i = 0; i < 6; i++)
    EXPECT_EQ(read_rgba(GL_TEXTURE_CUBE_MAP_POSITIVE_X + i, s->gl_texture, 0, 64 * 64)[2000], face_colour(i)) << i;
  // Unchanged sources copy nothing; a redrawn face is copied again.
  const u64 copies = renderer_counters.textures_assembled;
  // The same surface and an unchanged copy counter show that the second lookup reused the cube as
  // it was.
  EXPECT_EQ(lookup(cube), s);
  EXPECT_EQ(renderer_counters.textures_assembled, copies);
  // Only face 2 is written again, and the cube must take the new colour without becoming another
  // surface.
  target(a + 2 * layer, 64, 64, 0xFF0000FF);
  EXPECT_EQ(lookup(cube), s);
  EXPECT_EQ(read_rgba(GL_TEXTURE_CUBE_MAP_POSITIVE_X + 2, s->gl_texture, 0, 64 * 64)[0], 0xFF0000FFu);

  // Face 4 gone: no cube from targets; the lookup falls through to direct
  // use of the base target (binding then picks a view or placeholder).
  gpu_rt_discard(gpu_rt_find(a + 4 * layer));
  Surface* base = gpu_rt_find(a);
  // Called directly, because the lookup alone would hide the refusal: it answers with the base
  // target instead of null.
  EXPECT_EQ(textures_assemble_from_rts(base, a, 64, 64, 6, 1, GL_TEXTURE_CUBE_MAP, &base->format, base->format_key, 1, 3,
                                       0),
            nullptr);
  EXPECT_EQ(lookup(cube), base);
}

TEST_F(Derived, AFaceAtAnotherRenderScaleIsBlitted) {
  const u64 a = flatmem::flat_va + 0x600000;
  const u64 layer = 16384;
  for (u32 i = 0; i < 6; i++) {
    // Only face 3 is made at scale 2, so its texture is 128 x 128 while the cube's faces are 64 x
    // 64. An image copy cannot resize, so that face needs a blit.
    gpu_render_scale_set_for_test(i == 3 ? 2.0f : 1.0f);
    target(a + i * layer, 64, 64, face_colour(i));
  }
  // Back to 1 before the lookup, so that the cube itself is made at 64 x 64.
  gpu_render_scale_set_for_test(1.0f);
  ASSERT_EQ(gpu_surface_scaled_width(gpu_rt_find(a + 3 * layer)), 128u);
  // Recording covers just the lookup, so the counts hold the calls of the assembly alone.
  glrec::install();
  Surface* s = lookup({.address = a, .width = 64, .height = 64, .type = 3, .bh = 3});
  glrec::restore();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(glrec::count("glBlitFramebuffer(0,0,128,128,0,0,64,64,"), 1) << "the scaled face, whole onto 64 x 64";
  // One blit in total means the five faces of equal size went another way.
  EXPECT_EQ(glrec::count("glBlitFramebuffer("), 1);
  for (u32 i = 0; i < 6; i++)
    EXPECT_EQ(read_rgba(GL_TEXTURE_CUBE_MAP_POSITIVE_X + i, s->gl_texture, 0, 64 * 64)[1000], face_colour(i)) << i;
}

TEST_F(Derived, AnArrayTakesOnlyTheLayersThatWereRendered) {
  const u64 a = flatmem::flat_va + 0x200000;
  const u64 layer = 16384;
  // Layers 1, 3, 4, 6 and 7 have no target. Unlike a cube, which needs all six faces, an array is
  // still built.
  for (u32 i : {0u, 2u, 5u}) target(a + i * layer, 64, 64, face_colour(i));
  Surface* s = lookup({.address = a, .width = 64, .height = 64, .depth = 8, .type = 5, .bh = 3});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->gl_target, static_cast<u32>(GL_TEXTURE_2D_ARRAY));
  const std::vector<u32> got = read_rgba(GL_TEXTURE_2D_ARRAY, s->gl_texture, 0, 64 * 64 * 8);
  for (u32 i = 0; i < 8; i++) {
    const bool rendered = i == 0 || i == 2 || i == 5;
    // A layer is 4096 texels, so layer i starts at i * 4096. Layers without a target must read as
    // zero, not as leftover contents.
    EXPECT_EQ(got[i * 4096 + 123], rendered ? face_colour(i) : 0u) << "layer " << i;
  }
}

TEST_F(Derived, AMipChainGeneratesWhatTheGameDidNotRender) {
  const u64 a = flatmem::flat_va + 0x300000;
  FormatInfo rgba8;
  gpu_format_info_color(&rgba8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  u64 offset[10] = {};
  // Each level starts where the one before it ends. Nine levels take 256 down to 1, and the tenth
  // entry is the end of the chain.
  for (u32 m = 0; m < 9; m++) offset[m + 1] = offset[m] + gpu_block_linear_size(256, 256, 1, &rgba8, 4, 0, m, nullptr);
  // Levels 0 to 3, from 256 down to 32 wide, get targets; levels 4 to 8 have to be generated.
  for (u32 m = 0; m < 4; m++) target(a + offset[m], 256 >> m, 256 >> m, face_colour(m), 4);
  const Tic chain = {.address = a, .width = 256, .height = 256, .levels = 9, .bh = 4};
  LogCapture log;
  Surface* s = lookup(chain);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->levels, 9u);
  char line[160];
  std::snprintf(line, sizeof line, "gpu: mip chain 256x256 at %llx: 4 of 9 mips rendered by the game, the rest generated\n",
                static_cast<unsigned long long>(a));
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  for (u32 m = 0; m < 4; m++) EXPECT_EQ(read_rgba(GL_TEXTURE_2D, s->gl_texture, m, (256 >> m) * (256 >> m))[0], face_colour(m));
  // Level 3 has one colour throughout, so the level filtered from it must have exactly that
  // colour.
  EXPECT_EQ(read_rgba(GL_TEXTURE_2D, s->gl_texture, 4, 16 * 16)[0], face_colour(3)) << "generated from level 3";
  GLint max_level = 0;
  gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
  gl_api.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &max_level);
  EXPECT_EQ(max_level, 8);
  // The game renders level 4 later: it is copied over the generated one.
  target(a + offset[4], 16, 16, 0xFF123456, 4);
  // The chain is updated in place, and the log line appears again because the number of rendered
  // levels went from 4 to 5.
  EXPECT_EQ(lookup(chain), s);
  EXPECT_EQ(read_rgba(GL_TEXTURE_2D, s->gl_texture, 4, 16 * 16)[0], 0xFF123456u);
  EXPECT_NE(log.text().find("5 of 9 mips"), std::string::npos);
}

// A driver that copies levels wrongly: the check reads a different copy,
// switches level copies to blits for the run and copies again.
TEST_F(Derived, AFailedCopyCheckSwitchesLevelCopiesToBlits) {
  const u64 a = flatmem::flat_va + 0x700000;
  FormatInfo rgba8;
  gpu_format_info_color(&rgba8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  const u64 level1 = gpu_block_linear_size(64, 64, 1, &rgba8, 3, 0, 0, nullptr);
  target(a, 64, 64, face_colour(0));
  target(a + level1, 32, 32, face_colour(1));
  // Static because the reader is a lambda without captures; it is set to 0 below for the case of a
  // repeated run.
  static u32 reads;
  reads = 0;
  textures_set_texel_reader_for_test([](u32, u32, i32, i32, i32, i32, float out[4]) {
    // The source, then a copy far from it.
    const float v = reads++ % 2 == 0 ? 0.5f : 0.1f;
    for (int c = 0; c < 4; c++) out[c] = v;
  });
  // The switch is global. It starts at 0 so that the change to 1 can be seen, and is put back
  // before the first assertion so that later tests do not inherit blits.
  level_copy_by_blit = 0;
  LogCapture log;
  glrec::install();
  Surface* s = lookup({.address = a, .width = 64, .height = 64, .levels = 2, .bh = 3});
  glrec::restore();
  textures_set_texel_reader_for_test(nullptr);
  const i32 switched = level_copy_by_blit;
  level_copy_by_blit = 0;
  ASSERT_NE(s, nullptr);
  // One pair of reads: the check is not made again after the switch.
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(switched, 1);
  EXPECT_NE(log.text().find("gpu: mip level copy check failed in game (0.500 0.500 0.500 -> 0.100 0.100 0.100): "
                            "copies switched to blits\n"),
            std::string::npos)
      << log.text();
  // The first pass copied both levels (a 2D destination blits anyway); the
  // second pass did it again.
  EXPECT_EQ(glrec::count("glBlitFramebuffer("), 4);
  // The false reader affects only the check, so the real texels still show whether the repeated
  // copy worked.
  EXPECT_EQ(read_rgba(GL_TEXTURE_2D, s->gl_texture, 1, 32 * 32)[5], face_colour(1));
}

TEST_F(Derived, AVolumeFromItsSlicesAndRequestsOfOtherShapesReplaceEachOther) {
  const u64 a = flatmem::flat_va + 0x400000;
  FormatInfo rgba8;
  gpu_format_info_color(&rgba8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  // The targets lie where the slice address function puts them: a 32 x 32 RGBA8 slice is 2 x 4
  // GOBs, so they are 4096 bytes apart.
  for (u32 z = 0; z < 4; z++) target(textures_slice_address(a, 32, 32, 4, &rgba8, 2, 0, z), 32, 32, face_colour(z), 2);
  const Tic volume = {.address = a, .width = 32, .height = 32, .depth = 4, .type = 2, .bh = 2};
  LogCapture log;
  Surface* v = lookup(volume);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->gl_target, static_cast<u32>(GL_TEXTURE_3D));
  EXPECT_EQ(v->is_render_target, 1);
  EXPECT_NE(log.text().find("assembled from its 4 GPU-rendered slices"), std::string::npos);
  const std::vector<u32> got = read_rgba(GL_TEXTURE_3D, v->gl_texture, 0, 32 * 32 * 4);
  for (u32 z = 0; z < 4; z++) EXPECT_EQ(got[z * 1024 + 77], face_colour(z));
  // A 2D array request at the base replaces the volume, and back.
  Surface* base = gpu_rt_find(a);
  // The base target keeps one assembled surface at a time. A request of another shape takes the
  // place of the volume, so v is not used after this.
  Surface* array = lookup({.address = a, .width = 32, .height = 32, .depth = 2, .type = 5, .bh = 2});
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(base->assembled, array);
  Surface* again = lookup(volume);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(base->assembled, again);
  EXPECT_EQ(again->gl_target, static_cast<u32>(GL_TEXTURE_3D));
}

TEST_F(Derived, TheLayeredSiblingIsMadeOnceAndReadByLayeredTextures) {
  const u64 a = flatmem::flat_va + 0x500000;
  Surface* base = target(a, 32, 32, 0xFF00FF00);
  LogCapture log;
  // The last argument picks the form: 0 gives a 2D array and 1, further down, a 3D texture.
  Surface* sib = gpu_rt_layered_view(base, 6, 0);
  ASSERT_NE(sib, nullptr);
  EXPECT_EQ(sib->gl_target, static_cast<u32>(GL_TEXTURE_2D_ARRAY));
  EXPECT_EQ(gpu_rt_layered_view(base, 6, 0), sib);
  char line[96];
  std::snprintf(line, sizeof line, "gpu: array render target 32x32x6 at %llx (fmt d5)\n", static_cast<unsigned long long>(a));
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  EXPECT_EQ(lookup({.address = a, .width = 32, .height = 32, .depth = 6, .type = 5}), sib);
  // Four layers are wanted and the sibling has six; it serves the request, so no second array is
  // made.
  EXPECT_EQ(lookup({.address = a, .width = 32, .height = 32, .depth = 4, .type = 5}), sib) << "at least the layers";
  // The base holds one layered sibling, and asking for the 3D form replaces the array there; sib
  // is not used after this.
  Surface* volume = gpu_rt_layered_view(base, 6, 1);
  EXPECT_EQ(volume->gl_target, static_cast<u32>(GL_TEXTURE_3D));
  EXPECT_EQ(base->layered_view, volume);
}

}  // namespace
